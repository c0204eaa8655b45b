/*
 * Connects the method names the page calls to InvoiceAppAPI through one constant table.
 * bind_invoice_app_api registers a handler for each row; when called, that handler wraps the JSON
 * arguments, checks their count against the row and only then runs the row's lambda, which reads
 * the values by position and forwards them. bound_method_names reads the same table, so the two
 * cannot drift apart. The handlers keep a reference to the api object, which must therefore
 * outlive them.
 */
#include "app/bridge_bindings.h"

#include "app/app_api.h"
#include "app/frontend_bridge.h"

#include <array>
#include <functional>

namespace tallywick::app {

namespace {

using core::Json;

// One row of the table. The call is a plain function pointer, so the lambdas must stay free of
// captures. Both counts are inclusive: 0 and 1 make a single argument optional, while 7 and 7
// demand exactly seven.
struct Binding {
    char const* name;
    size_t min_count;
    size_t max_count;
    Json (*call)(InvoiceAppAPI&, BridgeArguments const&);
};

// Settings arrive from the page as dynamic JSON: known keys must have their types.
void check_settings_shape(Json const& settings)
{
    // An absent key passes, and so does a key that is not listed here; a listed key that is
    // present with null is refused, because null is not a string.
    static constexpr char const* text_keys[]
        = { "email", "auth_code", "api_key", "save_path", "date_from", "date_to", "quick_range", "company", "imap_host",
              "glm_api_base", "mail_source", "mail_folder_path" };
    for (char const* key : text_keys) {
        auto it = settings.find(key);
        if (it != settings.end() && !it->is_string())
            throw BridgeArgumentError(std::string("save_user_settings: ") + key + " must be a string");
    }
    // Only true and false pass; 1 and "true" are refused.
    auto remember = settings.find("remember_settings");
    if (remember != settings.end() && !remember->is_boolean())
        throw BridgeArgumentError("save_user_settings: remember_settings must be a boolean");
    // Only the outer type is tested here; the entries inside the two objects are passed on
    // unexamined.
    for (char const* key : { "glm_profile_limits", "glm_model_candidates" }) {
        auto it = settings.find(key);
        if (it != settings.end() && !it->is_object())
            throw BridgeArgumentError(std::string("save_user_settings: ") + key + " must be an object");
    }
    // 993 passes, while the text "993" and the floating-point 993.0 are refused.
    auto port = settings.find("imap_port");
    if (port != settings.end() && !port->is_number_integer())
        throw BridgeArgumentError("save_user_settings: imap_port must be an integer");
}

// The names are what the page calls, so a renamed row still compiles but no longer answers the old
// name. The maximum count must cover the highest index the lambda reads: a row with 3, 3 may use
// text(0) to text(2). An argument that may be absent needs a lower minimum and a reader with a
// default, as export_run_summary does with text_or. The array size is deduced, so a new row needs
// no other change here.
constexpr std::array BINDINGS {
    Binding { "start_processing", 7, 7,
        [](InvoiceAppAPI& api, BridgeArguments const& a) {
            // All seven values are read as text and passed by position, so two swapped indexes
            // would still compile; the order has to follow the parameters of start_processing.
            return api.start_processing(a.text(0), a.text(1), a.text(2), a.text(3), a.text(4), a.text(5), a.text(6));
        } },
    Binding { "stop_processing", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.stop_processing(); } },
    Binding { "get_progress", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.get_progress(); } },
    Binding { "get_results", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.get_results(); } },
    Binding { "get_processed_records", 0, 0,
        [](InvoiceAppAPI& api, BridgeArguments const&) { return api.get_processed_records(); } },
    Binding { "export_run_summary", 0, 1,
        [](InvoiceAppAPI& api, BridgeArguments const& a) { return api.export_run_summary(a.text_or(0, "")); } },
    Binding { "choose_directory", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.choose_directory(); } },
    Binding { "open_folder", 1, 1, [](InvoiceAppAPI& api, BridgeArguments const& a) { return api.open_folder(a.text(0)); } },
    Binding { "open_manual_check_folder", 0, 0,
        [](InvoiceAppAPI& api, BridgeArguments const&) { return api.open_manual_check_folder(); } },
    Binding { "view_invoice", 1, 1, [](InvoiceAppAPI& api, BridgeArguments const& a) { return api.view_invoice(a.text(0)); } },
    Binding { "retry_all_errors", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.retry_all_errors(); } },
    Binding { "retry_single_invoice", 1, 1,
        [](InvoiceAppAPI& api, BridgeArguments const& a) { return api.retry_single_invoice(a.text(0)); } },
    Binding { "get_default_save_path", 0, 0,
        [](InvoiceAppAPI& api, BridgeArguments const&) { return api.get_default_save_path(); } },
    Binding { "load_user_settings", 0, 0,
        [](InvoiceAppAPI& api, BridgeArguments const&) { return api.load_user_settings(); } },
    Binding { "save_user_settings", 1, 1,
        [](InvoiceAppAPI& api, BridgeArguments const& a) {
            Json settings = a.object(0);
            // The check must come before the move below, which gives the contents away. When it
            // throws, save_user_settings is not reached and nothing is saved.
            check_settings_shape(settings);
            return api.save_user_settings(std::move(settings));
        } },
    Binding { "clear_user_settings", 0, 0,
        [](InvoiceAppAPI& api, BridgeArguments const&) { return api.clear_user_settings(); } },
    Binding { "get_env_config", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.get_env_config(); } },
    Binding { "get_run_context", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.get_run_context(); } },
    Binding { "test_connection", 3, 3,
        [](InvoiceAppAPI& api, BridgeArguments const& a) { return api.test_connection(a.text(0), a.text(1), a.text(2)); } },
    Binding { "test_email_auth", 2, 2,
        [](InvoiceAppAPI& api, BridgeArguments const& a) { return api.test_email_auth(a.text(0), a.text(1)); } },
    Binding { "choose_mail_folder", 0, 0,
        [](InvoiceAppAPI& api, BridgeArguments const&) { return api.choose_mail_folder(); } },
    Binding { "choose_mbox_file", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.choose_mbox_file(); } },
    Binding { "get_demo_mail_setup", 0, 0,
        [](InvoiceAppAPI& api, BridgeArguments const&) { return api.get_demo_mail_setup(); } },
    Binding { "close_window", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.close_window(); } },
    Binding { "minimize_window", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.minimize_window(); } },
    Binding { "maximize_window", 0, 0, [](InvoiceAppAPI& api, BridgeArguments const&) { return api.maximize_window(); } },
};

}

void bind_invoice_app_api(FrontendBridge& bridge, InvoiceAppAPI& api)
{
    for (auto const& binding : BINDINGS) {
        // The row is captured by copy, just two pointers and two counts, while api is captured by
        // reference.
        bridge.bind(binding.name, [&api, binding](Json const& arguments) {
            BridgeArguments checked(binding.name, arguments);
            // Checked first, so that the lambda can read its required positions without testing
            // whether they are there.
            checked.expect_count(binding.min_count, binding.max_count);
            return binding.call(api, checked);
        });
    }
}

std::vector<std::string> bound_method_names()
{
    // Built anew on each call; the caller owns the strings.
    std::vector<std::string> names;
    for (auto const& binding : BINDINGS)
        names.emplace_back(binding.name);
    return names;
}

}
