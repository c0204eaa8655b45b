/*
 * Holds the final result of one candidate and converts its status to and from text. The factories
 * and the link rule gather everything into Values, and the constructor freezes the JSON parts;
 * from there an outcome is only read or copied. apply_link_terminal_rule corrects the status of a
 * link's outcome by building a new one. Applying it to its own result changes nothing further, so
 * callers may run it more than once.
 */
#include "pipeline/extraction_outcome.h"

#include "core/failure.h"
#include "extract/invoice_fields.h"

namespace tallywick::pipeline {

namespace {

struct StatusEntry {
    OutcomeStatus status;
    std::string_view text;
};

// One table serves both directions, so a new status needs a single entry here. Without it the
// status would be written as "unresolved" and parsing its name would throw.
constexpr StatusEntry STATUSES[] = {
    { OutcomeStatus::Resolved, "resolved" },
    { OutcomeStatus::Retained, "retained" },
    { OutcomeStatus::ManualReview, "manual_review" },
    { OutcomeStatus::Duplicate, "duplicate" },
    { OutcomeStatus::Unresolved, "unresolved" },
    { OutcomeStatus::Cancelled, "cancelled" },
    { OutcomeStatus::Timeout, "timeout" },
    { OutcomeStatus::AuthFailed, "auth_failed" },
    { OutcomeStatus::QuotaExhausted, "quota_exhausted" },
};

constexpr std::string_view URL_DOWNSTREAM_FAILED = "URL_DOWNSTREAM_FAILED";

// The payload accessors return references, so their fallback has to outlive the call; a local
// object would leave them dangling.
core::Json const& empty_object()
{
    static core::Json const empty = core::Json::object();
    return empty;
}

}

std::string_view outcome_status_text(OutcomeStatus status)
{
    for (auto const& entry : STATUSES) {
        if (entry.status == status)
            return entry.text;
    }
    return "unresolved";
}

std::optional<OutcomeStatus> find_outcome_status(std::string_view text)
{
    for (auto const& entry : STATUSES) {
        if (entry.text == text)
            return entry.status;
    }
    return std::nullopt;
}

OutcomeStatus parse_outcome_status(std::string_view text)
{
    if (auto status = find_outcome_status(text))
        return *status;
    throw core::InvalidArgument("Unsupported extraction terminal status: " + std::string(text));
}

core::Json ExtractionPayload::to_json() const
{
    core::Json payload = core::Json::object();
    payload["pdf_path"] = pdf_path;
    payload["metadata"] = metadata;
    payload["info_json"] = info_json;
    payload["extraction_trace"] = extraction_trace;
    payload["extraction_timing"] = extraction_timing;
    return payload;
}

// The trace context may come from the candidate, and by then values.candidate has been moved from,
// so m_candidate is read instead. This relies on m_candidate being declared before
// m_trace_context.
ExtractionOutcome::ExtractionOutcome(Values values)
    : m_candidate(std::move(values.candidate))
    , m_status(values.status)
    , m_payload(extract::freeze_legacy_value(std::move(values.payload)))
    , m_reason_code(std::move(values.reason_code))
    , m_message(std::move(values.message))
    , m_artifact_path(std::move(values.artifact_path))
    , m_trace_context(values.trace_context ? extract::freeze_legacy_value(std::move(*values.trace_context))
                                           : extract::freeze_legacy_value(m_candidate.trace_context()))
{
}

ExtractionOutcome ExtractionOutcome::resolved(DocumentCandidate candidate, core::Json payload)
{
    // The path is copied first because the candidate is moved away in the next statement.
    std::string artifact = candidate.source_path();
    return ExtractionOutcome(Values {
        .candidate = std::move(candidate),
        .status = OutcomeStatus::Resolved,
        .payload = std::move(payload),
        .artifact_path = std::move(artifact),
    });
}

ExtractionOutcome ExtractionOutcome::resolved(DocumentCandidate candidate, ExtractionPayload const& payload)
{
    return resolved(std::move(candidate), payload.to_json());
}

ExtractionOutcome ExtractionOutcome::unresolved(DocumentCandidate candidate, std::string reason_code, std::string message)
{
    std::string artifact = candidate.source_path();
    // This has to happen before reason_code is moved into Values.
    if (message.empty())
        message = reason_code;
    return ExtractionOutcome(Values {
        .candidate = std::move(candidate),
        .status = OutcomeStatus::Unresolved,
        .reason_code = std::move(reason_code),
        .message = std::move(message),
        .artifact_path = std::move(artifact),
    });
}

std::string ExtractionOutcome::payload_pdf_path() const
{
    return core::json_string(*m_payload, "pdf_path");
}

core::Json const& ExtractionOutcome::payload_info_json() const
{
    auto const* member = core::json_member(*m_payload, "info_json");
    return member ? *member : empty_object();
}

core::Json const& ExtractionOutcome::payload_metadata() const
{
    auto const* member = core::json_member(*m_payload, "metadata");
    return member ? *member : empty_object();
}

// Only the candidate is replaced. Payload, artifact path and trace context stay those of the old
// outcome, even when the new candidate carries others.
ExtractionOutcome ExtractionOutcome::with_candidate(DocumentCandidate candidate) const
{
    ExtractionOutcome copy = *this; // frozen parts are shared, never changed
    copy.m_candidate = std::move(candidate);
    return copy;
}

core::Json ExtractionOutcome::trace_event() const
{
    return core::Json {
        { "document_id", document_id() },
        { "sequence", sequence() },
        { "status", std::string(status_text()) },
        { "reason_code", m_reason_code },
    };
}

// A member that is present but falsy counts as no family.
bool has_provider_family(DocumentCandidate const& candidate)
{
    auto const* family = core::json_member(candidate.metadata(), "provider_family");
    return family && extract::is_truthy(*family);
}

ExtractionOutcome apply_link_terminal_rule(ExtractionOutcome const& outcome)
{
    auto const& candidate = outcome.candidate();
    if (!candidate.is_link())
        return outcome;
    switch (outcome.status()) {
    case OutcomeStatus::Resolved:
    case OutcomeStatus::Cancelled:
    case OutcomeStatus::Duplicate:
        return outcome;
    default:
        break;
    }
    // For example, a Timeout on a link without a provider family becomes Retained, while its
    // reason still says that the service timed out.
    OutcomeStatus target = has_provider_family(candidate) ? OutcomeStatus::Unresolved : OutcomeStatus::Retained;
    // With the right status and an artifact path the outcome is returned as it is, even if its
    // reason or message is empty.
    if (outcome.status() == target && !outcome.artifact_path().empty())
        return outcome;
    std::string reason = outcome.reason_code().empty() ? std::string(URL_DOWNSTREAM_FAILED) : outcome.reason_code();
    std::string message = outcome.message().empty() ? reason : outcome.message();
    std::string artifact = outcome.artifact_path().empty() ? candidate.source_path() : outcome.artifact_path();
    // The payload and trace context are passed as thawed copies because the constructor freezes
    // what it is given.
    return ExtractionOutcome(ExtractionOutcome::Values {
        .candidate = candidate,
        .status = target,
        .payload = outcome.to_legacy_payload(),
        .reason_code = std::move(reason),
        .message = std::move(message),
        .artifact_path = std::move(artifact),
        .trace_context = outcome.to_legacy_trace_context(),
    });
}

}
