/*
 * Keeps a run's durable results as JSON files in a state folder: history keys, business records,
 * the run's status, and one small file per filed document or filing intent. The loads fold those
 * small files into their answers, and commit merges them into the main files before deleting them.
 * An exclusive state lock covers access to these files. A separate runs lock, held shared until
 * the store is destroyed, tells whether leftover temporaries can be removed. Malformed main files
 * are renamed aside, while an unreadable one stops a commit.
 */
#include "pipeline/output_state_store.h"

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "extract/document_types.h"
#include "extract/file_placement.h"

#include <algorithm>
#include <map>
#include <optional>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tallywick::pipeline {

namespace {

using core::Json;

// The save folder's own records file, which earlier versions kept the business
// records in.
constexpr std::string_view LEGACY_RECORDS_FILE_NAME = "processed_records.json";

std::string system_error_text(int error) { return std::strerror(error); }

// For unrecognised text the returned Running is only a filler, so callers must check `known`
// before using the result.
OutputRunStatus parse_status(std::string_view text, bool& known)
{
    std::string folded = core::unicode_lower(core::python_strip(text));
    known = true;
    if (folded == "completed")
        return OutputRunStatus::Completed;
    if (folded == "failed")
        return OutputRunStatus::Failed;
    if (folded == "running")
        return OutputRunStatus::Running;
    known = false;
    return OutputRunStatus::Running;
}

// Accepts 12 but not 12.0 or "12". Negative numbers pass through, so a caller that needs a size
// checks the sign itself.
std::optional<std::int64_t> count_member(Json const& value, std::string_view key)
{
    Json const* member = core::json_member(value, key);
    if (member == nullptr || !(member->is_number_integer() || member->is_number_unsigned()))
        return std::nullopt;
    return member->get<std::int64_t>();
}

// Document ids are 64 hexadecimal digits; anything else is hashed into a safe name.
std::string filed_document_file_name(std::string const& document_id)
{
    // "ab12" gives ab12.json, while "AB12" or an id containing a slash is hashed, so an id cannot
    // lead the path out of its folder. Filed records and intents share this naming, which lets
    // record_filed find the intent of the same document.
    bool plain = !document_id.empty() && document_id.size() <= 64
        && document_id.find_first_not_of("0123456789abcdef") == std::string::npos;
    return (plain ? document_id : core::sha256_hex(document_id)) + ".json";
}

// The files of the save folder's typed folders by size: where a placed document can
// be (hidden folders, the retention area and the manual review folder aside).
std::multimap<std::uintmax_t, fs::path> typed_folder_files(fs::path const& save_path)
{
    // Keyed by size so that a lookup hashes only files of the wanted length. Files lying directly
    // in the save folder are not listed.
    std::multimap<std::uintmax_t, fs::path> out;
    std::error_code ec;
    if (save_path.empty() || !fs::is_directory(save_path, ec))
        return out;
    for (auto const& top : fs::directory_iterator(save_path, ec)) {
        std::string name = top.path().filename().string();
        if (!top.is_directory(ec) || name.starts_with(".") || name.starts_with("_") || name == extract::MANUAL_REVIEW_FOLDER)
            continue;
        for (auto it = fs::recursive_directory_iterator(top.path(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file(ec) && !it->path().filename().string().starts_with("."))
                out.emplace(it->file_size(ec), it->path());
        }
    }
    return out;
}

// What a killed process leaves half-written: the placement's temporary copies and
// the atomic writer's temporary siblings.
bool is_left_temporary(std::string const& name)
{
    auto hex_run = [&](size_t from, size_t count) {
        return name.size() >= from + count
            && name.substr(from, count).find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    // 11 characters of prefix, 16 digits and 5 of suffix make exactly 32; the length test spares
    // other names with the same ends.
    if (name.starts_with(".tallywick-") && name.ends_with(".part"))
        return name.size() == 11 + 16 + 5 && hex_run(11, 16);
    // Counted from the end: a dot, 12 digits and ".tmp" are 17 characters, so
    // "a.json.0123456789ab.tmp" matches, while "notes.tmp" is left alone.
    return name.ends_with(".tmp") && name.size() > 17 && name[name.size() - 17] == '.' && hex_run(name.size() - 16, 12);
}

void remove_left_temporaries(fs::path const& folder, bool recursive)
{
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
        return;
    // Paths are gathered first and deleted afterwards, because whether a running directory
    // iterator notices a removal is unspecified.
    std::vector<fs::path> found;
    auto consider = [&](fs::directory_entry const& entry) {
        if (entry.is_regular_file(ec) && is_left_temporary(entry.path().filename().string()))
            found.push_back(entry.path());
    };
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            consider(*it);
    } else {
        for (auto const& entry : fs::directory_iterator(folder, ec))
            consider(entry);
    }
    for (auto const& path : found) {
        fs::remove(path, ec);
        if (!ec)
            core::log_warning("Removed a file a stopped run left half-written: " + path.filename().string());
    }
}

std::string corrupt_stamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%S", &local);
    return buffer;
}

}

