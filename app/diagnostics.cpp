/*
 * Builds the application's diagnostic records as JSON and writes them to disk, and also writes the
 * run configuration and drives the truth audit. The event methods share one path: read the state
 * and counts they need through the callbacks in m_sources, build the record, then pass it to
 * append_line, which takes m_lock just for the write. Packaged records go to a single file when
 * m_packaged is set; monitoring records go to the folder the run context names, and are skipped
 * for a run that is not controlled. Event failures are caught and printed, while a bad revision or
 * a truth audit failure reaches the caller. A process-wide terminate handler finds its Diagnostics
 * object through g_hook_target.
 */
#include "app/diagnostics.h"

#include "app/build_identity.h"
#include "app/run_context.h"
#include "app/truth_audit_module.h"
#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/named_thread.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "net/url_trace_sanitizer.h"
#include "pipeline/attachment_diagnostic_metadata.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <unistd.h>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

// The filter packaged_record applies to a summary. A key that is not listed here is dropped
// without a message, so a new summary field must be added here as well as where it is set.
constexpr std::string_view ALLOWED_SUMMARY_KEYS[] = { "date_to", "date_from", "file_name", "logs_count",
    "poll_index", "attachments", "email_count", "has_api_key", "email_domain", "has_auth_code", "thread_target",
    "connect_result", "target_progress", "thread_is_alive", "attachment_count", "url_result_count",
    "include_traceback", "scan_result_count", "effective_save_path", "requested_save_path", "thread_target_ident",
    "extract_result_count" };

// The counters copy_counts writes into event records; a counter the source does not supply is
// written as 0 rather than left out.
constexpr std::string_view COUNT_KEYS[] = { "emails", "archived", "manual_check", "retention", "raw_invoices", "errors" };

// Results of a stage event that a failed run must not show as a success.
constexpr std::string_view SUCCESS_RESULTS[] = { "stopped", "completed", "stopped_after_extract", "stopped_before_extract" };

// A terminate handler takes no arguments, so the object that records the failure has to be
// reachable through a global. The object that installed its hook last is the target; null means
// nothing is recorded.
std::atomic<Diagnostics*> g_hook_target { nullptr };
// The handler that terminate_with_record replaced, never terminate_with_record itself, because
// calling that from within itself would not end.
std::terminate_handler g_previous_terminate { nullptr };

// Records the failure first and chains second, because the previous handler is not expected to
// return.
void terminate_with_record()
{
    if (auto* target = g_hook_target.load()) {
        // std::terminate can also be reached with no exception in flight, for example when a
        // joinable std::thread is destroyed. There is nothing to describe then, and no record is
        // written.
        if (auto failure = std::current_exception())
            target->record_unhandled_thread_failure(failure);
    }
    if (g_previous_terminate)
        g_previous_terminate();
    // A terminate handler must not return, so the process ends here when there was no previous
    // handler or it came back.
    std::abort();
}

std::string local_seconds_text()
{
    // Nineteen characters hold a date and time down to the second, as in "2031-04-05 06:07:08";
    // what follows, such as a fraction, is cut off. A shorter text would be kept whole.
    return core::local_log_timestamp().substr(0, 19);
}

long long thread_ident()
{
    // The kernel's thread number, the one Linux tools show, not the opaque std::thread::id. In the
    // main thread it equals the pid.
    return static_cast<long long>(::gettid());
}

// Gives the record the same set of counters whatever the source holds. With {"emails": 3,
// "errors": "2"} it writes emails 3 and errors 0, since a string is not an integer, and 0 for the
// rest.
void copy_counts(core::Json const& counts, core::Json& record)
{
    for (auto key : COUNT_KEYS) {
        auto it = counts.find(key);
        record[std::string(key)] = (it != counts.end() && it->is_number_integer()) ? it->get<long long>() : 0;
    }
}

// Exact, case-sensitive comparison: "Completed" does not match "completed".
bool is_one_of(std::string_view text, auto const& list)
{
    for (auto item : list)
        if (text == item)
            return true;
    return false;
}

}

