/*
 * Drives one command-line run from its arguments to its exit status. run_command parses the flags,
 * fetches the key from the environment, saves the choices through a settings store in a temporary
 * folder and starts processing. It then polls the application object, printing the log lines that
 * are new since the previous snapshot, until the run has ended and its worker is gone. A signal
 * handler raises a flag, and the polling loop turns that flag into a single stop request.
 * Complaints go to err; log lines and the summary go to out.
 */
#include "app/cli_run_command.h"

#include "app/app_api.h"
#include "app/cli_commands.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "core/json.h"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>

namespace tallywick::app {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);
// The shell convention for a process ended by SIGINT, 128 + 2. A run stopped by SIGTERM returns it
// too.
constexpr int INTERRUPTED_STATUS = 130;

// Ctrl-C or a termination request: the run is asked to stop as the page's stop button
// asks it, so that it ends cleanly instead of leaving its folders half written.
std::atomic<bool> g_stop_asked { false };

// Sets the flag and nothing else, because a signal handler may not take locks or allocate; the
// loop in run_command makes the real call to stop_processing.
extern "C" void ask_to_stop(int) { g_stop_asked = true; }

// Holds the handlers for as long as the object lives and keeps the earlier actions, so the
// destructor can put back exactly what the process had before.
class StopSignals {
public:
    StopSignals()
    {
        struct sigaction action {};
        // The structure is zeroed, so no flags are set: the handler stays installed after the
        // first signal, and a second Ctrl-C just sets the flag again instead of killing the
        // process.
        action.sa_handler = ask_to_stop;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_interrupt);
        ::sigaction(SIGTERM, &action, &m_terminate);
    }
    ~StopSignals()
    {
        ::sigaction(SIGINT, &m_interrupt, nullptr);
        ::sigaction(SIGTERM, &m_terminate, nullptr);
    }
    // A copy would restore the earlier actions a second time, possibly while the original still
    // needs its handlers.
    StopSignals(StopSignals const&) = delete;
    StopSignals& operator=(StopSignals const&) = delete;

private:
    struct sigaction m_interrupt {};
    struct sigaction m_terminate {};
};

// An empty string means the option was not given. The key variable is optional instead, so that
// run_command can tell a run without a key from one that names a variable.
struct RunArguments {
    std::string mail_folder;
    std::string save;
    std::string date_from;
    std::string date_to;
    std::string company;
    std::optional<std::string> api_key_env;
};

// The arguments, or the complaint to print before the usage.
std::optional<RunArguments> parse(std::span<std::string const> arguments, std::ostream& err)
{
    RunArguments parsed;
    std::map<std::string_view, std::string*> flags {
        { "--mail-folder", &parsed.mail_folder }, { "--save", &parsed.save }, { "--from", &parsed.date_from },
        { "--to", &parsed.date_to }, { "--company", &parsed.company },
    };
    // Arguments are read in pairs, a flag and then its value, and the index moves past the value
    // inside the loop. A repeated flag overwrites the earlier value, so the last one wins.
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string const& flag = arguments[i];
        // Tested before a value is looked for, so a trailing --api-key gets this explanation
        // rather than "needs a value".
        if (flag == "--api-key" || flag.starts_with("--api-key=") || flag == "--auth-code") {
            err << "tallywick-cli run: secrets are never taken from the command line; name an environment "
                   "variable with --api-key-env VAR\n";
            return std::nullopt;
        }
        if (i + 1 >= arguments.size()) {
            err << "tallywick-cli run: " << flag << " needs a value\n";
            return std::nullopt;
        }
        std::string const& value = arguments[++i];
        if (flag == "--api-key-env") {
            parsed.api_key_env = value;
            continue;
        }
        auto it = flags.find(flag);
        if (it == flags.end()) {
            err << "tallywick-cli run: unknown option " << flag << "\n";
            return std::nullopt;
        }
        *it->second = value;
    }
    // Checks for emptiness rather than presence, so --save "" is refused just like a missing
    // --save.
    if (parsed.mail_folder.empty() || parsed.save.empty()) {
        err << "tallywick-cli run: --mail-folder and --save are required\n";
        return std::nullopt;
    }
    return parsed;
}

