/*
 * Builds the set of callbacks through which a coordinator runs one mail-to-archive run, together
 * with the helpers for masking, date ranges and folder cleanup they rely on. The connect callback
 * opens an IMAP session or a local folder, scan lists messages in a date range, candidate extracts
 * attachments, and extract and archive pass on to the shared processing stages. The callbacks
 * share one mutex-guarded mail state, so later stages and finalizers find the session and dates
 * without being handed them. They capture copies or shared pointers, not the inputs object, and
 * can therefore outlive the call that built them.
 */
#include "app/stage_actions.h"

#include "app/app_directories.h"
#include "app/local_mail_session.h"
#include "app/log_styles.h"
#include "app/mail_source_setting.h"
#include "app/production_evidence_writer.h"
#include "app/run_context.h"
#include "app/stage_failures.h"
#include "core/ascii.h"
#include "core/logging.h"
#include "core/regex.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "net/url_trace_sanitizer.h"
#include "mail/email_fetcher.h"
#include "run/report_service.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>

namespace tallywick::app {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Thrown once both folders have been tried, so it can stand for more than one failure.
class CleanupFailed : public core::Failure {
public:
    explicit CleanupFailed(std::string text)
        : core::Failure("CleanupFailed", "", "", std::move(text))
    {
    }
};

// The scan stage was handed no mail session of ours.
class MailSessionMissing : public core::Failure {
public:
    MailSessionMissing()
        : core::Failure("MailSessionMissing", "", "", "the stage needs the connected mail session")
    {
    }
};

// The run's mail source: the IMAP session, or the local mail folder.
using FetcherPointer = std::shared_ptr<mail::MailSource>;

mail::MailSource* session_source(run::MailSession const& session)
{
    // The cast matches the exact stored type, so a session must hold a `FetcherPointer` and not a
    // pointer to a derived source. An empty session gives null. The returned raw pointer is valid
    // only while something still owns the source.
    if (auto const* pointer = std::any_cast<FetcherPointer>(&session))
        return pointer->get();
    return nullptr;
}

// The run's mail session and what the scan fixed for the later stages. Written on the
// worker thread, read by finalizers that may run on threads of their own.
struct RunMailState {
    std::mutex mutex;
    FetcherPointer fetcher;
    // Empty until the scan has fixed the range; the extract stage uses that as its test.
    std::string first_day;
    std::string exclusive_end;

    FetcherPointer current()
    {
        // Returns a copy of the pointer, so the caller can work with the source after the lock is
        // released and keeps it alive meanwhile.
        std::lock_guard lock(mutex);
        return fetcher;
    }
};

// A pattern matching the text literally: every ASCII byte that is not a letter or a
// digit is written as a code point escape, so nothing in a secret is syntax.
std::string literal_pattern(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        // Bytes from 0x80 up are copied as they are, which keeps multi-byte UTF-8 characters
        // whole.
        bool plain = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (plain) {
            out.push_back(char(c));
        } else {
            // For example "a.b" becomes "a\x{2e}b": the dot is byte 0x2e, whose high four bits
            // pick '2' and low four bits pick 'e'.
            out += "\\x{";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
            out.push_back('}');
        }
    }
    return out;
}

using core::ascii_lower;

struct Secret {
    // Both members are views, so the texts behind them must outlive the masking call.
    std::string_view value;
    std::string_view replacement;
};

