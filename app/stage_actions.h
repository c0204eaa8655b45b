#pragma once

#include "app/run_admission.h"
#include "core/failure.h"
#include "run/run_coordinator.h"
#include "run/run_request.h"

#include <date/date.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tallywick::app {

class InvoiceAppAPI;

// Mailbox access is not part of this build yet: every run's connect stage fails with
// this, so a started run ends failed and says why.
class MailboxAccessUnavailable : public core::Failure {
public:
    MailboxAccessUnavailable()
        : core::Failure("MailboxAccessUnavailable", "MAILBOX_ACCESS_UNAVAILABLE", "当前版本尚未提供邮箱访问功能。",
            "mailbox access is not built yet")
    {
    }
};

// What one admitted run's stage actions are built from.
struct StageActionInputs {
    InvoiceAppAPI* api { nullptr };
    run::RunRequest request;
    RunAdmissionSecrets secrets;
    date::year_month_day today; // the Shanghai day of admission, shared with the request
    double truth_audit_timeout_seconds { 120.0 };
};

// A run's dependencies plus the best-effort release of its mail session, which the
// worker's fallback uses when the coordinator never got to finalize.
struct RunBuild {
    run::RunDependencies dependencies;
    std::function<void()> release_session;
};

// The stage actions, report service and hooks of one run.
RunBuild build_run_dependencies(StageActionInputs const& inputs);

// The scan's range: first day = date_from, else 30 days before today; exclusive end
// = the request's before_exclusive (fixed at admission).
struct ScanRange {
    std::string first_day;
    std::string exclusive_end;
    std::string last_day; // date_to, else the first day (for the raw range text)
};
ScanRange scan_range(run::RunRequest const& request, date::year_month_day today);

// Removes the staging directory and the temp folder (each when it is a directory)
// with their content. A removal that fails is logged as
// "Failed to clean temporary folder [{id}]"; afterwards the first failure is raised
// as "cleanup failed:{type}:{id}:count={n}".
void cleanup_temporary_folders(InvoiceAppAPI& api, std::filesystem::path const& staging_dir,
    std::filesystem::path const& temp_folder);

}
