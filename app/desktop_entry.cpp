/*
 * Holds the steps of the desktop program's start and end. At the start it reads the command line,
 * points the browser component at its folder, checks the interface files, works out the window's
 * place and records each stage in a JSON file. Problems that must stop start-up are thrown as
 * StartupFailure, while a failed write of the record is just printed. At the end it asks a live
 * run to stop, kills child processes found through /proc and leaves without running destructors.
 */
#include "app/desktop_entry.h"

#include "app/app_api.h"
#include "app/app_directories.h"
#include "core/atomic_file.h"
#include "core/unicode.h"
#include "pipeline/worker_process_runner.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text)
{
    return core::python_strip(text);
}

// The whole text must be a number from 1 to 65535. from_chars accepts neither blanks nor a plus
// sign, and the end check refuses a tail as in "8080x". Reading into a wider type lets 70000 parse
// and then fail the range test instead of wrapping.
uint16_t parse_port(std::string_view text)
{
    unsigned value = 0;
    auto const* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value == 0 || value > 65535)
        throw StartupFailure("Invalid --port value: " + std::string(text));
    return static_cast<uint16_t>(value);
}

// Local time without an offset, such as 2024-05-01T09:30:00; those 19 characters and the
// terminator fit the buffer.
std::string local_timestamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

// Drops a leading UTF-8 byte order mark, so the caller gets the text alone.
std::string read_utf8(fs::path const& path)
{
    std::string bytes = core::read_file(path);
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.erase(0, 3);
    return bytes;
}

}

CommandLine parse_command_line(std::vector<std::string> const& arguments)
{
    CommandLine line;
    std::optional<std::string> run_context;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string const& arg = arguments[i];
        if (arg == "--run-context") {
            std::string joined;
            // Tokens /home/u/My and Files/ctx.json become "/home/u/My Files/ctx.json". A token
            // with a single dash does not end the path, so a -h placed after it is taken as part
            // of it.
            while (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
                if (!joined.empty())
                    joined += ' ';
                joined += arguments[++i];
            }
            run_context = trimmed(joined);
        } else if (arg.starts_with("--run-context=")) {
            run_context = trimmed(std::string_view(arg).substr(arg.find('=') + 1));
        } else if (arg == "--url-recovery-worker") {
            // The next argument is taken as the job file whatever it looks like; a missing one
            // stops start-up.
            if (i + 1 < arguments.size())
                line.worker_job_path = arguments[++i];
            else
                throw StartupFailure("--url-recovery-worker needs a job file");
        } else if (arg.starts_with("--url-recovery-worker=")) {
            line.worker_job_path = arg.substr(arg.find('=') + 1);
        } else if (arg == "--serve") {
            line.serve = true;
        } else if (arg == "--port") {
            if (i + 1 >= arguments.size())
                throw StartupFailure("--port needs a number");
            line.port = parse_port(arguments[++i]);
        } else if (arg.starts_with("--port=")) {
            // Seven is the length of "--port=". An empty rest is refused by parse_port.
            line.port = parse_port(std::string_view(arg).substr(7));
        } else if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--version") {
            line.version = true;
        }
    }
    // Decided after the loop, so the last --run-context counts: a blank one at the end cancels an
    // earlier path.
    if (run_context && !run_context->empty())
        line.run_context_path = std::move(run_context);
    return line;
}

std::string usage_text(std::string_view version)
{
    return "Tallywick " + std::string(version)
        + "\nCollects Chinese e-invoices and travel documents from a QQ or 163 mailbox\n"
          "and files them for reimbursement.\n\n"
          "Usage: tallywick [--run-context PATH] [--serve [--port N]]\n\n"
          "  --run-context PATH  "
        + std::string(RUN_CONTEXT_HELP)
        + "\n"
          "  --serve             Serve the page for a browser instead of opening a window.\n"
          "  --port N            Port of --serve (a free one when not given).\n";
}