// A private folder for the run's settings file, removed with it.
class PrivateFolder {
public:
    PrivateFolder()
    {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string
        // of its own; the folder it creates is open to its owner alone.
        std::string pattern = (fs::temp_directory_path() / "tallywick-cli-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "cannot create a private folder");
        m_path = pattern;
    }
    ~PrivateFolder()
    {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    PrivateFolder(PrivateFolder const&) = delete;
    PrivateFolder& operator=(PrivateFolder const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string log_line(Json const& entry)
{
    return "[" + entry.value("type", std::string()) + "] " + entry.value("msg", std::string());
}

// Prints the log entries of `now` that `before` did not end with. The page's snapshot
// holds the last lines only: when more came between two polls than it holds, a gap
// line says so.
void print_new_lines(Json const& before, Json const& now, std::string_view api_key, std::ostream& out)
{
    size_t overlap = 0;
    // Finds the longest tail of the old snapshot that is also the head of the new one, trying long
    // overlaps first. With before = A B C and now = B C D, k = 3 fails on A against B, k = 2
    // matches B C, and D alone is printed. An empty old snapshot gives overlap 0, so the whole new
    // one is printed.
    for (size_t k = std::min(before.size(), now.size()); k > 0; --k) {
        bool same = true;
        for (size_t i = 0; i < k && same; ++i)
            same = before[before.size() - k + i] == now[i];
        if (same) {
            overlap = k;
            break;
        }
    }
    // No shared line although the snapshot did not shrink means the old lines have scrolled out of
    // the window. The first poll, with nothing seen yet, is not a gap.
    if (overlap == 0 && !before.empty() && !now.empty() && now.size() >= before.size())
        out << "... (earlier lines are in the run's log)\n";
    for (size_t i = overlap; i < now.size(); ++i)
        out << mask_progress_message(log_line(now[i]), "", "", "", api_key) << "\n";
    // Flushed at each poll, so a reader behind a pipe sees the lines while the run goes on.
    out.flush();
}

void print_summary(Json const& results, Json const& progress, std::ostream& out)
{
    out << "----\n";
    // Results without category totals, or marked unsuccessful, cannot give the detailed summary;
    // the counters of the last progress snapshot are printed instead.
    if (results.value("success", true) && results.contains("categoryTotals")) {
        Json const& filed = results.value("successInvoices", Json::array());
        Json const& held = results.value("errorInvoices", Json::array());
        out << "filed: " << filed.size() << "  held: " << held.size() << "\n";
        for (auto const& total : results["categoryTotals"])
            out << "  " << total.value("category", std::string()) << ": " << total.value("count", 0) << " ("
                << total.value("total", std::string()) << ")\n";
        for (auto const& group : results.value("groupedErrorInvoices", Json::array()))
            out << "  held, " << group.value("label", std::string()) << ": " << group.value("count", 0) << "\n";
        if (results.contains("output_path"))
            out << "saved in: " << results["output_path"].get<std::string>() << "\n";
    } else {
        Json stats = progress.value("stats", Json::object());
        out << "emails: " << stats.value("emails", 0) << "  filed: " << stats.value("invoices", 0)
            << "  held: " << stats.value("errors", 0) << "\n";
    }
    out << "run: " << progress.value("run_state", std::string()) << "\n";
}

}

int run_command(std::span<std::string const> arguments, std::ostream& out, std::ostream& err)
{
    auto parsed = parse(arguments, err);
    if (!parsed)
        return kCliWrongArguments;
    std::string api_key;
    if (parsed->api_key_env) {
        char const* value = std::getenv(parsed->api_key_env->c_str());
        // An empty variable counts as unset, so naming one without a value ends here with status
        // 1. When no variable is named, the run starts with an empty key.
        if (!value || !*value) {
            err << "tallywick-cli run: the environment variable " << *parsed->api_key_env << " is not set\n";
            return 1;
        }
        api_key = value;
    }

    // Declared before the application object and therefore destroyed after it, so the settings
    // file's folder outlives its user. The early returns below remove it as well.
    PrivateFolder private_folder;
    InvoiceAppAPI::Options options;
    // No secret store: the run's settings are not remembered, so no secret is stored.
    options.settings_store = std::make_shared<UserSettingsStore>(
        private_folder.path() / "user_settings.json", std::vector<fs::path> {}, nullptr);
    InvoiceAppAPI api(options);

    Json settings = Json::object();
    settings["mail_source"] = "folder";
    // Made absolute against the working directory, with dots resolved by text alone: from /home/u,
    // mail/../box becomes /home/u/box.
    settings["mail_folder_path"] = fs::absolute(parsed->mail_folder).lexically_normal().string();
    settings["company"] = parsed->company;
    settings["save_path"] = parsed->save;
    settings["date_from"] = parsed->date_from;
    settings["date_to"] = parsed->date_to;
    settings["remember_settings"] = false;
    Json saved = api.save_user_settings(settings);
    if (!saved.value("success", false)) {
        err << "tallywick-cli run: " << saved.value("message", std::string("settings not accepted")) << "\n";
        return 1;
    }
    // The key is passed here as an argument and is not among the settings saved above.
    Json started = api.start_processing("", parsed->save, parsed->date_from, parsed->date_to, "", "", api_key);
    if (!started.value("success", false)) {
        err << "tallywick-cli run: " << started.value("message", std::string()) << "\n";
        return 1;
    }

    StopSignals signals;
    bool stop_sent = false;
    // The log snapshot of the previous poll, which print_new_lines compares with the next one.
    Json seen = Json::array();
    Json progress;
    while (true) {
        // The flag stays set once raised, so stop_sent keeps the request from being repeated at
        // each poll. The loop goes on afterwards, because the run still has to wind down.
        if (g_stop_asked && !stop_sent) {
            stop_sent = true;
            Json stop = api.stop_processing();
            out << "tallywick-cli run: " << stop.value("message", std::string()) << "\n";
        }
        progress = api.get_progress();
        Json logs = progress.value("logs", Json::array());
        print_new_lines(seen, logs, api_key, out);
        seen = std::move(logs);
        std::string state = progress.value("run_state", std::string());
        // Log lines are printed before this test and from the same snapshot, so the final lines
        // are not lost. Waiting for the worker thread as well keeps the results from being read
        // while it is still at work.
        if (!progress.value("is_running", false) && (state == "completed" || state == "failed") && !api.worker_alive())
            break;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    print_summary(api.get_results(), progress, out);
    // Tested before the run state: once a stop was sent the status is 130, even if the run still
    // reached "completed".
    if (stop_sent) {
        err << "tallywick-cli run: stopped before the end\n";
        return INTERRUPTED_STATUS;
    }
    if (progress.value("run_state", std::string()) != "completed") {
        std::string error = progress.value("last_error", std::string());
        err << "tallywick-cli run: the run did not complete" << (error.empty() ? std::string() : ": " + error) << "\n";
        return 1;
    }
    return 0;
}

}
