/*
 * Keeps one JSON record per document in memory for the length of a run and writes them out as
 * lines on flush. Records live in a map by id, a separate vector keeps creation order, and an
 * index leads from normalised archive path back to document id. One mutex guards all of this;
 * public methods take it and the helpers ending in _locked expect it to be held already. Changes
 * of archive path go through bind_locked, which updates the record and the index together.
 */
#include "session/document_trace_store.h"

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "net/url_trace_sanitizer.h"

namespace fs = std::filesystem;

namespace tallywick::session {

namespace {

using core::Json;

// Both places that create a record set these keys to null. The const lookups in archive_targets()
// and normalized_fields() depend on it, because operator[] on a const Json does not insert a key
// that is absent.
constexpr char const* EMPTY_SLOTS[] = { "extractor_raw_result", "normalized_fields", "classification_result",
    "naming_result", "combine_keys", "combine_result", "archive_target", "failure_reason" };

}

DocumentTraceStore::DocumentTraceStore(fs::path output_path)
    : m_output_path(std::move(output_path))
{
}

// The order decides which failure leads in record_failure_event(). Unknown text ranks 0 and so
// loses to each named severity.
int DocumentTraceStore::severity_rank(std::string_view severity)
{
    if (severity == "info")
        return 1;
    if (severity == "skipped")
        return 2;
    if (severity == "fallback")
        return 3;
    if (severity == "failure")
        return 4;
    return 0;
}

// With /work as current directory, "out/./a.pdf" and "/work/out/a.pdf" give the same key. Symbolic
// links are not resolved and the file need not exist, so a path can still be looked up after its
// file was renamed.
std::string DocumentTraceStore::index_key(std::string const& path)
{
    // Linux paths are case-sensitive, so normalising means absolute and lexical only.
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(path), ec);
    return (ec ? fs::path(path) : absolute).lexically_normal().string();
}

std::string DocumentTraceStore::start_document(std::string const& source_filename, std::string const& source_path,
    std::string document_id, bool persistence_is_url)
{
    if (document_id.empty())
        document_id = core::random_hex(16);
    std::lock_guard lock(m_mutex);
    // The first start wins: a second call changes neither the stored file name nor the link flag.
    if (m_records.contains(document_id))
        return document_id;
    Json record = Json::object();
    record["source_filename"] = source_filename;
    record["document_id"] = document_id;
    for (auto const* slot : EMPTY_SLOTS)
        record[slot] = nullptr;
    if (!source_path.empty())
        record["source_path"] = source_path;
    m_records.emplace(document_id, std::move(record));
    // Map and order vector must grow together, since the loops over m_order fetch records with
    // at(), which throws for an unknown id.
    m_order.push_back(document_id);
    if (persistence_is_url)
        m_link_documents.insert(document_id);
    return document_id;
}

// Call with m_mutex held; it is not recursive, so locking here would deadlock. An unknown id gets
// a placeholder with an empty source file name. The returned reference survives later insertions
// because std::map does not move its nodes.
Json& DocumentTraceStore::record_locked(std::string const& document_id)
{
    auto found = m_records.find(document_id);
    if (found != m_records.end())
        return found->second;
    Json record = Json::object();
    record["source_filename"] = "";
    record["document_id"] = document_id;
    for (auto const* slot : EMPTY_SLOTS)
        record[slot] = nullptr;
    m_order.push_back(document_id);
    return m_records.emplace(document_id, std::move(record)).first->second;
}

std::optional<Json> DocumentTraceStore::get_record(std::string const& document_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_records.find(document_id);
    if (found == m_records.end())
        return std::nullopt;
    return found->second;
}

std::vector<Json> DocumentTraceStore::iter_records() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Json> out;
    out.reserve(m_order.size());
    for (auto const& id : m_order)
        out.push_back(m_records.at(id));
    return out;
}

void DocumentTraceStore::set_fields(std::string const& document_id, Json const& fields)
{
    if (!fields.is_object())
        return;
    std::lock_guard lock(m_mutex);
    Json& record = record_locked(document_id);
    // A textual archive target is diverted to bind_locked() so that the path index follows the
    // record. Other keys overwrite what was there, and keys not named in fields stay as they are.
    for (auto const& [key, value] : fields.items()) {
        if (key == "archive_target" && value.is_string())
            bind_locked(document_id, value.get<std::string>());
        else
            record[key] = value;
    }
}

