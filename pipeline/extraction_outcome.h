#pragma once

// Interface notes for callers (archive service, processing session, history):
// this header is stable; any change to it is listed here with its reason.
//  - (none yet)

#include "core/json.h"
#include "extract/frozen_json.h"
#include "pipeline/document_candidate.h"

#include <optional>
#include <string>
#include <string_view>

namespace tallywick::pipeline {

// How one candidate's journey through extraction ended. Every candidate of a run ends
// with exactly one of these.
enum class OutcomeStatus {
    Resolved,       // fields extracted
    Retained,       // kept as evidence, not extracted
    ManualReview,   // needs a person
    Duplicate,      // already seen in this run or an earlier one
    Unresolved,     // failed; blocks completion of the run
    Cancelled,      // stop requested
    Timeout,        // the model service timed out
    AuthFailed,     // the model service refused the credentials
    QuotaExhausted, // the model service's quota is used up
};

// "resolved", "retained", "manual_review", "duplicate", "unresolved", "cancelled",
// "timeout", "auth_failed", "quota_exhausted".
std::string_view outcome_status_text(OutcomeStatus status);

// The status named by a text; nothing for any other text.
std::optional<OutcomeStatus> find_outcome_status(std::string_view text);

// Same, but an unknown text throws core::InvalidArgument
// "Unsupported extraction terminal status: {text}".
OutcomeStatus parse_outcome_status(std::string_view text);

// The payload of a "resolved" outcome, as the local probe and the remote extractor
// build it. Stored in the outcome as its JSON form (keys in this order).
struct ExtractionPayload {
    std::string pdf_path;                                  // the local file read
    core::Json metadata = core::Json::object();            // the source record as preflight left it
    core::Json info_json = core::Json::object();           // the invoice fields record
    core::Json extraction_trace = core::Json::object();    // at least "engine" and "reason_code"
    core::Json extraction_timing = core::Json::object();   // durations by name

    core::Json to_json() const;
};

// The terminal outcome of one candidate. Immutable; payload and trace context are
// frozen copies, handed out thawed by the to_legacy_* functions.
class ExtractionOutcome {
public:
    struct Values {
        DocumentCandidate candidate;
        OutcomeStatus status { OutcomeStatus::Unresolved };
        core::Json payload = core::Json::object(); // for resolved: ExtractionPayload::to_json()
        std::string reason_code;
        std::string message;
        std::string artifact_path;
        std::optional<core::Json> trace_context; // absent: the candidate's own
    };

    explicit ExtractionOutcome(Values values);

    static ExtractionOutcome resolved(DocumentCandidate candidate, core::Json payload);
    static ExtractionOutcome resolved(DocumentCandidate candidate, ExtractionPayload const& payload);
    // Message defaults to the reason code; artifact path to the candidate's source path.
    static ExtractionOutcome unresolved(DocumentCandidate candidate, std::string reason_code, std::string message = {});

    DocumentCandidate const& candidate() const { return m_candidate; }
    OutcomeStatus status() const { return m_status; }
    std::string_view status_text() const { return outcome_status_text(m_status); }
    core::Json const& payload() const { return *m_payload; }
    std::string const& reason_code() const { return m_reason_code; }
    std::string const& message() const { return m_message; }
    std::string const& artifact_path() const { return m_artifact_path; }
    core::Json const& trace_context() const { return *m_trace_context; }

    // Shorthands over the candidate's identity (what the archive and the trace key on).
    std::string const& document_id() const { return m_candidate.identity().document_id; }
    std::int64_t sequence() const { return m_candidate.sequence(); }

    // Members of a resolved payload; empty when absent.
    std::string payload_pdf_path() const;
    core::Json const& payload_info_json() const;
    core::Json const& payload_metadata() const;

    core::Json to_legacy_payload() const { return extract::thaw_legacy_value(m_payload); }
    core::Json to_legacy_trace_context() const { return extract::thaw_legacy_value(m_trace_context); }

    // Every valid outcome is terminal; kept for callers that ask.
    bool is_terminal() const { return true; }

    // The same outcome with another candidate (a link's replacement) or status.
    ExtractionOutcome with_candidate(DocumentCandidate candidate) const;

    // {document_id, sequence, status, reason_code}: the trace event of a recorded outcome.
    core::Json trace_event() const;

private:
    DocumentCandidate m_candidate;
    OutcomeStatus m_status;
    extract::FrozenJson m_payload;
    std::string m_reason_code;
    std::string m_message;
    std::string m_artifact_path;
    extract::FrozenJson m_trace_context;
};

// A preflight's answer that a link was recovered into a local file and this
// replacement candidate (same identity, updated record) should be read remotely.
struct RemoteExtractionRequest {
    DocumentCandidate candidate;
};

// The link terminal rule, applied whenever an outcome of a link candidate is recorded:
// "resolved", "cancelled" and "duplicate" pass unchanged; anything else becomes
// "unresolved" when the record names a provider family, else "retained", keeping its
// reason (URL_DOWNSTREAM_FAILED when empty), message (else the reason), artifact path
// (else the source path), payload and trace context. File outcomes pass unchanged.
ExtractionOutcome apply_link_terminal_rule(ExtractionOutcome const& outcome);

// Whether the candidate's record names a provider family (a strong provider link).
bool has_provider_family(DocumentCandidate const& candidate);

}
