/*
 * Turns a batch of extraction outcomes into an archive report by passing them, in sequence order,
 * through injected operations that normalise, classify, key and file them. Two sets outlive a
 * batch: identities already settled and business keys already filed, so a later batch on the same
 * service recognises both. Exceptions from those operations are caught per document and become
 * counts in the report, so one failure does not stop the rest. A final step may then rewrite
 * archive paths once the whole batch is known, which is why it runs after the loop or separately
 * on a merged report.
 */
#include "archive/archive_service.h"

#include "core/failure.h"
#include "core/unicode.h"

#include <algorithm>
#include <exception>

namespace tallywick::archive {

namespace {

using pipeline::ExtractionOutcome;
using pipeline::OutcomeStatus;

constexpr std::string_view ARCHIVE_WRITE_FAILED = "ARCHIVE_WRITE_FAILED";

struct StatusName {
    ArchiveStatus status;
    std::string_view text;
};
// Read in both directions, to print a status and to parse one. A status without a row here would
// print as "unresolved" and its text would be rejected on parsing.
constexpr StatusName STATUS_NAMES[] = {
    { ArchiveStatus::Archived, "archived" },
    { ArchiveStatus::Retained, "retained" },
    { ArchiveStatus::Unresolved, "unresolved" },
    { ArchiveStatus::ManualReview, "manual_review" },
};

// Unresolved leaves the switch and shares the last return, so a value outside the enumeration also
// ends as unresolved rather than as a success.
OutcomeStatus outcome_status_of(ArchiveStatus status)
{
    switch (status) {
    case ArchiveStatus::Archived:
        return OutcomeStatus::Resolved;
    case ArchiveStatus::Retained:
        return OutcomeStatus::Retained;
    case ArchiveStatus::ManualReview:
        return OutcomeStatus::ManualReview;
    case ArchiveStatus::Unresolved:
        break;
    }
    return OutcomeStatus::Unresolved;
}

// The outcome as the archive decided it: same candidate and trace, no payload.
ExtractionOutcome replaced_outcome(ExtractionOutcome const& outcome, ArchiveDecision const& decision)
{
    // A decision without a reason still gets a code built from its status: ManualReview gives
    // "manual_review" and so ARCHIVE_MANUAL_REVIEW. The same text serves as the message.
    std::string reason = decision.reason_code;
    if (reason.empty())
        reason = "ARCHIVE_" + core::unicode_upper(archive_status_text(decision.status));
    ExtractionOutcome::Values values { outcome.candidate() };
    values.status = outcome_status_of(decision.status);
    values.reason_code = reason;
    values.message = reason;
    values.artifact_path = decision.path;
    values.trace_context = outcome.to_legacy_trace_context();
    return ExtractionOutcome(std::move(values));
}

// The message adds only the exception's type name to the code, not its text. The candidate is
// carried over, so the document keeps its identity and place in the report.
ExtractionOutcome write_failed_outcome(ExtractionOutcome const& outcome, std::exception_ptr const& error)
{
    auto info = core::describe_exception(error);
    return ExtractionOutcome::unresolved(outcome.candidate(), std::string(ARCHIVE_WRITE_FAILED),
        std::string(ARCHIVE_WRITE_FAILED) + ":" + info.type_name);
}

}

std::string_view archive_status_text(ArchiveStatus status)
{
    for (auto const& entry : STATUS_NAMES) {
        if (entry.status == status)
            return entry.text;
    }
    return "unresolved";
}

// The match is exact, including case. Unknown text throws here, whereas printing an unknown status
// falls back to "unresolved".
ArchiveStatus parse_archive_status(std::string_view text)
{
    for (auto const& entry : STATUS_NAMES) {
        if (entry.text == text)
            return entry.status;
    }
    throw core::InvalidArgument("Unsupported archive decision status: " + std::string(text));
}

// Counts are added up, not recomputed from the outcomes, and a document present in two reports
// stays listed twice.
ArchiveReport merge_archive_reports(std::vector<ArchiveReport> const& reports)
{
    ArchiveReport merged;
    for (auto const& report : reports) {
        merged.outcomes.insert(merged.outcomes.end(), report.outcomes.begin(), report.outcomes.end());
        merged.archived_count += report.archived_count;
        merged.retained_count += report.retained_count;
        merged.manual_count += report.manual_count;
        merged.unresolved_count += report.unresolved_count;
        merged.duplicate_count += report.duplicate_count;
    }
    // Sequences 1, 4 from one report and 2, 3 from another come out as 1, 2, 3, 4. Equal sequences
    // keep the order of the reports.
    std::stable_sort(merged.outcomes.begin(), merged.outcomes.end(),
        [](ArchivedOutcome const& a, ArchivedOutcome const& b) { return a.outcome.sequence() < b.outcome.sequence(); });
    return merged;
}

ArchiveService::ArchiveService(Options options)
    : m_options(std::move(options))
{
    // One of the two is enough. When both are set, the operation wins and the writer is not
    // called.
    if (!m_options.writer && !m_options.archive_operation)
        throw core::InvalidArgument("ArchiveService requires writer or archive_operation");
    for (auto const& key : m_options.existing_dedupe_keys)
        m_keys.insert(key);
}

ArchiveDecision ArchiveService::run_operation(ExtractionOutcome const& outcome, core::Json const* payload,
    std::string const& category, std::filesystem::path const& root)
{
    if (m_options.archive_operation)
        return m_options.archive_operation(outcome, payload, category, root);
    // A plain writer returns just a path, so its result always counts as archived; it can signal
    // failure only by throwing.
    return ArchiveDecision::archived(m_options.writer(outcome, root));
}

ArchiveReport ArchiveService::archive(std::vector<ExtractionOutcome> const& outcomes,
    std::filesystem::path const& output_root, bool finalize)
{
    // Sorting pointers leaves the caller's vector untouched and avoids copying outcomes.
    std::vector<ExtractionOutcome const*> ordered;
    ordered.reserve(outcomes.size());
    for (auto const& outcome : outcomes)
        ordered.push_back(&outcome);
    std::stable_sort(ordered.begin(), ordered.end(),
        [](auto const* a, auto const* b) { return a->sequence() < b->sequence(); });

    ArchiveReport report;
    // Holds identities met in this batch whatever became of them, while m_handled holds only
    // settled ones. If a document fails and appears again in the same batch, the second is a
    // duplicate; in the next batch it is tried afresh.
    std::unordered_set<extract::DocumentIdentity> seen_in_batch;
    for (auto const* item : ordered) {
        ExtractionOutcome const& outcome = *item;
        auto const& identity = outcome.candidate().identity();
        if (m_handled.contains(identity) || seen_in_batch.contains(identity)) {
            ++report.duplicate_count;
            report.outcomes.push_back({ outcome, {}, true });
            continue;
        }
        seen_in_batch.insert(identity);

        // Set only when the archive's verdict replaces the incoming outcome; otherwise the
        // original is reported.
        std::optional<ExtractionOutcome> recorded;
        std::string archive_path = outcome.artifact_path();
        bool emit = true;
        switch (outcome.status()) {
        case OutcomeStatus::Resolved: {
            core::Json payload;
            std::string key;
            std::optional<ArchiveDecision> decision;
            bool duplicate_key = false;
            try {
                payload = m_options.normalizer ? m_options.normalizer(outcome) : outcome.to_legacy_payload();
                std::string category = m_options.classifier ? m_options.classifier(payload) : std::string();
                key = m_options.dedupe_key ? m_options.dedupe_key(outcome, payload) : std::string();
                // Without a business key the document id stands in, so the key inserted later is
                // not empty merely because no key was supplied.
                if (key.empty())
                    key = outcome.document_id();
                // Checked before the operation runs, so a second document with a known key is
                // never filed.
                if (m_keys.contains(key))
                    duplicate_key = true;
                else
                    decision = run_operation(outcome, &payload, category, output_root);
            } catch (...) {
                // Any failure of the injected product operations must end as this
                // document's unresolved outcome, never escape the batch.
                recorded = write_failed_outcome(outcome, std::current_exception());
                archive_path = recorded->artifact_path();
                ++report.unresolved_count;
                // Leaves the switch, not the loop: the failure is still reported and sent to the
                // sink. Neither identity nor key was stored, so a later batch can try again.
                break;
            }
            if (duplicate_key) {
                ++report.duplicate_count;
                report.outcomes.push_back({ outcome, {}, true });
                // The entry was added just above, so the common reporting step must be skipped or
                // the document would be listed twice.
                emit = false;
                break;
            }
            // The decision is certain to hold a value here, because the failure and duplicate
            // branches have both left the switch.
            archive_path = decision->path;
            if (decision->status != ArchiveStatus::Archived)
                recorded = replaced_outcome(outcome, *decision);
            // A business key stands for a filed invoice only; a document that could
            // not be filed stays open for a later batch of the run.
            if (decision->status != ArchiveStatus::Unresolved)
                m_handled.insert(identity);
            // A retained or manually reviewed document settles its identity but not its key, so
            // another document with the same key can still be filed.
            if (decision->status == ArchiveStatus::Archived)
                m_keys.insert(key);
            switch (decision->status) {
            case ArchiveStatus::Archived:
                ++report.archived_count;
                break;
            case ArchiveStatus::Retained:
                ++report.retained_count;
                break;
            case ArchiveStatus::ManualReview:
                ++report.manual_count;
                break;
            case ArchiveStatus::Unresolved:
                ++report.unresolved_count;
                break;
            }
            break;
        }
        case OutcomeStatus::Retained:
        case OutcomeStatus::ManualReview: {
            bool kept = true;
            if (m_options.archive_operation) {
                try {
                    // There is no payload or category for these outcomes, so the operation must
                    // accept a null payload. An empty path in its answer leaves the outcome's own
                    // artifact path in place.
                    auto decision = m_options.archive_operation(outcome, nullptr, std::string(), output_root);
                    if (!decision.path.empty())
                        archive_path = decision.path;
                    if (decision.status == ArchiveStatus::Unresolved) {
                        // Nothing was kept (its file is gone): counted as what it is, so
                        // the run cannot complete over a lost document.
                        recorded = replaced_outcome(outcome, decision);
                        kept = false;
                    }
                } catch (...) {
                    // A failed keeping step leaves the status but blocks completion.
                    ++report.unresolved_count;
                }
            }
            // After an exception kept is still true, so the document counts both as unresolved and
            // under its own status. The counts can therefore add up to more than the number of
            // outcomes.
            if (!kept) {
                ++report.unresolved_count;
                break;
            }
            m_handled.insert(identity);
            if (outcome.status() == OutcomeStatus::Retained)
                ++report.retained_count;
            else
                ++report.manual_count;
            break;
        }
        case OutcomeStatus::Duplicate:
            ++report.duplicate_count;
            break;
        case OutcomeStatus::Unresolved:
        case OutcomeStatus::Cancelled:
        case OutcomeStatus::Timeout:
        case OutcomeStatus::AuthFailed:
        case OutcomeStatus::QuotaExhausted:
            // Only the path of the decision is used; its status cannot turn a failed extraction
            // into a success. The identity is not stored, so a later batch may retry the document.
            if (m_options.archive_operation) {
                try {
                    auto decision = m_options.archive_operation(outcome, nullptr, std::string(), output_root);
                    if (!decision.path.empty())
                        archive_path = decision.path;
                } catch (...) {
                    // The outcome is unresolved either way; keeping its evidence was a
                    // best effort.
                }
            }
            ++report.unresolved_count;
            break;
        }
        if (!emit)
            continue;
        ExtractionOutcome const& final_outcome = recorded ? *recorded : outcome;
        report.outcomes.push_back({ final_outcome, archive_path, false });
        // Sent before finalisation, so the path in an event may differ from the one in the
        // finished report. Duplicates found by identity or key in this loop send no event.
        if (m_options.event_sink) {
            try {
                m_options.event_sink({ final_outcome.document_id(), final_outcome.sequence(),
                    std::string(final_outcome.status_text()), archive_path });
            } catch (...) {
                // The sink is monitoring only: its failure changes nothing.
            }
        }
    }
    if (finalize)
        return this->finalize(std::move(report), output_root);
    return report;
}

// Can also run once over a merged report when the batches were archived with finalize set to
// false.
ArchiveReport ArchiveService::finalize(ArchiveReport report, std::filesystem::path const& output_root)
{
    if (!m_options.finalizer)
        return report;
    std::optional<PathMapping> mapping;
    try {
        mapping = m_options.finalizer(report, output_root);
    } catch (...) {
        // Pairing and matching failures must not lose the report; they only keep the
        // run from completing.
        ++report.unresolved_count;
        return report;
    }
    // No mapping means no path changes. Otherwise documents are looked up by id, and those not in
    // the mapping keep their path.
    if (mapping) {
        for (auto& item : report.outcomes) {
            // A duplicate has no file of its own, so it must not take over the path mapped for a
            // shared document id.
            if (item.duplicate)
                continue;
            auto found = mapping->find(item.outcome.document_id());
            if (found != mapping->end())
                item.archive_path = found->second;
        }
    }
    return report;
}

}