// Writes the domain and two flags, so neither an address nor a code or key passes through here.
// The three names are also in ALLOWED_SUMMARY_KEYS and therefore survive the packaged filter.
void CredentialFacts::add_to(core::Json& record) const
{
    record["email_domain"] = email_domain;
    record["has_auth_code"] = has_auth_code;
    record["has_api_key"] = has_api_key;
}

core::Json admission_summary(std::string_view requested_save_path, std::string_view effective_save_path,
    std::string_view date_from, std::string_view date_to, CredentialFacts const& facts)
{
    core::Json summary = core::Json::object();
    summary["requested_save_path"] = std::string(requested_save_path);
    summary["effective_save_path"] = std::string(effective_save_path);
    summary["date_from"] = std::string(date_from);
    summary["date_to"] = std::string(date_to);
    facts.add_to(summary);
    return summary;
}

// Derives the audit paths from one root: the context's run_root, else the parent of its
// monitoring_dir, else the current directory. With only monitoring_dir "/runs/a/monitoring", the
// root is "/runs/a" and the report lies in "/runs/a/monitoring/quarantined/<id>/". It computes
// paths only and creates no directory.
TruthAuditPaths truth_audit_paths(core::Json const& run_context, std::string_view run_id)
{
    TruthAuditPaths paths;
    std::string root = context_text(run_context, "run_root");
    std::string monitoring = context_text(run_context, "monitoring_dir");
    // Selects the current_path overload that does not throw. If the lookup fails the root is empty
    // and the paths below become relative, starting at "monitoring".
    std::error_code ec;
    if (!root.empty())
        paths.run_root = fs::path(root);
    else if (!monitoring.empty())
        paths.run_root = fs::path(monitoring).parent_path();
    else
        paths.run_root = fs::current_path(ec);
    paths.monitoring_dir = paths.run_root / "monitoring";
    // The identifier becomes a directory name, and path's "/" operator discards the left side when
    // the right side is absolute, so the raw text is passed through safe_run_identifier first.
    paths.artifact_dir = paths.monitoring_dir / "quarantined" / safe_run_identifier(run_id);
    paths.report_path = paths.artifact_dir / "email_truth_audit.json";
    paths.error_path = paths.artifact_dir / "email_truth_audit_error.json";
    paths.index_path = paths.artifact_dir / "truth_audit_index.json";
    paths.run_config_path = paths.monitoring_dir / std::string(RUN_CONFIG_FILE);
    return paths;
}

// Members are initialised in declaration order, not in the order of this list. m_sources and
// m_lock must stay declared before m_truth_audit, which is built from both; it reads the module
// from m_sources because the parameter has already been moved from.
Diagnostics::Diagnostics(bool packaged, fs::path packaged_dir, DiagnosticsSources sources)
    : m_packaged(packaged)
    , m_packaged_dir(std::move(packaged_dir))
    , m_sources(std::move(sources))
    , m_truth_audit(m_sources.truth_audit_module, m_lock)
{
}

// Supplies the default for DiagnosticsSources::truth_audit_module; a caller sets that field to
// nullopt to run without a module.
TruthAuditModule builtin_truth_audit_module()
{
    return collect_truth_table;
}

Diagnostics::~Diagnostics()
{
    Diagnostics* self = this;
    // Clears the target only if it is still this object, so destroying an older object leaves a
    // newer one's hook working. The local copy is needed because a failed exchange overwrites the
    // expected value. The handler itself stays installed and, finding null, goes straight to the
    // previous one.
    g_hook_target.compare_exchange_strong(self, nullptr);
}

fs::path Diagnostics::packaged_file() const
{
    return m_packaged_dir / std::string(PACKAGED_DIAGNOSTICS_FILE);
}

