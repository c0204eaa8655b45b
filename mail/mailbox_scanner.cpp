#include "mail/mailbox_scanner.h"

#include "core/hashing.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace tallywick::mail {

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join(std::vector<std::string> const& items, std::string_view separator)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += separator;
        out += items[i];
    }
    return out;
}

std::string upper(std::string_view text)
{
    std::string out { text };
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return out;
}

// The name under which the server answers an asked item: canonical, quotes dropped
// from section field lists, and a partial "<a.b>" answered as "<a>".
std::string answer_key(std::string_view item)
{
    std::string key = canonical_fetch_item(item);
    key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
    if (auto open = key.rfind('<'); open != std::string::npos && key.back() == '>') {
        if (auto dot = key.find('.', open); dot != std::string::npos)
            key = key.substr(0, dot) + ">";
    }
    return key;
}

// The item of a message query that carries the message data: the first item that
// is not plain metadata.
std::string payload_item_of(std::string const& query)
{
    static std::set<std::string> const metadata { "UID", "FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE",
        "BODYSTRUCTURE", "BODY", "MODSEQ", "X-GM-LABELS", "X-GM-MSGID", "X-GM-THRID" };
    for (auto const& item : split_fetch_items(query)) {
        if (!metadata.contains(upper(item)))
            return answer_key(item);
    }
    throw core::InvalidArgument("FETCH query has no message data item");
}

bool fetches_whole_message(std::string const& payload_item)
{
    return payload_item == "RFC822" || payload_item == "BODY[]";
}

}

MailboxScanError::MailboxScanError(std::string text)
    : Failure("MailboxScanError", std::string(REASON_CODE), std::string(USER_MESSAGE), std::move(text))
{
}

static std::vector<std::string> hash_all(std::vector<std::string> const& uids)
{
    std::vector<std::string> hashes;
    for (auto const& uid : normalize_uids(uids))
        hashes.push_back(uid_hash(uid));
    return hashes;
}

UnresolvedMailboxInputError::UnresolvedMailboxInputError(std::vector<std::string> const& unresolved_uids)
    : UnresolvedMailboxInputError(hash_all(unresolved_uids), 0)
{
}

UnresolvedMailboxInputError::UnresolvedMailboxInputError(std::vector<std::string> hashes, int)
    : Failure("UnresolvedMailboxInputError", std::string(REASON_CODE), std::string(USER_MESSAGE),
          std::string(REASON_CODE) + "; unresolved_count=" + std::to_string(hashes.size()) + "; uid_hashes=" + join(hashes, ","))
    , m_uid_hashes(std::move(hashes))
{
}

core::Json UnresolvedMailboxInputError::diagnostic_payload() const
{
    core::Json payload = core::Json::object();
    payload["event"] = "unresolved_mailbox_input";
    payload["reason_code"] = REASON_CODE;
    payload["unresolved_count"] = unresolved_count();
    payload["uid_hashes"] = m_uid_hashes;
    return payload;
}

std::vector<std::string> normalize_uids(std::vector<std::string> const& uids)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto const& uid : uids) {
        if (is_digits(uid) && seen.insert(uid).second)
            out.push_back(uid);
    }
    return out;
}

static bool word_at(std::string_view text, size_t pos, std::string_view word)
{
    if (pos + word.size() > text.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = text[pos + i];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != word[i])
            return false;
    }
    auto is_word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; };
    bool left = pos == 0 || !is_word_char(text[pos - 1]);
    bool right = pos + word.size() == text.size() || !is_word_char(text[pos + word.size()]);
    return left && right;
}

std::optional<std::string> extract_uid(std::string_view metadata)
{
    for (size_t pos = 0; pos < metadata.size(); ++pos) {
        if (!word_at(metadata, pos, "UID"))
            continue;
        size_t i = pos + 3;
        while (i < metadata.size() && metadata[i] == ' ')
            ++i;
        size_t start = i;
        while (i < metadata.size() && metadata[i] >= '0' && metadata[i] <= '9')
            ++i;
        if (i > start && i > pos + 3 && metadata[pos + 3] == ' ')
            return std::string(metadata.substr(start, i - start));
    }
    return std::nullopt;
}

