#pragma once

#include "core/json.h"

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Provider groups: the links of one invoice on one provider platform (its PDF, OFD and
// XML downloads) become one record with the group's candidate URLs and the expected
// fields of all of them.
namespace tallywick::mail {

// First non-empty value per key in argument order; preferred_kind lower-cased.
core::Json merge_provider_expected_fields(std::vector<core::Json> const& field_maps);
// The provider's candidate-URL collection (stripped non-empty URLs for others).
std::vector<std::string> collect_provider_group_urls(std::string_view family, std::vector<std::string> const& urls);
// The candidate URLs of one provider group as its links join one by one: after each
// add, urls() is collect_provider_group_urls(family, every URL added so far), at the
// cost of the new URL alone (recollecting per link costs the cube of a group's size).
class ProviderGroupUrls {
public:
    explicit ProviderGroupUrls(std::string_view family);
    void add(std::string_view url);
    std::vector<std::string> const& urls() const { return m_urls; }

private:
    bool m_unique { false }; // the provider rules drop repeats; other families keep them
    std::vector<std::string> m_urls;
    std::set<std::string, std::less<>> m_seen;
};
// The provider group key ("" for families without groups).
std::string build_provider_group_key(std::string_view family, std::string_view email_id,
    std::vector<std::string> const& candidate_urls, core::Json const& expected_fields);

}