void Diagnostics::report_failure(std::string_view what, std::exception_ptr const& failure)
{
    auto info = core::describe_exception(failure);
    // A string_view need not end in a zero byte, so the length is passed as the precision of
    // "%.*s".
    std::printf("[diag] %.*s failed: %s: %s\n", static_cast<int>(what.size()), what.data(), info.type_name.c_str(),
        info.message.c_str());
    // Stdout may be buffered when it is redirected, and this can run just before the process
    // aborts, when unflushed text would be lost.
    std::fflush(stdout);
}

// Appends one record as one line. Failures stop here, so a caller cannot tell whether the line was
// written.
void Diagnostics::append_line(fs::path const& file, core::Json const& record)
{
    try {
        // An indent of -1 gives compact output without line breaks, which the one-record-per-line
        // files depend on. It is done before locking so that the lock covers file work alone.
        std::string line = core::dump_json(record, -1);
        std::lock_guard lock(*m_lock);
        fs::create_directories(file.parent_path());
        core::append_line(file, line);
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("write " + file.filename().string(), std::current_exception());
    }
}

// Replaces the whole file with indented JSON. Unlike append_line it lets failures out, because
// write_run_config has to return no path when the write did not succeed.
void Diagnostics::write_whole(fs::path const& file, core::Json const& record)
{
    std::string text = core::dump_json(record, 2);
    std::lock_guard lock(*m_lock);
    fs::create_directories(file.parent_path());
    core::write_file_atomic(file, text);
}

// Returns an empty object when there is no source or the source throws, which copy_counts then
// turns into zeros. An event is therefore still written when its counters cannot be read.
core::Json Diagnostics::counts() const
{
    core::Json counts = core::Json::object();
    try {
        if (m_sources.counts)
            counts = m_sources.counts();
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("counts", std::current_exception());
    }
    return counts;
}

// Builds the record without writing it. The status text and the exception message appear only as
// hashes, so equal texts can be matched between lines without being readable. Exceptions from the
// state source or the sanitizer pass to packaged_write, which catches them.
core::Json Diagnostics::packaged_record(std::string_view stage, std::string_view function, std::string_view outcome,
    core::Json const& summary, std::exception_ptr const& failure) const
{
    core::Json state = m_sources.working_state ? m_sources.working_state() : core::Json::object();
    core::Json allowed = core::Json::object();
    // A summary that is not an object, null included, leaves the allowed set empty instead of
    // failing the record.
    if (summary.is_object()) {
        for (auto const& [key, value] : summary.items())
            if (is_one_of(key, ALLOWED_SUMMARY_KEYS))
                allowed[key] = value;
    }
    core::Json record = core::Json::object();
    record["ts"] = local_seconds_text();
    record["stage"] = std::string(stage);
    record["function"] = std::string(function);
    record["outcome"] = std::string(outcome);
    record["thread_name"] = core::current_thread_name();
    record["thread_ident"] = thread_ident();
    record["pid"] = static_cast<long long>(::getpid());
    record["run_state"] = state.value("run_state", "");
    record["progress"] = state.value("progress", 0);
    record["status_hash"] = net::stable_hash(state.value("status_text", ""));
    record["summary"] = net::sanitize_persistence_payload(allowed);
    if (failure) {
        auto info = core::describe_exception(failure);
        record["exc_type"] = info.type_name;
        record["exc_message_hash"] = net::stable_hash(info.message);
    } else {
        // The keys are written even without a failure, so that lines have the same fields either
        // way.
        record["exc_type"] = "";
        record["exc_message_hash"] = "";
    }
    return record;
}

// append_line already handles write failures; the catch here is for those raised while the record
// is being built, before append_line is entered.
void Diagnostics::packaged_write(std::string_view stage, std::string_view function, std::string_view outcome,
    core::Json const& summary, std::exception_ptr failure)
{
    if (!m_packaged)
        return;
    try {
        append_line(packaged_file(), packaged_record(stage, function, outcome, summary, failure));
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("packaged diagnostics", std::current_exception());
    }
}

