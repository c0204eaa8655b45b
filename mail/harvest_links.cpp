// The link phase of harvesting one message: every body link decided once, provider
// links gathered into their groups, repeats skipped, the other links capped.

#include "mail/harvest_phases.h"

#include "core/logging.h"
#include "net/url_trace_sanitizer.h"

#include <map>
#include <set>

namespace tallywick::mail {

using core::Json;

// Works in two passes: the first decides each link and gathers provider groups, the second builds
// records. A group's record lists all its URLs, so it cannot be built until the last link has been
// seen.
std::vector<SourceRecord> decide_links(LinkInput const& in)
{
    struct Group {
        std::string family;
        ProviderGroupFacts facts;
        // Optional because the map creates a group empty, while the URL collection needs the
        // family to be constructed.
        std::optional<ProviderGroupUrls> urls;
    };
    std::vector<SourceRecord> records;
    std::map<std::string, Group> groups;
    std::vector<CandidateDecision> kept;
    // What the sender, subject and body say is read once for all of the message's links.
    LinkMessageFacts message_facts(in.sender_addr, in.facts.subject, in.body_text);
    for (auto const& [url, anchor] : prioritize_invoice_links(in.links)) {
        LinkCandidate candidate { url, anchor, in.facts.tier, in.sender_addr, in.facts.subject, in.body_text };
        CandidateDecision decision = decide_body_link(candidate, in.own_extensions, message_facts);
        if (decision.action == CandidateAction::Drop) {
            core::log_info("Dropped A-layer URL candidate: " + net::sanitize_url_for_log(url) + " ("
                + decision.reason_code + ")");
            continue;
        }
        LinkDecisionKeys const& keys = *decision.link; // every link decision carries them
        std::string family = keys.provider_family;
        if (!family.empty()) {
            std::string source_url = keys.source_url;
            Json expected = keys.provider_expected_fields;
            std::string key = build_provider_group_key(family, in.facts.email_id, { source_url }, expected);
            // An empty key means the link could not be grouped; it gets no group key here and goes
            // on to the second pass all the same.
            if (!key.empty()) {
                Group& group = groups[key];
                group.family = family;
                group.facts.group_key = key;
                if (!group.urls)
                    group.urls.emplace(family);
                group.urls->add(source_url);
                // Folds each link's expected fields into what earlier links of the group supplied,
                // so the record reflects the whole group.
                group.facts.expected_fields = merge_provider_expected_fields({ group.facts.expected_fields, expected });
                decision.provider_group_key = key;
            }
        }
        kept.push_back(std::move(decision));
    }
    std::set<std::string> emitted_groups;
    std::set<std::string> emitted_links;
    for (CandidateDecision& decision : kept) {
        std::string url = decision.link->source_url;
        std::string group_key = decision.provider_group_key.value_or("");
        if (!group_key.empty()) {
            // The first kept link stands for its group: with links A and B under one key, A yields
            // a record listing the group's URLs and B is only logged.
            if (!emitted_groups.insert(group_key).second) {
                core::log_info("Skipped duplicate provider-group URL candidate: " + net::sanitize_url_for_log(url)
                    + " (" + net::stable_hash(group_key) + ")");
                continue;
            }
            Group& group = groups[group_key];
            group.facts.candidate_urls = group.urls->urls();
            // Group records are built without going through in.budget, unlike the ungrouped links
            // below.
            records.push_back(build_link_source_record(in.facts, decision, group.facts));
        } else {
            // Two links are repeats only if group key (or else the URL), action and family all
            // match, so the same URL with another action still gets a record. Serialising the
            // array keeps the parts apart in the set's key.
            Json identity = Json::array({ decision.link_group_key.value_or(Json(url)), action_text(decision.action),
                decision.link->provider_family });
            if (!emitted_links.insert(core::dump_json(identity, -1)).second) {
                core::log_info("Skipped duplicate URL candidate: " + net::sanitize_url_for_log(url));
                continue;
            }
            // Only links that become records count against the per-message and per-run caps.
            records.push_back(build_link_source_record(in.facts, in.budget.admit(std::move(decision))));
        }
        core::log_info("Discovered embedded invoice link: " + net::sanitize_url_for_log(url));
    }
    return records;
}

}
