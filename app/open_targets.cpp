/*
 * Decides whether a path named by the page may go to the system opener. A caller first turns the
 * raw path into its real location with resolved_path, then asks folder_openable or file_openable,
 * which resolve the permitted roots the same way so that both sides compare alike. The extension
 * check is separate and looks at the name alone. Nothing is cached, so each question reads the
 * file system afresh.
 */
#include "app/open_targets.h"

#include "core/ascii.h"

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view VIEWABLE_EXTENSIONS[] = { ".pdf", ".jpg", ".jpeg", ".png", ".ofd", ".xml", ".xlsx" };

// A root that cannot be resolved admits nothing.
std::optional<fs::path> resolved_root(fs::path const& root)
{
    if (root.empty())
        return std::nullopt;
    return resolved_path(root);
}

}

// Comparing whole components instead of text keeps "/a/bc" out of root "/a/b": the second
// components, "bc" and "b", differ. An empty root would admit every candidate because the loop
// never runs, which is why the callers pass roots through resolved_root.
bool path_within(fs::path const& candidate, fs::path const& root)
{
    auto c = candidate.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        // A trailing separator of the root is an empty last component.
        if (r->empty() && std::next(r) == root.end())
            return true;
        if (c == candidate.end() || *c != *r)
            return false;
    }
    return true;
}

std::optional<fs::path> resolved_path(fs::path const& path)
{
    if (path.empty())
        return std::nullopt;
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
        return std::nullopt;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error)
        return std::nullopt;
    resolved = resolved.lexically_normal();
    // "/a/b/" and "/a/b" name one folder.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

bool is_viewable_document(fs::path const& path)
{
    // Only the last suffix counts: "scan.PDF" becomes ".pdf" and passes, while "scan.pdf.exe"
    // gives ".exe" and is refused.
    std::string extension = core::ascii_lower(path.extension().string());
    for (auto allowed : VIEWABLE_EXTENSIONS) {
        if (extension == allowed)
            return true;
    }
    return false;
}

bool folder_openable(fs::path const& resolved, OpenableRoots const& roots)
{
    if (auto save = resolved_root(roots.save_folder); save && path_within(resolved, *save))
        return true;
    // Equality, not containment: the export's own folder opens, but its subfolders and siblings do
    // not.
    if (auto last = resolved_root(roots.last_export); last && resolved == last->parent_path())
        return true;
    return false;
}

bool file_openable(fs::path const& resolved, OpenableRoots const& roots)
{
    if (auto save = resolved_root(roots.save_folder); save && path_within(resolved, *save))
        return true;
    if (auto last = resolved_root(roots.last_export); last && resolved == *last)
        return true;
    return false;
}

}