// Starts a new session in three steps: forget the polls, empty the file, write the first record.
// Each lock is released before the next is taken, so m_poll_mutex and m_lock are never held
// together here.
void Diagnostics::packaged_reset(core::Json const& summary)
{
    if (!m_packaged)
        return;
    {
        std::lock_guard lock(m_poll_mutex);
        m_poll_count = 0;
        m_poll_signature.reset();
    }
    try {
        std::lock_guard lock(*m_lock);
        fs::create_directories(m_packaged_dir);
        // Done under the same lock as the appends, so that a line from another thread cannot land
        // in the middle of the replacement.
        core::write_file_atomic(packaged_file(), "");
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("packaged diagnostics reset", std::current_exception());
    }
    // Must stay outside the block above: append_line locks m_lock again, and a std::mutex locked
    // twice by one thread deadlocks. The record is attempted even if emptying the file failed, and
    // would then follow the old lines.
    packaged_write("session_start", "start_processing", "success", summary);
}

void Diagnostics::log_progress_poll(core::Json const& snapshot)
{
    if (!m_packaged)
        return;
    try {
        core::Json signature = core::Json::array({ snapshot.value("progress", 0), snapshot.value("run_state", ""),
            snapshot.value("status_text", ""), snapshot.value("last_error", "") });
        // Dumping an array keeps the field boundaries, so "a" followed by "b" cannot look the same
        // as "ab" followed by an empty text.
        std::string signature_text = core::dump_json(signature, -1);
        long long index = 0;
        bool record = false;
        {
            // Counting, comparing and storing form one step under the mutex; otherwise two
            // simultaneous polls could share an index or compare against the wrong predecessor.
            std::lock_guard lock(m_poll_mutex);
            index = ++m_poll_count;
            // Poll 20 is recorded whatever it holds; poll 21 is recorded only if its signature
            // differs from that of poll 20.
            record = index <= ALWAYS_RECORDED_POLLS || !m_poll_signature || *m_poll_signature != signature_text;
            // Stored for unrecorded polls too, so the comparison is with the poll just before and
            // not with the last one written. The index keeps counting as well, so gaps in
            // poll_index show how many polls were skipped.
            m_poll_signature = signature_text;
        }
        if (!record)
            return;
        auto logs = snapshot.find("logs");
        core::Json summary = core::Json::object();
        summary["poll_index"] = index;
        // Only the number of log entries is recorded, not their text; a missing or non-array
        // "logs" counts as 0.
        summary["logs_count"] = (logs != snapshot.end() && logs->is_array()) ? logs->size() : 0;
        packaged_write("progress_poll", "get_progress", "success", summary);
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("progress poll", std::current_exception());
    }
}

void Diagnostics::install_thread_failure_hook()
{
    // The exchange sets the flag and returns its old value in one step, so of two simultaneous
    // calls only one goes on.
    if (!m_packaged || m_hook_installed.exchange(true))
        return;
    // Set before the handler is installed, so that a terminate right afterwards already finds its
    // target.
    g_hook_target.store(this);
    std::terminate_handler previous = std::set_terminate(terminate_with_record);
    // When a second object installs its hook, the replaced handler is terminate_with_record
    // itself. Saving it would make the handler call itself without end, so the earlier saved
    // handler is kept.
    if (previous != terminate_with_record)
        g_previous_terminate = previous;
}

// Called from the terminate handler on the thread that is failing, so the current thread's name
// and number are those of the failed thread. The summary uses keys from the allowed list, or they
// would be dropped.
void Diagnostics::record_unhandled_thread_failure(std::exception_ptr failure)
{
    core::Json summary = core::Json::object();
    summary["thread_target"] = core::current_thread_name();
    summary["thread_target_ident"] = thread_ident();
    packaged_write("thread_unhandled_exception", "std::terminate_handler", "exception", summary, failure);
}

