#pragma once

#include "mail/attachment_decisions.h"
#include "mail/candidate_decision.h"
#include "mail/link_budget.h"
#include "mail/link_decisions.h"
#include "mail/provider_groups.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Candidate decisions: before anything of a message is written or fetched, every
// attachment and every body link is dropped as noise, kept only as a retained record,
// or sent down the main chain. Only an extreme signal, two distinct strong signals or
// a curated noise template drops; everything doubtful is retained with a reason code.
// No function here throws on bad input or writes files. A decision is a
// CandidateDecision (mail/candidate_decision.h). Each kind of rule has its own unit:
// attachments, links (with their provider family), provider groups and the link budget.
namespace tallywick::mail {

// ---- Message tier -------------------------------------------------------------

// 1: known travel/ticketing sender domain; 2: invoice words in the subject;
// 3: reimbursement words in the body; 4: everything else. `sender` is the decoded
// From header (display name and address) or a bare address.
int classify_email_tier(std::string_view sender, std::string_view subject, std::string_view body_text);

// The bare address of a From header text ("Name <a@b>" or "a@b"), trimmed; empty
// when there is none.
std::string sender_address(std::string_view from_header);
// The lower-cased domain of a bare address (after its last "@"); empty without one.
std::string sender_domain(std::string_view address);

// ---- Decision records -----------------------------------------------------------

// The common part of every decision; the signal lists are sorted and made unique.
CandidateDecision make_candidate_decision(CandidateBucket bucket, CandidateAction action, std::string_view reason_code,
    std::string_view source_kind, std::vector<std::string> const& strong = {},
    std::vector<std::string> const& weak = {}, std::optional<std::string> const& extreme = std::nullopt);

}