// On a 1920 x 1040 work area at the origin the window keeps 1360 x 840 and is placed at 280, 100.
// On 1024 x 600 the margin leaves 1000 x 576, which becomes the size, placed at 12, 12.
WindowGeometry compute_window_geometry(std::optional<platform::ScreenInfo> const& first_screen)
{
    WindowGeometry geometry;
    if (!first_screen)
        return geometry;
    platform::ScreenRect area = first_screen->work_area;
    if (area.width <= 0 || area.height <= 0)
        area = first_screen->frame;
    // Neither rectangle is usable, so the baseline size is returned with x and y unset.
    if (area.width <= 0 || area.height <= 0)
        return geometry;
    // The lower bound keeps the window usable on a tiny screen, even if it then reaches past the
    // edge: a width of 700 gives 760, not 676.
    int const available_width = std::max(area.width - WINDOW_MARGIN, WINDOW_SMALLEST_AVAILABLE_WIDTH);
    int const available_height = std::max(area.height - WINDOW_MARGIN, WINDOW_SMALLEST_AVAILABLE_HEIGHT);
    geometry.width = std::min(WINDOW_BASELINE_WIDTH, available_width);
    geometry.height = std::min(WINDOW_BASELINE_HEIGHT, available_height);
    // The minimum may not exceed the size just chosen: with a height of 576 the minimum drops from
    // 620 to 576.
    geometry.min_width = std::min(WINDOW_MIN_WIDTH, geometry.width);
    geometry.min_height = std::min(WINDOW_MIN_HEIGHT, geometry.height);
    // Half the spare room, counted from the area's own origin so that panels and screen offsets
    // are respected. A window wider than the area would give a negative offset, so it starts at
    // the edge instead.
    geometry.x = area.x + std::max((area.width - geometry.width) / 2, 0);
    geometry.y = area.y + std::max((area.height - geometry.height) / 2, 0);
    return geometry;
}

std::vector<std::string> missing_frontend_markers(std::string_view html, std::string_view app_script)
{
    std::vector<std::string> missing;
    for (auto marker : FRONTEND_MARKERS) {
        // One of the two texts is enough, so a marker may move between the page and its script.
        if (html.find(marker) == std::string_view::npos && app_script.find(marker) == std::string_view::npos)
            missing.emplace_back(marker);
    }
    return missing;
}

void verify_frontend(fs::path const& program_dir)
{
    fs::path const html_path = program_dir / "templates" / "index.html";
    fs::path const script_path = program_dir / "templates" / "index_app.js";
    std::error_code ec;
    // With the error code overload, a file that cannot be examined counts as missing and gives the
    // same start-up failure.
    if (!fs::is_regular_file(html_path, ec))
        throw StartupFailure("Frontend HTML not found: " + html_path.string());
    if (!fs::is_regular_file(script_path, ec))
        throw StartupFailure("Frontend app bundle not found: " + script_path.string());
    auto missing = missing_frontend_markers(read_utf8(html_path), read_utf8(script_path));
    if (missing.empty())
        return;
    std::string list;
    for (auto const& marker : missing) {
        if (!list.empty())
            list += ", ";
        list += marker;
    }
    throw StartupFailure("Frontend asset verification failed. The application stopped because the packaged "
                         "interface files are incomplete or inconsistent (missing markers: "
        + list + ").");
}

// With the program in /opt/t/bin, /opt/t/bin/runtime is tried first, then /opt/t/runtime is
// returned. The second path is not checked, so the result may name a folder that does not exist.
fs::path bundled_browser_root(fs::path const& program_dir)
{
    std::error_code ec;
    fs::path const beside = program_dir / "runtime";
    if (fs::is_directory(beside, ec))
        return beside;
    return program_dir.parent_path() / "runtime";
}

// Replaces a value already in the environment. setenv must not run while other threads read the
// environment, so this call belongs before threads are started.
void prepare_browser_runtime(fs::path const& program_dir)
{
    ::setenv(BROWSER_ROOT_ENV, bundled_browser_root(program_dir).string().c_str(), 1);
}

core::Json download_marker_report(fs::path const& program_dir)
{
    // Constant values apart from the folder; nothing is scanned.
    return core::Json {
        { "download_marker_cleanup_enabled", false },
        { "download_marker_app_root", program_dir.string() },
        { "download_marker_scanned", 0 },
        { "download_marker_detected", 0 },
        { "download_marker_cleared", 0 },
        { "download_marker_failed", 0 },
        { "download_marker_failed_paths", core::Json::array() },
    };
}

StartupRecord::StartupRecord(fs::path path, core::Json context)
    : m_path(std::move(path))
    , m_context(std::move(context))
{
}

