#pragma once

#include <optional>
#include <string>

namespace tallywick::app {

// What InvoiceAppAPI needs from the desktop window shell: its first window and the
// native folder dialog. The shell (or an adapter over it) is handed to the API with
// InvoiceAppAPI::set_window_control; without one the window calls answer
// "桌面窗口接口不可用" and choose_directory answers {success: false}.
class WindowControl {
public:
    virtual ~WindowControl() = default;

    // True when the shell has a window to act on.
    virtual bool has_window() const = 0;

    // Destroys the first window; failures are the shell's own and not reported.
    virtual void destroy_window() = 0;

    // Both throw (any std::exception) when the shell cannot do it; the API turns the
    // exception's text into "窗口最小化失败: {error}" / "窗口最大化失败: {error}".
    virtual void minimize_window() = 0;
    virtual void maximize_window() = 0;

    // The native folder dialog on the first window: the chosen folder, or none when
    // the user cancelled or there is no window.
    virtual std::optional<std::string> choose_directory() = 0;
};

}
