#pragma once

// What the decision tests read of a decision: its JSON, as records and diagnostics
// write it, and the signal lists in it.

#include "core/json.h"
#include "mail/candidate_decisions.h"

#include <string>
#include <vector>

namespace tallywick::mail::decision_test {

using core::Json;

inline std::vector<std::string> list(Json const& decision, char const* kind)
{
    return decision.at("prefilter_signals").at(kind).get<std::vector<std::string>>();
}

inline std::vector<std::string> strong(Json const& d) { return list(d, "strong_negative_signals"); }
inline std::vector<std::string> weak(Json const& d) { return list(d, "weak_negative_signals"); }

inline Json extreme(Json const& d) { return d.at("prefilter_signals").at("extreme_negative_signal"); }

using Strings = std::vector<std::string>;

// Decisions as the records and diagnostics write them.
inline Json attachment_decision(AttachmentCandidate const& candidate)
{
    return build_attachment_candidate_decision(candidate).to_json();
}
inline Json link_decision(LinkCandidate const& link) { return build_link_candidate_decision(link).to_json(); }
inline Json body_link_decision(LinkCandidate const& link, AttachmentExtensions const& exts)
{
    return decide_body_link(link, exts).to_json();
}

}
