/*
 * Builds, compares and copies the immutable description of one document. Construction checks the
 * sequence, fills in a missing history key and freezes both JSON parts. After that nothing is
 * modified in place, so copies, including the one made by with_sequence, can share the frozen
 * parts. parallel_safe takes its answer from the frozen record and the link.
 */
#include "pipeline/document_candidate.h"

#include "core/failure.h"
#include "extract/invoice_fields.h"
#include "pipeline/candidate_pipeline.h"

namespace tallywick::pipeline {

DocumentCandidate::DocumentCandidate(Values values)
    : m_identity(std::move(values.identity))
    , m_sequence(values.sequence)
    , m_source_path(std::move(values.source_path))
    , m_source_url(std::move(values.source_url))
    , m_channel(std::move(values.channel))
    , m_source_filename(std::move(values.source_filename))
    , m_compatibility_history_key(std::move(values.compatibility_history_key))
{
    if (m_sequence < 0)
        throw core::InvalidArgument("DocumentCandidate.sequence must be non-negative");
    if (m_compatibility_history_key.empty()) {
        // The key is derived while values.metadata is still intact, since the freeze below moves
        // it away. A link takes precedence over the staged path as the location.
        m_compatibility_history_key = build_compatibility_history_key(values.metadata, m_source_filename,
            m_source_url.empty() ? m_source_path : m_source_url);
    }
    m_trace_context = extract::freeze_legacy_value(std::move(values.trace_context));
    m_metadata = extract::freeze_legacy_value(std::move(values.metadata));
}

bool DocumentCandidate::parallel_safe() const
{
    auto const& record = *m_metadata;
    // The record's own member settles the matter whenever it is found: a truthy value lets even a
    // link run in parallel, and a falsy one holds back a plain file.
    if (auto const* parallel_safe = core::json_member(record, "parallel_safe"))
        return extract::is_truthy(*parallel_safe);
    if (!m_source_url.empty())
        return false;
    for (char const* key : { "is_url", "provider_family", "browser_recovery", "provider_recovery" }) {
        if (record.is_object() && record.contains(key) && extract::is_truthy(record[key]))
            return false;
    }
    return true;
}

DocumentCandidate DocumentCandidate::with_sequence(std::int64_t sequence) const
{
    if (sequence < 0)
        throw core::InvalidArgument("DocumentCandidate.sequence must be non-negative");
    DocumentCandidate copy = *this; // frozen parts are shared, never changed
    copy.m_sequence = sequence;
    return copy;
}

bool operator==(DocumentCandidate const& a, DocumentCandidate const& b)
{
    // Trace contexts are compared by content, so two separately frozen but equal ones match.
    return a.m_identity == b.m_identity && a.m_sequence == b.m_sequence && a.m_source_path == b.m_source_path
        && a.m_source_url == b.m_source_url && a.m_channel == b.m_channel && a.m_source_filename == b.m_source_filename
        && a.m_compatibility_history_key == b.m_compatibility_history_key && *a.m_trace_context == *b.m_trace_context;
}

}
