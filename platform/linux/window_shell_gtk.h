#pragma once

#include "platform/window_shell.h"

#include <atomic>
#include <memory>

namespace tallywick::platform {

// GTK 3 + WebKitGTK: one frameless window whose web view loads only the page's own
// origin. The thread that creates the shell is the GTK thread; calls from other threads
// are carried onto it and waited for.
class GtkWindowShell final : public WindowShell {
public:
    // None when GTK cannot open a display.
    static std::shared_ptr<GtkWindowShell> create();
    ~GtkWindowShell() override;

    std::string renderer() const override;
    std::vector<ScreenInfo> screens() override;
    void create_window(WindowOptions const& options) override;
    void run(std::function<void()> on_started) override;
    bool has_window() const override { return m_window_alive.load(); }
    WindowActionOutcome minimize() override;
    WindowActionOutcome maximize() override;
    WindowActionOutcome destroy() override;
    std::optional<std::string> choose_directory(std::string const& title) override;
    std::optional<std::string> choose_file(std::string const& title) override;

    struct State;

private:
    GtkWindowShell();

    std::unique_ptr<State> m_state;
    std::atomic<bool> m_window_alive { false };
};

}
