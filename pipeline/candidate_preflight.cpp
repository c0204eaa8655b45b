/*
 * Decides, one candidate at a time, whether a document needs a remote read, and prepares that
 * read. preflight() registers the candidate's id and history key, applies the candidate decision,
 * lets recover_link() swap a link for a downloaded file, then probes the file and, if need be,
 * renders its pages into the side store. The registration outlives whatever outcome follows, so a
 * second attempt at the same document needs release_current_run_candidate() first.
 */
#include "pipeline/candidate_preflight.h"

#include "core/ascii.h"
#include "core/failure.h"
#include "core/logging.h"
#include "core/unicode.h"

namespace tallywick::pipeline {

namespace {

// The candidate decision's effect on extraction.
struct DecisionEntry {
    std::string_view action;
    OutcomeStatus status;
    std::string_view default_reason;
    bool takes_record_reason;
};

// Actions are compared exactly, and one that is not listed, the empty string included, lets the
// candidate go on. For example, manual_review with no prefilter_reason_code in the record ends as
// ManualReview with P0_C_MANUAL_REVIEW.
constexpr DecisionEntry DECISIONS[] = {
    { "retain_only", OutcomeStatus::Retained, "P0_B_RETENTION", true },
    { "manual_review", OutcomeStatus::ManualReview, "P0_C_MANUAL_REVIEW", true },
    { "skip", OutcomeStatus::Duplicate, "PREFILTER_SKIP", false },
};

constexpr std::string_view CURRENT_RUN_DUPLICATE_SKIP = "CURRENT_RUN_DUPLICATE_SKIP";
constexpr std::string_view HISTORY_DUPLICATE_SKIP = "HISTORY_DUPLICATE_SKIP";
constexpr std::string_view PROVIDER_GROUP_ALREADY_PROCESSED = "PROVIDER_GROUP_ALREADY_PROCESSED";
// This and PDF_TO_IMAGE_FAILED must be spelled as in RETRY_NEXT_RUN_REASON_CODES: the comparison
// is by text, and a mismatch would commit keys that should be held back.
constexpr std::string_view URL_DOWNLOAD_FAILED = "URL_DOWNLOAD_FAILED";
constexpr std::string_view URL_PREFLIGHT_FAILED = "URL_PREFLIGHT_FAILED";
constexpr std::string_view LOCAL_PREFLIGHT_FAILED = "LOCAL_PREFLIGHT_FAILED";
constexpr std::string_view PDF_TO_IMAGE_FAILED = "PDF_TO_IMAGE_FAILED";

constexpr std::string_view FETCH_LOG_TYPE = "抓取:";
constexpr std::string_view FETCH_LOG_COLOR = "text-blue-400";

std::string record_text(core::Json const& record, std::string_view key)
{
    return core::json_string(record, key);
}

// A provider group's "provider_recovery_failed" is a failure too: its reason code
// must reach the outcome rather than read as a download without a file.
bool is_failed_or_skipped(std::string_view status)
{
    std::string folded = core::ascii_lower(core::python_strip(status));
    return folded == "failed" || folded == "skipped" || folded == "provider_recovery_failed";
}

// Identity and history key are carried over unchanged, so the replacement still matches what
// preflight() registered. source_url keeps the original link; only the path and the metadata
// change.
DocumentCandidate with_record(DocumentCandidate const& candidate, core::Json record, std::string source_path)
{
    return DocumentCandidate(DocumentCandidate::Values {
        .identity = candidate.identity(),
        .sequence = candidate.sequence(),
        .source_path = std::move(source_path),
        .source_url = candidate.source_url(),
        .channel = candidate.channel(),
        .source_filename = candidate.source_filename(),
        .compatibility_history_key = candidate.compatibility_history_key(),
        .trace_context = candidate.trace_context_copy(),
        .metadata = std::move(record),
    });
}

}

CandidatePreflight::CandidatePreflight(Dependencies dependencies, std::set<std::string> committed_history)
    : m_deps(std::move(dependencies))
    , m_history(std::move(committed_history))
{
    // Checked on m_deps because the parameter has already been moved from. These three are later
    // used without a test, unlike the run log callbacks.
    if (!m_deps.reader || !m_deps.side_store || !m_deps.recovery_client_factory)
        throw core::InvalidArgument("CandidatePreflight requires a reader, a side store and a recovery client factory");
}

ExtractionOutcome CandidatePreflight::terminal(DocumentCandidate const& candidate, std::string_view reason_code,
    OutcomeStatus status)
{
    std::string reason = reason_code.empty() ? std::string(outcome_status_text(status)) : std::string(reason_code);
    return ExtractionOutcome(ExtractionOutcome::Values {
        .candidate = candidate,
        .status = status,
        .reason_code = reason,
        .message = reason,
        .artifact_path = candidate.source_path(),
    });
}

// Starts from Unresolved, not terminal()'s default Retained, before the link rule is applied. The
// artifact is the original source path during recovery, and the downloaded file once preflight()
// passes its replacement.
ExtractionOutcome CandidatePreflight::link_failure(DocumentCandidate const& candidate, std::string_view reason_code) const
{
    return apply_link_terminal_rule(terminal(candidate, reason_code, OutcomeStatus::Unresolved));
}

void CandidatePreflight::log_run(std::string_view type, std::string_view message, std::string_view color) const
{
    if (!m_deps.run_log.append)
        return;
    try {
        m_deps.run_log.append(type, message, color);
    } catch (std::exception const& error) {
        // The run log is a view for the user; a failing writer must not change a document's outcome.
        core::log_warning(std::string("run log write failed: ") + error.what());
    }
}

// An outcome means the document is finished here, a RemoteExtractionRequest that a recovered link
// awaits the remote read, and an empty result the same for a file. In the last two cases the input
// already lies in the side store.
PreflightResult CandidatePreflight::preflight(DocumentCandidate const& candidate)
{
    core::Json record = candidate.to_legacy();
    if (!record.is_object())
        record = core::Json::object();
    std::string const& document_id = candidate.identity().document_id;
    std::string const& compatibility_key = candidate.compatibility_history_key();

    {
        // Check and registration share one lock, or two threads with the same document could both
        // pass. The run's own sets must be asked before m_history, because registration writes to
        // both: in the other order a repeat within this run would be reported as
        // HISTORY_DUPLICATE_SKIP.
        std::lock_guard lock(m_state_mutex);
        if (m_seen_ids.contains(document_id) || m_seen_keys.contains(compatibility_key))
            return terminal(candidate, CURRENT_RUN_DUPLICATE_SKIP, OutcomeStatus::Duplicate);
        if (m_history.contains(document_id) || m_history.contains(compatibility_key))
            return terminal(candidate, HISTORY_DUPLICATE_SKIP, OutcomeStatus::Duplicate);
        // Registered before the outcome is known, so candidates that are then retained, sent to
        // review or failed count as seen too.
        m_seen_ids.insert(document_id);
        m_seen_keys.insert(compatibility_key);
        m_history.add(document_id);
        m_history.add(compatibility_key);
    }

    std::string action = record_text(record, "candidate_action");
    for (auto const& decision : DECISIONS) {
        if (decision.action != action)
            continue;
        std::string reason = decision.takes_record_reason ? record_text(record, "prefilter_reason_code") : std::string();
        return terminal(candidate, reason.empty() ? decision.default_reason : std::string_view(reason), decision.status);
    }

    DocumentCandidate working = candidate;
    std::string local_path = candidate.source_path();
    bool const link = candidate.is_link();
    if (link) {
        auto recovered = recover_link(candidate, record);
        if (auto* failure = std::get_if<ExtractionOutcome>(&recovered))
            return *failure;
        auto& success = std::get<Recovered>(recovered);
        working = std::move(success.replacement);
        local_path = std::move(success.local_path);
        // Read again from the replacement so that the probe and the remote read see the fields
        // added by recovery, such as filepath.
        record = working.to_legacy();
    }

    extract::LocalExtractionProbe probe;
    try {
        probe = m_deps.reader->probe_local_only(local_path, extract::ProbeContext { record, m_deps.company_name });
    } catch (...) {
        // For a link the failure is the link's outcome; a file's goes to the pipeline.
        if (!link)
            throw;
        return link_failure(working, URL_PREFLIGHT_FAILED);
    }

    if (probe.status == extract::ProbeStatus::Resolved) {
        ExtractionPayload payload;
        payload.pdf_path = local_path;
        payload.metadata = record;
        payload.info_json = probe.result.value_or(core::Json::object());
        payload.extraction_trace = core::Json { { "engine", probe.engine }, { "reason_code", probe.reason_code } };
        return ExtractionOutcome::resolved(working, payload);
    }
    // Neither resolved nor in need of the remote read: the outcome starts as Retained,
    // terminal()'s default.
    if (probe.status != extract::ProbeStatus::NeedsRemote) {
        auto outcome = terminal(working, probe.reason_code.empty() ? LOCAL_PREFLIGHT_FAILED : std::string_view(probe.reason_code));
        return link ? apply_link_terminal_rule(outcome) : outcome;
    }

    std::vector<std::string> images;
    try {
        images = m_deps.reader->pdf_to_base64_image(local_path);
    } catch (...) {
        // As for the probe: a link's outcome, a file's failure for the pipeline.
        if (!link)
            throw;
        return link_failure(working, URL_PREFLIGHT_FAILED);
    }
    if (images.empty() || images.front().empty()) {
        auto outcome = terminal(working, PDF_TO_IMAGE_FAILED);
        return link ? apply_link_terminal_rule(outcome) : outcome;
    }

    // Stored before returning, so the input is there when the caller acts on the result. The id is
    // the one release_current_run_candidate() erases by.
    m_deps.side_store->put(document_id, PreparedRemoteInput { local_path, record, std::move(images) });
    // The caller still holds the link candidate, so the replacement with the local path must
    // travel back; a file's candidate has not changed.
    if (link)
        return RemoteExtractionRequest { working };
    return std::monostate {};
}

std::variant<CandidatePreflight::Recovered, ExtractionOutcome> CandidatePreflight::recover_link(
    DocumentCandidate const& candidate, core::Json record)
{
    std::string const& group = candidate.identity().provider_group_key;
    if (!group.empty()) {
        // The lock ends with this block, before the slow recovery. Only
        // register_provider_group_success() enters a group, so a failed link does not keep the
        // next one of its group from being tried.
        std::lock_guard lock(m_state_mutex);
        if (m_successful_groups.contains(group))
            return terminal(candidate, PROVIDER_GROUP_ALREADY_PROCESSED, OutcomeStatus::Duplicate);
    }

    LinkRecoveryJob job;
    job.text_content = candidate.source_url().empty() ? candidate.source_path() : candidate.source_url();
    job.subject = record_text(record, "subject");
    if (job.subject.empty())
        job.subject = "Link_Invoice";
    // Sequence 7 gives "url_7", which also serves as the log label when no link_label callback is
    // set.
    job.email_id = "url_" + std::to_string(candidate.sequence());
    job.candidate_info = record;

    std::vector<LinkRecoveryRecord> results;
    try {
        auto client = m_deps.recovery_client_factory();
        std::string label = m_deps.run_log.link_label ? m_deps.run_log.link_label(record) : job.email_id;
        log_run(FETCH_LOG_TYPE, "正在启动无头浏览器抓取网页: " + label, FETCH_LOG_COLOR);
        if (!client)
            return link_failure(candidate, URL_DOWNLOAD_FAILED);
        results = client->process_invoice_links(job);
    } catch (std::exception const&) {
        // The client raises only when it cannot prepare its job folder.
        core::log_warning(std::string("link recovery could not start: ") + core::describe_exception(std::current_exception()).type_name);
        return link_failure(candidate, URL_DOWNLOAD_FAILED);
    }

    if (results.empty())
        return link_failure(candidate, URL_DOWNLOAD_FAILED);
    // Only the first record decides; its status is read before its path so that a stated failure
    // keeps its own reason code.
    auto const& first = results.front();
    if (is_failed_or_skipped(first.status)) {
        return link_failure(candidate, first.reason_code.empty() ? URL_DOWNLOAD_FAILED : std::string_view(first.reason_code));
    }
    if (first.pdf_path.empty())
        return link_failure(candidate, URL_DOWNLOAD_FAILED);

    record["filepath"] = first.pdf_path;
    record["resolved_url"] = first.resolved_url;
    record["download_mode"] = first.download_mode;
    // An empty family must not overwrite one the record already has; the other recovered fields
    // are written unconditionally.
    if (!first.provider_family.empty())
        record["provider_family"] = first.provider_family;
    record["provider_recovered_fields"] = first.selected_fields;
    return Recovered { with_record(candidate, std::move(record), first.pdf_path), first.pdf_path };
}

void CandidatePreflight::register_provider_group_success(DocumentCandidate const& candidate)
{
    std::string const& group = candidate.identity().provider_group_key;
    if (!candidate.is_link() || group.empty())
        return;
    std::lock_guard lock(m_state_mutex);
    m_successful_groups.insert(group);
}

// Undoes the registration so that preflight() accepts the candidate again. Unless both id and key
// are registered, nothing changes and the result is false. Committed keys cannot be lost this way:
// preflight() stops them as duplicates before they reach the seen sets.
bool CandidatePreflight::release_current_run_candidate(DocumentCandidate const& candidate)
{
    std::string const& document_id = candidate.identity().document_id;
    std::string const& compatibility_key = candidate.compatibility_history_key();
    {
        std::lock_guard lock(m_state_mutex);
        if (!m_seen_ids.contains(document_id) || !m_seen_keys.contains(compatibility_key))
            return false;
        m_seen_ids.erase(m_seen_ids.find(document_id));
        m_seen_keys.erase(m_seen_keys.find(compatibility_key));
        m_history.remove(document_id);
        m_history.remove(compatibility_key);
    }
    m_deps.side_store->erase(document_id); // after the state lock is released
    return true;
}

// The copy includes documents that ended in failure; committable_history_keys() is what leaves out
// those to be retried.
std::vector<std::string> CandidatePreflight::working_history_keys() const
{
    std::lock_guard lock(m_state_mutex);
    return m_history.keys();
}

}
