/*
 * Turns the run state into what the page shows, exports it as a workbook, and opens folders and
 * documents in outside programs. The results and the export both drain pending events, take one
 * snapshot and derive their lists from it, so the lists of one answer agree. The open methods hand
 * a path to the opener only after resolving it and checking it against two roots: the output
 * folder and the last export path. A successful export updates that second root, and so what may
 * be opened later.
 */
#include "app/app_api.h"

#include "app/open_targets.h"
#include "app/results_workbook.h"
#include "app/run_admitter.h"
#include "app/run_results.h"
#include "app/run_state_events.h"
#include "core/unicode.h"
#include "extract/document_types.h"
#include "platform/open_with.h"
#include "run/stage_reporter.h"

#include <chrono>

// The results view, its export and the open buttons. The lists are read from the run
// state store after a flush; every answer is a small mapping and nothing here throws
// at the page.

namespace tallywick::app {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view EXPORTED = "结果明细已导出";
constexpr std::string_view EXPORT_FAILED = "结果明细导出失败";
constexpr std::string_view FILE_MISSING = "文件不存在";
constexpr std::string_view FILE_OPENED = "已在外部程序中打开文件";
constexpr std::string_view OPEN_FAILED = "打开失败";
constexpr std::string_view CREATE_FAILED = "无法创建目录";
constexpr std::string_view RETRY_ALL = "已为您触发全部重试任务";
constexpr std::string_view RETRY_ONE = "正在重试发票: ";

Json refusal(std::string_view message)
{
    return Json { { "success", false }, { "message", std::string(message) } };
}

// A missing key and a value that is not an array both give [], so callers can use the result as a
// list without checking.
Json list_of(Json const& state, char const* key)
{
    auto it = state.find(key);
    return it != state.end() && it->is_array() ? *it : Json::array();
}

}

// Strips the text only to test it: a path of nothing but spaces counts as absent, while any other
// is returned as stored.
fs::path InvoiceAppAPI::results_output_path()
{
    AdmittedPaths paths = admission().admitted_paths();
    if (!core::python_strip(paths.effective_save_path).empty())
        return paths.effective_save_path;
    if (!core::python_strip(paths.requested_save_path).empty())
        return paths.requested_save_path;
    try {
        // Not a plain read: get_default_save_path refreshes the run context, prefers a controlled
        // run's output folder and creates the folder it names.
        Json path = get_default_save_path();
        if (path.is_string() && !path.get<std::string>().empty())
            return path.get<std::string>();
    } catch (std::exception const&) {
        // The run context or its folders could not be read: the configured default stands.
    }
    return configured_default_save_path();
}

fs::path InvoiceAppAPI::manual_check_path()
{
    return results_output_path() / std::string(extract::MANUAL_REVIEW_FOLDER);
}

core::Json InvoiceAppAPI::get_processed_records()
{
    events().drain();
    return list_of(events().snapshot(), "processed_invoices");
}

core::Json InvoiceAppAPI::get_results()
{
    events().drain();
    Json state = events().snapshot();
    // The audit counts and the two date ranges come from the reporter, not from the snapshot.
    auto reporter = events().reporter();
    Json filed = list_of(state, "processed_invoices");
    Json errors = list_of(state, "error_invoices");
    Json grouped = group_error_entries(errors);
    run::AuditCounts audit = reporter->audit_counts();
    Json statistics = state.value("stats", Json::object());
    Json summary = run_summary({
        .statistics = statistics,
        .filed_entries = filed,
        .error_entries = errors,
        .grouped_errors = grouped,
        .audit_manual_check = audit.manual_check,
        .audit_retention = audit.retention,
        .audit_raw_invoices = audit.raw_invoices,
        .quota_exhausted = state.value("quota_exhausted", false),
        .quota_message = state.value("quota_message", ""),
        .run_state = state.value("run_state", ""),
        .status_text = state.value("status_text", ""),
    });
    // Computed while filed still holds its entries; it is moved into the answer further down.
    auto totals = category_totals(filed);

    Json out = Json::object();
    out["categories"] = list_of(state, "new_categories");
    out["successInvoices"] = filed;
    out["errorInvoices"] = errors;
    out["groupedErrorInvoices"] = grouped;
    out["manual_check_path"] = manual_check_path().string();
    out["output_path"] = results_output_path().string();
    out["resultBreakdown"] = summary["result_breakdown"];
    out["reasonCodeBreakdown"] = summary["reason_code_breakdown"];
    // Moved only after its two breakdowns have been copied out above.
    out["summary"] = std::move(summary);
    out["build_identity"] = m_build_identity;
    out["raw_date_range"] = reporter->raw_date_range();
    out["imap_query_range"] = reporter->imap_query_range();
    out["quota_exhausted"] = state.value("quota_exhausted", false);
    out["quota_message"] = state.value("quota_message", "");
    out["last_export_path"] = admission().last_export_path();
    // The same list as successInvoices under a second key; this is the last use of filed, hence
    // the move.
    out["invoices"] = std::move(filed);
    // The page's per-category totals, exact and rounded once (texts, never floats).
    out["categoryTotals"] = category_totals_json(totals);
    out["filedTotal"] = filed_total(totals).to_string();
    return out;
}

