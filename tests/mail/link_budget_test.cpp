/*
 * Checks that a budget object lets main-chain links through until a per-message or per-run cap is
 * reached, then turns further ones into retained candidates. Each test builds link decisions,
 * opens a message with begin_message and passes the decisions through admit in order, since the
 * counters carry over between calls. Opening a message clears the message counter but not the run
 * counter.
 */
#include "mail/candidate_decisions.h"

#include "tests/mail/decision_test_helpers.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

using namespace decision_test;


// ---- Link budget --------------------------------------------------------------------

CandidateDecision main_chain_link(int i)
{
    // The word download in the path earns main_chain at tier 4; the path "/plain" at the same tier
    // is merely retained.
    return build_link_candidate_decision({ .url = "https://example.com/download/" + std::to_string(i), .tier = 4 });
}

TEST(LinkBudget, CapsNonProviderMainChainLinksPerMessageAndPerRun)
{
    LinkBudget budget(3, 5);
    CandidateDecision provider = build_link_candidate_decision({ .url = "https://nnfp.jss.com.cn/AbC12345", .tier = 4 });
    CandidateDecision retained = build_link_candidate_decision({ .url = "https://example.com/plain", .tier = 4 });
    CandidateDecision dropped = build_link_candidate_decision({ .url = "mailto:a@b.example", .tier = 4 });

    budget.begin_message();
    std::vector<std::string> actions;
    for (int i = 0; i < 4; ++i)
        actions.push_back(budget.admit(main_chain_link(i)).to_json().at("candidate_action"));
    EXPECT_EQ(actions, (Strings { "main_chain", "main_chain", "main_chain", "retain_only" }));
    // Provider links, retained and dropped links pass untouched and uncounted.
    EXPECT_EQ(budget.admit(provider), provider);
    EXPECT_EQ(budget.admit(retained), retained);
    EXPECT_EQ(budget.admit(dropped), dropped);
    EXPECT_EQ(budget.message_count(), 3);

    // The message count is already 3, so this link is downgraded but keeps its URL and its earlier
    // weak signal.
    Json over = budget.admit(main_chain_link(9)).to_json();
    EXPECT_EQ(over.at("candidate_bucket"), "B");
    EXPECT_EQ(over.at("prefilter_reason_code"), REASON_LINK_CAP_RETAINED);
    EXPECT_EQ(weak(over), (Strings { "link_cap_per_message", "missing_billing_hints" }));
    EXPECT_EQ(over.at("source_url"), "https://example.com/download/9");

    // The run count stays at 3, so two links pass and the third meets the run cap of 5.
    budget.begin_message();
    actions.clear();
    for (int i = 0; i < 3; ++i)
        actions.push_back(budget.admit(main_chain_link(i)).to_json().at("candidate_action"));
    EXPECT_EQ(actions, (Strings { "main_chain", "main_chain", "retain_only" }));
    EXPECT_EQ(budget.run_count(), 5);
    budget.begin_message();
    EXPECT_EQ(weak(budget.admit(main_chain_link(1)).to_json()), (Strings { "link_cap_per_run", "missing_billing_hints" }));
}

TEST(LinkBudget, DefaultsAreTwentyPerMessageAndTwoHundredPerRun)
{
    LinkBudget budget;
    int main_chain = 0;
    // Offers 300 links: ten messages admit 20 each, and the last two admit none.
    for (int message = 0; message < 12; ++message) {
        budget.begin_message();
        for (int i = 0; i < 25; ++i)
            main_chain += budget.admit(main_chain_link(i)).to_json().at("candidate_action") == "main_chain";
        if (message == 0) {
            EXPECT_EQ(main_chain, LinkBudget::PER_MESSAGE);
        }
    }
    EXPECT_EQ(main_chain, LinkBudget::PER_RUN);
}

}
}
