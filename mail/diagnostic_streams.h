#pragma once

#include "core/json.h"

#include <filesystem>
#include <string_view>

// The diagnostic streams of a mail session: JSON lines appended to files of the run's
// monitoring directory. Writing them is best-effort; a failed write never reaches the
// mail work.
namespace tallywick::mail {

inline constexpr std::string_view SCAN_DIAGNOSTICS_FILE = "mailbox_scan_diagnostics.jsonl";
inline constexpr std::string_view EXTRACT_DIAGNOSTICS_FILE = "extract_attachments_diagnostics.jsonl";
inline constexpr std::string_view ATTACHMENT_INVENTORY_FILE = "input_attachment_inventory.jsonl";

class DiagnosticStreams {
public:
    // Empty = no diagnostics at all; a relative folder is made absolute here.
    explicit DiagnosticStreams(std::filesystem::path monitoring_dir = {});

    // Appends {"ts": local time, ...event} to the stream `file_name` (a non-object
    // event is written as {"ts", "value"}); a failure is logged as a warning.
    void append(std::string_view file_name, core::Json const& event) const noexcept;

    std::filesystem::path const& monitoring_dir() const { return m_monitoring_dir; }

private:
    void write_line(std::filesystem::path const& path, core::Json const& event) const;

    std::filesystem::path m_monitoring_dir;
};

}
