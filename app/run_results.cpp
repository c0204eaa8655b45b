/*
 * Sorts held and failed entries into three groups, totals filed entries by category, and condenses
 * both into a run summary. classify_error_entry picks the group of one entry, group_error_entries
 * collects the groups, and run_summary finds their counts again by key, so the groups passed to it
 * must come from the same error list. Amounts stay exact decimals from amount_for_sum through
 * category_totals and are rounded only when category_totals_json or filed_total produces its
 * result. No state is kept between calls.
 */
#include "app/run_results.h"

#include "core/ascii.h"
#include "core/unicode.h"

#include <algorithm>
#include <map>

namespace tallywick::app {

namespace {

using core::Json;

struct GroupText {
    std::string_view key;
    std::string_view label;
};

// Indexed by the enumerator's value, so the rows must follow the declaration order of ErrorGroup,
// and a new group needs its row at the matching position.
constexpr GroupText GROUP_TEXTS[] = {
    { "manual_review", "待人工复核" },
    { "retained_record", "保留记录" },
    { "processing_error", "真实处理异常" },
};

// Folders in a path that settle the group before any word does.
constexpr std::string_view MANUAL_REVIEW_PATH_PARTS[] = { "/manual_check/", "/待人工复核/" };
// Compared, like the parts above, with the normalised path from path_text. The slashes demand a
// whole folder name: "/x/_audit_retention/a.pdf" matches, while a relative
// "_audit_retention/a.pdf" does not and is left to the word lists.
constexpr std::string_view RETENTION_PATH_PARTS[] = { "/_audit_retention/" };

// Words in an entry's texts, tried in this order: review words win over keeping words.
constexpr std::string_view MANUAL_REVIEW_WORDS[] = { "manual_check", "人工复核", "待人工复核" };
// Searched as plain substrings of a lower-cased text, so ASCII words here must be in lower case.
constexpr std::string_view RETENTION_WORDS[] = {
    "_audit_retention",
    "controlled_run_non_provider_url",
    "history_skipped",
    "prefilter_b_retained",
    "provider_recovery_failed",
    "url_non_invoice_page_skipped",
    "model_rejected",
    "受控跑批保全",
    "已保全待判断",
    "保全",
    "保留",
    "retention",
};

template<size_t N>
bool contains_any(std::string const& text, std::string_view const (&needles)[N])
{
    for (auto needle : needles) {
        if (text.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// Gives both separator styles one form for matching: "C:\Out\Manual_Check\a.pdf" becomes
// "c:/out/manual_check/a.pdf". Replacing single bytes cannot damage UTF-8, whose multi-byte
// characters contain no ASCII bytes.
std::string path_text(Json const& entry)
{
    std::string path = entry_text(entry, "path");
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return core::ascii_lower(path);
}

// The space between fields keeps a word from forming across a boundary, out of the end of one
// field and the start of the next.
std::string summary_text(Json const& entry)
{
    std::string text;
    bool first = true;
    for (auto key : { "path", "status", "reason", "category", "merchant" }) {
        if (!first)
            text += ' ';
        first = false;
        text += entry_text(entry, key);
    }
    return core::ascii_lower(text);
}

// Ties go to the even digit, so 0.125 gives 0.12 and 0.135 gives 0.14.
Json money_text(core::Decimal const& value)
{
    return value.rounded(2, core::Rounding::HalfEven).to_string();
}

}

std::string_view error_group_key(ErrorGroup group)
{
    return GROUP_TEXTS[static_cast<size_t>(group)].key;
}

std::string_view error_group_label(ErrorGroup group)
{
    return GROUP_TEXTS[static_cast<size_t>(group)].label;
}

// Strings come back untrimmed; callers that compare or key on a field, as with artifact_kind and
// reason, strip it themselves.
std::string entry_text(Json const& entry, std::string_view key)
{
    Json const* value = core::json_member(entry, key);
    if (!value)
        return {};
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_number() || value->is_boolean())
        return value->dump();
    return {};
}

ErrorGroup classify_error_entry(Json const& entry)
{
    std::string kind = core::ascii_lower(core::python_strip(entry_text(entry, "artifact_kind")));
    std::string path = path_text(entry);
    // Kind and path are tested together for review before retention is considered, so an entry of
    // kind "retention" under /manual_check/ goes to manual review.
    if (kind == "manual_check" || contains_any(path, MANUAL_REVIEW_PATH_PARTS))
        return ErrorGroup::ManualReview;
    if (kind == "retention" || contains_any(path, RETENTION_PATH_PARTS))
        return ErrorGroup::RetainedRecord;
    // Reached only when kind and path settle nothing. An entry under /_audit_retention/ with the
    // status "人工复核" is therefore already retained and its words are not consulted.
    std::string summary = summary_text(entry);
    if (contains_any(summary, MANUAL_REVIEW_WORDS))
        return ErrorGroup::ManualReview;
    if (contains_any(summary, RETENTION_WORDS))
        return ErrorGroup::RetainedRecord;
    return ErrorGroup::ProcessingError;
}

Json group_error_entries(Json const& error_entries)
{
    // Remembers the groups by first appearance, because the map alone would yield them in
    // enumerator order.
    std::vector<ErrorGroup> order;
    std::map<ErrorGroup, Json> items;
    if (error_entries.is_array()) {
        for (auto const& entry : error_entries) {
            if (!entry.is_object())
                continue;
            ErrorGroup group = classify_error_entry(entry);
            // The insertion succeeds only for a group's first entry, so `fresh` adds each group to
            // the order once.
            auto [it, fresh] = items.try_emplace(group, Json::array());
            if (fresh)
                order.push_back(group);
            Json copy = entry;
            copy["groupKey"] = std::string(error_group_key(group));
            copy["groupLabel"] = std::string(error_group_label(group));
            it->second.push_back(std::move(copy));
        }
    }
    Json groups = Json::array();
    for (ErrorGroup group : order) {
        Json& list = items[group];
        // Braced initialisers are evaluated left to right, so the size is read before the list is
        // moved; count must stay ahead of items.
        groups.push_back(Json {
            { "key", std::string(error_group_key(group)) },
            { "label", std::string(error_group_label(group)) },
            { "count", list.size() },
            { "items", std::move(list) },
        });
    }
    return groups;
}

// Filtering turns "¥1,234.50" into "1234.50". A text like "1-2" keeps its misplaced sign, fails to
// parse and counts zero.
core::Decimal amount_for_sum(std::string_view amount_text)
{
    std::string kept;
    for (char c : core::python_strip(amount_text)) {
        if ((c >= '0' && c <= '9') || c == '.' || c == '-')
            kept += c;
    }
    if (kept.empty())
        return {};
    return core::Decimal::parse(kept).value_or(core::Decimal {});
}

std::vector<CategoryTotal> category_totals(Json const& filed_entries)
{
    // std::map over UTF-8 bytes orders by code point.
    std::map<std::string, CategoryTotal> by_category;
    if (filed_entries.is_array()) {
        for (auto const& entry : filed_entries) {
            if (!entry.is_object())
                continue;
            std::string category = entry_text(entry, "category");
            // Replaced before the lookup, so entries without a category share one total with those
            // that literally carry this name.
            if (category.empty())
                category = UNCATEGORISED;
            auto& total = by_category[category];
            total.category = category;
            total.count += 1;
            core::Decimal amount = amount_for_sum(entry_text(entry, "amount"));
            total.total += amount;
            // An entry without the flag counts as an invoice. An invoice of 100 with a supporting
            // document of 100 gives count 2, total 200 and invoice_total 100.
            if (!entry.value("supporting_document", false))
                total.invoice_total += amount;
        }
    }
    std::vector<CategoryTotal> out;
    out.reserve(by_category.size());
    for (auto& [category, total] : by_category)
        out.push_back(std::move(total));
    return out;
}

// The count includes supporting documents but the amount does not, so a row may show count 2
// beside the amount of a single invoice.
Json category_totals_json(std::vector<CategoryTotal> const& totals)
{
    Json out = Json::array();
    for (auto const& total : totals)
        out.push_back(
            Json { { "category", total.category }, { "count", total.count }, { "total", money_text(total.invoice_total) } });
    return out;
}

// Adds the exact values and rounds at the end. Two categories of 0.005 give 0.01 here, although
// each one alone rounds to 0.00.
core::Decimal filed_total(std::vector<CategoryTotal> const& totals)
{
    core::Decimal sum;
    for (auto const& total : totals)
        sum += total.invoice_total;
    return sum.rounded(2, core::Rounding::HalfEven);
}

Json reason_code_breakdown(Json const& error_entries)
{
    Json out = Json::object();
    if (!error_entries.is_array())
        return out;
    for (auto const& entry : error_entries) {
        if (!entry.is_object())
            continue;
        // Stripped before it becomes a key, so "x" and " x " are counted together.
        std::string reason = core::python_strip(entry_text(entry, "reason"));
        if (reason.empty())
            continue;
        auto it = out.find(reason);
        if (it == out.end())
            out[reason] = 1;
        else
            *it = it->get<std::int64_t>() + 1;
    }
    return out;
}

Json run_summary(SummaryInputs const& in)
{
    std::int64_t manual_group = 0;
    std::int64_t retained_group = 0;
    std::int64_t error_group = 0;
    // A group without entries is absent from the list and leaves its counter at 0.
    for (auto const& group : in.grouped_errors) {
        std::string key = core::json_string(group, "key");
        std::int64_t count = core::json_integer(group, "count").value_or(0);
        if (key == error_group_key(ErrorGroup::ManualReview))
            manual_group = count;
        else if (key == error_group_key(ErrorGroup::RetainedRecord))
            retained_group = count;
        else if (key == error_group_key(ErrorGroup::ProcessingError))
            error_group = count;
    }
    auto list_size = [](Json const& list) -> std::int64_t { return list.is_array() ? static_cast<std::int64_t>(list.size()) : 0; };
    // Takes the larger figure, not the sum, so documents known to both sources are not counted
    // twice: a group of 2 and an audit count of 3 give 3.
    std::int64_t manual_count = std::max(manual_group, in.audit_manual_check);
    std::int64_t retention_count = std::max(retained_group, in.audit_retention);

    // The key's presence is checked before the const lookup, which requires it to exist.
    Json emails = in.statistics.is_object() && in.statistics.contains("emails") && in.statistics["emails"].is_number()
        ? in.statistics["emails"]
        : Json(0);
    // error_count is the length of the whole list, while the group figures skip non-mappings and
    // may be raised by audit counts, so the three need not add up to it.
    return Json {
        { "emails", emails },
        { "success_count", list_size(in.filed_entries) },
        { "error_count", list_size(in.error_entries) },
        { "manual_check_count", manual_count },
        { "retention_count", retention_count },
        { "raw_invoice_count", in.audit_raw_invoices },
        { "processing_error_count", error_group },
        { "result_breakdown",
            Json { { "manual_review", manual_count }, { "retained_record", retention_count },
                { "processing_error", error_group } } },
        { "reason_code_breakdown", reason_code_breakdown(in.error_entries) },
        { "timing_breakdown", Json::object() },
        { "quota_exhausted", in.quota_exhausted },
        { "quota_message", in.quota_message },
        { "run_state", in.run_state },
        { "status_text", in.status_text },
    };
}

}