// Decides whether monitoring records are written at all: no folder unless the run is controlled
// and its context names one. The context is fetched on each call, so a change takes effect with
// the next event. Exceptions are left to the calling method's try block.
std::optional<fs::path> Diagnostics::monitoring_dir() const
{
    core::Json context = m_sources.run_context ? m_sources.run_context() : load_run_context();
    if (!is_controlled_run(context))
        return std::nullopt;
    std::string dir = context_text(context, "monitoring_dir");
    if (dir.empty())
        return std::nullopt;
    return fs::path(dir);
}

// Takes state and counts from the caller instead of m_sources, so the record describes the
// transition as the caller saw it. Status and error texts are stored readable here, whereas
// stage_event hashes the status.
void Diagnostics::run_state_event(std::string_view from_state, std::string_view to_state, core::Json const& state,
    core::Json const& counts)
{
    try {
        auto dir = monitoring_dir();
        if (!dir)
            return;
        core::Json record = core::Json::object();
        record["ts"] = local_seconds_text();
        record["from_state"] = std::string(from_state);
        record["to_state"] = std::string(to_state);
        record["progress"] = state.value("progress", 0);
        record["status_text"] = state.value("status_text", "");
        record["last_error"] = state.value("last_error", "");
        copy_counts(counts, record);
        append_line(*dir / std::string(RUN_STATE_EVENTS_FILE), record);
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("run state event", std::current_exception());
    }
}

void Diagnostics::stage_event(std::string_view stage, std::string_view event, core::Json const& extra)
{
    try {
        auto dir = monitoring_dir();
        if (!dir)
            return;
        core::Json state = m_sources.working_state ? m_sources.working_state() : core::Json::object();
        core::Json record = core::Json::object();
        record["ts"] = local_seconds_text();
        record["stage"] = std::string(stage);
        record["event"] = std::string(event);
        record["run_state"] = state.value("run_state", "");
        record["progress"] = state.value("progress", 0);
        record["status_hash"] = net::stable_hash(state.value("status_text", ""));
        copy_counts(counts(), record);
        // Copied after the base fields, so a key in extra with the same name, such as "progress",
        // replaces the value set above.
        core::Json sanitized = net::sanitize_persistence_payload(extra);
        for (auto const& [key, value] : sanitized.items())
            record[key] = value;
        // result and reason are this program's own fixed texts; they stay readable.
        if (extra.is_object()) {
            // Runs after the sanitized copy and overwrites it with the original result. If the
            // active run has failed with "disk full", a result of "completed" becomes "failed"
            // with that text as its reason, while a result outside SUCCESS_RESULTS keeps its own
            // text and reason.
            if (auto result = extra.find("result"); result != extra.end() && result->is_string()) {
                std::string text = result->get<std::string>();
                std::optional<std::string> failed;
                if (is_one_of(text, SUCCESS_RESULTS) && m_sources.failed_run_error)
                    failed = m_sources.failed_run_error();
                if (failed) {
                    record["result"] = "failed";
                    record["reason"] = *failed;
                } else {
                    record["result"] = text;
                    // A reason that is not a string is not restored, so the sanitized form copied
                    // above stays.
                    if (auto reason = extra.find("reason"); reason != extra.end() && reason->is_string())
                        record["reason"] = *reason;
                }
            }
        }
        append_line(*dir / std::string(STAGE_EVENTS_FILE), record);
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("stage event", std::current_exception());
    }
}

