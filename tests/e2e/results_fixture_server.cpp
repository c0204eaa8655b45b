// The real application object and bridge behind the page, as `tallywick --serve`
// runs them, plus three test-only methods that play a run into its store: the
// results area is then driven by a run whose entries the browser test chooses.
// Built only for the tests; the program itself has no such methods.
//
//   tallywick_results_fixture <templates folder> <save folder> <opener program>
//
// fixture_begin()                 the store starts a run ("running", 5%)
// fixture_step({progress, status_text, stats, filed: [...], held: [...], log})
//                                 writes through the run's reporter, as stages do
// fixture_finish(status_text)     the run completes

#include "app/app_api.h"
#include "app/bridge_bindings.h"
#include "app/build_identity.h"
#include "app/frontend_bridge.h"
#include "app/run_context.h"
#include "app/run_state_events.h"
#include "app/user_settings_store.h"
#include "platform/open_with.h"
#include "platform/window_shell.h"
#include "run/run_state_store.h"
#include "run/stage_reporter.h"
#include "tests/support/app_api_test_access.h"

#include <cstdio>
#include <unistd.h>

namespace {

using namespace tallywick;
namespace fs = std::filesystem;
using core::Json;
using Access = app::InvoiceAppAPITestAccess;

constexpr run::LogStyle STEP_LOG { "运行", "text-blue-400" };

void step(app::InvoiceAppAPI& api, Json const& change)
{
    auto reporter = Access::events(api).reporter();
    if (auto filed = change.find("filed"); filed != change.end()) {
        for (auto const& entry : *filed) {
            reporter->add_processed_invoice(entry);
            reporter->add_discovered_category(core::json_string(entry, "category"));
        }
    }
    if (auto held = change.find("held"); held != change.end()) {
        for (auto const& entry : *held) {
            reporter->add_error_invoice(entry);
            std::string kind = core::json_string(entry, "artifact_kind");
            if (kind == "manual_check")
                reporter->count_manual_check();
            else if (kind == "retention")
                reporter->count_retention();
        }
    }
    if (auto stats = change.find("stats"); stats != change.end()) {
        for (auto const& [key, value] : stats->items())
            reporter->set_stat(key, value.get<std::int64_t>());
    }
    if (change.contains("progress"))
        reporter->set_progress_status(change["progress"].get<int>(), core::json_string(change, "status_text"));
    if (change.contains("log"))
        reporter->log(STEP_LOG, core::json_string(change, "log"));
}

}

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <templates> <save folder> <opener>\n", argv[0]);
        return 2;
    }
    fs::path templates = argv[1];
    fs::path save = argv[2];
    std::string opener = argv[3];
    app::set_explicit_run_context_path("");
    ::unsetenv(app::RUN_CONTEXT_ENV);

    app::InvoiceAppAPI::Options options;
    options.revision_resolver = [] { return std::string("0123456789abcdef0123456789abcdef01234567"); };
    options.settings_store = std::make_shared<app::UserSettingsStore>(save.parent_path() / "fixture-settings.json",
        std::vector<fs::path> {}, nullptr);
    options.runtime_data_dir = save.parent_path() / "fixture-data";
    options.packaged_diagnostics_dir = save.parent_path() / "fixture-diagnostics";
    options.default_save_path = save;
    options.packaged = false;
    options.build_identity = app::default_build_identity();
    options.build_identity->emplace("identity_path", "/fixture/identity.json");
    options.opener = std::make_shared<platform::XdgOpenWith>(opener);
    app::InvoiceAppAPI api(std::move(options));
    api.set_window_shell(std::make_shared<platform::HeadlessWindowShell>());

    app::FrontendBridge bridge(templates);
    app::bind_invoice_app_api(bridge, api);
    bridge.bind("fixture_begin", [&api](Json const&) {
        Access::events(api).begin_run("fixture-run");
        return Json { { "success", true } };
    });
    bridge.bind("fixture_step", [&api](Json const& arguments) {
        step(api, arguments.at(0));
        return Json { { "success", true } };
    });
    bridge.bind("fixture_finish", [&api](Json const& arguments) {
        std::string text = arguments.empty() ? std::string("处理完成") : arguments.at(0).get<std::string>();
        Access::events(api).store()->terminalize(run::StoreRunState::Completed, text);
        return Json { { "success", true } };
    });
    bridge.start(0);
    std::printf("Tallywick is serving %s\n", bridge.page_url().c_str());
    std::fflush(stdout);

    // Serves until the test ends the process group (the default action of SIGTERM).
    for (;;)
        ::pause();
}
