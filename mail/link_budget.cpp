/*
 * Limits how many MainChain candidates pass per message and per run, and downgrades the excess to
 * RetainOnly. Call begin_message before each message; the run count carries on.
 */
#include "mail/link_budget.h"

#include <algorithm>

namespace tallywick::mail {

LinkBudget::LinkBudget(int per_message, int per_run)
    : m_per_message(per_message)
    , m_per_run(per_run)
{
}

void LinkBudget::begin_message() { m_message_count = 0; }

CandidateDecision LinkBudget::admit(CandidateDecision decision)
{
    // Other actions, and links with a provider family, pass without using the budget.
    if (decision.action != CandidateAction::MainChain || (decision.link && !decision.link->provider_family.empty()))
        return decision;
    char const* exhausted = nullptr;
    // When both caps are spent, the per-message one is named.
    if (m_message_count >= m_per_message)
        exhausted = "link_cap_per_message";
    else if (m_run_count >= m_per_run)
        exhausted = "link_cap_per_run";
    if (!exhausted) {
        ++m_message_count;
        ++m_run_count;
        return decision;
    }
    decision.bucket = CandidateBucket::Kept;
    decision.action = CandidateAction::RetainOnly;
    decision.reason_code = REASON_LINK_CAP_RETAINED;
    std::vector<std::string>& weak = decision.signals.weak;
    weak.emplace_back(exhausted);
    // Keeps the weak signals sorted and free of duplicates.
    std::sort(weak.begin(), weak.end());
    weak.erase(std::unique(weak.begin(), weak.end()), weak.end());
    return decision;
}

}