// Writes one of two forms. For source_kind "url" the path and document id appear only as hashes
// and extra is sanitized and filtered; for other sources the values are stored as given.
void Diagnostics::artifact_event(std::string_view kind, std::string_view path, std::string_view document_id,
    std::string_view source_kind, std::string_view reason_code, std::string_view category, core::Json const& extra)
{
    try {
        auto dir = monitoring_dir();
        if (!dir)
            return;
        core::Json record = core::Json::object();
        record["ts"] = local_seconds_text();
        if (source_kind == "url") {
            core::Json identity = core::Json::object();
            identity["kind"] = std::string(kind);
            identity["path"] = std::string(path);
            identity["document_id"] = std::string(document_id);
            // Hashes kind, path and document id together, so repeated events about one artifact
            // share an id. path_hash covers the path alone and also links records that differ in
            // kind or document.
            record["artifact_id"] = net::stable_hash(identity);
            record["path_hash"] = net::stable_hash(path);
            copy_counts(counts(), record);
            core::Json fields = core::Json::object();
            fields["kind"] = std::string(kind);
            fields["source_kind"] = std::string(source_kind);
            fields["reason_code"] = std::string(reason_code);
            fields["category"] = std::string(category);
            core::Json sanitized_fields = net::sanitize_persistence_payload(fields);
            for (auto const& [key, value] : sanitized_fields.items())
                record[key] = value;
            // Left out when there is no document id; otherwise unrelated artifacts without one
            // would share the same hash.
            if (!document_id.empty())
                record["document_hash"] = net::stable_hash(document_id);
            core::Json sanitized = net::sanitize_persistence_payload(extra);
            for (auto const& [key, value] : sanitized.items()) {
                // Extra is reduced to classifying fields and to numbers recognised by suffix:
                // "retry_count" and "fetch_ms" are kept, "link" is not. A "category" or
                // "reason_code" in extra replaces the argument of that name, since it is copied
                // later.
                bool keep = key == "type" || key == "status" || key == "category" || key == "provider"
                    || key == "reason_code" || key == "provider_family" || key.ends_with("_count")
                    || key.ends_with("_ms") || key.ends_with("_seconds");
                if (keep)
                    record[key] = value;
            }
        } else {
            record["kind"] = std::string(kind);
            record["path"] = std::string(path);
            record["document_id"] = std::string(document_id);
            record["source_kind"] = std::string(source_kind);
            record["reason_code"] = std::string(reason_code);
            record["category"] = std::string(category);
            copy_counts(counts(), record);
            // Copied last and unchanged, so an extra key that repeats a field above replaces it,
            // "ts" included.
            if (extra.is_object())
                for (auto const& [key, value] : extra.items())
                    record[key] = value;
        }
        append_line(*dir / std::string(ARTIFACT_EVENTS_FILE), record);
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("artifact event", std::current_exception());
    }
}

void Diagnostics::input_inventory_event(core::Json const& inventory)
{
    monitoring_line(INPUT_INVENTORY_FILE, inventory);
}

// The time stamp is always the moment of writing: a "ts" in the record is skipped so it cannot
// replace it. A record that is not an object gives a line with the time stamp alone.
void Diagnostics::monitoring_line(std::string_view file_name, core::Json const& record)
{
    try {
        auto dir = monitoring_dir();
        if (!dir)
            return;
        core::Json line = core::Json::object();
        line["ts"] = local_seconds_text();
        if (record.is_object())
            for (auto const& [key, value] : record.items())
                if (key != "ts")
                    line[key] = value;
        append_line(*dir / std::string(file_name), line);
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("monitoring line", std::current_exception());
    }
}

