/*
 * Turns a batch of candidates into one outcome each, in two phases. A local preflight runs over
 * them one by one and either settles a candidate or queues it; the queue is then read through the
 * remote extractor, alone or in small parallel groups. Both phases report to Run::record on the
 * calling thread, which keeps the first outcome per candidate, applies the link rule and emits
 * trace and progress. A refused key or used-up quota trips a breaker that closes the queued rest
 * unread. resolve_one and the retry path handle single candidates without that machinery.
 */
#include "pipeline/extraction_pipeline.h"

#include "core/logging.h"
#include "core/thread_pool.h"

#include <algorithm>
#include <memory>
#include <numeric>

namespace tallywick::pipeline {

namespace {

// Sizes the thread pool and also caps worker_count, so a larger max_workers alone never gives more
// than two parallel reads.
constexpr int MAX_EXTRACTION_THREADS = 2;
constexpr std::string_view EXTRACTION_THREAD_PREFIX = "invoice-extract";

constexpr std::string_view STOP_REQUESTED = "STOP_REQUESTED";
constexpr std::string_view MISSING_TERMINAL_OUTCOME = "MISSING_TERMINAL_OUTCOME";
constexpr std::string_view OUTCOME_IDENTITY_MISMATCH = "OUTCOME_IDENTITY_MISMATCH";
constexpr std::string_view URL_PREFLIGHT_FAILED = "URL_PREFLIGHT_FAILED";

// The failure mapping for the model service's typed failures.
struct TypedFailureEntry {
    RemoteServiceFailure::Kind kind;
    int http_status; // 0 for kinds without one
    OutcomeStatus status;
    std::string_view reason_code;
};

// A status that is not listed, such as HTTP 500, stays Unresolved with REMOTE_EXTRACTION_FAILED.
constexpr TypedFailureEntry TYPED_FAILURES[] = {
    { RemoteServiceFailure::Kind::HttpStatus, 402, OutcomeStatus::QuotaExhausted, "REMOTE_QUOTA_EXHAUSTED" },
    { RemoteServiceFailure::Kind::HttpStatus, 401, OutcomeStatus::AuthFailed, "REMOTE_AUTH_FAILED" },
    { RemoteServiceFailure::Kind::HttpStatus, 403, OutcomeStatus::AuthFailed, "REMOTE_AUTH_FAILED" },
    { RemoteServiceFailure::Kind::TimedOut, 0, OutcomeStatus::Timeout, "REMOTE_TIMEOUT" },
};
constexpr std::string_view REMOTE_EXTRACTION_FAILED = "REMOTE_EXTRACTION_FAILED";

// Builds an outcome without payload for endings the pipeline decides itself; the reason doubles as
// the message.
ExtractionOutcome closing_outcome(DocumentCandidate const& candidate, OutcomeStatus status, std::string_view reason)
{
    return ExtractionOutcome(ExtractionOutcome::Values {
        .candidate = candidate,
        .status = status,
        .reason_code = std::string(reason),
        .message = std::string(reason),
        .artifact_path = candidate.source_path(),
    });
}

ExtractionOutcome cancelled(DocumentCandidate const& candidate)
{
    return closing_outcome(candidate, OutcomeStatus::Cancelled, STOP_REQUESTED);
}

// These two concern the key and the balance rather than one document, so further reads would meet
// the same refusal. A timeout does not count.
bool trips_breaker(OutcomeStatus status)
{
    return status == OutcomeStatus::AuthFailed || status == OutcomeStatus::QuotaExhausted;
}

// Status and reason of the outcome that tripped the breaker, repeated for the queued candidates
// that are then not read.
struct Breaker {
    OutcomeStatus status;
    std::string reason_code;
};

// What a remote task leaves for the calling thread.
struct TaskResult {
    // Written by the worker and read by the calling thread only after the pool reports the task
    // finished. It stays empty when the task was cancelled or threw; in the latter case the pool
    // hands over the error.
    std::optional<RemoteResult> result;
    bool cancelled { false };
};

}

// The message is the reason plus the exception's type name, not the exception's own text. For a
// link's preflight the typed table is skipped, so even a 401 raised there ends as Unresolved or
// Retained and does not trip the breaker.
ExtractionOutcome outcome_for_failure(DocumentCandidate const& candidate, std::exception_ptr const& failure,
    bool preflight_of_link)
{
    auto described = core::describe_exception(failure);
    if (preflight_of_link) {
        return apply_link_terminal_rule(ExtractionOutcome::unresolved(
            candidate, std::string(URL_PREFLIGHT_FAILED), std::string(URL_PREFLIGHT_FAILED) + ":" + described.type_name));
    }
    OutcomeStatus status = OutcomeStatus::Unresolved;
    std::string_view reason = REMOTE_EXTRACTION_FAILED;
    try {
        // std::rethrow_exception must not be given a null pointer; a null failure keeps the
        // defaults set above.
        if (failure)
            std::rethrow_exception(failure);
    } catch (RemoteServiceFailure const& typed) {
        for (auto const& entry : TYPED_FAILURES) {
            // The number is compared for HttpStatus alone, because the 0 in the timeout entry
            // would never equal the empty status that a timeout carries.
            bool match = entry.kind == typed.kind()
                && (entry.kind != RemoteServiceFailure::Kind::HttpStatus || typed.status() == entry.http_status);
            if (match) {
                status = entry.status;
                reason = entry.reason_code;
                break;
            }
        }
    } catch (...) {
        // Any other failure is an ordinary extraction failure, whatever its text says.
    }
    return ExtractionOutcome(ExtractionOutcome::Values {
        .candidate = candidate,
        .status = status,
        .reason_code = std::string(reason),
        .message = std::string(reason) + ":" + described.type_name,
        .artifact_path = candidate.source_path(),
    });
}

// An outcome that names another document is replaced, so its fields are not filed under this
// candidate. A matching one keeps the candidate it carries, which may differ in sequence or
// record.
ExtractionOutcome coerce_result(DocumentCandidate const& candidate, ExtractionOutcome const& outcome)
{
    if (outcome.candidate().identity() != candidate.identity())
        return apply_link_terminal_rule(closing_outcome(candidate, OutcomeStatus::Unresolved, OUTCOME_IDENTITY_MISMATCH));
    return apply_link_terminal_rule(outcome);
}

// A bare JSON answer counts as a success; its members are not examined here.
ExtractionOutcome coerce_result(DocumentCandidate const& candidate, core::Json payload)
{
    return apply_link_terminal_rule(ExtractionOutcome::resolved(candidate, std::move(payload)));
}

static ExtractionOutcome coerce_remote(DocumentCandidate const& candidate, RemoteResult result)
{
    if (auto* outcome = std::get_if<ExtractionOutcome>(&result))
        return coerce_result(candidate, *outcome);
    return coerce_result(candidate, std::move(std::get<core::Json>(result)));
}

ExtractionPipeline::ExtractionPipeline(CandidateLocalParser& local_parser, RemoteCandidateExtractor& remote_extractor,
    Options options)
    : m_local_parser(local_parser)
    , m_remote_extractor(remote_extractor)
    , m_options(std::move(options))
{
}

bool ExtractionPipeline::stop_requested() const
{
    return m_options.stop_requested && m_options.stop_requested();
}

// The smallest of request, ceiling and thread limit, but at least 1. With max_workers 8 and no
// ceiling the result is 2, with a ceiling of 1 it is 1, and max_workers 0 also gives 1. The floor
// matters: with 0, run_segment would submit nothing and leave its segment unread.
int ExtractionPipeline::worker_count() const
{
    int ceiling = MAX_EXTRACTION_THREADS;
    if (m_options.verified_ceiling) {
        try {
            ceiling = m_options.verified_ceiling();
        } catch (...) {
            // A ceiling that cannot be read counts as the smallest one.
            ceiling = 1;
        }
    }
    int requested = std::max(1, m_options.max_workers);
    return std::max(1, std::min({ requested, std::max(1, ceiling), MAX_EXTRACTION_THREADS }));
}

// One extract() call: its candidates in order, their outcomes, the breaker.
class ExtractionPipeline::Run {
public:
    // Sorts positions rather than candidates, and stably, so equal sequences keep the caller's
    // order: sequences 5, 2, 5 are handled as positions 1, 0, 2. Slots, and therefore the returned
    // outcomes, follow this order and not that of the input.
    Run(ExtractionPipeline& pipeline, std::vector<DocumentCandidate> const& candidates, std::int64_t offset,
        std::optional<std::int64_t> total, bool emit_progress)
        : m_pipeline(pipeline)
        , m_offset(offset)
        , m_emit_progress(emit_progress)
    {
        std::vector<std::size_t> order(candidates.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return candidates[a].sequence() < candidates[b].sequence(); });
        for (auto index : order)
            m_slots.push_back({ candidates[index], std::nullopt });
        // The total never falls below what this call can reach: offset 3 with 4 candidates and a
        // given total of 5 yields 7.
        m_total = std::max<std::int64_t>(offset + static_cast<std::int64_t>(m_slots.size()), total.value_or(0));
    }

