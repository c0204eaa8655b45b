/*
 * Serves the page's settings form, its folder picker and its window buttons. Settings are layered:
 * defaults first, then the stored values, then, on saving, the page's own, with the save folder
 * normalized last because a layer may have replaced it. The run context cuts across this: a
 * controlled run's output folder, when set, wins over the chosen one. The window methods take
 * their own copy of the shell pointer and answer with a message when there is no shell or no
 * window.
 */
#include "app/app_api.h"

#include "app/app_directories.h"
#include "app/run_admitter.h"
#include "app/desktop_entry.h"
#include "app/run_context.h"
#include "app/user_settings_store.h"
#include "core/named_thread.h"
#include "core/unicode.h"
#include "extract/model_profile.h"
#include "platform/window_shell.h"

#include <chrono>
#include <thread>

namespace tallywick::app {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view SHELL_UNAVAILABLE = "桌面窗口接口不可用";
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(3000);

Json answer(bool success, std::string message)
{
    Json out = Json::object();
    out["success"] = success;
    out["message"] = std::move(message);
    return out;
}

// Truth of a JSON value as the page may send it: absent counts as "yes".
bool remember_flag(Json const& settings)
{
    auto it = settings.find("remember_settings");
    if (it == settings.end())
        return true;
    switch (it->type()) {
    case Json::value_t::boolean:
        return it->get<bool>();
    case Json::value_t::null:
        return false;
    // Any non-empty text counts as yes, even "false" or "0"; the number 0 and an empty list count
    // as no.
    case Json::value_t::string:
        return !it->get_ref<std::string const&>().empty();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return it->get<double>() != 0.0;
    default:
        return !it->empty();
    }
}

// Copies known keys only, and the source wins: a key it carries replaces the target's value even
// with null, a key it lacks leaves the target as it was.
void overlay_known(Json& target, Json const& source)
{
    if (!source.is_object())
        return;
    for (auto const& [key, value] : source.items()) {
        if (is_known_setting_key(key))
            target[key] = value;
    }
}

Json window_answer(std::shared_ptr<platform::WindowShell> const& shell, std::string_view action,
    std::string_view done_message, std::string_view failure_prefix,
    platform::WindowActionOutcome (platform::WindowShell::*call)())
{
    if (!shell)
        return answer(false, std::string(SHELL_UNAVAILABLE));
    std::string const no_window = "当前没有可" + std::string(action) + "的桌面窗口";
    if (!shell->has_window())
        return answer(false, no_window);
    // The window can go between the check above and this call; NoWindow then gives the same
    // message as that check.
    auto outcome = ((*shell).*call)();
    switch (outcome.result) {
    case platform::WindowResult::Done:
        return answer(true, std::string(done_message));
    case platform::WindowResult::NoWindow:
        return answer(false, no_window);
    case platform::WindowResult::Failed:
        break;
    }
    return answer(false, std::string(failure_prefix) + outcome.error);
}

}

// The save folder of this session: the controlled run's output folder, else the given
// one, else the default; created, absolute.
static fs::path normalized_save_path(fs::path const& default_path, Json const& context, std::string_view given)
{
    // A controlled run with an empty output_dir is not an error: it falls through to the given
    // path, then to the default.
    if (is_controlled_run(context)) {
        std::string output = context_text(context, "output_dir");
        if (!output.empty())
            return ensure_directory(output);
    }
    std::string path = core::python_strip(given);
    if (path.empty())
        path = default_path.string();
    return ensure_directory(path);
}

Json InvoiceAppAPI::get_default_save_path()
{
    Json context = refresh_run_context();
    return normalized_save_path(configured_default_save_path(), context, "").string();
}

Json InvoiceAppAPI::load_user_settings()
{
    Json context = refresh_run_context();
    Json settings = default_user_settings();
    settings["save_path"] = configured_default_save_path().string();
    overlay_known(settings, settings_store().load());
    // Runs after the overlay, which may have brought in a stored save_path; a blank one ends as
    // the default folder.
    settings["save_path"] = normalized_save_path(configured_default_save_path(), context, core::json_string(settings, "save_path")).string();
    Json out = Json::object();
    out["success"] = true;
    out["settings"] = std::move(settings);
    out["settings_path"] = settings_store().settings_path().string();
    return out;
}

