#pragma once

#include "app/processing_stages.h"
#include "app/run_admission.h"
#include "archive/stage_reporter_binding.h"
#include "core/json.h"
#include "mail/imap_client.h"
#include "mail/message_harvester.h"
#include "run/run_coordinator.h"
#include "run/run_request.h"
#include "run/stage_reporter.h"

#include <date/date.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tallywick::mail {
class EmailFetcher;
}

namespace tallywick::app {

// What one admitted run's stage actions are built from, all fixed at admission. The
// stages write back only through the reporter (run/stage_reporter.h); they read the
// settings and the run context as they were when the run was admitted.
struct StageActionInputs {
    std::shared_ptr<run::StageReporter> reporter;
    // The stored settings as admission read them, without the three secrets (those
    // are in `secrets`). Admission's own save keeps the mail server as it was.
    core::Json settings = core::Json::object();
    core::Json run_context = core::Json::object();
    std::filesystem::path staging_dir; // the reserved handle's
    std::filesystem::path temp_folder; // the run's temporary folder
    // The report finalizer's wait for the truth audit; nothing when empty.
    std::function<void()> await_truth_audit;
    run::RunRequest request;
    RunAdmissionSecrets secrets;
    date::year_month_day today; // the Shanghai day of admission, shared with the request
    double truth_audit_timeout_seconds { 120.0 };
    // The run's document trace file: the run context's debug_trace_path, else the
    // default one; empty: the default of the application folders.
    std::filesystem::path trace_path;
    // The diagnostics' monitoring writers for the archive's events; may be empty.
    archive::ArchiveMonitoring monitoring;
};

// The settings as the stages see them: the stored mapping without the secrets.
core::Json settings_snapshot(core::Json const& stored_settings);

// What tests change about a run's mail session: a private trust anchor and the
// loopback address dialled while the configured host name is still verified, and the
// harvest's helpers (a link expander that stays on loopback). The product always
// passes the defaults.
struct MailSessionSeams {
    mail::ImapClientOptions connection_options;
    mail::HarvestOptions harvest_options;
};

// A run's dependencies plus the best-effort release of its mail session, which the
// worker's fallback uses when the coordinator never got to finalize.
struct RunBuild {
    run::RunDependencies dependencies;
    std::function<void()> release_session;
};

// The stage actions, report service and hooks of one run. connect logs in with the
// run's address and code (the `imap_host`/`imap_port` settings replace the channel's
// server when set), scan reads the range's message UIDs, candidate harvests them into
// source records (core::Json), extract and archive run them through the processing
// session (app/processing_stages.h) into the save path; pipeline_close closes that
// session, then flushes.
RunBuild build_run_dependencies(StageActionInputs const& inputs);
// The same with the tests' mail connection and processing seams.
RunBuild build_run_dependencies_with_seams(StageActionInputs const& inputs, MailSessionSeams seams,
    ProcessingSeams processing = {});

// The fetcher a connect stage put into the run's mail session; null for an empty or
// foreign session.
mail::EmailFetcher* session_fetcher(run::MailSession const& session);

// The scan's range: first day = date_from, else 30 days before today; exclusive end
// = the request's before_exclusive (fixed at admission).
struct ScanRange {
    std::string first_day;
    std::string exclusive_end;
    std::string last_day; // date_to, else the first day (for the raw range text)

    std::string raw_text() const { return first_day + " -> " + last_day; }
    std::string imap_text() const { return "SINCE " + first_day + " / BEFORE " + exclusive_end; }
};
ScanRange scan_range(run::RunRequest const& request, date::year_month_day today);

// A progress text of the mail session made fit for the log: the address becomes the
// account label, the authorisation code "[redacted-auth]", the API key
// "[redacted-api-key]", each in any letter case; empty secrets are left alone.
std::string mask_progress_message(std::string_view message, std::string_view email_address,
    std::string_view account_label, std::string_view auth_code, std::string_view api_key);

// The server that replaces the channel's, from the stored settings: `imap_host`
// trimmed (empty = none) and `imap_port` (an integer, or digits as text; else 993).
struct ImapServerSetting {
    std::string host;
    int port { 993 };
};
ImapServerSetting imap_server_setting(core::Json const& settings);

// Removes the staging directory and the temp folder (each when it is a directory)
// with their content. A removal that fails is logged as
// "Failed to clean temporary folder [{id}]"; afterwards the first failure is raised
// as "cleanup failed:{type}:{id}:count={n}".
void cleanup_temporary_folders(run::StageReporter& reporter, std::filesystem::path const& staging_dir,
    std::filesystem::path const& temp_folder);

}
