/*
 * Finds the messages of a mailbox whose Shanghai day lies in a range, and holds the retry and
 * parsing steps that the download shares. A scan opens the mailbox, lists its UIDs and reads their
 * headers in batches. A failure up to the listing throws, while a header that cannot be read only
 * leaves its message undated, and undated messages are kept. Each FETCH record is reduced to a
 * rebuilt metadata line and a payload, and the extract functions read the line back. Sizes met on
 * the way go into m_sizes, which saves the download planner a command. The fetches rely on a
 * mailbox being selected already.
 */
#include "mail/mailbox_scanner.h"
#include "mail/mailbox_scanner_detail.h"

#include "core/hashing.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace tallywick::mail {

namespace scan_detail {

// Accepts ASCII digits whatever the locale and rejects empty text. This is the gate that UIDs and
// sizes pass before they are put into commands or converted to numbers.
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

// Changes ASCII letters only, so other bytes pass through untouched.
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
    // The dot is searched for after the last '<', so dots inside the section are left alone:
    // "BODY[1.2]<0.50>" becomes "BODY[1.2]<0>".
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
    // "BODY" without a section asks for the structure and so counts as metadata, while "BODY[]" is
    // not in the set and counts as data. Only the first data item is used; later ones in the query
    // are ignored.
    static std::set<std::string> const metadata { "UID", "FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE",
        "BODYSTRUCTURE", "BODY", "MODSEQ", "X-GM-LABELS", "X-GM-MSGID", "X-GM-THRID" };
    for (auto const& item : split_fetch_items(query)) {
        if (!metadata.contains(upper(item)))
            return answer_key(item);
    }
    throw core::InvalidArgument("FETCH query has no message data item");
}

// Expects the name in the form answer_key returns. A partial such as "BODY[]<0>" does not match,
// so no sizes are asked for and no message cap applies to it.
bool fetches_whole_message(std::string const& payload_item)
{
    return payload_item == "RFC822" || payload_item == "BODY[]";
}

}

using namespace scan_detail;

MailboxScanError::MailboxScanError(std::string text)
    : Failure("MailboxScanError", std::string(REASON_CODE), std::string(USER_MESSAGE), std::move(text))
{
}

// Normalizing first means that a UID given twice is hashed and counted once, and that non-numeric
// entries are left out of the error.
static std::vector<std::string> hash_all(std::vector<std::string> const& uids)
{
    std::vector<std::string> hashes;
    for (auto const& uid : normalize_uids(uids))
        hashes.push_back(uid_hash(uid));
    return hashes;
}

// Delegates so that the error text and the stored list come from one hashing pass. The unused int
// tells the two constructors apart, since both take a vector of strings.
UnresolvedMailboxInputError::UnresolvedMailboxInputError(std::vector<std::string> const& unresolved_uids)
    : UnresolvedMailboxInputError(hash_all(unresolved_uids), 0)
{
}

// The base is initialized before the member, so the text is built from hashes before they are
// moved away.
UnresolvedMailboxInputError::UnresolvedMailboxInputError(std::vector<std::string> hashes, int)
    : Failure("UnresolvedMailboxInputError", std::string(REASON_CODE), std::string(USER_MESSAGE),
          std::string(REASON_CODE) + "; unresolved_count=" + std::to_string(hashes.size()) + "; uid_hashes=" + join(hashes, ","))
    , m_uid_hashes(std::move(hashes))
{
}

// Carries the hashes, not the UIDs themselves, so the payload can be logged without them.
core::Json UnresolvedMailboxInputError::diagnostic_payload() const
{
    core::Json payload = core::Json::object();
    payload["event"] = "unresolved_mailbox_input";
    payload["reason_code"] = REASON_CODE;
    payload["unresolved_count"] = unresolved_count();
    payload["uid_hashes"] = m_uid_hashes;
    return payload;
}