// One exclusive flock on the folder's lock file; released when destroyed.
class OutputStateStore::Lock {
public:
    // flock belongs to the open file description and each Lock opens its own, so threads of one
    // process exclude each other as well. For the same reason a method holding a Lock must not
    // call one that takes another on the same folder: it would wait for itself forever.
    explicit Lock(fs::path const& directory)
    {
        fs::path path = directory / STATE_LOCK_FILE_NAME;
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            throw OutputStateError("cannot open the state lock: " + system_error_text(errno));
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            // Saved first, since close may overwrite errno.
            int error = errno;
            ::close(m_fd);
            throw OutputStateError("cannot lock the output state: " + system_error_text(error));
        }
    }
    ~Lock() { ::close(m_fd); } // closing releases the lock
    Lock(Lock const&) = delete;
    Lock& operator=(Lock const&) = delete;

private:
    int m_fd { -1 };
};

// Optional members are left out rather than written empty, so a stored count of 0 stays distinct
// from a count that was never taken.
core::Json run_state_json(OutputRunState const& state)
{
    Json value {
        { "status", output_run_status_text(state.status) },
        { "run_id", state.run.run_id },
        { "save_path", state.run.save_path },
        { "date_from", state.run.date_from },
        { "date_to", state.run.date_to },
        { "updated_at", state.updated_at },
    };
    if (!state.failure_reason.empty())
        value["failure_reason"] = state.failure_reason;
    if (state.history_count)
        value["history_count"] = *state.history_count;
    if (state.business_record_count)
        value["business_record_count"] = *state.business_record_count;
    return value;
}

std::optional<OutputRunState> parse_run_state(core::Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    bool known = false;
    OutputRunStatus status = parse_status(core::json_string(value, "status"), known);
    if (!known)
        return std::nullopt;
    OutputRunState state;
    state.status = status;
    state.run = { core::json_string(value, "run_id"), core::json_string(value, "save_path"),
        core::json_string(value, "date_from"), core::json_string(value, "date_to") };
    state.updated_at = core::json_string(value, "updated_at");
    state.failure_reason = core::json_string(value, "failure_reason");
    state.history_count = count_member(value, "history_count");
    state.business_record_count = count_member(value, "business_record_count");
    return state;
}

OutputStateStore::OutputStateStore(fs::path state_directory, fs::path save_path)
    : m_directory(std::move(state_directory))
    , m_save_path(std::move(save_path))
{
    if (m_directory.empty())
        throw core::InvalidArgument("an output state folder is required");
    std::error_code ec;
    fs::create_directories(m_directory, ec);
    if (ec || !fs::is_directory(m_directory))
        throw OutputStateError("cannot create the output state folder: " + ec.message());
}

// Closing the descriptor gives up the shared hold, so a later run can find itself alone and clean
// up.
OutputStateStore::~OutputStateStore()
{
    if (m_runs_fd >= 0)
        ::close(m_runs_fd);
}