// Byte-wise replacement with ASCII case folding, for secrets that are not valid UTF-8
// (the regular expression engine needs UTF-8 patterns). Longest secret first at each
// position.
std::string mask_bytes(std::string_view message, std::vector<Secret> const& secrets)
{
    // The secrets must be non-empty and sorted longest first. An empty one would match without
    // moving `i`, and the loop would never end.
    std::string out;
    size_t i = 0;
    while (i < message.size()) {
        bool replaced = false;
        for (auto const& secret : secrets) {
            // Keeps `message[i + k]` in range near the end of the message.
            if (secret.value.size() > message.size() - i)
                continue;
            bool equal = true;
            for (size_t k = 0; k < secret.value.size() && equal; ++k)
                equal = ascii_lower(message[i + k]) == ascii_lower(secret.value[k]);
            if (equal) {
                // The scan goes on behind the matched bytes, so replacement text is never searched
                // itself.
                out += secret.replacement;
                i += secret.value.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out.push_back(message[i++]);
    }
    return out;
}

int setting_port(Json const& settings)
{
    auto it = settings.find("imap_port");
    if (it == settings.end())
        return 993;
    if (it->is_number_integer()) {
        // Read as 64 bits and range-checked before narrowing, so a huge number cannot wrap into a
        // valid port.
        auto value = it->get<std::int64_t>();
        return value >= 1 && value <= 65535 ? int(value) : 993;
    }
    if (it->is_string()) {
        std::string text = core::python_strip(it->get_ref<std::string const&>());
        int value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a number: "143" gives 143, while "143x" stops at the 'x' and
        // "70000" is out of range, so both give 993.
        if (error == std::errc() && end == text.data() + text.size() && !text.empty() && value >= 1 && value <= 65535)
            return value;
    }
    return 993;
}

std::string login_failure_text(mail::ConnectFailure failure)
{
    switch (failure) {
    case mail::ConnectFailure::Unreachable:
        return "IMAP login failed: server unreachable or not trusted";
    case mail::ConnectFailure::LoginRejected:
        return "IMAP login failed: rejected by the server";
    case mail::ConnectFailure::Refused:
        return "IMAP login failed: credentials cannot be sent";
    case mail::ConnectFailure::NoImapServer:
        return "IMAP login failed: no IMAP server";
    // No specific cause is known here, so the general text below is used.
    case mail::ConnectFailure::None:
        break;
    }
    return "IMAP login failed";
}

}

std::string mask_progress_message(std::string_view message, std::string_view email_address,
    std::string_view account_label, std::string_view auth_code, std::string_view api_key)
{
    // Empty secrets are left out, as they would match at each position of the message.
    std::vector<Secret> secrets;
    if (!email_address.empty())
        secrets.push_back({ email_address, account_label });
    if (!auth_code.empty())
        secrets.push_back({ auth_code, "[redacted-auth]" });
    if (!api_key.empty())
        secrets.push_back({ api_key, "[redacted-api-key]" });
    if (secrets.empty() || message.empty())
        return std::string(message);
    // One pass over the message: a secret that overlaps another, or contains text a
    // replacement introduces, can never survive half-replaced.
    std::stable_sort(secrets.begin(), secrets.end(),
        [](Secret const& a, Secret const& b) { return a.value.size() > b.value.size(); });

    // One secret that is not valid UTF-8 sends all of them through the byte-wise path, so the
    // longest-first order still covers the full set.
    bool all_utf8 = std::all_of(secrets.begin(), secrets.end(), [](Secret const& s) { return core::is_valid_utf8(s.value); });
    if (!all_utf8)
        return mask_bytes(message, secrets);

    std::string pattern;
    for (size_t i = 0; i < secrets.size(); ++i) {
        if (i)
            pattern += '|';
        // Each secret gets one capture group, and the escaped text adds no groups, so group i + 1
        // belongs to secret i. Alternatives are tried from left to right: with secrets "abc" and
        // "ab", the text "abcd" loses "abc" and keeps only "d".
        pattern += '(' + literal_pattern(secrets[i].value) + ')';
    }
    core::Regex regex(pattern, core::Regex::CaseInsensitive);
    return regex.replace_all(message, [&](core::RegexMatch const& match) {
        for (size_t i = 0; i < secrets.size(); ++i) {
            if (match.matched(i + 1))
                return std::string(secrets[i].replacement);
        }
        // Each match comes from one of the groups, so this return only completes the lambda.
        return std::string();
    });
}

ImapServerSetting imap_server_setting(Json const& settings)
{
    ImapServerSetting out;
    // Settings that are not an object leave the host and port as the struct initialises them.
    if (!settings.is_object())
        return out;
    out.host = core::python_strip(core::json_string(settings, "imap_host"));
    out.port = setting_port(settings);
    return out;
}

mail::EmailFetcher* session_fetcher(run::MailSession const& session)
{
    // Null for an empty session and for a source that is not an `EmailFetcher`, so callers must
    // check the result.
    return dynamic_cast<mail::EmailFetcher*>(session_source(session));
}

ScanRange scan_range(run::RunRequest const& request, date::year_month_day today)
{
    ScanRange range;
    // A start date that does not parse is treated like a missing one: the range then begins 30
    // days before `today`, so 31 March gives 1 March.
    if (auto first = core::parse_iso_date(request.date_from))
        range.first_day = core::iso_date_text(*first);
    else
        range.first_day = core::iso_date_text(date::year_month_day { date::sys_days(today) - date::days(30) });
    // An explicit exclusive end in the request wins over the one derived from its last day.
    range.exclusive_end = request.before_exclusive.empty() ? before_exclusive_of(request.date_to, today)
                                                           : request.before_exclusive;
    range.last_day = request.date_to.empty() ? range.first_day : request.date_to;
    return range;
}

core::Json settings_snapshot(core::Json const& stored_settings)
{
    Json out = stored_settings.is_object() ? stored_settings : Json::object();
    // The stored settings stay untouched because this works on a copy. Members not listed here are
    // carried over, so a new secret setting has to be added to the list.
    for (char const* secret : { "email", "auth_code", "api_key" })
        out.erase(secret);
    return out;
}

void cleanup_temporary_folders(run::StageReporter& reporter, fs::path const& staging_dir, fs::path const& temp_folder)
{
    struct Failed {
        std::string type_name;
        std::string identifier;
    };
    std::vector<Failed> failures;
    // A failure is noted and the loop goes on, so trouble with the staging folder does not keep
    // the temporary folder from being removed.
    for (auto const& folder : { staging_dir, temp_folder }) {
        if (folder.empty())
            continue;
        std::error_code ec;
        // `symlink_status` does not follow links, so a link to a directory is skipped and its
        // target left alone. A missing folder is skipped too, with no exception because of `ec`.
        if (!fs::is_directory(fs::symlink_status(folder, ec)))
            continue;
        try {
            fs::remove_all(folder);
        } catch (fs::filesystem_error const&) {
            auto info = core::describe_exception(std::current_exception());
            // The log shows a short hash in place of the message, which may contain a path. The
            // same type and message give the same identifier, so repeated failures can be matched.
            std::string identifier = net::stable_hash(info.type_name + ":" + info.message).substr(0, 12);
            reporter.log(ERROR_LOG, "Failed to clean temporary folder [" + identifier + "]");
            failures.push_back({ info.type_name, identifier });
        }
    }
    // The text names only the first failure and counts them all; if both folders fail, it ends in
    // ":count=2".
    if (!failures.empty())
        throw CleanupFailed("cleanup failed:" + failures.front().type_name + ":" + failures.front().identifier
            + ":count=" + std::to_string(failures.size()));
}

namespace {

fs::path run_trace_path(StageActionInputs const& inputs)
{
    // The caller's explicit path comes first, then the one in the run context, then the default.
    if (!inputs.trace_path.empty())
        return inputs.trace_path;
    if (std::string path = context_text(inputs.run_context, "debug_trace_path"); !path.empty())
        return path;
    return default_debug_trace_path();
}

}

RunBuild build_run_dependencies(StageActionInputs const& inputs)
{
    return build_run_dependencies_with_seams(inputs, MailSessionSeams {});
}

RunBuild build_run_dependencies_with_seams(StageActionInputs const& inputs, MailSessionSeams seams,
    ProcessingSeams processing)
{
    std::shared_ptr<run::StageReporter> reporter = inputs.reporter;
    if (!reporter)
        throw core::InvalidArgument("stage actions need the run's stage reporter");

    // Owned jointly by the callbacks that capture it, so it lives as long as the last of them.
    auto mail_state = std::make_shared<RunMailState>();
    ProcessingStageInputs stage_inputs;
    stage_inputs.reporter = reporter;
    stage_inputs.monitoring = inputs.monitoring;
    stage_inputs.settings = inputs.settings;
    stage_inputs.api_key = inputs.secrets.api_key;
    stage_inputs.trace_path = run_trace_path(inputs);
    stage_inputs.seams = std::move(processing);
    // Extract, archive and the pipeline close must use the same object, since closing has to reach
    // what the earlier stages opened.
    auto stages = std::make_shared<ProcessingStages>(std::move(stage_inputs));
    // One shared read-only copy, so that copying the connect callback does not duplicate the
    // secrets.
    auto secrets = std::make_shared<RunAdmissionSecrets const>(inputs.secrets);
    // Stands in for the mail address in masked progress lines: channel "a" and account "7" give
    // "a:7".
    std::string account_label = inputs.request.channel_id + ":" + inputs.request.account_id;
    // Fixed once for the run, so scan and extract derive the same range even when the run passes
    // midnight.
    date::year_month_day today = inputs.today;
    ImapServerSetting server = imap_server_setting(inputs.settings);
    fs::path staging_dir = inputs.staging_dir;
    fs::path temp_folder = inputs.temp_folder;
    std::string monitoring = context_text(inputs.run_context, "monitoring_dir");

    run::ReportServiceConfig report;
    report.report = [wait = inputs.await_truth_audit](run::RunFinalizationContext const&, run::RunResult const&) {
        if (wait)
            wait();
    };
    report.disconnect = [](run::RunFinalizationContext const&, run::MailSession const& session) {
        // The session may be empty when no connection was begun; there is nothing to disconnect
        // then.
        if (auto* fetcher = session_source(session))
            fetcher->disconnect();
    };
    report.cleanup = [reporter, temp_folder](run::RunFinalizationContext const& context) {
        cleanup_temporary_folders(*reporter, context.staging_dir, temp_folder);
    };
    // One second above the audit's timeout, for example 31 for 30, so a wait that uses its full
    // time still fits within the bound.
    report.time_bound_seconds = inputs.truth_audit_timeout_seconds + 1.0;
    report.evidence_required = inputs.request.evidence_required;
    if (inputs.request.evidence_required)
        report.evidence_writer = make_production_evidence_writer();

    RunBuild build;
    auto& deps = build.dependencies;
    deps.report_service = std::make_shared<run::ReportService>(std::move(report));

    MailSourceSetting source = mail_source_setting(inputs.settings);
    // The captures are copies because this runs later, when the referenced inputs may be gone.
    deps.connect = [reporter, mail_state, secrets, account_label, seams, server, staging_dir, monitoring, source](
                       run::RunRequest const& request) -> run::MailSession {
        auto progress = [reporter, secrets, account_label](std::string const& message) {
            try {
                std::string masked = core::python_strip(mask_progress_message(
                    message, secrets->email_address, account_label, secrets->auth_code, secrets->api_key));
                if (!masked.empty())
                    reporter->log(RUN_LOG, masked);
            } catch (core::Failure const&) {
                // A message the masking cannot read is not logged; the mail work goes on.
            }
        };
        if (source.folder) {
            auto folder = open_local_mail_source(source, staging_dir, monitoring, progress, *reporter);
            std::lock_guard lock(mail_state->mutex);
            mail_state->fetcher = folder;
            // Converted to the base pointer before it is stored; `session_source` would not
            // recognise the pointer type returned for a folder.
            return run::MailSession { FetcherPointer(folder) };
        }
        mail::EmailFetcherConfig config;
        config.email_address = secrets->email_address;
        config.auth_code = secrets->auth_code;
        config.imap_host = server.host;
        config.imap_port = server.port;
        config.staging_dir = staging_dir;
        if (!monitoring.empty())
            config.monitoring_dir = monitoring;
        config.progress = progress;
        config.connection_options = seams.connection_options;

        auto fetcher = std::make_shared<mail::EmailFetcher>(std::move(config));
        {
            // Stored before `connect` is tried, so that the finalizers can still disconnect the
            // fetcher when the login fails and no session is returned.
            std::lock_guard lock(mail_state->mutex);
            mail_state->fetcher = fetcher;
        }
        reporter->log(RUN_LOG, "正在连接邮箱通道 " + request.channel_id + "（账户 " + request.account_id + "）...");
        if (!fetcher->connect()) {
            // A missing IMAP server gets its own error type; the other causes share the login
            // error and differ only in its text.
            if (fetcher->last_connect_failure() == mail::ConnectFailure::NoImapServer)
                throw ImapServerRequiredError();
            throw ImapLoginError(login_failure_text(fetcher->last_connect_failure()));
        }
        return run::MailSession { FetcherPointer(fetcher) };
    };

    deps.scan = [reporter, mail_state, today](run::MailSession const& session, run::RunRequest const& request) {
        auto* fetcher = session_source(session);
        if (!fetcher)
            throw MailSessionMissing();
        ScanRange range = scan_range(request, today);
        // Set before the query starts, so the progress answer can show the ranges while the mail
        // server is still working.
        reporter->set_date_ranges(range.raw_text(), range.imap_text());
        {
            // Both ends are written under one lock, so extract never reads half a range.
            std::lock_guard lock(mail_state->mutex);
            mail_state->first_day = range.first_day;
            mail_state->exclusive_end = range.exclusive_end;
        }
        reporter->log(RUN_LOG, "原始用户范围：" + range.raw_text());
        reporter->log(RUN_LOG, "实际 IMAP 查询：" + range.imap_text());
        std::vector<std::string> uids = fetcher->fetch_emails_by_date(range.first_day,
            mail::DateBound { range.exclusive_end }, request.mailbox);
        auto count = static_cast<std::int64_t>(uids.size());
        reporter->set_stat("emails", count);
        reporter->log(INFO_DONE_LOG, "共匹配到 " + std::to_string(count) + " 封邮件。");
        // A stop that arrived during the scan is made visible now and does not wait for a later
        // flush.
        if (reporter->stop_requested())
            reporter->flush();
        return run::to_stage_items(std::move(uids));
    };

    deps.candidate = [reporter, mail_state, seams](run::StageItems const& messages, run::RunRequest const& request) {
        // This stage is handed messages but no session, so it takes the source from the shared
        // state; the copied pointer keeps it alive during extraction.
        auto fetcher = mail_state->current();
        if (!fetcher)
            throw MailSessionMissing();
        reporter->log(RUN_LOG, "正在下载并提取附件...");
        // The source records become JSON stage items here, where they enter the pipeline.
        std::vector<Json> records = mail::to_json(
            fetcher->extract_attachments(run::from_stage_items<std::string>(messages), seams.harvest_options, request.mailbox));
        reporter->log(INFO_DONE_LOG, "共提取到 " + std::to_string(records.size()) + " 个附件。");
        return run::to_stage_items(std::move(records));
    };

    deps.extract = [stages, mail_state, today](run::StageItems const& records, run::RunRequest const& request) {
        std::string first_day;
        std::string exclusive_end;
        {
            // The dates are copied out so that the lock is not held through the long extraction.
            std::lock_guard lock(mail_state->mutex);
            first_day = mail_state->first_day;
            exclusive_end = mail_state->exclusive_end;
        }
        // Testing one date is enough because the scan sets both together. Without a scan the range
        // is worked out again from the request and the same `today`.
        if (first_day.empty()) {
            ScanRange range = scan_range(request, today);
            first_day = range.first_day;
            exclusive_end = range.exclusive_end;
        }
        return stages->extract(records, request, first_day, exclusive_end);
    };

    deps.archive = [stages](run::StageItems const& outcomes, run::RunRequest const&) { return stages->archive(outcomes); };

    deps.cancel_requested = [reporter] { return reporter->stop_requested(); };
    deps.secrets = Json::object();
    deps.secrets["auth_code"] = inputs.secrets.auth_code;
    deps.secrets["api_key"] = inputs.secrets.api_key;
    // Takes the session from the shared state, so a finalizer gets it even if connect threw before
    // returning one.
    deps.finalizer_session = [mail_state] {
        if (auto fetcher = mail_state->current())
            return run::MailSession { fetcher };
        return run::MailSession {};
    };
    deps.pipeline_close = [reporter, stages] {
        std::exception_ptr failure;
        try {
            stages->close();
        } catch (...) {
            // Finalizer boundary: the working fields are flushed whatever closing
            // met, and the failure then reaches the finalizer.
            failure = std::current_exception();
        }
        // Flushed after closing, so that changes reported while the stages close are included.
        reporter->flush();
        if (failure)
            std::rethrow_exception(failure);
    };
    deps.state_flush = [reporter] { reporter->flush(); };
    deps.log_styles = { DONE_LOG, STOPPED_LOG, ERROR_LOG };
    // The worker's fallback calls this when the coordinator left the handle unfinished; it does
    // nothing if no source was ever stored.
    build.release_session = [mail_state] {
        if (auto fetcher = mail_state->current())
            fetcher->disconnect();
    };
    return build;
}

}
