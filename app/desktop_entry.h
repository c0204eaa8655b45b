#pragma once

#include "core/json.h"
#include "core/failure.h"
#include "platform/window_shell.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::app {

class InvoiceAppAPI;

inline constexpr int WINDOW_BASELINE_WIDTH = 1360;
inline constexpr int WINDOW_BASELINE_HEIGHT = 840;
inline constexpr int WINDOW_MARGIN = 24;
inline constexpr int WINDOW_MIN_WIDTH = 900;
inline constexpr int WINDOW_MIN_HEIGHT = 620;
inline constexpr int WINDOW_SMALLEST_AVAILABLE_WIDTH = 760;
inline constexpr int WINDOW_SMALLEST_AVAILABLE_HEIGHT = 560;
inline constexpr std::string_view WINDOW_TITLE = "Tallywick";
inline constexpr std::string_view WINDOW_DRAG_SELECTOR = ".window-drag-region";
inline constexpr std::string_view STARTUP_RECORD_NAME = "webview_startup.json";
inline constexpr std::string_view RUN_CONTEXT_HELP = "Internal QA run-context JSON path.";

// Texts every frontend bundle must hold (in index.html or index_app.js); their absence
// means the interface files are not the ones this program was built with.
inline constexpr std::string_view FRONTEND_MARKERS[] = {
    "<title>Tallywick</title>",
    "color-scheme: dark;",
    "name: \"Tallywick\"",
    "subtitle: \"票鹊",
    "const APP_VISIBLE_COPY = {",
};

// A failure that stops start-up; its text goes into the start-up record.
class StartupFailure : public core::Failure {
public:
    explicit StartupFailure(std::string text)
        : core::Failure("StartupFailure", "", "", std::move(text))
    {
    }
};

struct CommandLine {
    std::optional<std::string> run_context_path; // trimmed, never empty when set
    std::optional<std::string> worker_job_path;
    bool serve { false };
    std::optional<uint16_t> port;
    bool help { false };
    bool version { false };
};

// Unknown arguments are ignored. "--run-context=PATH" takes everything after the first
// "="; "--run-context" followed by tokens joins them with blanks up to the next "--"
// token (a path with blanks that the caller's shell split). A bad --port value fails
// with StartupFailure.
CommandLine parse_command_line(std::vector<std::string> const& arguments);

std::string usage_text(std::string_view version);

struct WindowGeometry {
    int width { WINDOW_BASELINE_WIDTH };
    int height { WINDOW_BASELINE_HEIGHT };
    int min_width { WINDOW_MIN_WIDTH };
    int min_height { WINDOW_MIN_HEIGHT };
    std::optional<int> x;
    std::optional<int> y;
};

// Size and place the window on the first screen's work area (its frame when the work
// area is empty); without a screen the baseline size, placement left to the shell.
WindowGeometry compute_window_geometry(std::optional<platform::ScreenInfo> const& first_screen);

// The markers missing from both texts, in table order.
std::vector<std::string> missing_frontend_markers(std::string_view html, std::string_view app_script);

// Checks templates/index.html and templates/index_app.js under the folder; throws
// StartupFailure with the message the user is shown.
void verify_frontend(std::filesystem::path const& program_dir);

// The browser builds the program carries: runtime/ beside the program, else the build
// tree's runtime/ one level above it (bin/ of a development build).
std::filesystem::path bundled_browser_root(std::filesystem::path const& program_dir);

// Where the headless-browser component looks first for the browser builds the program
// carries; set by the start-up hook and inherited by the recovery workers.
inline constexpr char const* BROWSER_ROOT_ENV = "TALLYWICK_BROWSER_ROOT";

// Before anything else, also in worker mode: point the browser finder at the bundled
// browsers. The component never downloads a browser, and no environment setting can
// make it; the hook only names the folder.
void prepare_browser_runtime(std::filesystem::path const& program_dir);

// Outside Windows there are no download markers to clear; the report says so.
core::Json download_marker_report(std::filesystem::path const& program_dir);

// The start-up diagnostic record, rewritten whole at each milestone.
class StartupRecord {
public:
    StartupRecord(std::filesystem::path path, core::Json context);

    // runtime diagnostics directory/webview_startup.json, else the working directory's.
    static std::filesystem::path default_path();

    std::filesystem::path const& path() const { return m_path; }

    // Writes {timestamp, stage, ...context, ...fields}; a write failure is printed and
    // otherwise ignored (start-up goes on).
    void write(std::string_view stage, core::Json const& fields = core::Json::object()) const;

private:
    std::filesystem::path m_path;
    core::Json m_context;
};

// Sends SIGKILL to every child process of this one, to its whole group when the child
// leads its own (recovery workers and the browsers below them). Returns how many
// children it found.
int kill_child_process_groups();

// Ends the process for good without running static destructors under live threads:
// asks a live run to stop, kills the child process groups, waits at most `grace` for
// the run's disconnect and clean-up, then _exit(0).
[[noreturn]] void end_process_after_run_grace(InvoiceAppAPI& api, std::chrono::milliseconds grace);

// Resolves the run-context option: "~" expanded, made absolute; a path that is not a
// file fails with "Run context file not found: {path}".
std::filesystem::path resolve_run_context_path(std::string const& given);

}