std::optional<fs::path> Diagnostics::write_run_config(RunConfigInputs const& inputs, run::RunRequest const& request)
{
    std::string revision = normalize_revision(request.trusted_revision);
    // Checked before anything is built or written and outside the try block below, so the
    // exception reaches the caller and no file is touched.
    if (!is_full_revision(revision))
        throw RevisionUnavailable();
    // The first non-empty identifier wins: the handle's, then the request's, then the current one.
    // With an empty handle id and request id "r7", the run is "r7" even if the current id differs.
    std::string run_id = !inputs.handle_run_id.empty() ? inputs.handle_run_id
        : !request.run_id.empty()                      ? request.run_id
                                                       : inputs.current_run_id;
    auto paths = truth_audit_paths(inputs.run_context, run_id);
    auto hardware = default_hardware();

    // The context forms the base and the assignments below overwrite its entries of the same name,
    // so this must come first.
    core::Json record = serialize_run_context(inputs.run_context);
    record["run_id"] = run_id;
    record["staging_dir"] = inputs.staging_dir;
    record["monitoring_dir"] = paths.monitoring_dir.string();
    record["truth_audit_artifact_dir"] = paths.artifact_dir.string();
    record["truth_audit_index_path"] = paths.index_path.string();
    inputs.credentials.add_to(record);
    record["requested_save_path"] = inputs.requested_save_path;
    record["effective_save_path"] = inputs.effective_save_path;
    record["date_from"] = inputs.date_from;
    record["date_to"] = inputs.date_to;
    record["active_run_config"] = inputs.active_run_config;
    record["before_exclusive"] = request.before_exclusive;
    record["account_channel"] = request.channel_id;
    record["mailbox"] = request.mailbox.empty() ? "INBOX" : request.mailbox;
    record["target_company"] = request.target_identifier;
    record["run_mode"] = request.run_mode.empty() ? "controlled-run" : request.run_mode;
    record["hardware_mode"] = hardware.mode;
    record["hardware_fingerprint"] = hardware.fingerprint;
    record["candidate_revision"] = revision;
    record["candidate_version"] = request.candidate_version.empty() ? "source" : request.candidate_version;
    record["controlled_run"] = true;
    core::Json stage_map = core::Json::object();
    // A fixed list: each stage is marked "active" whatever the request or the context holds.
    for (char const* stage : { "start_processing", "run_coordinator", "candidate_pipeline", "extraction_pipeline",
             "archive_service", "cleanup_finalize" })
        stage_map[stage] = "active";
    record["stage_map"] = stage_map;
    // Only the write is best effort. A failure while the record is being assembled above passes to
    // the caller.
    try {
        write_whole(paths.run_config_path, record);
        return paths.run_config_path;
    } catch (...) {
        // [diag] write: best effort, printed and never changing the run.
        report_failure("run configuration", std::current_exception());
        return std::nullopt;
    }
}

void Diagnostics::truth_audit_start(std::string_view email_address, std::string_view auth_code,
    std::string_view date_from, std::string_view date_to, std::string_view run_id)
{
    core::Json context = m_sources.run_context ? m_sources.run_context() : load_run_context();
    if (!is_controlled_run(context) || email_address.empty() || auth_code.empty()) {
        // Drops a job left from an earlier run, so that truth_audit_await does not wait for an
        // audit that does not belong to this one.
        m_truth_audit.clear();
        return;
    }
    // Each fallback is tried only while the identifier is still empty, and the random one at the
    // end gives a run without any identifier its own artifact directory. The same value goes into
    // the request and the paths, which keeps the two in step.
    std::string id(run_id);
    if (id.empty() && m_sources.active_run_id)
        id = m_sources.active_run_id();
    if (id.empty())
        id = context_text(context, "run_id");
    if (id.empty())
        id = core::random_hex(16);
    // The request owns copies of the texts, because the audit runs on its own thread and may
    // outlive what the caller's views point to.
    TruthAuditRequest request { id, std::string(email_address), std::string(auth_code), std::string(date_from),
        std::string(date_to) };
    m_truth_audit.start(request, truth_audit_paths(context, id));
}

// Has no catch, unlike the event writers: a failed audit is meant to reach the caller. Without an
// active_run_id source the job is awaited with an empty identifier.
void Diagnostics::truth_audit_await()
{
    std::string active = m_sources.active_run_id ? m_sources.active_run_id() : std::string();
    m_truth_audit.await(active, m_sources.truth_audit_timeout_seconds);
}

// Static because it uses no member state, so callers need no Diagnostics object and no lock is
// involved here.
core::Json Diagnostics::attachment_diagnostic_metadata(core::Json const& source_record, std::string_view file_name,
    std::string_view document_id, core::Json const& extra)
{
    return pipeline::attachment_diagnostic_metadata(source_record, file_name, document_id, extra);
}

}
