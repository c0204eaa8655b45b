/*
 * Pins down how the entries of a finished run become the figures a user sees. Held entries are
 * sorted into one of three groups by artifact kind, path and wording, the groups are collected in
 * order of first appearance, and run_summary then sets their counts against the audit counts.
 * Filed entries take a separate path: their amount text is reduced to an exact decimal, summed per
 * category and rounded for display. The functions take plain JSON, so the tests also feed them
 * wrong types, blanks and empty containers.
 */
#include "app/run_results.h"

#include <gtest/gtest.h>

namespace tallywick::app {
namespace {

using core::Json;

// Starts from an entry whose text fields are blank or dashes and lays the given fields over it, so
// a case names only what matters to it. Keys outside the defaults, such as artifact_kind, are
// added, and a value may change type, as the row with 42 as its reason relies on.
Json held(Json fields)
{
    Json entry { { "id", "inv_1" }, { "date", "---" }, { "amount", "---" }, { "category", "" }, { "merchant", "" },
        { "path", "" }, { "name", "" }, { "status", "" }, { "reason", "" } };
    for (auto const& [key, value] : fields.items())
        entry[key] = value;
    return entry;
}

TEST(RunResults, ClassifiesHeldEntriesByKindPathThenWords)
{
    struct Case {
        char const* what;
        Json entry;
        ErrorGroup group;
    };
    // Rows that carry two signals fix the precedence: the review folder in the path beats the
    // retention kind, and a review word in the reason beats a keeping word in the status. An entry
    // with no signal, even an empty object, ends up as ProcessingError, so nothing is dropped for
    // being unrecognised.
    Case const cases[] = {
        { "manual kind", held({ { "artifact_kind", "manual_check" } }), ErrorGroup::ManualReview },
        { "kind trimmed and case-folded", held({ { "artifact_kind", "  Manual_Check " } }), ErrorGroup::ManualReview },
        { "retention kind", held({ { "artifact_kind", "retention" } }), ErrorGroup::RetainedRecord },
        // The path rule of the review folder comes before the retention kind.
        { "retention kind in the review folder",
            held({ { "artifact_kind", "retention" }, { "path", "/out/待人工复核/a.pdf" } }), ErrorGroup::ManualReview },
        { "windows review path", held({ { "path", "D:\\Out\\MANUAL_CHECK\\a.pdf" } }), ErrorGroup::ManualReview },
        { "retention path", held({ { "path", "/out/_audit_retention/model_rejected/a.pdf" } }),
            ErrorGroup::RetainedRecord },
        { "review word in the status", held({ { "status", "待人工复核" } }), ErrorGroup::ManualReview },
        { "review word beats keeping word", held({ { "status", "已保全待判断" }, { "reason", "需要人工复核" } }),
            ErrorGroup::ManualReview },
        { "keeping status", held({ { "status", "已保全待判断" } }), ErrorGroup::RetainedRecord },
        { "keeping reason upper case", held({ { "reason", "PREFILTER_B_RETAINED" } }), ErrorGroup::RetainedRecord },
        { "keeping word in the merchant", held({ { "merchant", "保留记录" } }), ErrorGroup::RetainedRecord },
        { "timeout", held({ { "reason", "URL_PAGE_TIMEOUT" }, { "status", "失败" } }), ErrorGroup::ProcessingError },
        { "a number where text stood", held({ { "reason", 42 } }), ErrorGroup::ProcessingError },
        { "nothing at all", Json::object(), ErrorGroup::ProcessingError },
    };
    for (auto const& c : cases)
        EXPECT_EQ(classify_error_entry(c.entry), c.group) << c.what;
}

TEST(RunResults, GroupsInOrderOfFirstEntryWithCopiesThatNameTheirGroup)
{
    // The bare string stands between two timeouts to show that an element that is not an object is
    // skipped without ending the group: t1 and t2 still land together with a count of 2.
    Json errors = Json::array({
        held({ { "name", "t1" }, { "reason", "URL_PAGE_TIMEOUT" } }),
        held({ { "name", "m1" }, { "artifact_kind", "manual_check" } }),
        "not an entry",
        held({ { "name", "t2" }, { "reason", "URL_PAGE_TIMEOUT" } }),
        held({ { "name", "m2" }, { "status", "待人工复核" } }),
    });
    Json groups = group_error_entries(errors);
    ASSERT_EQ(groups.size(), 2u); // no retained group: empty groups are left out
    // processing_error leads only because t1 is the first entry; with m1 first the two groups
    // would swap.
    EXPECT_EQ(groups[0]["key"], "processing_error");
    EXPECT_EQ(groups[0]["label"], "真实处理异常");
    EXPECT_EQ(groups[0]["count"], 2);
    EXPECT_EQ(groups[0]["items"][0]["name"], "t1");
    EXPECT_EQ(groups[0]["items"][1]["name"], "t2");
    EXPECT_EQ(groups[1]["key"], "manual_review");
    EXPECT_EQ(groups[1]["items"][1]["groupKey"], "manual_review");
    EXPECT_EQ(groups[1]["items"][1]["groupLabel"], "待人工复核");
    // The store's entries themselves are untouched.
    EXPECT_FALSE(errors[1].contains("groupKey"));
    // Anything but an array gives an empty array rather than a failure.
    EXPECT_EQ(group_error_entries(Json::object()), Json::array());
}

TEST(RunResults, AmountsForSumsKeepOnlyANumber)
{
    // Characters other than digits, dot and minus are dropped before parsing. "-¥ 3.20" therefore
    // keeps its sign, and "1,234.56" loses its comma. What remains must still be one number:
    // "1.2.3" and "---" are not, so they count as 0.
    std::pair<char const*, char const*> const cases[] = {
        { "¥ 12.50", "12.50" },
        { "¥ 7.5", "7.5" },
        { " ¥1,234.56 元", "1234.56" },
        { "-¥ 3.20", "-3.20" },
        { "¥ ---", "0" },
        { "", "0" },
        { "1.2.3", "0" },
        { "12e5", "125" }, // letters go, as every other non-number character
        { "金额：壹佰元", "0" },
    };
    for (auto const& [text, expected] : cases)
        EXPECT_EQ(amount_for_sum(text), *core::Decimal::parse(expected)) << text;
}

TEST(RunResults, CategoryTotalsAreExactSumsInCodePointOrder)
{
    // The entry with an empty category and a dashed amount is not skipped: it is counted under 未分类
    // and adds 0, which makes four categories out of three named ones.
    Json filed = Json::array({
        Json { { "category", "餐饮" }, { "amount", "¥ 12.50" } },
        Json { { "category", "餐饮" }, { "amount", "¥ 7.5" } },
        Json { { "category", "" }, { "amount", "¥ ---" } },
        Json { { "category", "打车" }, { "amount", "¥ 0.1" } },
        Json { { "category", "打车" }, { "amount", "¥ 0.2" } },
        Json { { "category", "Hotel" }, { "amount", "¥ 0.005" } },
        Json { { "category", "Hotel" }, { "amount", "¥ 0.010" } },
    });
    auto totals = category_totals(filed);
    ASSERT_EQ(totals.size(), 4u);
    // "Hotel" (ASCII) first, then by code point: 打 U+6253, 未 U+672A, 餐 U+9910.
    EXPECT_EQ(totals[0].category, "Hotel");
    EXPECT_EQ(totals[1].category, "打车");
    EXPECT_EQ(totals[2].category, "未分类");
    EXPECT_EQ(totals[3].category, "餐饮");
    EXPECT_EQ(totals[3].count, 2);
    // 12.50 + 7.5 compares equal to 20.0, whatever the number of decimals each was written with.
    EXPECT_EQ(totals[3].total, *core::Decimal::parse("20.0"));
    EXPECT_EQ(totals[2].total, core::Decimal(0));
    // 0.1 + 0.2 stays 0.30; a float would not.
    Json shown = category_totals_json(totals);
    EXPECT_EQ(shown[1]["total"], "0.30");
    // Rounded once: 0.015 is a tie and goes to the even neighbour, 0.02.
    EXPECT_EQ(shown[0]["total"], "0.02");
    // The exact sum is 20 + 0.30 + 0.015 + 0 = 20.315, another tie that goes to the even
    // neighbour, 20.32. Adding up the shown totals 20.00, 0.30 and 0.02 gives the same figure.
    EXPECT_EQ(filed_total(totals).to_string(), "20.32");
    EXPECT_TRUE(category_totals(Json::array()).empty());

    // An itinerary repeats its invoice's amount: the workbook's total keeps it, the
    // page's leaves it out.
    auto ride = category_totals(Json::array({ Json { { "category", "打车" }, { "amount", "¥ 35.50" } },
        Json { { "category", "打车" }, { "amount", "¥ 35.50" }, { "supporting_document", true } } }));
    ASSERT_EQ(ride.size(), 1u);
    // A supporting document still counts as an entry, so the count is 2 in both views; only its
    // 35.50 is missing from the shown total. Each category therefore has to carry both sums, 71.00
    // and 35.50.
    EXPECT_EQ(ride[0].count, 2);
    EXPECT_EQ(ride[0].total, *core::Decimal::parse("71.00"));
    EXPECT_EQ(category_totals_json(ride)[0]["total"], "35.50");
    EXPECT_EQ(filed_total(ride).to_string(), "35.50");
}

TEST(RunResults, SummaryTakesTheLargerOfGroupAndAuditCounts)
{
    // The statistics say 3 errors while the list below holds 4. error_count follows the list;
    // emails comes from here.
    Json stats { { "emails", 12 }, { "invoices", 2 }, { "errors", 3 } };
    Json filed = Json::array({ Json { { "category", "餐饮" } }, Json { { "category", "打车" } } });
    Json errors = Json::array({
        held({ { "artifact_kind", "manual_check" }, { "reason", "AMOUNT_MISMATCH" } }),
        held({ { "reason", " URL_PAGE_TIMEOUT " } }),
        held({ { "reason", "URL_PAGE_TIMEOUT" } }),
        held({ { "artifact_kind", "retention" }, { "reason", "" } }),
    });
    // Grouping gives one manual review, two processing errors and one retained record, the numbers
    // the audit counts are compared with.
    Json grouped = group_error_entries(errors);
    Json summary = run_summary({ .statistics = stats,
        .filed_entries = filed,
        .error_entries = errors,
        .grouped_errors = grouped,
        .audit_manual_check = 5, // the review folder received more files than the list holds
        .audit_retention = 0,
        .audit_raw_invoices = 0,
        .quota_exhausted = true,
        .quota_message = "额度已耗尽",
        .run_state = "completed",
        .status_text = "处理完成" });
    EXPECT_EQ(summary["emails"], 12);
    EXPECT_EQ(summary["success_count"], 2);
    EXPECT_EQ(summary["error_count"], 4);
    // The larger of 1 grouped and 5 audited. For retention it is the other way round: 1 grouped
    // beats 0 audited.
    EXPECT_EQ(summary["manual_check_count"], 5);
    EXPECT_EQ(summary["retention_count"], 1);
    EXPECT_EQ(summary["raw_invoice_count"], 0);
    EXPECT_EQ(summary["processing_error_count"], 2);
    EXPECT_EQ(summary["result_breakdown"],
        (Json { { "manual_review", 5 }, { "retained_record", 1 }, { "processing_error", 2 } }));
    // Codes are trimmed before counting, so the padded and the plain URL_PAGE_TIMEOUT add up to 2,
    // and the retention entry's empty reason gets no key at all.
    EXPECT_EQ(summary["reason_code_breakdown"], (Json { { "AMOUNT_MISMATCH", 1 }, { "URL_PAGE_TIMEOUT", 2 } }));
    EXPECT_EQ(summary["timing_breakdown"], Json::object());
    EXPECT_EQ(summary["quota_exhausted"], true);
    EXPECT_EQ(summary["quota_message"], "额度已耗尽");
    EXPECT_EQ(summary["run_state"], "completed");
    EXPECT_EQ(summary["status_text"], "处理完成");

    Json empty_stats = Json::object();
    Json none = Json::array();
    Json nothing = run_summary({ .statistics = empty_stats, .filed_entries = none, .error_entries = none,
        .grouped_errors = none });
    EXPECT_EQ(nothing["emails"], 0);
    // The breakdown keeps its keys at zero, so a reader need not check whether they are there.
    EXPECT_EQ(nothing["result_breakdown"]["processing_error"], 0);
}

}
}