// The old index entry goes before the new path is stored, or the old path would still lead to this
// document. Moving from /a/x.pdf to /a/y.pdf erases the key for x and adds one for y. An empty
// path just unbinds: the record holds empty text and the index gets no entry.
void DocumentTraceStore::bind_locked(std::string const& document_id, std::string const& path)
{
    Json& record = record_locked(document_id);
    if (record["archive_target"].is_string())
        m_by_target.erase(index_key(record["archive_target"].get<std::string>()));
    record["archive_target"] = path;
    if (!path.empty())
        m_by_target[index_key(path)] = document_id;
}

void DocumentTraceStore::bind_archive_target(std::string const& document_id, std::string const& path)
{
    std::lock_guard lock(m_mutex);
    bind_locked(document_id, path);
}

std::optional<std::string> DocumentTraceStore::move_archive_target(std::string const& old_path, std::string const& new_path)
{
    std::lock_guard lock(m_mutex);
    auto found = m_by_target.find(index_key(old_path));
    if (found == m_by_target.end())
        return std::nullopt;
    // Must be a copy: bind_locked() erases the index entry that found points to.
    std::string document_id = found->second;
    bind_locked(document_id, new_path);
    m_moves.emplace_back(old_path, new_path);
    return document_id;
}

std::vector<std::pair<std::string, std::string>> DocumentTraceStore::archive_target_moves() const
{
    std::lock_guard lock(m_mutex);
    return m_moves;
}

std::optional<std::string> DocumentTraceStore::get_document_id_by_archive_target(std::string const& path) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_by_target.find(index_key(path));
    if (found == m_by_target.end())
        return std::nullopt;
    return found->second;
}

// The event with the highest severity leads the record, the newer one on a tie, and history keeps
// each event in order of arrival. After "fallback" (3), an "info" (1) is just added to history,
// while a later "failure" (4) takes the lead and history then holds three events.
void DocumentTraceStore::record_failure_event(std::string const& document_id, std::string_view code,
    std::string_view stage, std::string_view message, std::string_view severity)
{
    Json event { { "code", code }, { "stage", stage }, { "severity", severity } };
    if (!message.empty())
        event["message"] = message;
    std::lock_guard lock(m_mutex);
    Json& record = record_locked(document_id);
    Json& current = record["failure_reason"];
    if (!current.is_object()) {
        // The history entry is the bare event, without a history of its own, so entries do not
        // nest.
        Json reason = event;
        reason["history"] = Json::array({ event });
        current = std::move(reason);
        return;
    }
    // Taken as a copy because current may be replaced as a whole below.
    Json history = current.contains("history") && current["history"].is_array() ? current["history"] : Json::array();
    history.push_back(event);
    if (severity_rank(severity) >= severity_rank(core::json_string(current, "severity"))) {
        Json reason = event;
        reason["history"] = std::move(history);
        current = std::move(reason);
    } else {
        current["history"] = std::move(history);
    }
}

std::vector<std::pair<std::string, std::string>> DocumentTraceStore::archive_targets() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& id : m_order) {
        auto const& target = m_records.at(id)["archive_target"];
        if (!id.empty() && target.is_string() && !target.get<std::string>().empty())
            out.emplace_back(id, target.get<std::string>());
    }
    return out;
}

// Answers null both for an unknown id and for a document whose fields were not set, so callers
// test for an object.
Json DocumentTraceStore::normalized_fields(std::string const& document_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_records.find(document_id);
    if (found == m_records.end())
        return Json();
    return found->second["normalized_fields"];
}

void DocumentTraceStore::flush()
{
    // The text is built under the lock and written after it is released, so slow disk access does
    // not block threads that are still recording.
    std::string lines;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& id : m_order) {
            Json const& record = m_records.at(id);
            Json line = m_link_documents.contains(id) ? net::sanitize_url_trace_record(record) : record;
            lines += core::dump_json(line, -1);
            lines += '\n';
        }
    }
    // A bare file name has no parent path, hence no directory to create.
    if (!m_output_path.parent_path().empty())
        fs::create_directories(m_output_path.parent_path());
    core::write_file_atomic(m_output_path, lines);
}

}