    std::vector<ExtractionOutcome> execute()
    {
        emit_progress();
        try {
            serial_phase();
            // A stop seen between the phases cancels everything queued at once, and the emptied
            // queue leaves remote_phase nothing to do.
            if (m_pipeline.stop_requested()) {
                for (auto const& item : m_queue)
                    record(item.slot, cancelled(item.candidate));
                m_queue.clear();
            }
            remote_phase();
        } catch (...) {
            // The pipeline's promise is one outcome per candidate whatever happens; what
            // could not be finished is closed below as missing.
            auto described = core::describe_exception(std::current_exception());
            core::log_error("extraction pipeline stopped early: " + described.type_name);
        }
        std::vector<ExtractionOutcome> outcomes;
        outcomes.reserve(m_slots.size());
        // Slots left open by an early end are closed through record as well, so they too appear in
        // the trace and the progress count.
        for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
            if (!m_slots[slot].outcome)
                record(slot, closing_outcome(m_slots[slot].candidate, OutcomeStatus::Unresolved, MISSING_TERMINAL_OUTCOME));
            outcomes.push_back(*m_slots[slot].outcome);
        }
        return outcomes;
    }

private:
    // An empty outcome means the candidate is still undecided.
    struct Slot {
        DocumentCandidate candidate;
        std::optional<ExtractionOutcome> outcome;
    };
    // A candidate waiting for its remote read (for links, the replacement).
    struct Queued {
        std::size_t slot;
        DocumentCandidate candidate;
    };
    // The result is shared with the task's closure, so it stays valid for whichever side finishes
    // with it last.
    struct Active {
        core::ThreadPool::TaskId id;
        std::size_t queue_index;
        std::shared_ptr<TaskResult> result;
    };

    // Runs on the calling thread in sequence order. The breaker is not consulted here: even after
    // it trips, later candidates still get their preflight, since that may settle them without a
    // remote read.
    void serial_phase()
    {
        for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
            auto const& candidate = m_slots[slot].candidate;
            if (m_pipeline.stop_requested()) {
                record(slot, cancelled(candidate));
                continue;
            }
            PreflightResult result;
            try {
                result = m_pipeline.m_local_parser.preflight(candidate);
            } catch (...) {
                // Preflight failures become the candidate's outcome.
                record(slot, outcome_for_failure(candidate, std::current_exception(), candidate.is_link()));
                continue;
            }
            // An empty answer queues the candidate itself, and a request queues its replacement
            // under the same slot. The other two answers are final and never reach the queue.
            if (std::holds_alternative<std::monostate>(result))
                m_queue.push_back({ slot, candidate });
            else if (auto* request = std::get_if<RemoteExtractionRequest>(&result))
                m_queue.push_back({ slot, request->candidate });
            else if (auto* outcome = std::get_if<ExtractionOutcome>(&result))
                record(slot, coerce_result(candidate, *outcome));
            else
                record(slot, coerce_result(candidate, std::move(std::get<core::Json>(result))));
        }
    }

    // Walks the queue in order and splits it at candidates that must run alone. With P for
    // parallel-safe and S for not, P P S P becomes a segment of two, one lone read and a segment
    // of one. A segment is drained before the next step starts, so a lone read does not overlap
    // the reads around it.
    void remote_phase()
    {
        std::size_t next = 0;
        while (next < m_queue.size()) {
            if (m_breaker) {
                for (; next < m_queue.size(); ++next)
                    record_breaker(m_queue[next]);
                return;
            }
            if (!m_queue[next].candidate.parallel_safe()) {
                run_alone(m_queue[next]);
                ++next;
                continue;
            }
            std::size_t end = next;
            while (end < m_queue.size() && m_queue[end].candidate.parallel_safe())
                ++end;
            run_segment(next, end);
            next = end;
        }
    }

    void run_alone(Queued const& item)
    {
        if (m_pipeline.stop_requested()) {
            record(item.slot, cancelled(item.candidate));
            return;
        }
        try {
            record(item.slot, coerce_remote(item.candidate, m_pipeline.m_remote_extractor.extract(item.candidate)));
        } catch (...) {
            // A failed remote read is this candidate's outcome.
            record(item.slot, outcome_for_failure(item.candidate, std::current_exception()));
        }
    }

    void run_segment(std::size_t begin, std::size_t end)
    {
        // Created at the first parallel segment and reused by later ones, so a run without such
        // candidates starts no threads.
        if (!m_pool)
            m_pool = std::make_unique<core::ThreadPool>(std::string(EXTRACTION_THREAD_PREFIX), MAX_EXTRACTION_THREADS);
        std::vector<Active> active;
        std::size_t next = begin;
        while (true) {
            // The worker count is asked for again before each submission, so a ceiling that
            // changes during the run takes effect here. Reads already running are not interrupted
            // by a lower value.
            while (next < end && !m_breaker && active.size() < static_cast<std::size_t>(m_pipeline.worker_count())) {
                auto const& item = m_queue[next];
                // Cancelled items do not enter the active list, so after a stop this loop runs
                // through the rest of the segment without waiting.
                if (m_pipeline.stop_requested())
                    record(item.slot, cancelled(item.candidate));
                else
                    submit(next, active);
                ++next;
            }
            if (active.empty())
                break;
            collect(active);
            // First the items not yet submitted are closed with the breaker's outcome, then the
            // submitted ones that the pool can still withdraw. A read that cannot be withdrawn is
            // waited for and keeps its own result.
            if (m_breaker) {
                for (; next < end; ++next)
                    record_breaker(m_queue[next]);
                std::erase_if(active, [&](Active const& task) {
                    if (!m_pool->withdraw(task.id))
                        return false;
                    record_breaker(m_queue[task.queue_index]);
                    return true;
                });
                while (!active.empty())
                    collect(active);
                break;
            }
        }
    }

    // The closure holds copies of the candidate and the stop callback plus a pointer to the
    // extractor, and touches no member of Run. Slots, queue and breaker therefore need no lock.
    // The callback and the extractor, however, are called from several threads at once.
    void submit(std::size_t queue_index, std::vector<Active>& active)
    {
        auto const& item = m_queue[queue_index];
        auto result = std::make_shared<TaskResult>();
        auto stop = m_pipeline.m_options.stop_requested;
        auto* remote = &m_pipeline.m_remote_extractor;
        try {
            auto id = m_pool->submit([result, stop, remote, candidate = item.candidate] {
                // Checked again here: a stop request may come while the task waited.
                if (stop && stop()) {
                    result->cancelled = true;
                    return;
                }
                result->result = remote->extract(candidate);
            });
            active.push_back({ id, queue_index, result });
        } catch (...) {
            // No thread could take the task: it is this candidate's failure.
            record(item.slot, outcome_for_failure(item.candidate, std::current_exception()));
        }
    }

    // Waits for the first finished tasks and records them in queue order.
    void collect(std::vector<Active>& active)
    {
        auto finished = m_pool->wait_for_first_finished();
        if (finished.empty()) {
            // Nothing is outstanding although tasks were counted active: give up on
            // them rather than wait forever; they end as missing outcomes.
            active.clear();
            return;
        }
        std::vector<std::pair<Active, std::exception_ptr>> done;
        for (auto const& task : finished) {
            // Finished tasks that are no longer counted as active are ignored.
            auto it = std::find_if(active.begin(), active.end(), [&](Active const& a) { return a.id == task.id; });
            if (it == active.end())
                continue;
            done.emplace_back(*it, task.error);
            active.erase(it);
        }
        // Orders only the tasks returned together; between two calls, the order of finishing
        // decides.
        std::sort(done.begin(), done.end(),
            [](auto const& a, auto const& b) { return a.first.queue_index < b.first.queue_index; });
        // A task with neither error, cancellation nor result records nothing, and execute closes
        // its slot as missing.
        for (auto& [task, error] : done) {
            auto const& item = m_queue[task.queue_index];
            if (error)
                record(item.slot, outcome_for_failure(item.candidate, error));
            else if (task.result->cancelled)
                record(item.slot, cancelled(item.candidate));
            else if (task.result->result)
                record(item.slot, coerce_remote(item.candidate, std::move(*task.result->result)));
        }
    }

    // Requires m_breaker to be set. For a link, record then turns the status into Unresolved or
    // Retained but keeps the breaker's reason.
    void record_breaker(Queued const& item)
    {
        record(item.slot, closing_outcome(item.candidate, m_breaker->status, m_breaker->reason_code));
    }

    void record(std::size_t slot, ExtractionOutcome outcome)
    {
        if (m_slots[slot].outcome)
            return; // only the first outcome of a candidate counts
        // Tested before the link rule, which rewrites AuthFailed and QuotaExhausted of a link to
        // Unresolved or Retained; afterwards the breaker would miss them.
        if (!m_breaker && trips_breaker(outcome.status()))
            m_breaker = Breaker { outcome.status(), outcome.reason_code() };
        auto recorded = apply_link_terminal_rule(outcome);
        // Only a link that was really resolved is reported to the local parser, and this happens
        // before the slot is filled.
        if (recorded.status() == OutcomeStatus::Resolved && recorded.candidate().is_link())
            m_pipeline.m_local_parser.register_provider_group_success(recorded.candidate());
        m_slots[slot].outcome = recorded;
        // Counts each slot once, because a repeated outcome has already returned above.
        ++m_completed;
        if (m_pipeline.m_options.trace_sink) {
            try {
                m_pipeline.m_options.trace_sink(recorded.trace_event());
            } catch (...) {
                // The trace is a diagnostic: a failing sink never changes an outcome.
            }
        }
        emit_progress();
    }

    void emit_progress()
    {
        if (!m_emit_progress || !m_pipeline.m_options.progress_callback)
            return;
        // With offset 3 and two outcomes recorded, the callback receives 5 completed.
        std::int64_t completed = m_offset + m_completed;
        try {
            m_pipeline.m_options.progress_callback(completed, m_total, progress_percent(completed, m_total));
        } catch (...) {
            // Progress is a view for the user: a failing callback never changes an outcome.
        }
    }

    ExtractionPipeline& m_pipeline;
    std::int64_t m_offset { 0 };
    std::int64_t m_total { 0 };
    bool m_emit_progress { true };
    std::int64_t m_completed { 0 };
    std::vector<Slot> m_slots;
    // Filled by serial_phase and not extended afterwards, so the indexes and references held by
    // the remote phase stay valid.
    std::vector<Queued> m_queue;
    // Set by the first outcome that trips it and kept until the run ends.
    std::optional<Breaker> m_breaker;
    std::unique_ptr<core::ThreadPool> m_pool; // last: its threads end before the rest goes
};

