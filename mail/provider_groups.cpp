/*
 * Prepares what identifies a group of provider links: the merged expected fields, the candidate
 * URLs and the group key. The family decides the path, with Baiwang and direct-invoice families
 * handed to their own rules and any other family getting plain trimmed URLs and an empty key.
 */
#include "mail/provider_groups.h"

#include "core/unicode.h"
#include "providers/baiwang_rules.h"
#include "providers/direct_invoice_rules.h"

#include <array>

namespace tallywick::mail {

using core::Json;

namespace {

std::string strip(std::string_view text) { return core::python_strip(text); }
std::string lower(std::string_view text) { return core::unicode_lower(text); }

}

Json merge_provider_expected_fields(std::vector<Json> const& field_maps)
{
    static constexpr std::array<std::string_view, 7> keys {
        "seller", "purchaser", "amount", "invoice_date", "invoice_number", "invoice_code", "preferred_kind",
    };
    Json merged = Json::object();
    for (std::string_view key : keys) {
        // Earlier maps take priority, key by key. With amounts " " and then "12.50", the blank is
        // passed over and "12.50" is kept; a key with no usable value is left out of the result.
        for (Json const& map : field_maps) {
            if (!map.is_object())
                continue;
            auto it = map.find(key);
            if (it == map.end() || !it->is_string() || strip(it->get<std::string>()).empty())
                continue;
            std::string value = it->get<std::string>();
            // Trimming only tests for blankness, so other values keep their spaces, while
            // preferred_kind " PDF " is stored as "pdf".
            merged[std::string(key)] = key == "preferred_kind" ? lower(strip(value)) : value;
            break;
        }
    }
    return merged;
}

std::vector<std::string> collect_provider_group_urls(std::string_view family, std::vector<std::string> const& urls)
{
    if (family == providers::BAIWANG_FAMILY)
        return providers::collect_baiwang_candidate_urls("", urls);
    if (providers::is_direct_invoice_family(family))
        return providers::collect_direct_invoice_candidate_urls("", urls);
    std::vector<std::string> out;
    for (auto const& url : urls) {
        std::string stripped = strip(url);
        if (!stripped.empty())
            out.push_back(std::move(stripped));
    }
    return out;
}

ProviderGroupUrls::ProviderGroupUrls(std::string_view family)
    : m_unique(family == providers::BAIWANG_FAMILY || providers::is_direct_invoice_family(family))
{
}

void ProviderGroupUrls::add(std::string_view url)
{
    std::string stripped = strip(url);
    if (stripped.empty())
        return;
    // Compared after trimming, so "u" and " u " count as one and the first keeps its place. For
    // other families the insert is never reached and repeats are kept.
    if (m_unique && !m_seen.insert(stripped).second)
        return;
    m_urls.push_back(std::move(stripped));
}

std::string build_provider_group_key(std::string_view family, std::string_view email_id,
    std::vector<std::string> const& candidate_urls, Json const& expected_fields)
{
    if (family == providers::BAIWANG_FAMILY)
        return providers::build_baiwang_group_key(email_id, candidate_urls);
    if (providers::is_direct_invoice_family(family))
        return providers::build_direct_invoice_group_key(family, email_id, expected_fields, candidate_urls);
    return {};
}

}