void OutputStateStore::join_running_runs()
{
    if (m_runs_fd >= 0)
        return;
    fs::path path = m_directory / RUNS_LOCK_FILE_NAME;
    m_runs_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_runs_fd < 0)
        throw OutputStateError("cannot open the runs lock: " + system_error_text(errno));
    // Alone: every temporary sibling is a dead process's, not one being written.
    if (::flock(m_runs_fd, LOCK_EX | LOCK_NB) == 0) {
        remove_left_temporaries(m_directory, true);
        remove_left_temporaries(m_save_path, true);
    }
    // Turns the exclusive hold into a shared one or, when the attempt above failed, waits until no
    // other store holds the lock exclusively. Shared holders coexist, and while one exists another
    // store's exclusive attempt fails, which keeps files still being written from being deleted.
    while (::flock(m_runs_fd, LOCK_SH) != 0) {
        if (errno != EINTR)
            throw OutputStateError("cannot lock the runs lock: " + system_error_text(errno));
    }
}

std::vector<fs::path> OutputStateStore::set_aside_files() const
{
    // Returns a copy under the mutex, because set_aside may append from another thread and this
    // method does not take the state lock.
    std::lock_guard lock(m_set_aside_mutex);
    return m_set_aside;
}

// Either moves the file to a new name in the same folder or throws. Callers therefore never go on
// to write over content they could not understand.
void OutputStateStore::set_aside(fs::path const& path)
{
    std::string base = path.filename().string() + ".corrupt-" + corrupt_stamp();
    for (int attempt = 0; attempt < 20; ++attempt) {
        fs::path aside = path.parent_path() / (base + "-" + core::random_hex(2));
        try {
            if (extract::rename_without_replacing(path, aside)) {
                core::log_warning("Unreadable output state file set aside as " + aside.filename().string());
                std::lock_guard lock(m_set_aside_mutex);
                m_set_aside.push_back(aside);
                return;
            }
        } catch (fs::filesystem_error const& error) {
            throw OutputStateError("cannot set aside " + path.filename().string() + ": " + error.code().message());
        }
    }
    throw OutputStateError("no free name to set aside " + path.filename().string());
}

// Separates cases that callers treat differently: Missing and Malformed allow a fresh start, while
// Unreadable means good content may still be there. The caller must hold the state lock, as a
// malformed file is renamed.
OutputStateStore::StoredFile OutputStateStore::read_stored(std::string_view name, core::Json::value_t kind)
{
    fs::path path = m_directory / name;
    std::error_code ec;
    if (!fs::exists(path, ec))
        return { ec ? ReadState::Unreadable : ReadState::Missing, Json() };
    if (!fs::is_regular_file(path, ec))
        return { ReadState::Unreadable, Json() };
    std::string text;
    try {
        text = core::read_file(path);
    } catch (core::Failure const&) {
        return { ReadState::Unreadable, Json() };
    }
    try {
        Json value = core::parse_json(text);
        // JSON of the wrong type, such as an object where the history array is expected, counts as
        // malformed just like text that does not parse.
        if (value.type() == kind)
            return { ReadState::Valid, std::move(value) };
    } catch (core::Failure const&) {
        // Falls through: not JSON at all.
    }
    set_aside(path);
    return { ReadState::Malformed, Json() };
}

// A missing or set-aside file starts again as an empty array or object. One that cannot be read
// throws, since treating it as empty would make the following write erase its content.
core::Json OutputStateStore::read_for_rewrite(std::string_view name, core::Json::value_t kind)
{
    auto stored = read_stored(name, kind);
    if (stored.state == ReadState::Unreadable)
        throw OutputStateError("cannot read " + std::string(name) + "; it is not written over");
    if (stored.state == ReadState::Valid)
        return stored.value;
    return kind == core::Json::value_t::array ? Json::array() : Json::object();
}

void OutputStateStore::write(std::string_view name, core::Json const& value)
{
    try {
        core::write_json_atomic(m_directory / name, value, 2);
    } catch (core::Failure const& failure) {
        throw OutputStateError("cannot write " + std::string(name) + ": " + failure.text());
    }
}

