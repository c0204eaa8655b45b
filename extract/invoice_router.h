#pragma once

#include "core/json.h"
#include "extract/file_naming.h"
#include "extract/file_placement.h"
#include "platform/path_limits.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallywick::extract {

// What the last routing call did; the archive adapter reads it.
struct RouteTrace {
    std::string status { "not_started" };   // "not_started", "archived", "manual_check", "failed"
    std::optional<std::string> reason_code;  // ROUTE_TO_MANUAL_CHECK, ARCHIVE_COPY_FAILED, MANUAL_CHECK_COPY_FAILED
    std::optional<std::string> target_folder;
    std::optional<std::string> display_type; // for a rescue, the reason prefix
    std::optional<std::string> candidate_filename;
    std::optional<std::string> final_filename; // on a failed copy: the name attempted
    std::optional<std::string> final_path;
    bool collision_resolved { false };
    bool used_manual_check { false };
    std::optional<std::string> error_message; // only on a failed copy

    core::Json to_json() const;
};

struct RouteOutcome {
    bool success { false };
    std::string value; // the target path, or the error text
};

// Keyword contained in the folder name -> folder; the first match wins.
using CustomRouteRules = std::vector<std::pair<std::string, std::string>>;

// Files accepted documents under the output directory: one registered folder per
// document type, a name built from the fields, never replacing an existing file.
// Documents whose fields are too weak to name are rescued into "待人工复核". Runs on
// the archive stage's single owner thread.
class InvoiceRouter {
public:
    // Longest file name in bytes, the collision suffix included (file systems allow
    // 255 bytes). The full path is bounded only where the system bounds it.
    static constexpr size_t max_name_bytes = 250;

    explicit InvoiceRouter(std::filesystem::path output_directory, SuffixSource suffix_source = random_collision_suffix,
        std::optional<size_t> max_path_chars = platform::max_path_chars());

    // Copies the document (it stays where it is) and answers (true, target path) or
    // (false, error text). No fields (nullptr, or not a non-empty mapping) rescue with
    // "Unrecognized", fields below the minimum with "NeedsReview".
    RouteOutcome route_and_rename_file(std::filesystem::path const& document, core::Json const* fields,
        CustomRouteRules const& custom_rules = {});
    RouteOutcome route_and_rename_file(std::filesystem::path const& document, core::Json const& fields,
        CustomRouteRules const& custom_rules = {})
    {
        return route_and_rename_file(document, &fields, custom_rules);
    }

    RouteTrace const& last_route_trace() const { return m_last_route_trace; }
    std::filesystem::path const& output_directory() const { return m_output_directory; }

    // The registered folder a cleaned type goes to after the custom rules: a type
    // name outside the table, ".", "..", the manual-review folder or a device name
    // all end in "其他".
    static std::string choose_folder(std::string const& cleaned_type, CustomRouteRules const& custom_rules);

private:
    RouteOutcome rescue(std::filesystem::path const& document, std::string const& prefix);
    std::filesystem::path place(std::filesystem::path const& document, std::string const& folder,
        FileNameParts const& parts);

    std::filesystem::path m_output_directory;
    SuffixSource m_suffix_source;
    std::optional<size_t> m_max_path_chars;
    RouteTrace m_last_route_trace;
};

}