std::optional<MailTime> extract_internal_date(std::string_view metadata)
{
    for (size_t pos = 0; pos < metadata.size(); ++pos) {
        if (!word_at(metadata, pos, "INTERNALDATE"))
            continue;
        size_t open = metadata.find('"', pos);
        if (open == std::string_view::npos)
            return std::nullopt;
        size_t close = metadata.find('"', open + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        auto parsed = parse_internal_date(metadata.substr(open + 1, close - open - 1));
        if (!parsed)
            return std::nullopt;
        return to_shanghai(*parsed);
    }
    return std::nullopt;
}

bool is_ok_status(std::string_view status)
{
    return status.size() == 2 && (status[0] == 'o' || status[0] == 'O') && (status[1] == 'k' || status[1] == 'K');
}

std::string uid_hash(std::string_view uid_or_set)
{
    return core::sha256_hex(uid_or_set).substr(0, 12);
}

std::string normalize_fetch_query(std::string_view query)
{
    std::string_view trimmed = query;
    while (!trimmed.empty() && trimmed.front() == ' ')
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ')
        trimmed.remove_suffix(1);
    if (trimmed.size() < 2 || trimmed.front() != '(' || trimmed.back() != ')')
        throw core::InvalidArgument("FETCH query must be parenthesized");
    for (auto const& item : split_fetch_items(trimmed)) {
        if (upper(item) == "UID")
            return std::string(trimmed);
    }
    return "(UID " + std::string(trimmed.substr(1));
}

// ---------------------------------------------------------------------------------

MailboxScanner::MailboxScanner(ImapClient& connection, MailboxScannerSettings settings, DiagnosticCallback diagnostics)
    : m_connection(connection)
    , m_settings(settings)
    , m_diagnostics(std::move(diagnostics))
{
    if (m_settings.header_batch_size < 1 || m_settings.message_batch_size < 1 || m_settings.max_attempts < 1)
        throw core::InvalidArgument("batch sizes and max_attempts must be positive");
    if (m_settings.max_batch_bytes < 1 || m_settings.max_message_bytes < 1)
        throw core::InvalidArgument("byte bounds must be positive");
}

void MailboxScanner::emit(core::Json event) const
{
    if (!m_diagnostics)
        return;
    try {
        m_diagnostics(event);
    } catch (...) {
        // Best-effort diagnostics: the sink is the caller's, and never changes a scan.
    }
}

void MailboxScanner::select_mailbox(std::string_view mailbox)
{
    ImapResponse response;
    try {
        response = m_connection.examine(mailbox);
    } catch (ImapError const&) {
        throw MailboxScanError("IMAP SELECT failed");
    }
    if (!response.ok())
        throw MailboxScanError("IMAP SELECT failed");
}

std::vector<MessageRef> MailboxScanner::scan(date::year_month_day since, std::optional<date::year_month_day> before,
    std::string_view mailbox)
{
    if (!since.ok())
        throw core::InvalidArgument("since must be a date");
    if (before && !before->ok())
        throw core::InvalidArgument("before must be a date");
    if (before && *before <= since)
        throw core::InvalidArgument("before must be after since");

    select_mailbox(mailbox);

    ImapResponse response;
    try {
        response = m_connection.uid_search("ALL");
    } catch (ImapError const&) {
        throw MailboxScanError("UID SEARCH ALL failed");
    }
    if (!response.ok())
        throw MailboxScanError("UID SEARCH ALL failed");
    // RFC 3501 requires the untagged SEARCH answer even when nothing matches; an OK
    // without one would silently turn the mailbox empty.
    bool malformed = response.search_lines.empty();
    std::vector<std::string> tokens;
    for (auto const& line : response.search_lines) {
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            if (i == start)
                continue;
            std::string token = line.substr(start, i - start);
            if (!is_digits(token))
                malformed = true;
            else
                tokens.push_back(std::move(token));
        }
    }
    if (malformed)
        throw MailboxScanError("malformed UID SEARCH ALL response");
    std::vector<std::string> uids = normalize_uids(tokens);

    std::map<std::string, MessageRef> fetched;
    for (size_t start = 0; start < uids.size(); start += m_settings.header_batch_size) {
        size_t end = std::min(uids.size(), start + m_settings.header_batch_size);
        header_fetch({ uids.begin() + long(start), uids.begin() + long(end) }, fetched);
    }

    std::vector<MessageRef> kept;
    for (auto const& uid : uids) {
        auto it = fetched.find(uid);
        MessageRef ref = it != fetched.end() ? it->second : MessageRef { uid, std::nullopt, std::nullopt };
        auto effective = ref.effective_date();
        if (effective) {
            auto day = shanghai_day_of(*effective);
            if (day < since || (before && day >= *before))
                continue;
        }
        kept.push_back(std::move(ref));
    }
    emit({ { "event", "imap_scan_complete" }, { "searched", uids.size() }, { "retained", kept.size() } });
    return kept;
}

