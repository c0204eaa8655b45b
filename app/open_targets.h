#pragma once

// What the page may hand to the system opener. The page's open buttons name paths,
// and the opener starts whatever program the system ties to a file, so only the run's
// own output is accepted: folders and documents inside the current save folder (which
// holds the manual-review folder "待人工复核" and the retention area
// "_audit_retention"), and the last exported workbook with its folder. Paths are
// compared after resolving symlinks, component by component.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::app {

struct OpenableRoots {
    std::filesystem::path save_folder; // the current save folder
    std::filesystem::path last_export; // the last exported workbook, empty when none
};

// Refusal texts the page shows.
inline constexpr std::string_view OPEN_OUTSIDE_OUTPUT = "只能打开本次保存位置（含待人工复核与保全文件夹）中的内容，或最近导出的明细";
inline constexpr std::string_view OPEN_NOT_A_DOCUMENT = "只能打开发票文件（PDF、JPG、PNG、OFD、XML、XLSX）";
inline constexpr std::string_view OPEN_NOT_A_FOLDER = "该路径不是文件夹";
inline constexpr std::string_view OPEN_EMPTY_PATH = "未指定路径";

// Every component of `root` begins `candidate` (both taken as given: pass resolved
// paths). A root is inside itself.
bool path_within(std::filesystem::path const& candidate, std::filesystem::path const& root);

// The path made absolute and resolved as far as it exists (symlinks of its existing
// part followed), lexically normal; none when the system refuses to resolve it.
std::optional<std::filesystem::path> resolved_path(std::filesystem::path const& path);

// .pdf .jpg .jpeg .png .ofd .xml .xlsx, in any letter case.
bool is_viewable_document(std::filesystem::path const& path);

// A folder the page may open: inside the save folder, or the last export's folder.
bool folder_openable(std::filesystem::path const& resolved, OpenableRoots const& roots);
// A file the page may open (its type is checked apart): inside the save folder, or the
// last export itself.
bool file_openable(std::filesystem::path const& resolved, OpenableRoots const& roots);

}
