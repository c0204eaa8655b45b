#pragma once

#include "archive/document_trace.h"
#include "core/json.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::session {

// The run's per-document diagnostic trace: one record per document id in the order
// of creation, an index from archived file path to document id, and the set of
// documents that came from links. Written once, at close; nothing reads it back.
class DocumentTraceStore final : public archive::DocumentTrace {
public:
    explicit DocumentTraceStore(std::filesystem::path output_path);

    // Starts a record {source_filename, document_id, the empty slots, source_path
    // when given}; a random 32-hexadecimal id when none is given; an existing id is
    // not started twice. Answers the id.
    std::string start_document(std::string const& source_filename, std::string const& source_path = {},
        std::string document_id = {}, bool persistence_is_url = false);

    std::optional<core::Json> get_record(std::string const& document_id) const;
    std::vector<core::Json> iter_records() const;

    // Values are copied; "archive_target" also binds the path. Unknown ids start a
    // record first.
    void set_fields(std::string const& document_id, core::Json const& fields) override;
    void bind_archive_target(std::string const& document_id, std::string const& path);
    std::optional<std::string> move_archive_target(std::string const& old_path, std::string const& new_path) override;
    std::optional<std::string> get_document_id_by_archive_target(std::string const& path) const;
    // Every (old path, new path) that move_archive_target moved, in order: what the
    // finalisation renamed after filing.
    std::vector<std::pair<std::string, std::string>> archive_target_moves() const;
    void record_failure_event(std::string const& document_id, std::string_view code, std::string_view stage,
        std::string_view message, std::string_view severity) override;
    std::vector<std::pair<std::string, std::string>> archive_targets() const override;
    core::Json normalized_fields(std::string const& document_id) const override;

    // One JSON object per line in creation order, link records through the URL trace
    // sanitizer, written to a temporary sibling that then replaces the file. Throws
    // core::Failure when the write fails.
    void flush();

    std::filesystem::path const& output_path() const { return m_output_path; }

    // none 0, "info" 1, "skipped" 2, "fallback" 3, "failure" 4, anything else 0.
    static int severity_rank(std::string_view severity);

private:
    core::Json& record_locked(std::string const& document_id);
    void bind_locked(std::string const& document_id, std::string const& path);
    static std::string index_key(std::string const& path);

    std::filesystem::path m_output_path;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_order;
    std::map<std::string, core::Json> m_records;
    std::map<std::string, std::string> m_by_target; // index key -> document id
    std::set<std::string> m_link_documents;
    std::vector<std::pair<std::string, std::string>> m_moves;
};

}
