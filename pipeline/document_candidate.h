#pragma once

#include "core/json.h"
#include "extract/document_identity.h"
#include "extract/frozen_json.h"

#include <cstdint>
#include <string>

namespace tallywick::pipeline {

// One document of a run as every later stage sees it: a stable identity, a run-local
// sequence and the frozen source record.
class DocumentCandidate {
public:
    struct Values {
        extract::DocumentIdentity identity;
        std::int64_t sequence { 0 };
        std::string source_path; // staged file path, or the link for links
        std::string source_url;  // empty for files
        std::string channel;
        std::string source_filename;
        std::string compatibility_history_key; // computed from the record when empty
        core::Json trace_context = core::Json::object();
        core::Json metadata = core::Json::object(); // the source record
    };

    // Throws core::InvalidArgument "DocumentCandidate.sequence must be non-negative".
    explicit DocumentCandidate(Values values);

    extract::DocumentIdentity const& identity() const { return m_identity; }
    std::int64_t sequence() const { return m_sequence; }
    std::string const& source_path() const { return m_source_path; }
    std::string const& source_url() const { return m_source_url; }
    std::string const& channel() const { return m_channel; }
    std::string const& source_filename() const { return m_source_filename; }
    std::string const& compatibility_history_key() const { return m_compatibility_history_key; }
    core::Json const& trace_context() const { return *m_trace_context; }
    core::Json const& metadata() const { return *m_metadata; }
    extract::FrozenJson const& frozen_metadata() const { return m_metadata; }

    // A deep, independent copy of the source record that a stage may change freely.
    core::Json to_legacy() const { return extract::thaw_legacy_value(m_metadata); }
    core::Json trace_context_copy() const { return extract::thaw_legacy_value(m_trace_context); }

    // The record's own "parallel_safe" when present; otherwise only files without any
    // link or recovery marks may be extracted alongside others.
    bool parallel_safe() const;
    bool is_link() const { return m_identity.source_kind == "url"; }

    // The same candidate at another position, every other field unchanged.
    DocumentCandidate with_sequence(std::int64_t sequence) const;

    // Metadata takes no part in equality.
    friend bool operator==(DocumentCandidate const& a, DocumentCandidate const& b);

private:
    extract::DocumentIdentity m_identity;
    std::int64_t m_sequence { 0 };
    std::string m_source_path;
    std::string m_source_url;
    std::string m_channel;
    std::string m_source_filename;
    std::string m_compatibility_history_key;
    extract::FrozenJson m_trace_context;
    extract::FrozenJson m_metadata;
};

}