// Keeps the first occurrence of each numeric UID in the given order: 5, x, 5, 3 gives 5, 3. The
// comparison is textual, so "05" and "5" count as different.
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

// Tests for a whole word in any case; word itself must be given in upper case. Dots and hyphens
// count as part of a word, so "UID" is not found inside "X-UID" or "UID.X".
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

// Returns the digits that follow the word UID and at least one space: "3 (UID 42)" gives "42". An
// occurrence without digits is passed over and the search goes on.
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

// The digits after RFC822.SIZE in FETCH metadata (at most 18, so they fit).
static std::optional<std::uint64_t> extract_size(std::string_view metadata)
{
    for (size_t pos = 0; pos < metadata.size(); ++pos) {
        // The name is 11 characters long, so the digits start at 12, after exactly one space. The
        // length test comes before the read of that space.
        if (!word_at(metadata, pos, "RFC822.SIZE") || pos + 11 >= metadata.size() || metadata[pos + 11] != ' ')
            continue;
        size_t start = pos + 12, end = start;
        while (end < metadata.size() && metadata[end] >= '0' && metadata[end] <= '9')
            ++end;
        if (end > start && end - start <= 18)
            return std::stoull(std::string(metadata.substr(start, end - start)));
    }
    return std::nullopt;
}

// Lets a caller supply sizes it already knows, so that planning need not ask for them. A newer
// size replaces the older one.
void MailboxScanner::remember_sizes(std::map<std::string, std::uint64_t> const& sizes)
{
    for (auto const& [uid, size] : sizes)
        m_sizes.insert_or_assign(uid, size);
}

// The first INTERNALDATE decides: if its quoted text is missing or cannot be parsed, the result is
// empty and no later occurrence is tried. The time is converted to Shanghai, as the Date header
// is, so both give days in the same zone.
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

// Keeps 12 hex digits, or 48 bits, of the hash: enough to match up log entries for a UID or a
// joined set, but not a guarantee of uniqueness.
std::string uid_hash(std::string_view uid_or_set)
{
    return core::sha256_hex(uid_or_set).substr(0, 12);
}

// Makes sure the query asks for UID, since records without one cannot be matched to a request:
// "(BODY.PEEK[])" becomes "(UID BODY.PEEK[])". A query that already has it, in any case, is only
// trimmed.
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
    // These bounds keep the loops going. A header batch size of 0 would make the scan repeat the
    // same position for ever, and with max_attempts of 0 each fetch would give up without sending
    // a command.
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

// EXAMINE opens the mailbox read-only, so reading messages does not change their flags. An
// ImapError and a refused status become the same MailboxScanError.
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

// Lists the whole mailbox and filters by day here, after the dates are known. The range is
// half-open: since the 1st and before the 2nd keeps only the 1st. The result follows the order of
// the server's SEARCH answer.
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
        // The range is not passed to the server, because IMAP's own date search disregards time
        // and zone and could differ from the Shanghai day at the edges.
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
            // One bad token fails the whole scan, since dropping it could hide a message. A search
            // line with no tokens at all is a valid empty result.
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
        // header_fetch leaves an entry for each UID, even a failed one; the fallback treats an
        // absent entry as undated too.
        MessageRef ref = it != fetched.end() ? it->second : MessageRef { uid, std::nullopt, std::nullopt };
        auto effective = ref.effective_date();
        // Only a known day can exclude a message. An undated one is kept, so a bad header cannot
        // make it vanish from the run.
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

