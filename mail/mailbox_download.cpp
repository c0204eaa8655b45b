// The scanner's batched download: byte-bounded chunks planned from the messages'
// sizes, each fetched with its retries and halving, and the stream that keeps one
// fetch in flight ahead of the one being read.

#include "mail/mailbox_scanner.h"
#include "mail/mailbox_scanner_detail.h"

#include <algorithm>
#include <set>

namespace tallywick::mail {

using namespace scan_detail;

// Fetches a group of messages and narrows down whatever the server did not answer. The missing
// UIDs are split in half and each half is fetched again, so one bad message cannot cost the others
// their data. Each UID ends either in out or, once it has failed alone, in unresolved.
void MailboxScanner::message_fetch(std::vector<std::string> const& uids, std::string const& query,
    std::string const& payload_item, std::map<std::string, std::string>& out, std::vector<std::string>& unresolved,
    ImapClient::PendingFetch const* first)
{
    std::set<std::string> requested(uids.begin(), uids.end());
    std::set<std::string> parsed;
    // Only this call reads the answer already in flight. The recursive calls below pass no first,
    // because that answer is used up by then and covered a larger set.
    for (auto& pair : retrying_fetch(uids, query, payload_item, "message", m_settings.max_batch_bytes, first)) {
        // An empty payload counts as no answer here, so a NIL body is asked for again. The header
        // pass is looser and accepts an empty one.
        if (!pair.payload || pair.payload->empty())
            continue;
        auto uid = extract_uid(pair.metadata);
        // The server may send records for other messages or repeat one. The first usable record
        // for a requested UID wins, and later ones are ignored.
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
    // A group of one cannot be split further, which is what ends the recursion.
    if (uids.size() == 1) {
        emit({ { "event", "imap_fetch_failed" }, { "purpose", "message" }, { "batch_size", 1 },
            { "uid_set_hash", uid_hash(uids.front()) } });
        unresolved.push_back(uids.front());
        return;
    }
    // Five missing UIDs split into 2 and 3. With one missing from a larger group, 1 / 2 is 0, and
    // the lower bound of 1 keeps the first call from fetching an empty set.
    size_t half = std::max<size_t>(1, missing.size() / 2);
    message_fetch({ missing.begin(), missing.begin() + long(half) }, query, payload_item, out, unresolved);
    if (half < missing.size())
        message_fetch({ missing.begin() + long(half), missing.end() }, query, payload_item, out, unresolved);
}

// Fills chunks greedily in group order, closing one when the next message would pass
// max_batch_bytes. With a bound of 10 and sizes 4, 5 and 3, the chunks are {4, 5} and {3}. A
// non-empty group yields at least one chunk, which take_chunk relies on.
std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> MailboxScanner::plan_chunks(
    std::vector<std::string> const& group, std::string const& payload_item)
{
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> chunks;
    std::map<std::string, uint64_t> sizes;
    std::vector<std::string> unknown;
    // Sizes remembered from the header pass are used first; only the rest cost a command.
    for (auto const& uid : group) {
        if (auto known = m_sizes.find(uid); known != m_sizes.end())
            sizes.emplace(uid, known->second);
        else
            unknown.push_back(uid);
    }
    if (fetches_whole_message(payload_item) && !unknown.empty()) {
        // Sizes first, so that a batch stays under the byte bound and a message over
        // the cap is never downloaded at all. Without sizes the response budget of
        // the download still bounds what is held.
        try {
            ImapResponse response = m_connection.uid_fetch(join(unknown, ","), "(UID RFC822.SIZE)");
            if (response.ok()) {
                for (auto const& record : response.fetches) {
                    auto const* uid = record.find("UID");
                    auto const* size = record.find("RFC822.SIZE");
                    // At most 18 digits fit in 64 bits, so std::stoull cannot throw here. Its
                    // exceptions would not be caught by the handler below.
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
        // An unknown size counts as zero, so the message passes the cap and adds nothing to the
        // chunk's total.
        uint64_t size = it == sizes.end() ? 0 : it->second;
        // An oversized UID stays among the requested ones so that it is still reported in its
        // place, but it adds no bytes because it is not downloaded.
        if (size > m_settings.max_message_bytes) {
            current.first.push_back(uid);
            current.second.push_back(uid);
            continue;
        }
        // The test for bytes > 0 lets a message larger than the batch bound, but within the
        // message cap, start a chunk. Without it, such a message at the start of the group would
        // first push an empty chunk.
        if (bytes > 0 && bytes + size > m_settings.max_batch_bytes) {
            chunks.push_back(std::move(current));
            current = {};
            bytes = 0;
        }
        current.first.push_back(uid);
        bytes += size;
    }
    // The last chunk may hold oversized UIDs alone. It is kept so that they reach the caller as
    // unresolved.
    if (!current.first.empty())
        chunks.push_back(std::move(current));
    return chunks;
}

// True when plan_chunks can plan this group without sending a command, which matters while a fetch
// is in flight.
bool MailboxScanner::sizes_known(std::vector<std::string> const& group, std::string const& payload_item) const
{
    if (!fetches_whole_message(payload_item))
        return true; // planning asks for sizes only before whole messages
    return std::all_of(group.begin(), group.end(), [&](std::string const& uid) { return m_sizes.contains(uid); });
}

// Sends a chunk's fetch without reading the answer. The UIDs are filtered just as in fetch_chunk,
// and the two must stay alike, since fetch_chunk matches this answer against its own list. Returns
// nothing when there is nothing to download or the send failed.
std::optional<ImapClient::PendingFetch> MailboxScanner::send_ahead(std::vector<std::string> const& requested,
    std::vector<std::string> const& oversized, std::string const& query)
{
    std::set<std::string> too_large(oversized.begin(), oversized.end());
    std::vector<std::string> fetch;
    for (auto const& uid : requested) {
        if (!too_large.contains(uid))
            fetch.push_back(uid);
    }
    if (fetch.empty())
        return std::nullopt;
    try {
        return m_connection.send_uid_fetch(join(fetch, ","), query, m_settings.max_batch_bytes);
    } catch (core::Failure const&) {
        return std::nullopt; // the ordinary fetch meets the same fault and reports it
    }
}

// Downloads one planned chunk and reports each requested UID as a message or as unresolved, in
// requested order whatever order the server answered in.
MessageBatch MailboxScanner::fetch_chunk(std::vector<std::string> const& requested, std::vector<std::string> const& oversized,
    std::string const& query, std::string const& payload_item, ImapClient::PendingFetch const* first)
{
    std::set<std::string> too_large(oversized.begin(), oversized.end());
    std::vector<std::string> fetch;
    for (auto const& uid : requested) {
        if (!too_large.contains(uid))
            fetch.push_back(uid);
    }
    std::map<std::string, std::string> fetched;
    std::vector<std::string> unresolved_list;
    // With only oversized UIDs no fetch is made. send_ahead sends nothing in that case either, so
    // no answer is left unread.
    if (!fetch.empty())
        message_fetch(fetch, query, payload_item, fetched, unresolved_list, first);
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

// Stores the request only; the first command goes out in next(). The scanner is held by pointer
// and must outlive the stream.
MailboxScanner::BatchStream::BatchStream(MailboxScanner& scanner, std::vector<std::string> uids, std::string query)
    : m_scanner(&scanner)
    , m_uids(std::move(uids))
    , m_query(std::move(query))
{
}

MailboxScanner::BatchStream::BatchStream(BatchStream&& other) noexcept
    : m_scanner(other.m_scanner)
    , m_uids(std::move(other.m_uids))
    , m_query(std::move(other.m_query))
    , m_position(other.m_position)
    , m_pending(std::move(other.m_pending))
    , m_ahead(std::move(other.m_ahead))
{
    // Moving from an optional leaves it engaged. Without the reset, both destructors would abandon
    // the same fetch.
    other.m_ahead.reset();
}

MailboxScanner::BatchStream::~BatchStream()
{
    // A consumer that stops early leaves a fetch in flight: its answer is read and
    // dropped by the connection's next command.
    if (m_ahead && m_ahead->sent)
        m_scanner->m_connection.abandon(*m_ahead->sent);
}

// Hands out the next planned chunk, planning another group of up to message_batch_size UIDs when
// the queue is empty. An empty result means the end of the UIDs or, with allow_commands false,
// possibly just that sizes are missing.
std::optional<MailboxScanner::BatchStream::Chunk> MailboxScanner::BatchStream::take_chunk(
    std::string const& payload_item, bool allow_commands)
{
    if (m_pending.empty()) {
        if (m_position >= m_uids.size())
            return std::nullopt;
        size_t end = std::min(m_uids.size(), m_position + m_scanner->m_settings.message_batch_size);
        std::vector<std::string> group(m_uids.begin() + long(m_position), m_uids.begin() + long(end));
        if (!allow_commands && !m_scanner->sizes_known(group, payload_item))
            return std::nullopt;
        // The position moves only after the size check, so a refused group is planned by a later
        // call rather than skipped.
        m_position = end;
        for (auto& [requested, oversized] : m_scanner->plan_chunks(group, payload_item))
            m_pending.push_back(Chunk { std::move(requested), std::move(oversized), std::nullopt });
    }
    Chunk chunk = std::move(m_pending.front());
    m_pending.pop_front();
    return chunk;
}

// Returns one batch per call and nothing at the end. For chunks A, B and C with known sizes, the
// first call sends A and B and reads A; the second sends C and reads B.
std::optional<MessageBatch> MailboxScanner::BatchStream::next()
{
    std::string payload_item = payload_item_of(m_query);
    if (!m_ahead) {
        m_ahead = take_chunk(payload_item, true);
        if (!m_ahead)
            return std::nullopt;
    }
    Chunk current = std::move(*m_ahead);
    m_ahead.reset();
    // Nothing was sent yet if the chunk was just taken or if sending it ahead failed, so it is
    // tried again here.
    if (!current.sent)
        current.sent = m_scanner->send_ahead(current.requested, current.oversized, m_query);
    // The next fetch goes out before this one's answer is read; planning it must not
    // need a command of its own while this one is in flight.
    if (current.sent) {
        // An empty result here does not end the stream. The next call asks again with commands
        // allowed and finds either the sizes or the true end.
        m_ahead = take_chunk(payload_item, false);
        if (m_ahead)
            m_ahead->sent = m_scanner->send_ahead(m_ahead->requested, m_ahead->oversized, m_query);
    }
    return m_scanner->fetch_chunk(current.requested, current.oversized, m_query, payload_item,
        current.sent ? &*current.sent : nullptr);
}

// Duplicate and non-numeric UIDs are dropped, and UID is added to the query if absent, because
// answers are matched to requests by it.
MailboxScanner::BatchStream MailboxScanner::iter_message_batches(std::vector<std::string> const& uids,
    std::optional<std::string> query)
{
    std::string normalized = normalize_fetch_query(query ? *query : std::string(MESSAGE_QUERY));
    (void)payload_item_of(normalized); // refuse a query without message data up front
    return BatchStream(*this, normalize_uids(uids), std::move(normalized));
}

// Fetches one group at once, without sending ahead. UIDs that could not be read are simply absent
// from the map, so the caller must compare it with the request.
std::map<std::string, std::string> MailboxScanner::fetch_messages(std::vector<std::string> const& uids,
    std::optional<std::string> query)
{
    std::vector<std::string> normal = normalize_uids(uids);
    // The limit applies after duplicates are dropped: with a batch size of 2, the UIDs 7, 7 and 9
    // are accepted.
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
