/*
 * Answers the page's two pickers for local mail and proposes the settings of a demo run. The
 * pickers take the current window shell, ask it for a path only if it has a window, and shape the
 * result through picked. The demo answer checks that the demo mail folder lies beside the program
 * and names a save folder for the run, without creating it.
 */
#include "app/app_api.h"

#include "app/app_directories.h"
#include "app/build_identity.h"
#include "core/time_format.h"
#include "demo/demo_mail.h"
#include "platform/window_shell.h"

#include <system_error>

// The page's local mail folder: the pickers and the demo run's choices.

namespace tallywick::app {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view DEMO_SAVE_FOLDER = "Tallywick 示例";

// Without a path the answer is {success: false} alone, with no message: a missing shell and a
// missing window look the same to the page.
Json picked(std::optional<std::string> const& path)
{
    Json out = Json::object();
    out["success"] = path.has_value();
    if (path)
        out["path"] = *path;
    return out;
}

// A folder name that does not exist yet below `parent`: the time, then "-2", "-3"...
fs::path fresh_folder(fs::path const& parent)
{
    // "YYYY-MM-DD HH:MM:SS" of the local time, with characters every file system takes.
    std::string stamp = core::local_log_timestamp().substr(0, 19);
    // "2024-05-01 09:30:07" becomes "2024-05-01_09-30-07".
    for (char& c : stamp) {
        if (c == ':')
            c = '-';
        else if (c == ' ')
            c = '_';
    }
    fs::path candidate = parent / stamp;
    std::error_code ec;
    // If the time and its "-2" are taken, "-3" is tried next. The error_code form makes a failed
    // check end the loop instead of throwing.
    for (int n = 2; fs::exists(candidate, ec) && n < 1000; ++n)
        candidate = parent / (stamp + "-" + std::to_string(n));
    return candidate;
}

}

Json InvoiceAppAPI::choose_mail_folder()
{
    auto shell = window_shell();
    return picked(shell && shell->has_window() ? shell->choose_directory("选择本地邮件文件夹") : std::nullopt);
}

Json InvoiceAppAPI::choose_mbox_file()
{
    auto shell = window_shell();
    return picked(shell && shell->has_window() ? shell->choose_file("选择 mbox 邮件文件") : std::nullopt);
}

Json InvoiceAppAPI::get_demo_mail_setup()
{
    fs::path folder = executable_directory() / std::string(demo::DEMO_MAIL_FOLDER_NAME);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        Json out = Json::object();
        out["success"] = false;
        out["message"] = "示例邮件不可用：程序旁没有示例邮件文件夹";
        return out;
    }
    fs::path documents = home_directory() / "Documents";
    Json out = Json::object();
    out["success"] = true;
    out["folder"] = folder.string();
    out["date_from"] = std::string(demo::DEMO_FIRST_DAY);
    out["date_to"] = std::string(demo::DEMO_LAST_DAY);
    out["save_path"] = fresh_folder(documents / std::string(DEMO_SAVE_FOLDER)).string();
    return out;
}

}
