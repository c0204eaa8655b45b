// The real program: a real window under xvfb-run, and start-up refusing a bundle that
// is not the one it was built with.
#include "app/desktop_entry.h"

#include "core/atomic_file.h"
#include "core/json.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the built program as a child process and judges it by what it leaves behind: exit code,
// output files and the start-up record under a private home directory. ChildProcess prepares the
// environment, starts the child in its own group and makes sure it ends. The window test wraps the
// program in a shell script that moves the mouse on a virtual screen and prints window positions,
// which place_after reads back. The other tests start the program directly and expect it to stop
// by itself. Output is read after the child has ended, so it is complete.
extern char** environ;

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path program_path()
{
    return fs::path(TW_BINARY_DIR) / "bin" / "tallywick";
}

// A child in its own process group, so that it and everything below it can be ended.
class ChildProcess {
public:
    // Starts the child at once. A failed start raises nothing and shows only in started(), which
    // has to be checked before waiting, since poll() would never return a code.
    ChildProcess(std::vector<std::string> argv, fs::path const& home, fs::path const& log_dir)
    {
        std::vector<std::string> env;
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string text(*entry);
            std::string name = text.substr(0, text.find('='));
            // The names set again below have to go first, or the list would hold two entries for
            // one name. A display or Wayland session taken over from the desktop could draw the
            // window there and not on the virtual screen.
            if (name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS"
                || name == "TALLYWICK_RUN_CONTEXT_PATH" || name == "XDG_RUNTIME_DIR")
                continue;
            env.push_back(text);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_RUNTIME_DIR=" + home.string());
        // Without a session bus GLib would autolaunch one (and the accessibility bus)
        // that outlives the test; the window needs neither.
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Files are used and not pipes, so a child that writes a lot cannot block on a full pipe
        // while the test only polls for its end.
        posix_spawn_file_actions_addopen(&actions, 1, (log_dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (log_dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child the leader of a new group whose id is its own pid, which is why
        // stop() can signal -m_pid.
        posix_spawnattr_setpgroup(&attr, 0);
        // These arrays point into the strings of argv and env, so they are filled only after both
        // lists are final: a later push_back could move the strings and leave the pointers
        // dangling.
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The p variant searches PATH, which "xvfb-run" needs. Errors come back as the return
        // value and not through errno.
        int rc = posix_spawnp(&m_pid, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // After a failed spawn the pid is unspecified, so it is set back to the value that stands
        // for no child.
        if (rc != 0)
            m_pid = -1;
    }

    ~ChildProcess() { stop(); }

    bool started() const { return m_pid > 0; }

    // The exit code once the child has ended; none while it runs.
    std::optional<int> poll()
    {
        // A child can be reaped only once, so the first result is kept and later calls return it
        // without another waitpid.
        if (m_status)
            return m_status;
        int status = 0;
        // An end by signal is mapped the way shells do it: SIGKILL, number 9, gives 137.
        if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

    // Asks the whole group to end, gives the child 20 s, then kills whatever is left of the group,
    // even when the child itself went quietly. Under xvfb-run the X server and the program are
    // further processes that would otherwise outlive the test.
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(-m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!poll() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ::kill(-m_pid, SIGKILL);
        // After SIGKILL the blocking wait is short, and it keeps the child from staying behind as
        // a zombie.
        if (!poll())
            ::waitpid(m_pid, nullptr, 0);
        // Makes a second stop(), such as the one from the destructor, do nothing.
        m_pid = -1;
    }

private:
    pid_t m_pid { -1 };
    std::optional<int> m_status;
};

// A missing, unreadable or half-formed record all give no value, so a caller that expects a record
// has to assert it before looking inside.
std::optional<core::Json> read_record(fs::path const& path)
{
    try {
        return core::parse_json(core::read_file(path));
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

// Has to match the place the program derives from HOME, which is why the child gets the same home
// directory.
fs::path record_path(fs::path const& home)
{
    // Outside Windows the local data root is ~/AppData/Local.
    return home / "AppData" / "Local" / "Tallywick" / "diagnostics" / std::string(STARTUP_RECORD_NAME);
}

// Runs inside xvfb-run: starts the program, waits for its page, then drags once by the
// title bar (a drag region) and once by the page's body, reporting the window's place
// after each. Waits are on conditions, bounded.
constexpr char const* WINDOW_SCRIPT = R"SCRIPT(#!/bin/sh
program="$1"; record="$2"
"$program" & app=$!
tries=0
until grep -q '"ui_started"' "$record" 2>/dev/null; do
  tries=$((tries + 1)); if [ "$tries" -gt 2400 ] || ! kill -0 "$app" 2>/dev/null; then echo "no-ui"; exit 2; fi
  sleep 0.05
done
win=$(xdotool search --sync --onlyvisible --name '^Tallywick$' | head -1)
place() { xdotool getwindowgeometry "$win" | tr -d '\n' | sed 's/.*Position: \([-0-9]*\),\([-0-9]*\).*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2 \3 \4/'; }
# Press at (x, y), then move left and down in steps; stop a while after the window
# first moves (the page hands the press to the shell asynchronously).
drag() {
  before=$(place); moved=0; step=0
  xdotool mousemove "$1" "$2" mousedown 1
  while [ "$step" -lt 60 ]; do
    xdotool mousemove_relative -- -5 3; step=$((step + 1))
    if [ "$moved" -eq 0 ] && [ "$(place)" != "$before" ]; then moved=1; step=50; fi
    sleep 0.05
  done
  xdotool mouseup 1
}
echo "start $(place)"
drag 612 38
echo "title $(place)"
set -- $(place)
drag $(($1 + 600)) $(($2 + 400))
echo "body $(place)"
# The page's own close button: the program must end by itself, with status 0.
set -- $(place)
xdotool mousemove $(($1 + $3 - 29)) $(($2 + 26)) click 1
tries=0
while kill -0 "$app" 2>/dev/null && [ "$tries" -lt 400 ]; do tries=$((tries + 1)); sleep 0.05; done
if kill -0 "$app" 2>/dev/null; then echo "still-open"; kill "$app"; wait "$app"; exit 3; fi
wait "$app"; echo "closed $?"
)SCRIPT";

struct Place {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
};

// Finds the first line of the form "label x y width height". With "title 5 30 1256 776" and the
// label "title" it returns those four numbers; lines such as "no-ui" or "closed 0" lack fields and
// are passed over.
std::optional<Place> place_after(std::string const& output, std::string const& label)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        Place p;
        if (fields >> name >> p.x >> p.y >> p.width >> p.height && name == label)
            return p;
    }
    return std::nullopt;
}

TEST(WindowSmoke, TheRealWindowStartsMovesOnlyByItsDragRegionsAndClosesFromThePage)
{
    ASSERT_TRUE(fs::exists(program_path())) << program_path();
    test_support::TempDir dir;
    fs::create_directories(dir / "home");
    core::write_file_atomic(dir / "window.sh", WINDOW_SCRIPT);
    fs::path const record_file = record_path(dir / "home");
    // With -a xvfb-run picks a free display number, so parallel runs do not collide. The script is
    // handed to sh as an argument and needs no execute permission.
    ChildProcess child({ "xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "sh", (dir / "window.sh").string(),
                           program_path().string(), record_file.string() },
        dir / "home", dir.path());
    ASSERT_TRUE(child.started());
    std::optional<int> code;
    // Must outlast the script's own limits: 2400 tries of 0.05 s are 120 s for the page, each drag
    // sleeps up to 3 s and the closing wait is 400 tries or 20 s.
    auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!(code = child.poll()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(code) << "the window session did not end";
    std::string const output = core::read_file(dir / "stdout.txt");
    // Adds both outputs to every later failure message, since the script's lines tell how far the
    // session came.
    SCOPED_TRACE(output + core::read_file(dir / "stderr.txt"));

    auto record = read_record(record_file);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["stage"], "ui_started") << record->dump();
    EXPECT_EQ((*record)["runtime_dir"], "");
    EXPECT_TRUE((*record)["renderer"].get<std::string>().starts_with("WebKitGTK ")) << record->dump();
    EXPECT_EQ((*record)["download_marker_app_root"], program_path().parent_path().string());
    EXPECT_FALSE(record->contains("error"));

    // The 1280x800 screen has no panels: the window fills it less the margin, centred.
    auto start = place_after(output, "start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->x, 12);
    EXPECT_EQ(start->y, 12);
    // The margin of 12 on both sides leaves 1280 - 24 = 1256 in width and 800 - 24 = 776 in
    // height.
    EXPECT_EQ(start->width, 1256);
    EXPECT_EQ(start->height, 776);

    auto by_title = place_after(output, "title");
    ASSERT_TRUE(by_title);
    // The script moves the pointer by (-5, +3) a step, so x has to fall and y has to rise. The
    // distance is not fixed, because the window takes up the drag at a moment that varies.
    EXPECT_LT(by_title->x, start->x);
    EXPECT_GT(by_title->y, start->y);
    auto by_body = place_after(output, "body");
    ASSERT_TRUE(by_body);
    // The same movement starting 400 pixels below the window's top must leave it exactly where the
    // first drag put it.
    EXPECT_EQ(by_body->x, by_title->x);
    EXPECT_EQ(by_body->y, by_title->y);

    // The close button went through the bridge (the web view's own Host, Origin and
    // token) to close_window, which ended the process cleanly.
    EXPECT_NE(output.find("\nclosed 0\n"), std::string::npos);
    // The script's last command is an echo, so 0 here says only that it ran to its end; it exits
    // with 2 when the page never came up and 3 when the window stayed open. The program's own
    // status is the number in the "closed" line above.
    EXPECT_EQ(*code, 0);
}

// Gives no value if the child still runs after 60 s; it is then left to the ChildProcess
// destructor to end it.
std::optional<int> wait_for_exit(ChildProcess& child)
{
    std::optional<int> code;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(code = child.poll()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return code;
}

// Works on a copy of the program with its own templates directory, so the bundle can be altered
// without touching the build or the sources.
TEST(WindowSmoke, ABundleWithoutTheSubtitleMarkerStopsStartup)
{
    ASSERT_TRUE(fs::exists(program_path())) << program_path();
    test_support::TempDir dir;
    fs::path const program_dir = dir / "program";
    fs::create_directories(program_dir / "templates");
    fs::copy_file(program_path(), program_dir / "tallywick");
    for (auto const* name : { "index.html", "app.css" })
        fs::copy_file(fs::path(TW_SOURCE_DIR) / "templates" / name, program_dir / "templates" / name);
    std::string script = core::read_file(fs::path(TW_SOURCE_DIR) / "templates" / "index_app.js");
    // Searches the script for the text the start-up check wants; the assert makes a changed source
    // fail here and not in a confusing way further down.
    size_t const marker = script.find("subtitle: \"票鹊");
    ASSERT_NE(marker, std::string::npos);
    // Only the leading key is exchanged and the text after it stays, so the file remains well
    // formed while this one marker is gone.
    script.replace(marker, std::string("subtitle: \"").size(), "tagline: \"");
    core::write_file_atomic(program_dir / "templates" / "index_app.js", script);
    fs::create_directories(dir / "home");

    ChildProcess child({ (program_dir / "tallywick").string(), "--serve" }, dir / "home", dir.path());
    ASSERT_TRUE(child.started());
    auto code = wait_for_exit(child);
    ASSERT_TRUE(code) << "start-up did not stop";
    EXPECT_EQ(*code, 1);

    auto record = read_record(record_path(dir / "home"));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["stage"], "startup_failed");
    EXPECT_EQ((*record)["error"],
        "Frontend asset verification failed. The application stopped because the packaged interface files are "
        "incomplete or inconsistent (missing markers: subtitle: \"票鹊).");
    std::string const stderr_text = core::read_file(dir / "stderr.txt");
    EXPECT_NE(stderr_text.find("Diagnostic file:\n" + record_path(dir / "home").string()), std::string::npos)
        << stderr_text;
    // Nothing was served.
    EXPECT_EQ(core::read_file(dir / "stdout.txt"), "");
}

// Each start has to end by itself with its own exit code: 1 for work that could not be done and 2
// for a bad command line.
TEST(WindowSmoke, OtherStartsThatEndAtOnce)
{
    ASSERT_TRUE(fs::exists(program_path())) << program_path();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int code;
        std::optional<std::string> stage; // none: no start-up record at all
        std::string error;
        std::string stderr_start;
    };
    test_support::TempDir dir;
    // A path with a blank, handed over as the two tokens the shell split it into.
    std::string const missing = (dir / "no such" / "ctx.json").string();
    // Splits at the first blank, so ".../no such/ctx.json" becomes ".../no" and "such/ctx.json".
    // The expected error names the full path, which shows that the program joined the two again.
    std::string const first_token = missing.substr(0, missing.find(' '));
    std::string const second_token = missing.substr(missing.find(' ') + 1);
    std::vector<Case> const cases {
        { "missing run-context file", { "--serve", "--run-context", first_token, second_token }, 1,
            "startup_failed", "Run context file not found: " + missing, "Tallywick start-up failed: " },
        // Worker mode runs none of the window steps, so it leaves no start-up record.
        { "worker mode", { "--url-recovery-worker", (dir / "job.json").string() }, 1, std::nullopt, "",
            "URL recovery worker failed: " },
        { "bad port", { "--serve", "--port", "99999" }, 2, std::nullopt, "", "Invalid --port value: 99999" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A home of its own for each case means that a record found there, or its absence, belongs
        // to this start alone.
        fs::path const home = dir / c.name;
        fs::create_directories(home);
        std::vector<std::string> argv { program_path().string() };
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(argv, home, home);
        ASSERT_TRUE(child.started());
        auto code = wait_for_exit(child);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, c.code);
        std::string const stderr_text = core::read_file(home / "stderr.txt");
        EXPECT_TRUE(stderr_text.starts_with(c.stderr_start)) << stderr_text;
        auto record = read_record(record_path(home));
        if (!c.stage) {
            // The streamed part is evaluated only when the check fails, that is when a record
            // exists, so the dereference never meets an empty value.
            EXPECT_FALSE(record) << record->dump();
            continue;
        }
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["stage"], *c.stage);
        EXPECT_EQ((*record)["error"], c.error);
    }
}

}
}