core::Json OutputStateStore::stored_business_records(bool for_rewrite)
{
    auto stored = read_stored(BUSINESS_RECORDS_FILE_NAME, core::Json::value_t::object);
    // A plain load may go on with an empty mapping, but a caller about to write must stop.
    // Returning here also skips the merge below, which would write over the unreadable file.
    if (stored.state == ReadState::Unreadable) {
        if (for_rewrite)
            throw OutputStateError("cannot read " + std::string(BUSINESS_RECORDS_FILE_NAME) + "; it is not written over");
        return Json::object();
    }
    Json records = stored.state == ReadState::Valid ? std::move(stored.value) : Json::object();

    // The save folder's own file is read once: merged (what the state folder holds
    // wins), written back here, and marked done.
    std::error_code ec;
    fs::path legacy = m_save_path / LEGACY_RECORDS_FILE_NAME;
    if (m_save_path.empty() || fs::exists(m_directory / LEGACY_RECORDS_MERGED_FILE_NAME, ec) || !fs::is_regular_file(legacy, ec))
        return records;
    Json legacy_records;
    try {
        legacy_records = core::parse_json(core::read_file(legacy));
    } catch (core::Failure const& failure) {
        // Not ours to repair or move: it stays where it is and is tried again next time.
        core::log_warning("The save folder's processed records could not be read: " + failure.text());
        return records;
    }
    if (!legacy_records.is_object()) {
        core::log_warning("The save folder's processed records do not hold a mapping; left unmerged");
        return records;
    }
    merge_business_records(records, legacy_records, false);
    // Records first, marker second: a stop in between leaves no marker, so the merge is repeated
    // next time. In reverse order the older records could be marked as merged without having been
    // saved.
    write(BUSINESS_RECORDS_FILE_NAME, records);
    write(LEGACY_RECORDS_MERGED_FILE_NAME, Json { { "source", legacy.string() },
        { "record_count", legacy_records.size() }, { "merged_at", output_state_time_text() } });
    return records;
}

// Collects the records of filed documents that await a commit. `files` lists just those whose
// entries were taken, so commit cannot delete one that was skipped as unreadable.
OutputStateStore::FiledDocuments OutputStateStore::read_filed_documents()
{
    FiledDocuments filed;
    fs::path folder = m_directory / FILED_DOCUMENTS_DIR_NAME;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return filed;
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".json" && entry.is_regular_file(ec))
            files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the result repeatable. If two files carry the
    // same document id, the later path wins and both are listed for removal.
    std::sort(files.begin(), files.end());
    for (auto const& path : files) {
        Json value;
        try {
            value = core::parse_json(core::read_file(path));
        } catch (core::Failure const& failure) {
            if (failure.reason_code() == "FILE_READ_FAILED")
                continue; // left in place: merged by a later commit that can read it
        }
        std::string document_id = core::json_string(value, "document_id");
        if (!value.is_object() || document_id.empty()) {
            set_aside(path);
            continue;
        }
        filed.entries[document_id] = std::move(value);
        filed.files.push_back(path);
    }
    return filed;
}

// Finds documents whose file reached a typed folder although no filed record exists. Content
// decides, not the name: a file must have both the recorded size and the recorded SHA-256.
OutputStateStore::PlacedIntents OutputStateStore::read_filing_intents(core::Json const& filed_entries)
{
    PlacedIntents placed;
    fs::path folder = m_directory / FILING_INTENTS_DIR_NAME;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return placed;
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".json" && entry.is_regular_file(ec))
            files.push_back(entry.path());
    }
    if (files.empty())
        return placed;
    std::sort(files.begin(), files.end());
    std::optional<std::multimap<std::uintmax_t, fs::path>> typed; // walked once, when needed
    std::map<fs::path, std::string> hashes;
    for (auto const& path : files) {
        Json value;
        try {
            value = core::parse_json(core::read_file(path));
        } catch (core::Failure const& failure) {
            if (failure.reason_code() == "FILE_READ_FAILED")
                continue; // left for a later read
        }
        std::string document_id = core::json_string(value, "document_id");
        std::string sha256 = core::json_string(value, "content_sha256");
        auto size = count_member(value, "size");
        // A negative size is refused here, since the unsigned cast below would turn it into a huge
        // one.
        if (!value.is_object() || document_id.empty() || sha256.empty() || !size || *size < 0) {
            set_aside(path);
            continue;
        }
        // Listed before the search, so commit also removes intents that match nothing or already
        // have a filed record.
        placed.files.push_back(path);
        if (filed_entries.contains(document_id))
            continue; // recorded: the filed record carries its keys
        if (!typed)
            typed = typed_folder_files(m_save_path);
        // With a recorded size of 48210, only files of exactly 48210 bytes are hashed.
        auto [first, last] = typed->equal_range(static_cast<std::uintmax_t>(*size));
        bool found = false;
        for (auto it = first; it != last && !found; ++it) {
            auto known = hashes.find(it->second);
            if (known == hashes.end()) {
                try {
                    known = hashes.emplace(it->second, core::sha256_file_hex(it->second)).first;
                } catch (core::Failure const&) {
                    continue; // unreadable: not the file looked for
                }
            }
            found = known->second == sha256;
        }
        if (!found)
            continue;
        core::log_warning("A document placed by a run that stopped before recording it counts as filed: " + document_id);
        Json const* keys = core::json_member(value, "history_keys");
        if (keys != nullptr && keys->is_array())
            for (auto const& key : *keys)
                if (key.is_string())
                    placed.history_keys.push_back(key.get<std::string>());
        // The document id is a key of its own, so the document is recognised even if the intent
        // stored no other keys.
        placed.history_keys.push_back(document_id);
    }
    return placed;
}

