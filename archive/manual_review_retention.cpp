#include "archive/manual_review_retention.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/regex.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "extract/document_types.h"
#include "extract/file_naming.h"
#include "extract/file_placement.h"
#include "net/url_trace_sanitizer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tallywick::archive {

namespace {

using core::Json;

constexpr std::string_view REVIEW_PREFIX = "P0_Review";
constexpr std::string_view LINK_REVIEW_PREFIX = "P0_LinkReview_";
constexpr std::string_view LINK_RETENTION_PREFIX = "LinkRetention_";
constexpr std::string_view CANCEL_MATCH_PREFIX = "P0_CancelMatch_";
constexpr size_t MAX_KEPT_NAME_BYTES = 240; // leaves room for "_" + suffix and ".json"

std::string captured_at_text()
{
    // "YYYY-MM-DD HH:MM:SS" of the log stamp without its milliseconds.
    return core::local_log_timestamp().substr(0, 19);
}

bool is_link_text(std::string_view text)
{
    std::string lower = core::unicode_lower(text.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

bool local_file_exists(std::string const& path)
{
    if (path.empty() || is_link_text(path))
        return false;
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
}

// Stem and extension at the last point; a leading point alone is no extension.
std::pair<std::string, std::string> split_extension(std::string const& name)
{
    auto point = name.rfind('.');
    if (point == std::string::npos || point == 0)
        return { name, "" };
    return { name.substr(0, point), name.substr(point) };
}

// A kept name of bounded length and no path meaning: separators of either platform
// and control characters never reach the file system, "." and ".." never name a file.
std::string bounded_kept_name(std::string const& name, std::string const& fallback)
{
    std::string cleaned = extract::safe_filename(std::string_view(name));
    if (cleaned.empty() || cleaned == "." || cleaned == "..")
        cleaned = fallback;
    auto [stem, extension] = split_extension(cleaned);
    extract::FileNameParts parts { "", stem, extension };
    parts = extract::fit_filename(parts, [](std::string const& candidate) {
        return candidate.size() <= MAX_KEPT_NAME_BYTES;
    });
    return parts.name();
}

std::string base_name_of(std::string_view path)
{
    std::string reference = user_safe_source_reference(path);
    return is_link_text(reference) ? std::string() : reference;
}

std::int64_t candidate_index_of(Json const& metadata)
{
    Json const* value = core::json_member(metadata, "candidate_index");
    std::int64_t index = 0;
    if (value != nullptr) {
        if (value->is_number_integer() || value->is_number_unsigned())
            index = value->get<std::int64_t>();
        else if (value->is_number_float())
            index = static_cast<std::int64_t>(value->get<double>());
        else if (value->is_string()) {
            std::string text = core::python_strip(value->get_ref<std::string const&>());
            try {
                size_t used = 0;
                index = std::stoll(text, &used);
                if (used != text.size())
                    index = 0;
            } catch (std::logic_error const&) {
                index = 0;
            }
        }
    }
    return index == 0 ? 1 : index;
}

// Writes bytes as a new file in the folder: a temporary sibling renamed without
// replacing; while the name is taken, "_" + a fresh suffix goes before the extension.
fs::path write_new_file(fs::path const& folder, std::string const& name, std::string_view bytes,
    KeptSuffixSource const& suffix_source)
{
    fs::create_directories(folder);
    fs::path temporary = folder / (".tallywick-" + core::random_hex(8) + ".part");
    {
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            throw fs::filesystem_error("cannot create", temporary, std::error_code(errno, std::generic_category()));
        size_t written = 0;
        bool ok = true;
        while (written < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            written += static_cast<size_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
        int saved = errno;
        ::close(fd);
        if (!ok) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot write", temporary, std::error_code(saved, std::generic_category()));
        }
    }
    try {
        if (extract::rename_without_replacing(temporary, folder / name))
            return folder / name;
        auto [stem, extension] = split_extension(name);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            fs::path candidate = folder / (stem + "_" + suffix_source() + extension);
            if (extract::rename_without_replacing(temporary, candidate))
                return candidate;
        }
        throw std::runtime_error("no free file name for " + name);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// A sidecar is written next to a freshly kept item; it never replaces a file either.
bool write_sidecar(fs::path const& sidecar, Json const& value, std::string_view failure_text)
{
    try {
        std::string bytes = core::dump_json(value, 2);
        fs::path written = write_new_file(sidecar.parent_path(), sidecar.filename().string(), bytes,
            [] { return random_kept_suffix(); });
        if (written != sidecar) {
            // The exact name was taken by a file we must not replace: drop our copy.
            std::error_code ignored;
            fs::remove(written, ignored);
            throw std::runtime_error("sidecar name already taken");
        }
        return true;
    } catch (fs::filesystem_error const& error) {
        core::log_warning(std::string(failure_text) + sidecar.string() + ": " + error.what());
    } catch (std::runtime_error const& error) {
        core::log_warning(std::string(failure_text) + sidecar.string() + ": " + error.what());
    }
    return false;
}

// The link's evidence keys join a sidecar without replacing its own keys.
void add_evidence(Json& sidecar, Json const& evidence)
{
    for (auto const& [key, value] : evidence.items()) {
        if (!sidecar.contains(key))
            sidecar[key] = value;
    }
}

std::string trimmed_text(Json const& record, std::string_view key)
{
    Json const* value = core::json_member(record, key);
    if (value == nullptr || !value->is_string())
        return {};
    return core::python_strip(value->get_ref<std::string const&>());
}

bool is_plain_bucket(std::string_view bucket)
{
    if (bucket.empty() || bucket.size() > 120)
        return false;
    for (char c : bucket) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

}

std::mutex& retention_ledger_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string user_safe_source_reference(std::string_view path)
{
    if (path.empty())
        return {};
    if (is_link_text(path))
        return std::string(path);
    std::string_view trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.remove_suffix(1);
    auto cut = trimmed.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    return last.empty() ? std::string(path) : std::string(last);
}

std::string random_kept_suffix() { return core::random_hex(3); }

ManualReviewRetention::ManualReviewRetention(ArchiveStageReporter& reporter, KeptSuffixSource suffix_source)
    : m_reporter(reporter)
    , m_suffix_source(std::move(suffix_source))
{
}

std::string ManualReviewRetention::retain_artifact(fs::path const& save_path, std::string const& source_path,
    std::string const& bucket, std::string const& reason, Json const& metadata)
{
    Json record = metadata.is_object() ? metadata : Json::object();
    return retain(save_path, source_path, bucket, reason, record, net::sanitize_persistence_payload(record));
}

std::string ManualReviewRetention::retain_artifact(fs::path const& save_path, std::string const& source_path,
    std::string const& bucket, std::string const& reason, SanitizedMetadata const& metadata)
{
    Json record = metadata.value.is_object() ? metadata.value : Json::object();
    return retain(save_path, source_path, bucket, reason, record, record);
}

std::string ManualReviewRetention::retain(fs::path const& save_path, std::string const& source_path,
    std::string const& bucket, std::string const& reason, Json const& record, Json const& sanitized)
{
    if (!is_plain_bucket(bucket))
        throw core::InvalidArgument("retention bucket is not a plain folder name");
    bool local_exists = local_file_exists(source_path);
    bool is_link = !record.empty()
        && (trimmed_text(record, "source_kind") == "url" || is_link_text(source_path)) && !local_exists;
    if (!is_link && !local_exists)
        return source_path;

    fs::path folder = save_path / RETENTION_FOLDER / bucket;
    fs::create_directories(folder);

    bool batched = false;
    Json evidence;
    fs::path target;
    if (is_link) {
        evidence = net::build_url_evidence(source_path, bucket);
        batched = bucket == "pipeline_retained" && trimmed_text(record, "candidate_action") == "retain_only"
            && trimmed_text(record, "provider_family").empty();
        if (batched) {
            target = folder / URL_RETENTION_INDEX_FILE;
        } else {
            std::string name = std::string(LINK_RETENTION_PREFIX)
                + core::json_string(evidence, "source_hash").substr(0, 16) + "_"
                + std::to_string(candidate_index_of(record)) + ".url.txt";
            target = write_new_file(folder, name, core::dump_json(evidence, 2), m_suffix_source);
        }
    } else {
        std::string name = bounded_kept_name(fs::path(source_path).filename().string(), "retained_item");
        auto [stem, extension] = split_extension(name);
        target = extract::place_copy_without_replacing(source_path, folder, stem, extension,
            [this] { return m_suffix_source(); })
                     .path;
    }

    std::string reason_hash = net::stable_hash(reason);
    Json sidecar = Json::object();
    sidecar["kind"] = "retention";
    sidecar["status"] = "retained";
    sidecar["reason_code"] = bucket;
    sidecar["reason_hash"] = reason_hash;
    sidecar["source_hash"] = net::stable_hash(is_link ? source_path : user_safe_source_reference(source_path));
    sidecar["retained_name_hash"] = net::stable_hash(target.filename().string());
    sidecar["captured_at"] = captured_at_text();
    if (is_link)
        add_evidence(sidecar, evidence);
    if (!sanitized.empty())
        sidecar["metadata"] = sanitized;

    if (batched) {
        std::lock_guard lock(retention_ledger_mutex());
        try {
            core::append_line(target, core::dump_json(sidecar, -1));
        } catch (core::Failure const& failure) {
            core::log_warning("Failed to write retention sidecar " + target.string() + ": " + failure.text());
        }
    } else {
        write_sidecar(fs::path(target.string() + ".json"), sidecar, "Failed to write retention sidecar ");
    }

    m_reporter.count_retention();
    ArtifactEvent event;
    event.kind = "retention";
    event.path = target.filename().string();
    event.document_id = core::json_string(sanitized, "document_hash");
    event.source_kind = core::json_string(sanitized, "source_kind");
    std::string prefilter = trimmed_text(record, "prefilter_reason_code");
    event.reason_code = prefilter.empty() ? bucket : prefilter;
    event.category = bucket;
    event.extra = Json { { "bucket", bucket }, { "retention_reason_hash", reason_hash }, { "metadata", sanitized } };
    m_reporter.artifact_event(event);
    return target.string();
}

std::string ManualReviewRetention::send_to_manual_check(fs::path const& save_path, std::string const& source_path,
    std::string const& reason, Json const& metadata, bool is_url)
{
    Json record = metadata.is_object() ? metadata : Json::object();
    if (!is_url && !local_file_exists(source_path))
        return source_path;
    fs::path folder = save_path / extract::MANUAL_REVIEW_FOLDER;
    fs::create_directories(folder);
    Json sanitized = net::sanitize_persistence_payload(record);

    Json evidence;
    fs::path target;
    if (is_url) {
        evidence = net::build_url_evidence(source_path, reason);
        std::string name = std::string(LINK_REVIEW_PREFIX) + core::json_string(evidence, "source_hash").substr(0, 16)
            + "_" + std::to_string(candidate_index_of(record)) + ".url.txt";
        target = write_new_file(folder, name, core::dump_json(evidence, 2), m_suffix_source);
    } else {
        std::string own_name = fs::path(source_path).filename().string();
        std::string recorded = base_name_of(trimmed_text(record, "file_name"));
        std::string base = bounded_kept_name(recorded.empty() ? own_name : recorded, own_name);
        std::string name = bounded_kept_name(std::string(REVIEW_PREFIX) + "_" + base, "P0_Review_item");
        auto [stem, extension] = split_extension(name);
        target = extract::place_copy_without_replacing(source_path, folder, stem, extension,
            [this] { return m_suffix_source(); })
                     .path;
    }

    std::string reason_hash = net::stable_hash(reason);
    Json sidecar = Json::object();
    sidecar["kind"] = "manual_check";
    sidecar["status"] = "pending_review";
    sidecar["reason_hash"] = reason_hash;
    sidecar["source_hash"] = net::stable_hash(is_url ? source_path : user_safe_source_reference(source_path));
    sidecar["review_name_hash"] = net::stable_hash(target.filename().string());
    sidecar["captured_at"] = captured_at_text();
    sidecar["is_url"] = is_url;
    if (is_url)
        add_evidence(sidecar, evidence);
    if (!sanitized.empty())
        sidecar["metadata"] = sanitized;
    write_sidecar(fs::path(target.string() + ".json"), sidecar, "Failed to write manual-check sidecar ");

    m_reporter.count_manual_check();
    ArtifactEvent event;
    event.kind = "manual_check";
    event.path = target.filename().string();
    event.document_id = core::json_string(sanitized, "document_hash");
    event.source_kind = core::json_string(sanitized, "source_kind");
    event.reason_code = "manual_review";
    event.category = std::string(extract::MANUAL_REVIEW_FOLDER);
    event.extra = Json { { "is_url", is_url }, { "reason_hash", reason_hash }, { "metadata", sanitized } };
    m_reporter.artifact_event(event);
    return target.string();
}

void ManualReviewRetention::register_cancellation_notice(CancellationNotice notice)
{
    m_notices.push_back(std::move(notice));
}

std::optional<std::string> ManualReviewRetention::cancellation_person(std::string_view file_name)
{
    static core::Regex const pattern(R"(取消知会[_-]?(\S+?)[_-]\d)");
    auto match = pattern.search(file_name);
    if (!match)
        return std::nullopt;
    std::string person(match->group(1));
    if (core::code_point_count(person) < 2)
        return std::nullopt;
    return person;
}

size_t ManualReviewRetention::cwt_cancellation_matching(fs::path const& save_path,
    std::vector<fs::path> const& archived_this_run, MoveObserver const& on_moved)
{
    if (m_notices.empty())
        return 0;
    fs::path hotel_folder = save_path / HOTEL_FOLDER;
    std::error_code ec;
    if (!fs::is_directory(hotel_folder, ec))
        return 0;
    fs::path review_folder = save_path / extract::MANUAL_REVIEW_FOLDER;
    size_t moved = 0;
    for (auto const& notice : m_notices) {
        auto person = cancellation_person(notice.file_name);
        if (!person)
            continue;
        for (auto const& archived : archived_this_run) {
            // Only this run's filings directly in the hotel folder can be matched.
            if (archived.parent_path().lexically_normal() != hotel_folder.lexically_normal())
                continue;
            std::string name = archived.filename().string();
            if (name.find(*person) == std::string::npos || name.find("酒店") == std::string::npos)
                continue;
            if (!fs::is_regular_file(archived, ec))
                continue;
            fs::path target = review_folder / (std::string(CANCEL_MATCH_PREFIX) + name);
            if (fs::exists(target, ec))
                continue;
            fs::create_directories(review_folder);
            if (!extract::rename_without_replacing(archived, target))
                continue;
            ++moved;
            if (on_moved)
                on_moved(archived, target);
            Json sidecar = Json::object();
            sidecar["reason"] = CANCELLATION_MATCH_REASON;
            sidecar["matched_cancellation"] = notice.file_name;
            sidecar["matched_person"] = *person;
            sidecar["original_path"] = user_safe_source_reference(archived.string());
            sidecar["review_path"] = target.string();
            sidecar["captured_at"] = captured_at_text();
            write_sidecar(fs::path(target.string() + ".json"), sidecar, "Failed to write cancellation sidecar ");
            m_reporter.append_log("撮合:", "匹配到取消对应的预订: " + name + " ↔ " + notice.file_name, "text-amber-400");
        }
    }
    return moved;
}

}