// Also reached from the admitter, through the callback it was given at construction, and it calls
// back into the admitter for the run context and the session settings. A lock held there across
// this call must allow for that.
Json InvoiceAppAPI::save_user_settings(Json incoming)
{
    if (!incoming.is_object())
        incoming = Json::object();
    // The API key goes to this address: anything but HTTPS is refused before saving.
    if (auto base = incoming.find("glm_api_base"); base != incoming.end()) {
        // A blank address, or a value that is not text, such as 5, is replaced by the default
        // address before the check.
        std::string text = base->is_string() ? core::python_strip(base->get<std::string>()) : std::string();
        if (text.empty())
            text = std::string(extract::DEFAULT_GLM_API_BASE);
        // Returns before the update, so neither the store nor the session settings change.
        if (!extract::is_valid_glm_api_base(text))
            return answer(false, std::string(extract::GLM_API_BASE_REFUSED_MESSAGE));
        incoming["glm_api_base"] = extract::glm_api_base_from_settings(Json { { "glm_api_base", text } });
    }
    Json context = run_context();
    bool const remember = remember_flag(incoming);
    fs::path const default_path = configured_default_save_path();
    fs::path saved = settings_store().update([&](Json const& stored) {
        Json settings = default_user_settings();
        settings["save_path"] = default_path.string();
        // Later layers win, key by key: a stored email stays when the page sends only a new
        // api_key.
        if (remember) {
            overlay_known(settings, stored);
            overlay_known(settings, incoming);
            // Set outright, because the page may have sent a number or text, or no flag at all.
            settings["remember_settings"] = true;
        } else {
            // Stored credentials and choices are overwritten by the empty defaults. The
            // mail server is no secret and, for a mailbox outside the built-in services,
            // the run cannot log in without it.
            keep_mail_server(settings, stored);
            keep_mail_server(settings, incoming);
            keep_model_service(settings, stored);
            keep_model_service(settings, incoming);
            settings["remember_settings"] = false;
        }
        settings["save_path"] = normalized_save_path(default_path, context, core::json_string(settings, "save_path")).string();
        return settings;
    });
    // Passes on what the page sent, not what was stored: with remember off, the stored credentials
    // are already the empty defaults.
    admission().note_session_settings(incoming);
    Json out = answer(true, "设置已保存");
    out["path"] = saved.string();
    return out;
}

Json InvoiceAppAPI::clear_user_settings()
{
    settings_store().clear();
    return answer(true, "本地设置已清除");
}

// The answer carries the stored secrets for the page's fields: it is never logged.
Json InvoiceAppAPI::get_env_config()
{
    Json stored = settings_store().load();
    Json out = Json::object();
    out["success"] = true;
    out["email"] = core::json_string(stored, "email");
    out["auth_code"] = core::json_string(stored, "auth_code");
    out["api_key"] = core::json_string(stored, "api_key");
    return out;
}

Json InvoiceAppAPI::get_run_context()
{
    return serialize_run_context(refresh_run_context());
}

Json InvoiceAppAPI::choose_directory()
{
    Json context = refresh_run_context();
    Json out = Json::object();
    // No picker opens in a controlled run: normalized_save_path would replace another choice by
    // this folder whenever it is set.
    if (is_controlled_run(context)) {
        out["success"] = true;
        out["path"] = context_text(context, "output_dir");
        return out;
    }
    auto shell = window_shell();
    std::optional<std::string> chosen;
    if (shell && shell->has_window())
        chosen = shell->choose_directory("选择发票保存文件夹");
    out["success"] = chosen.has_value();
    if (chosen)
        out["path"] = *chosen;
    return out;
}

Json InvoiceAppAPI::close_window()
{
    auto shell = window_shell();
    if (!shell)
        return answer(false, std::string(SHELL_UNAVAILABLE));
    if (!shell->has_window())
        return answer(false, "当前没有可关闭的桌面窗口");
    // Answer first; the page's request must complete before the process goes.
    core::start_named_thread("TallywickClose", [this, shell] {
        // The thread owns a copy of the shell pointer but only a plain pointer to this object,
        // which must therefore outlive its use here. The window goes first, then comes a pause of
        // 150 ms, then the end of the process with 3000 ms passed as its grace.
        shell->destroy();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        end_process_after_run_grace(*this, CLOSE_GRACE);
    }).detach();
    return answer(true, "窗口关闭中");
}

Json InvoiceAppAPI::minimize_window()
{
    // The first word completes the refusal text: "最小化" gives "当前没有可最小化的桌面窗口".
    return window_answer(window_shell(), "最小化", "窗口已最小化", "窗口最小化失败: ", &platform::WindowShell::minimize);
}

Json InvoiceAppAPI::maximize_window()
{
    return window_answer(window_shell(), "最大化", "窗口已最大化", "窗口最大化失败: ", &platform::WindowShell::maximize);
}

}
