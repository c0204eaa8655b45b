#pragma once

#include "mail/candidate_decision.h"

// Bounded work from hostile mail: the caps on the links that go down the main chain.
namespace tallywick::mail {

// Reason code of a non-provider main-chain link over the per-message or per-run cap.
inline constexpr char REASON_LINK_CAP_RETAINED[] = "B_NON_PROVIDER_LINK_CAP_RETAINED";

// Caps the non-provider links that go down the main chain: at most 20 per message and
// 200 per run; the excess is retained (never dropped) under
// REASON_LINK_CAP_RETAINED with the weak signal "link_cap_per_message" or
// "link_cap_per_run". One per run, used by the harvesting thread only.
class LinkBudget {
public:
    static constexpr int PER_MESSAGE = 20;
    static constexpr int PER_RUN = 200;

    LinkBudget() = default;
    LinkBudget(int per_message, int per_run);

    // Starts counting a new message.
    void begin_message();
    // Passes provider links, drops and retained links unchanged; counts a
    // non-provider main-chain link, or demotes it to retain_only when a cap is used up.
    CandidateDecision admit(CandidateDecision decision);

    int message_count() const { return m_message_count; }
    int run_count() const { return m_run_count; }

private:
    int m_per_message { PER_MESSAGE };
    int m_per_run { PER_RUN };
    int m_message_count { 0 };
    int m_run_count { 0 };
};

}