// Fetches one set up to max_attempts times and returns its records as pairs. When all attempts
// fail it returns an empty list instead of throwing, which the callers see as every UID missing.
std::vector<MailboxScanner::Pair> MailboxScanner::retrying_fetch(std::vector<std::string> const& uids,
    std::string const& query, std::string const& payload_item, std::string_view purpose, size_t response_budget,
    ImapClient::PendingFetch const* first)
{
    std::string uid_set = join(uids, ",");
    std::string reason = "malformed_response";
    for (size_t attempt = 0; attempt < m_settings.max_attempts; ++attempt) {
        try {
            // Only the first attempt may read an answer already in flight; later ones send the
            // whole set again with the same budget.
            ImapResponse response = attempt == 0 && first ? m_connection.receive(*first)
                                                          : m_connection.uid_fetch(uid_set, query, response_budget);
            if (!response.ok()) {
                reason = "fetch_status";
                continue;
            }
            std::vector<Pair> pairs;
            for (auto& record : response.fetches) {
                // Metadata in one canonical order; payload bytes never mix into it.
                std::string metadata = std::to_string(record.sequence) + " (";
                // The rebuilt line looks like "3 (UID 42 RFC822.SIZE 2048)". Values of an
                // unexpected kind are left out, so the extract functions find nothing rather than
                // something wrong.
                if (auto const* uid = record.find("UID"); uid && uid->is_atom())
                    metadata += "UID " + uid->text;
                if (auto const* date = record.find("INTERNALDATE"); date && date->is_string())
                    metadata += " INTERNALDATE \"" + date->text + "\"";
                if (auto const* size = record.find("RFC822.SIZE"); size && size->is_atom())
                    metadata += " RFC822.SIZE " + size->text;
                metadata += ")";
                Pair pair { std::move(metadata), std::nullopt };
                // Quotes are dropped from the name because answer_key drops them too, and
                // otherwise a quoted field list would not match. NIL turns into an empty payload,
                // while no matching item leaves it unset.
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
            // The first OK response ends the retries even if records are missing from it. Finding
            // the gaps and asking for them again is left to the caller.
            return pairs;
        } catch (core::Failure const& error) {
            reason = error.type_name();
        } catch (std::exception const&) {
            reason = core::describe_exception(std::current_exception()).type_name;
        }
    }
    emit({ { "event", "imap_fetch_retry_exhausted" }, { "purpose", purpose }, { "batch_size", uids.size() },
        { "attempts", m_settings.max_attempts }, { "reason", reason } });
    // The callers then halve the set, and each half gets its own full number of attempts. With
    // three attempts, two UIDs that keep failing cost 3 + 3 + 3 = 9 fetches.
    return {};
}

// Reads dates and sizes for a group, halving what is missing as message_fetch does. Each UID gets
// an entry in out, undated if its header could not be read, so the scan goes on.
void MailboxScanner::header_fetch(std::vector<std::string> const& uids, std::map<std::string, MessageRef>& out)
{
    // Must name the item that HEADER_QUERY asks for. If the two differed, no payload would match
    // and the messages would all end undated.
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
        // The UID counts as answered before its Date is looked at, so a header with a missing or
        // unreadable Date is not fetched again.
        parsed.insert(*uid);
        MessageRef ref { *uid, std::nullopt, extract_internal_date(pair.metadata), extract_size(pair.metadata) };
        // Stored on the scanner as well as in the reference, so that plan_chunks and sizes_known
        // can use it in a later download.
        if (ref.size)
            m_sizes.insert_or_assign(*uid, *ref.size);
        // Without a usable Date field, message_date stays empty and the reference still carries
        // the server's internal date if there was one.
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
    // A header that fails alone is reported and recorded as undated, not thrown. This also ends
    // the recursion.
    if (uids.size() == 1) {
        emit({ { "event", "imap_fetch_failed" }, { "purpose", "header" }, { "batch_size", 1 },
            { "uid_set_hash", uid_hash(uids.front()) } });
        out.insert_or_assign(uids.front(), MessageRef { uids.front(), std::nullopt, std::nullopt });
        return;
    }
    // Only the missing UIDs are asked for again: if 7 of 200 are missing, the next fetches cover 3
    // and 4.
    size_t half = std::max<size_t>(1, missing.size() / 2);
    header_fetch({ missing.begin(), missing.begin() + long(half) }, out);
    if (half < missing.size())
        header_fetch({ missing.begin() + long(half), missing.end() }, out);
}

}
