#pragma once

// The rules of the results view: which group a held or failed document belongs to,
// the groups in the order the page and the workbook show them, the per-category
// totals of the filed documents and the run summary. Pure functions over the entry
// lists of the run state store (the layouts the archive adapter writes); nothing here
// reads the store or the disk.

#include "core/decimal.h"
#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::app {

enum class ErrorGroup {
    ManualReview,
    RetainedRecord,
    ProcessingError,
};

// "manual_review", "retained_record", "processing_error".
std::string_view error_group_key(ErrorGroup group);
// "待人工复核", "保留记录", "真实处理异常".
std::string_view error_group_label(ErrorGroup group);

// An entry's field as text: a string as it stands, a number or boolean in its JSON
// form, anything else (missing, null, lists) empty.
std::string entry_text(core::Json const& entry, std::string_view key);

// The group of one held or failed entry: the artifact kind and the folder in its path
// decide first, then group words anywhere in its texts; the rest are processing errors.
ErrorGroup classify_error_entry(core::Json const& entry);

// The entries of each group in list order, each a copy with `groupKey` and
// `groupLabel` added; groups {key, label, count, items} in the order of their first
// entry, empty groups left out. Anything in the list that is not a mapping is skipped.
core::Json group_error_entries(core::Json const& error_entries);

// An amount text as the sums count it: every character other than a digit, "." or
// "-" removed; what is left must be a decimal number, else it counts zero.
core::Decimal amount_for_sum(std::string_view amount_text);

// The filed entries of one category; the totals are exact sums, not yet rounded.
struct CategoryTotal {
    std::string category;
    std::int64_t count { 0 };
    core::Decimal total;         // every entry, as the results workbook sums them
    core::Decimal invoice_total; // without itineraries and folios, which repeat their invoice's amount
};

// An empty category counts as "未分类".
inline constexpr std::string_view UNCATEGORISED = "未分类";

// One total per category of the filed entries, categories in code-point order.
std::vector<CategoryTotal> category_totals(core::Json const& filed_entries);

// {category, count, total} per category for the page: the invoice totals, rounded
// once to two places and given as text ("20.00"), so no binary float shows them.
core::Json category_totals_json(std::vector<CategoryTotal> const& totals);
// The sum of the invoice totals, rounded once to two places.
core::Decimal filed_total(std::vector<CategoryTotal> const& totals);

// Mapping from each non-empty trimmed reason to its number of entries, in order of
// first appearance.
core::Json reason_code_breakdown(core::Json const& error_entries);

struct SummaryInputs {
    core::Json const& statistics;     // the store's `stats`
    core::Json const& filed_entries;  // `processed_invoices`
    core::Json const& error_entries;  // `error_invoices`
    core::Json const& grouped_errors; // group_error_entries(error_entries)
    std::int64_t audit_manual_check { 0 };
    std::int64_t audit_retention { 0 };
    std::int64_t audit_raw_invoices { 0 };
    bool quota_exhausted { false };
    std::string quota_message;
    std::string run_state;
    std::string status_text;
};

// The run summary mapping (emails, counts, the larger of group size and audit count
// for manual review and retention, the three breakdowns and the working fields).
core::Json run_summary(SummaryInputs const& inputs);

}