// Each call has its own Run, so neither the breaker nor the thread pool carries over to the next
// batch. The outcomes come back in sequence order.
std::vector<ExtractionOutcome> ExtractionPipeline::extract(std::vector<DocumentCandidate> const& candidates,
    std::int64_t progress_offset, std::optional<std::int64_t> progress_total, bool emit_progress)
{
    Run run(*this, candidates, progress_offset, progress_total, emit_progress);
    return run.execute();
}

// Takes one candidate through preflight and, if needed, a remote read on the calling thread. It
// emits no trace or progress and knows no breaker, so it applies the link rule itself on each path
// that record would otherwise cover.
ExtractionOutcome ExtractionPipeline::resolve_one(DocumentCandidate const& candidate)
{
    if (stop_requested())
        return apply_link_terminal_rule(cancelled(candidate));
    PreflightResult result;
    try {
        result = m_local_parser.preflight(candidate);
    } catch (...) {
        // Preflight failures become the candidate's outcome.
        return outcome_for_failure(candidate, std::current_exception(), candidate.is_link());
    }
    auto read_remotely = [&](DocumentCandidate const& target) {
        try {
            return coerce_remote(target, m_remote_extractor.extract(target));
        } catch (...) {
            // A failed remote read is this candidate's outcome.
            return apply_link_terminal_rule(outcome_for_failure(target, std::current_exception()));
        }
    };
    std::optional<ExtractionOutcome> outcome;
    if (std::holds_alternative<std::monostate>(result))
        outcome = read_remotely(candidate);
    else if (auto* request = std::get_if<RemoteExtractionRequest>(&result))
        outcome = read_remotely(request->candidate);
    else if (auto* given = std::get_if<ExtractionOutcome>(&result))
        outcome = coerce_result(candidate, *given);
    else
        outcome = coerce_result(candidate, std::move(std::get<core::Json>(result)));
    // Unlike record, this reports a resolved file as well as a resolved link.
    if (outcome->status() == OutcomeStatus::Resolved)
        m_local_parser.register_provider_group_success(outcome->candidate());
    return *outcome;
}

// Results follow the order given, not the sequence. An AuthFailed outcome does not keep the later
// candidates from being tried.
std::vector<ExtractionOutcome> ExtractionPipeline::retry_current_run_failures(
    std::vector<DocumentCandidate> const& candidates)
{
    if (!m_local_parser.supports_release())
        throw ExtractionPipelineError("local parser does not support explicit current-run retries");
    std::vector<ExtractionOutcome> outcomes;
    outcomes.reserve(candidates.size());
    for (auto const& candidate : candidates) {
        // Each candidate is released just before its own retry. A refusal part-way throws away the
        // outcomes gathered so far, and nothing here takes back the earlier releases.
        if (!m_local_parser.release_current_run_candidate(candidate))
            throw ExtractionPipelineError("candidate was not registered by this pipeline in the current run");
        outcomes.push_back(resolve_one(candidate));
    }
    return outcomes;
}

}
