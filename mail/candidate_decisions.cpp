/*
 * Sorts a message into one of four tiers and builds the common part of a candidate decision.
 * classify_email_tier cuts the From header down to an address and then to a domain, and tests
 * sender, subject and body in that order. The first hit decides, so a listed sender outranks
 * whatever the text says, and a header without an address leaves the decision to subject and body.
 */
#include "mail/candidate_decisions.h"

#include "core/unicode.h"
#include "mail/decision_tables.h"
#include "mail/decision_text.h"

#include <algorithm>

namespace tallywick::mail {

using namespace decision_text;
namespace tables = decision_tables;

// ---- Message tier -----------------------------------------------------------------

std::string sender_address(std::string_view from_header)
{
    std::string text = strip(from_header);
    size_t close = text.rfind('>');
    if (close != std::string::npos) {
        // Searching backwards from the last ">" picks the final bracket pair: "A <b>" <c@d> gives
        // c@d.
        size_t open = text.rfind('<', close);
        if (open != std::string::npos)
            return strip(std::string_view(text).substr(open + 1, close - open - 1));
    }
    if (text.find('@') == std::string::npos)
        return {};
    // A bare address, perhaps with a display name in front of it.
    size_t space = text.find_last_of(" \t");
    return space == std::string::npos ? text : text.substr(space + 1);
}

std::string sender_domain(std::string_view address)
{
    size_t at = address.rfind('@');
    if (at == std::string_view::npos)
        return {};
    return lower(strip(address.substr(at + 1)));
}

int classify_email_tier(std::string_view sender, std::string_view subject, std::string_view body_text)
{
    std::string domain = sender_domain(sender_address(sender));
    if (!domain.empty()) {
        // The "@" on both sides ties the match to the start of the domain: an entry x.com matches
        // x.com and x.com.cn but not mail.x.com.
        std::string probe = "@" + domain;
        for (std::string_view entry : tables::TRAVEL_SENDER_DOMAINS) {
            if (contains(probe, "@" + std::string(entry)))
                return 1;
        }
    }
    if (contains_any(lower(subject), tables::TIER2_SUBJECT_WORDS))
        return 2;
    if (contains_any(lower(body_text), tables::TIER3_BODY_WORDS))
        return 3;
    return 4;
}

// ---- Decision records -----------------------------------------------------------

CandidateDecision make_candidate_decision(CandidateBucket bucket, CandidateAction action, std::string_view reason_code,
    std::string_view source_kind, std::vector<std::string> const& strong, std::vector<std::string> const& weak,
    std::optional<std::string> const& extreme)
{
    auto sorted_unique = [](std::vector<std::string> values) {
        std::sort(values.begin(), values.end());
        // unique removes only neighbouring repeats, so the sort must come first: b, a, b becomes
        // a, b.
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return values;
    };
    CandidateDecision decision;
    decision.bucket = bucket;
    decision.action = action;
    decision.reason_code = reason_code;
    decision.source_kind = source_kind;
    decision.signals.extreme = extreme;
    decision.signals.strong = sorted_unique(strong);
    decision.signals.weak = sorted_unique(weak);
    return decision;
}

}