fs::path StartupRecord::default_path()
{
    try {
        return runtime_diagnostics_directory() / STARTUP_RECORD_NAME;
    } catch (std::exception const&) {
        // If the working directory cannot be read either, the path is empty and the result is the
        // bare file name, so the caller still gets a path to try.
        std::error_code ec;
        return fs::current_path(ec) / STARTUP_RECORD_NAME;
    }
}

void StartupRecord::write(std::string_view stage, core::Json const& fields) const
{
    core::Json record = core::Json::object();
    record["timestamp"] = local_timestamp();
    record["stage"] = std::string(stage);
    // Later assignments win: a context key named "stage" replaces the argument, and a field with
    // the same key replaces both.
    for (auto const& [key, value] : m_context.items())
        record[key] = value;
    for (auto const& [key, value] : fields.items())
        record[key] = value;
    try {
        // A failure to create the folder is not reported here; the write that follows then fails
        // and is printed by the handler.
        std::error_code ec;
        fs::create_directories(m_path.parent_path(), ec);
        core::write_json_atomic(m_path, record, 2);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "Cannot write the start-up record %s: %s\n", m_path.string().c_str(), error.what());
    }
}

fs::path resolve_run_context_path(std::string const& given)
{
    std::string text = trimmed(given);
    // Expands the user's own home only; "~name/file" is left as an ordinary relative path.
    if (text == "~" || text.starts_with("~/")) {
        char const* home = std::getenv("HOME");
        fs::path home_dir = home && *home ? fs::path(home) : home_directory();
        // Skips the slash as well as the tilde, because joining a path with an absolute one such
        // as "/ctx.json" would discard the home folder. A lone "~" leaves an empty rest.
        text = (home_dir / text.substr(text.size() > 1 ? 2 : 1)).string();
    }
    std::error_code ec;
    fs::path path = fs::absolute(text, ec).lexically_normal();
    if (ec || !fs::is_regular_file(path, ec))
        throw StartupFailure("Run context file not found: " + (ec ? text : path.string()));
    return path;
}

// Looks at direct children, found by their parent id; deeper processes are reached through the
// child's group or session. A child that has died but was not yet waited for is still listed, so
// it counts too.
int kill_child_process_groups()
{
    pid_t const self = ::getpid();
    pid_t const own_group = ::getpgrp();
    int found = 0;
    std::error_code ec;
    // If /proc cannot be opened the loop has no entries and the result is 0.
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        std::string const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::stringstream buffer;
        buffer << stat_file.rdbuf();
        std::string const stat = buffer.str();
        // "pid (comm) state ppid pgrp ...": the name may hold blanks, so read after the last ')'.
        size_t const close = stat.rfind(')');
        // A process may vanish between the listing and the read, which leaves empty text without a
        // bracket; it is passed over.
        if (close == std::string::npos)
            continue;
        // For "4321 (my prog) S 100 4321 4321" this reads state S, parent 100, group 4321 and
        // session 4321.
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        long pgrp = 0;
        long session = 0;
        if (!(fields >> state >> ppid >> pgrp >> session) || ppid != self)
            continue;
        pid_t const child = static_cast<pid_t>(std::stol(name));
        ++found;
        // A negative id addresses the whole group. That is done just for a child leading its own
        // group; one that shares this process's group is killed singly, since a group signal would
        // hit this process too.
        if (pgrp == child && pgrp != own_group)
            ::kill(-child, SIGKILL);
        else
            ::kill(child, SIGKILL);
        // A recovery worker leads its own session, and its browser a group of its own
        // inside it: everything left in that session goes too.
        if (session == child)
            pipeline::sweep_session(child, std::chrono::milliseconds(0));
    }
    return found;
}

void end_process_after_run_grace(InvoiceAppAPI& api, std::chrono::milliseconds grace)
{
    // Taken before the stop request, so time spent in that call counts against the grace period.
    auto const deadline = std::chrono::steady_clock::now() + grace;
    // stop_processing answers every failure itself.
    if (api.worker_alive())
        api.stop_processing();
    // Children are killed before the wait, so a worker that is blocked on one of them can go on
    // and finish.
    kill_child_process_groups();
    while (api.worker_alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A second pass for children the run started after the first one.
    kill_child_process_groups();
    // _exit does not flush the stdio buffers, so output still held there would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

}
