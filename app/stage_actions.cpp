#include "app/stage_actions.h"

#include "app/app_api.h"
#include "core/time_format.h"
#include "links/url_trace_sanitizer.h"
#include "run/report_service.h"

#include <system_error>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

class CleanupFailed : public core::Failure {
public:
    explicit CleanupFailed(std::string text)
        : core::Failure("CleanupFailed", "", "", std::move(text))
    {
    }
};

}

ScanRange scan_range(run::RunRequest const& request, date::year_month_day today)
{
    ScanRange range;
    if (auto first = core::parse_iso_date(request.date_from))
        range.first_day = core::iso_date_text(*first);
    else
        range.first_day = core::iso_date_text(date::year_month_day { date::sys_days(today) - date::days(30) });
    range.exclusive_end = request.before_exclusive.empty() ? before_exclusive_of(request.date_to, today)
                                                           : request.before_exclusive;
    range.last_day = request.date_to.empty() ? range.first_day : request.date_to;
    return range;
}

void cleanup_temporary_folders(InvoiceAppAPI& api, fs::path const& staging_dir, fs::path const& temp_folder)
{
    struct Failed {
        std::string type_name;
        std::string identifier;
    };
    std::vector<Failed> failures;
    for (auto const& folder : { staging_dir, temp_folder }) {
        if (folder.empty())
            continue;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec)))
            continue;
        try {
            fs::remove_all(folder);
        } catch (...) {
            auto info = core::describe_exception(std::current_exception());
            std::string identifier = links::stable_hash(info.type_name + ":" + info.message).substr(0, 12);
            api.append_log("ERROR", "Failed to clean temporary folder [" + identifier + "]", "text-error");
            failures.push_back({ info.type_name, identifier });
        }
    }
    if (!failures.empty())
        throw CleanupFailed("cleanup failed:" + failures.front().type_name + ":" + failures.front().identifier
            + ":count=" + std::to_string(failures.size()));
}

RunBuild build_run_dependencies(StageActionInputs const& inputs)
{
    InvoiceAppAPI* api = inputs.api;
    if (!api)
        throw core::InvalidArgument("stage actions need the application object");

    run::ReportServiceConfig report;
    report.report = [api](run::RunFinalizationContext const&, run::RunResult const&) { api->await_truth_audit(); };
    report.cleanup = [api](run::RunFinalizationContext const& context) {
        cleanup_temporary_folders(*api, context.staging_dir, api->active_temp_folder());
    };
    report.time_bound_seconds = inputs.truth_audit_timeout_seconds + 1.0;
    report.evidence_required = inputs.request.evidence_required;

    RunBuild build;
    auto& deps = build.dependencies;
    deps.report_service = std::make_shared<run::ReportService>(std::move(report));
    // Mailbox access arrives with its own change; until then no run gets past connect.
    deps.connect = [](run::RunRequest const&) -> run::MailSession { throw MailboxAccessUnavailable(); };
    deps.cancel_requested = [api] { return api->stop_requested(); };
    deps.secrets = core::Json::object();
    deps.secrets["auth_code"] = inputs.secrets.auth_code;
    deps.secrets["api_key"] = inputs.secrets.api_key;
    deps.finalizer_session = [] { return run::MailSession {}; };
    deps.pipeline_close = [api] { api->sync_run_state_store(); };
    deps.state_flush = [api] { api->sync_run_state_store(); };
    build.release_session = [] {};
    return build;
}

}
