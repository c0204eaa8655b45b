#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallywick::platform {

struct ScreenRect {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
};

// One monitor: its whole frame and the part left free by panels and docks.
struct ScreenInfo {
    ScreenRect frame;
    ScreenRect work_area;
};

struct WindowOptions {
    std::string title;
    std::string url;             // the page; only this origin may load in the view
    int width { 1360 };
    int height { 840 };
    int min_width { 900 };
    int min_height { 620 };
    std::optional<int> x;        // position on the desktop; none leaves it to the shell
    std::optional<int> y;
    bool resizable { true };
    bool frameless { true };
    std::string drag_selector { ".window-drag-region" }; // only these elements move the window
    bool developer_tools { false };
};

// What the window calls of the application object can do with the shell's window.
enum class WindowResult {
    Done,
    NoWindow,
    Failed,
};

struct WindowActionOutcome {
    WindowResult result { WindowResult::NoWindow };
    std::string error; // for Failed
};

// The desktop window shell: one frameless window hosting a web view on the local page.
// Screens and the window are created on the thread that calls run(); every other call
// may come from any thread (bridge threads) and is carried to the shell's own thread.
class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Name of the web-view engine, for the start-up record.
    virtual std::string renderer() const = 0;

    // Monitors in the shell's order; the first is the primary placement target.
    virtual std::vector<ScreenInfo> screens() = 0;

    // Creates the window (before run()).
    virtual void create_window(WindowOptions const& options) = 0;

    // Runs the event loop; on_started is called once the page has loaded. Returns when
    // the window has been destroyed.
    virtual void run(std::function<void()> on_started) = 0;

    virtual bool has_window() const = 0;
    virtual WindowActionOutcome minimize() = 0;
    virtual WindowActionOutcome maximize() = 0;
    virtual WindowActionOutcome destroy() = 0;

    // Native folder dialog on the window; none when cancelled or without a window.
    virtual std::optional<std::string> choose_directory(std::string const& title) = 0;
    // Native dialog choosing one existing file; none when cancelled, without a window,
    // or where the shell has no file dialog.
    virtual std::optional<std::string> choose_file(std::string const& title)
    {
        (void)title;
        return std::nullopt;
    }
};

// The shell of `--serve`: there is never a window, so window calls answer "no window".
class HeadlessWindowShell final : public WindowShell {
public:
    std::string renderer() const override { return "headless"; }
    std::vector<ScreenInfo> screens() override { return {}; }
    void create_window(WindowOptions const&) override { }
    void run(std::function<void()>) override { }
    bool has_window() const override { return false; }
    WindowActionOutcome minimize() override { return {}; }
    WindowActionOutcome maximize() override { return {}; }
    WindowActionOutcome destroy() override { return {}; }
    std::optional<std::string> choose_directory(std::string const&) override { return std::nullopt; }
};

// The desktop shell of this platform, or none when it cannot start (no display).
std::shared_ptr<WindowShell> create_desktop_window_shell();

}