std::vector<MailboxScanner::Pair> MailboxScanner::retrying_fetch(std::vector<std::string> const& uids,
    std::string const& query, std::string const& payload_item, std::string_view purpose, size_t response_budget)
{
    std::string uid_set = join(uids, ",");
    std::string reason = "malformed_response";
    for (size_t attempt = 0; attempt < m_settings.max_attempts; ++attempt) {
        try {
            ImapResponse response = m_connection.uid_fetch(uid_set, query, response_budget);
            if (!response.ok()) {
                reason = "fetch_status";
                continue;
            }
            std::vector<Pair> pairs;
            for (auto& record : response.fetches) {
                // Metadata in one canonical order; payload bytes never mix into it.
                std::string metadata = std::to_string(record.sequence) + " (";
                if (auto const* uid = record.find("UID"); uid && uid->is_atom())
                    metadata += "UID " + uid->text;
                if (auto const* date = record.find("INTERNALDATE"); date && date->is_string())
                    metadata += " INTERNALDATE \"" + date->text + "\"";
                if (auto const* size = record.find("RFC822.SIZE"); size && size->is_atom())
                    metadata += " RFC822.SIZE " + size->text;
                metadata += ")";
                Pair pair { std::move(metadata), std::nullopt };
                for (auto& [name, value] : record.attributes) {
                    std::string key = name;
                    key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
                    if (key != payload_item)
                        continue;
                    // A literal the client discarded is no answer: the UID is refetched
                    // in a smaller group and, alone, ends unresolved or undated.
                    if (!value.oversized)
                        pair.payload = value.kind == ImapValue::Kind::Nil ? std::string() : std::move(value.text);
                    break;
                }
                pairs.push_back(std::move(pair));
            }
            return pairs;
        } catch (core::Failure const& error) {
            reason = error.type_name();
        } catch (std::exception const&) {
            reason = core::describe_exception(std::current_exception()).type_name;
        }
    }
    emit({ { "event", "imap_fetch_retry_exhausted" }, { "purpose", purpose }, { "batch_size", uids.size() },
        { "attempts", m_settings.max_attempts }, { "reason", reason } });
    return {};
}