// Joins three sources: the history file, filed records not yet committed, and intents whose file
// was found in place. Without the last two, documents filed by a run that never reached commit
// would look new. Merging them on disk is left to commit.
std::set<std::string> OutputStateStore::load_committed_history()
{
    Lock lock(m_directory);
    std::vector<std::string> keys;
    auto history = read_stored(HISTORY_FILE_NAME, core::Json::value_t::array);
    if (history.state == ReadState::Valid) {
        for (auto const& entry : history.value) {
            if (entry.is_string())
                keys.push_back(entry.get<std::string>());
        }
    }
    auto filed = read_filed_documents();
    add_filed_history_keys(keys, filed.entries);
    auto placed = read_filing_intents(filed.entries);
    keys.insert(keys.end(), placed.history_keys.begin(), placed.history_keys.end());
    auto normalized = normalize_history_keys(keys);
    return { normalized.begin(), normalized.end() };
}

std::optional<OutputRunState> OutputStateStore::load_run_state()
{
    Lock lock(m_directory);
    fs::path path = m_directory / RUN_STATE_FILE_NAME;
    std::error_code ec;
    if (!fs::exists(path, ec))
        return std::nullopt;
    try {
        return parse_run_state(core::parse_json(core::read_file(path)));
    } catch (core::Failure const&) {
        return std::nullopt; // the next mark replaces it; nothing in it is kept
    }
}

// Takes no lock itself: callers must already hold it, because a second Lock would deadlock.
OutputRunState OutputStateStore::mark(OutputRunState state)
{
    state.updated_at = output_state_time_text();
    write(RUN_STATE_FILE_NAME, run_state_json(state));
    return state;
}

OutputRunState OutputStateStore::mark_running(OutputRunInfo const& run)
{
    // Joined before the state lock is taken, so waiting here does not hold up others who need the
    // state files.
    join_running_runs();
    Lock lock(m_directory);
    return mark(OutputRunState { .status = OutputRunStatus::Running, .run = run });
}

// Filed records and intents stay in place, so what the run had already filed is found by the next
// load and merged by the next commit.
OutputRunState OutputStateStore::mark_failed(OutputRunInfo const& run, std::string_view failure_reason)
{
    Lock lock(m_directory);
    return mark(OutputRunState {
        .status = OutputRunStatus::Failed, .run = run, .failure_reason = std::string(failure_reason) });
}

