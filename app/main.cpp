/*
 * Starts the program in one of three modes: a recovery worker, a headless server or a desktop
 * window. main parses the arguments and leaves early for help, version or worker mode; otherwise
 * run_application picks a shell, creates the application object, binds it to the bridge and starts
 * serving. Server mode then waits for a stop signal and window mode runs the shell's loop. Both
 * stop the bridge before ending the process with a grace period for runs.
 */
#include "app/app_api.h"
#include "app/bridge_bindings.h"
#include "app/build_identity.h"
#include "app/desktop_entry.h"
#include "app/frontend_bridge.h"
#include "app/run_context.h"
#include "core/failure.h"
#include "pipeline/url_recovery_job.h"
#include "platform/window_shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <semaphore.h>
#include <string>
#include <vector>

#ifndef TALLYWICK_VERSION
// Used when the build defines no version.
#define TALLYWICK_VERSION "0.0.0"
#endif

namespace {

using namespace tallywick;
namespace fs = std::filesystem;

constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(3000);

sem_t g_stop_signal;

// A signal handler may call very little; sem_post is on the list of functions allowed there, so
// the real shutdown is left to the waiting main thread.
void on_stop_signal(int)
{
    ::sem_post(&g_stop_signal);
}

// The link-recovery job runs in its own short-lived process, with the product's URL
// policy and transport: nothing in the job file or the environment loosens them.
int run_recovery_worker(std::string const& job_path)
{
    try {
        return pipeline::run_url_recovery_job(job_path);
    } catch (...) {
        // Process boundary of the worker mode: the exit code tells the parent.
        auto info = core::describe_exception(std::current_exception());
        // Only the type name is printed, so the failure's message text stays out of the worker's
        // error output.
        std::fprintf(stderr, "URL recovery worker failed: %s\n", info.type_name.c_str());
        return 1;
    }
}

int run_application(app::CommandLine const& line, fs::path const& program_dir)
{
    // Created outside the try block because the handler at the end still writes to it.
    app::StartupRecord record(app::StartupRecord::default_path(), app::download_marker_report(program_dir));
    try {
        if (line.run_context_path) {
            fs::path resolved = app::resolve_run_context_path(*line.run_context_path);
            app::set_explicit_run_context_path(resolved.string());
        } else {
            // A run context is never inherited from the parent's environment.
            app::set_explicit_run_context_path("");
            ::unsetenv(app::RUN_CONTEXT_ENV);
        }

        std::shared_ptr<platform::WindowShell> shell;
        if (line.serve) {
            shell = std::make_shared<platform::HeadlessWindowShell>();
        } else {
            shell = platform::create_desktop_window_shell();
            if (!shell)
                throw app::StartupFailure("No desktop display is available for the window (try --serve)");
        }

        record.write("preflight_ok", core::Json { { "runtime_dir", "" }, { "packaged", app::is_packaged_program(program_dir) } });
        // Runs before the application object and the bridge exist, so a failed check ends start-up
        // before anything is served.
        app::verify_frontend(program_dir);

        auto api = std::make_unique<app::InvoiceAppAPI>();
        api->set_window_shell(shell);

        // Declared after api so that it is destroyed first. If a later step throws, the bridge
        // joins its server thread while the object its methods use still exists.
        auto bridge = std::make_unique<app::FrontendBridge>(program_dir / "templates");
        app::bind_invoice_app_api(*bridge, *api);
        // Without a requested port, 0 lets the system choose a free one.
        bridge->start(line.port.value_or(0));

        if (line.serve) {
            std::printf("Tallywick is serving %s\n", bridge->page_url().c_str());
            // Output to a pipe is buffered, so without the flush a parent process might not see
            // the URL while the program waits.
            std::fflush(stdout);
            // A signal can interrupt the wait itself, which then fails with EINTR; the loop waits
            // again and takes the count that the handler posted.
            while (::sem_wait(&g_stop_signal) != 0 && errno == EINTR) {
            }
            bridge->stop();
            // The calls stop arriving before the grace period begins. This must not return, or
            // server mode would run on into the window set-up.
            app::end_process_after_run_grace(*api, SHUTDOWN_GRACE);
        }

        std::vector<platform::ScreenInfo> screens = shell->screens();
        // The first listed screen decides the geometry; with no screens the computation receives
        // an empty value.
        auto geometry = app::compute_window_geometry(
            screens.empty() ? std::nullopt : std::optional<platform::ScreenInfo>(screens.front()));
        platform::WindowOptions options;
        options.title = std::string(app::WINDOW_TITLE);
        // Read after start(), because the URL contains the port actually bound.
        options.url = bridge->page_url();
        options.width = geometry.width;
        options.height = geometry.height;
        options.min_width = geometry.min_width;
        options.min_height = geometry.min_height;
        options.x = geometry.x;
        options.y = geometry.y;
        options.resizable = true;
        options.frameless = true;
        options.drag_selector = std::string(app::WINDOW_DRAG_SELECTOR);
        options.developer_tools = false;
        shell->create_window(options);
        // The bridge is stopped as soon as run() returns, so run() has to last as long as the page
        // needs it.
        shell->run([&] {
            record.write("ui_started", core::Json { { "runtime_dir", "" }, { "renderer", shell->renderer() } });
        });
        bridge->stop();
        app::end_process_after_run_grace(*api, SHUTDOWN_GRACE);
    } catch (...) {
        // Process boundary: start-up failures are recorded and shown, then the program ends.
        auto info = core::describe_exception(std::current_exception());
        record.write("startup_failed", core::Json { { "error", info.message } });
        std::fprintf(stderr, "Tallywick start-up failed: %s\n\nDiagnostic file:\n%s\n", info.message.c_str(),
            record.path().string().c_str());
        return 1;
    }
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    app::CommandLine line;
    try {
        line = app::parse_command_line(arguments);
    } catch (app::StartupFailure const& failure) {
        std::fprintf(stderr, "%s\n\n%s", failure.text().c_str(), app::usage_text(TALLYWICK_VERSION).c_str());
        // Status 2 marks a bad command line, while start-up failures return 1.
        return 2;
    }
    if (line.help) {
        std::printf("%s", app::usage_text(TALLYWICK_VERSION).c_str());
        return 0;
    }
    if (line.version) {
        std::printf("Tallywick %s\n", TALLYWICK_VERSION);
        return 0;
    }

    fs::path const program_dir = app::executable_directory();
    // Placed before the mode split, so worker processes go through it too.
    app::prepare_browser_runtime(program_dir);
    // Workers leave here, so they install no stop handlers and write no start-up record.
    if (line.worker_job_path)
        return run_recovery_worker(*line.worker_job_path);

    if (line.serve) {
        // SIGINT and SIGTERM only wake the main thread, which shuts down in order. No
        // signal mask is used: spawned workers would inherit it.
        ::sem_init(&g_stop_signal, 0, 0);
        // The semaphore is initialised before the handlers are installed because they post to it.
        // A signal during start-up is kept in its count, so the later wait returns at once.
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    return run_application(line, program_dir);
}