void MailboxScanner::header_fetch(std::vector<std::string> const& uids, std::map<std::string, MessageRef>& out)
{
    static std::string const header_item = answer_key("BODY.PEEK[HEADER.FIELDS (DATE)]");
    std::set<std::string> requested(uids.begin(), uids.end());
    std::set<std::string> parsed;
    // The header pass is held to the batch byte bound too: a server answering with
    // whole messages must not make 200 of them pile up.
    for (auto& pair : retrying_fetch(uids, std::string(HEADER_QUERY), header_item, "header", m_settings.max_batch_bytes)) {
        // A record without the header item is an unsolicited update (or a discarded
        // answer), not the answer.
        if (!pair.payload)
            continue;
        auto uid = extract_uid(pair.metadata);
        if (!uid || !requested.contains(*uid) || parsed.contains(*uid))
            continue;
        parsed.insert(*uid);
        MessageRef ref { *uid, std::nullopt, extract_internal_date(pair.metadata) };
        if (auto value = header_field(*pair.payload, "Date")) {
            if (auto when = parse_mail_date(*value))
                ref.message_date = to_shanghai(*when);
        }
        out.insert_or_assign(*uid, std::move(ref));
    }
    std::vector<std::string> missing;
    for (auto const& uid : uids) {
        if (!parsed.contains(uid))
            missing.push_back(uid);
    }
    if (missing.empty())
        return;
    if (uids.size() == 1) {
        emit({ { "event", "imap_fetch_failed" }, { "purpose", "header" }, { "batch_size", 1 },
            { "uid_set_hash", uid_hash(uids.front()) } });
        out.insert_or_assign(uids.front(), MessageRef { uids.front(), std::nullopt, std::nullopt });
        return;
    }
    size_t half = std::max<size_t>(1, missing.size() / 2);
    header_fetch({ missing.begin(), missing.begin() + long(half) }, out);
    if (half < missing.size())
        header_fetch({ missing.begin() + long(half), missing.end() }, out);
}

void MailboxScanner::message_fetch(std::vector<std::string> const& uids, std::string const& query,
    std::string const& payload_item, std::map<std::string, std::string>& out, std::vector<std::string>& unresolved)
{
    std::set<std::string> requested(uids.begin(), uids.end());
    std::set<std::string> parsed;
    for (auto& pair : retrying_fetch(uids, query, payload_item, "message", m_settings.max_batch_bytes)) {
        if (!pair.payload || pair.payload->empty())
            continue;
        auto uid = extract_uid(pair.metadata);
        if (!uid || !requested.contains(*uid) || parsed.contains(*uid))
            continue;
        parsed.insert(*uid);
        out.insert_or_assign(*uid, std::move(*pair.payload));
    }
    std::vector<std::string> missing;
    for (auto const& uid : uids) {
        if (!parsed.contains(uid))
            missing.push_back(uid);
    }
    if (missing.empty())
        return;
    if (uids.size() == 1) {
        emit({ { "event", "imap_fetch_failed" }, { "purpose", "message" }, { "batch_size", 1 },
            { "uid_set_hash", uid_hash(uids.front()) } });
        unresolved.push_back(uids.front());
        return;
    }
    size_t half = std::max<size_t>(1, missing.size() / 2);
    message_fetch({ missing.begin(), missing.begin() + long(half) }, query, payload_item, out, unresolved);
    if (half < missing.size())
        message_fetch({ missing.begin() + long(half), missing.end() }, query, payload_item, out, unresolved);
}

std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> MailboxScanner::plan_chunks(
    std::vector<std::string> const& group, std::string const& payload_item)
{
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> chunks;
    std::map<std::string, uint64_t> sizes;
    if (fetches_whole_message(payload_item)) {
        // Sizes first, so that a batch stays under the byte bound and a message over
        // the cap is never downloaded at all. Without sizes the response budget of
        // the download still bounds what is held.
        try {
            ImapResponse response = m_connection.uid_fetch(join(group, ","), "(UID RFC822.SIZE)");
            if (response.ok()) {
                for (auto const& record : response.fetches) {
                    auto const* uid = record.find("UID");
                    auto const* size = record.find("RFC822.SIZE");
                    if (uid && size && uid->is_atom() && size->is_atom() && is_digits(size->text) && size->text.size() < 19)
                        sizes[uid->text] = std::stoull(size->text);
                }
            }
        } catch (core::Failure const&) {
            // A broken connection shows itself again in the download itself.
        }
    }
    // Each chunk: (requested UIDs in group order, those of them over the message cap).
    std::pair<std::vector<std::string>, std::vector<std::string>> current;
    uint64_t bytes = 0;
    for (auto const& uid : group) {
        auto it = sizes.find(uid);
        uint64_t size = it == sizes.end() ? 0 : it->second;
        if (size > m_settings.max_message_bytes) {
            current.first.push_back(uid);
            current.second.push_back(uid);
            continue;
        }
        if (bytes > 0 && bytes + size > m_settings.max_batch_bytes) {
            chunks.push_back(std::move(current));
            current = {};
            bytes = 0;
        }
        current.first.push_back(uid);
        bytes += size;
    }
    if (!current.first.empty())
        chunks.push_back(std::move(current));
    return chunks;
}

