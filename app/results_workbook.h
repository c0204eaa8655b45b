#pragma once

// The results workbook: three sheets of plain cells ("分类汇总", "成功明细",
// "异常记录"), written with libxlsxwriter. Every text goes in as a string cell, never
// as a formula, because seller names and reasons come from strangers' mail; counts
// and money sums go in as numbers, each sum exact and rounded once to two places.

#include "core/failure.h"
#include "core/json.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace tallywick::app {

// Writing the workbook failed; the text names the step and the library's error.
class WorkbookWriteError : public core::Failure {
public:
    explicit WorkbookWriteError(std::string text)
        : core::Failure("WorkbookWriteError", "", "", std::move(text))
    {
    }
};

// The longest text a cell holds; longer texts are cut at a character boundary.
inline constexpr size_t MAX_CELL_TEXT_BYTES = 32767;

// "结果明细_%Y%m%d_%H%M%S" in local time (without the extension).
std::string results_workbook_stem(std::chrono::system_clock::time_point when);

// Writes the workbook of the given lists (filed entries in list order; the groups of
// the held or failed entries as group_error_entries gives them) into `folder`
// (created if missing) as stem + ".xlsx", and answers the path written. An earlier
// file is never replaced: the workbook is written to a temporary sibling and renamed
// without replacing; while the name is taken, "_2", "_3", ... go before the
// extension. Throws WorkbookWriteError or std::filesystem::filesystem_error.
std::filesystem::path write_results_workbook(std::filesystem::path const& folder, std::string const& stem,
    core::Json const& filed_entries, core::Json const& grouped_errors);

}