// Merges in memory, writes both main files, deletes the small ones and marks the run completed
// last. If a main write throws, the small files are still there and the status is not yet
// Completed.
OutputRunState OutputStateStore::commit(OutputRunInfo const& run, std::vector<std::string> const& history_keys,
    core::Json const& business_records)
{
    if (!business_records.is_object())
        throw core::InvalidArgument("business records must be a mapping");
    Lock lock(m_directory);

    // Read everything first: a file that cannot be read stops the commit before any
    // write.
    Json history = read_for_rewrite(HISTORY_FILE_NAME, core::Json::value_t::array);
    auto filed = read_filed_documents();
    auto placed = read_filing_intents(filed.entries);
    // The last of the reads, because it may itself write when it merges the save folder's older
    // file; by then the history has proved readable.
    Json records = stored_business_records(true);

    std::vector<std::string> keys;
    for (auto const& entry : history) {
        if (entry.is_string())
            keys.push_back(entry.get<std::string>());
    }
    keys.insert(keys.end(), history_keys.begin(), history_keys.end());
    keys.insert(keys.end(), placed.history_keys.begin(), placed.history_keys.end());
    add_filed_history_keys(keys, filed.entries);
    auto stored_keys = normalize_history_keys(keys);
    add_filed_business_records(records, filed.entries);
    merge_business_records(records, business_records, true);

    // The filed documents read are dropped only once both files hold them.
    write(HISTORY_FILE_NAME, Json(stored_keys));
    write(BUSINESS_RECORDS_FILE_NAME, records);
    for (auto const& path : filed.files) {
        std::error_code ec;
        // A record that cannot be deleted is merged again by the next commit.
        fs::remove(path, ec);
        if (ec)
            core::log_warning("A filed document's record was kept after the commit: " + ec.message());
    }
    // Intents are settled too: placed ones are in the history now, and one whose file
    // was never placed (or went to review) has nothing to remember.
    for (auto const& path : placed.files) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    return mark(OutputRunState {
        .status = OutputRunStatus::Completed,
        .run = run,
        .history_count = static_cast<std::int64_t>(stored_keys.size()),
        .business_record_count = static_cast<std::int64_t>(records.size()),
    });
}

// Filed records are added in memory only. An unreadable records file yields the filed records
// alone instead of an error.
core::Json OutputStateStore::load_business_records()
{
    Lock lock(m_directory);
    Json records = stored_business_records(false);
    add_filed_business_records(records, read_filed_documents().entries);
    return records;
}

// Writes one small file instead of rewriting the main ones, so the filing survives a run that
// stops before commit. Recording the same id again replaces its file.
void OutputStateStore::record_filed(OutputRunInfo const& run, FiledDocument const& filed)
{
    if (filed.document_id.empty())
        throw core::InvalidArgument("a filed document needs its document id");
    Lock lock(m_directory);
    std::error_code ec;
    fs::create_directories(m_directory / FILED_DOCUMENTS_DIR_NAME, ec);
    if (ec)
        throw OutputStateError("cannot create the filed documents folder: " + ec.message());
    // Written before the intent is removed. A stop in between leaves both, and read_filing_intents
    // then skips the search for that document; the reverse order could leave a placed document
    // without any record.
    write(std::string(FILED_DOCUMENTS_DIR_NAME) + "/" + filed_document_file_name(filed.document_id),
        filed_document_entry(run, filed));
    // The filed record says it all now.
    fs::remove(m_directory / FILING_INTENTS_DIR_NAME / filed_document_file_name(filed.document_id), ec);
}

// Helps only if recorded before the file is placed: it holds the size and hash by which
// read_filing_intents later recognises that file.
void OutputStateStore::record_filing_intent(OutputRunInfo const& run, FilingIntent const& intent)
{
    if (intent.document_id.empty() || intent.content_sha256.empty())
        throw core::InvalidArgument("a filing intent needs the document id and the content hash");
    Lock lock(m_directory);
    std::error_code ec;
    fs::create_directories(m_directory / FILING_INTENTS_DIR_NAME, ec);
    if (ec)
        throw OutputStateError("cannot create the filing intents folder: " + ec.message());
    write(std::string(FILING_INTENTS_DIR_NAME) + "/" + filed_document_file_name(intent.document_id),
        Json { { "document_id", intent.document_id }, { "history_keys", intent.history_keys },
            { "content_sha256", intent.content_sha256 }, { "size", intent.size }, { "run_id", run.run_id },
            { "recorded_at", output_state_time_text() } });
}

std::shared_ptr<CommittedHistory> open_committed_history(fs::path const& state_directory, fs::path const& save_path)
{
    // The new store creates the state folder if needed but does not join the running runs, so
    // opening the history triggers no cleaning.
    return std::make_shared<OutputStateStore>(state_directory, save_path);
}

}