MessageBatch MailboxScanner::fetch_chunk(std::vector<std::string> const& requested, std::vector<std::string> const& oversized,
    std::string const& query, std::string const& payload_item)
{
    std::set<std::string> too_large(oversized.begin(), oversized.end());
    std::vector<std::string> fetch;
    for (auto const& uid : requested) {
        if (!too_large.contains(uid))
            fetch.push_back(uid);
    }
    std::map<std::string, std::string> fetched;
    std::vector<std::string> unresolved_list;
    if (!fetch.empty())
        message_fetch(fetch, query, payload_item, fetched, unresolved_list);
    for (auto const& uid : oversized) {
        emit({ { "event", "imap_fetch_failed" }, { "purpose", "message" }, { "batch_size", 1 },
            { "uid_set_hash", uid_hash(uid) }, { "reason", "message_too_large" } });
    }
    std::set<std::string> unresolved(unresolved_list.begin(), unresolved_list.end());
    unresolved.insert(oversized.begin(), oversized.end());

    MessageBatch batch;
    batch.requested_uids = requested;
    for (auto const& uid : requested) {
        if (auto it = fetched.find(uid); it != fetched.end())
            batch.messages.emplace_back(uid, std::move(it->second));
        else if (unresolved.contains(uid))
            batch.unresolved_uids.push_back(uid);
    }
    emit({ { "event", "imap_message_batch_ready" }, { "requested_count", batch.requested_uids.size() },
        { "buffered_count", batch.messages.size() }, { "unresolved_count", batch.unresolved_uids.size() } });
    return batch;
}

MailboxScanner::BatchStream::BatchStream(MailboxScanner& scanner, std::vector<std::string> uids, std::string query)
    : m_scanner(&scanner)
    , m_uids(std::move(uids))
    , m_query(std::move(query))
{
}

std::optional<MessageBatch> MailboxScanner::BatchStream::next()
{
    std::string payload_item = payload_item_of(m_query);
    while (m_pending.empty()) {
        if (m_position >= m_uids.size())
            return std::nullopt;
        size_t end = std::min(m_uids.size(), m_position + m_scanner->m_settings.message_batch_size);
        std::vector<std::string> group(m_uids.begin() + long(m_position), m_uids.begin() + long(end));
        m_position = end;
        for (auto& chunk : m_scanner->plan_chunks(group, payload_item))
            m_pending.push_back(std::move(chunk));
    }
    auto chunk = std::move(m_pending.front());
    m_pending.pop_front();
    return m_scanner->fetch_chunk(chunk.first, chunk.second, m_query, payload_item);
}

MailboxScanner::BatchStream MailboxScanner::iter_message_batches(std::vector<std::string> const& uids,
    std::optional<std::string> query)
{
    std::string normalized = normalize_fetch_query(query ? *query : std::string(MESSAGE_QUERY));
    (void)payload_item_of(normalized); // refuse a query without message data up front
    return BatchStream(*this, normalize_uids(uids), std::move(normalized));
}

std::map<std::string, std::string> MailboxScanner::fetch_messages(std::vector<std::string> const& uids,
    std::optional<std::string> query)
{
    std::vector<std::string> normal = normalize_uids(uids);
    if (normal.size() > m_settings.message_batch_size)
        throw core::InvalidArgument("fetch_messages accepts at most one configured message batch");
    std::string normalized = normalize_fetch_query(query ? *query : std::string(MESSAGE_QUERY));
    std::string payload_item = payload_item_of(normalized);
    std::map<std::string, std::string> out;
    if (normal.empty())
        return out;
    for (auto& chunk : plan_chunks(normal, payload_item)) {
        MessageBatch batch = fetch_chunk(chunk.first, chunk.second, normalized, payload_item);
        for (auto& [uid, bytes] : batch.messages)
            out.emplace(uid, std::move(bytes));
    }
    return out;
}

}