core::Json InvoiceAppAPI::export_run_summary(std::string export_path)
{
    // Starts as a failure and becomes a success only after the workbook is written, so the
    // handlers below need to set the message alone.
    Json answer = Json { { "success", false }, { "message", "" }, { "path", "" } };
    try {
        events().drain();
        Json state = events().snapshot();
        Json filed = list_of(state, "processed_invoices");
        Json grouped = group_error_entries(list_of(state, "error_invoices"));
        // Blank input means the run's output folder; " /x " means /x.
        std::string given = core::python_strip(export_path);
        fs::path folder = given.empty() ? results_output_path() : fs::path(given);
        fs::path written = write_results_workbook(folder, results_workbook_stem(std::chrono::system_clock::now()),
            filed, grouped);
        // Records the path the writer returned, not the folder asked for. open_folder and
        // view_invoice read it back as one of their roots.
        admission().set_last_export_path(written.string());
        answer["success"] = true;
        answer["message"] = std::string(EXPORTED);
        answer["path"] = written.string();
    } catch (fs::filesystem_error const& error) {
        answer["message"] = std::string(EXPORT_FAILED) + ": " + error.code().message();
    } catch (WorkbookWriteError const& error) {
        answer["message"] = std::string(EXPORT_FAILED) + ": " + error.text();
    }
    return answer;
}

core::Json InvoiceAppAPI::open_folder(std::string path)
{
    try {
        std::string given = core::python_strip(path);
        if (given.empty())
            return refusal(OPEN_EMPTY_PATH);
        OpenableRoots roots { results_output_path(), admission().last_export_path() };
        auto resolved = resolved_path(given);
        // Checked before anything is created, so a path refused here leaves no new folder behind.
        if (!resolved || !folder_openable(*resolved, roots))
            return refusal(OPEN_OUTSIDE_OUTPUT);
        std::error_code error;
        // Only an existing non-folder is refused here; a missing path goes on and is created.
        if (fs::exists(*resolved, error) && !fs::is_directory(*resolved, error))
            return refusal(OPEN_NOT_A_FOLDER);
        // An existing folder is no error for create_directories, and success clears error, so the
        // test below sees the outcome of this call alone.
        fs::create_directories(*resolved, error);
        if (error)
            return refusal(std::string(CREATE_FAILED) + ": " + error.message());
        // Resolved again now that it exists: a link put in its place must not lead out.
        auto folder = resolved_path(*resolved);
        if (!folder || !folder_openable(*folder, roots))
            return refusal(OPEN_OUTSIDE_OUTPUT);
        if (!fs::is_directory(*folder, error))
            return refusal(OPEN_NOT_A_FOLDER);
        auto outcome = m_opener->open_folder(*folder);
        if (!outcome.started)
            return refusal(outcome.error);
        return Json { { "success", true } };
    } catch (std::exception const&) {
        // Declared boundary: the open buttons answer, never raise.
        return refusal(OPEN_FAILED);
    }
}

core::Json InvoiceAppAPI::open_manual_check_folder()
{
    // Goes through open_folder, so the same root checks apply and a missing review folder is
    // created.
    return open_folder(manual_check_path().string());
}

core::Json InvoiceAppAPI::view_invoice(std::string path)
{
    try {
        std::string given = core::python_strip(path);
        auto resolved = given.empty() ? std::nullopt : resolved_path(given);
        if (!resolved)
            return refusal(FILE_MISSING);
        OpenableRoots roots { results_output_path(), admission().last_export_path() };
        if (!file_openable(*resolved, roots))
            return refusal(OPEN_OUTSIDE_OUTPUT);
        std::error_code error;
        // Tested after the roots, so a resolved path outside them gets one answer whether or not
        // the file exists. Unlike in open_folder, a missing target is not created.
        if (!fs::exists(*resolved, error))
            return refusal(FILE_MISSING);
        // A folder named like a document fails the first test, a regular file of another kind the
        // second.
        if (!fs::is_regular_file(*resolved, error) || !is_viewable_document(*resolved))
            return refusal(OPEN_NOT_A_DOCUMENT);
        auto outcome = m_opener->open_file(*resolved);
        if (!outcome.started)
            return refusal(std::string(OPEN_FAILED) + ": " + outcome.error);
        return Json { { "success", true }, { "message", std::string(FILE_OPENED) } };
    } catch (std::exception const&) {
        // Declared boundary: the open buttons answer, never raise.
        return refusal(OPEN_FAILED);
    }
}

// Both only acknowledge: no document is processed again.
core::Json InvoiceAppAPI::retry_all_errors()
{
    return Json { { "success", true }, { "message", std::string(RETRY_ALL) } };
}

core::Json InvoiceAppAPI::retry_single_invoice(std::string name)
{
    // The name is only echoed: "a.pdf" gives the prefix followed by "a.pdf", and an unknown or
    // empty name is acknowledged too.
    return Json { { "success", true }, { "message", std::string(RETRY_ONE) + name } };
}

}
