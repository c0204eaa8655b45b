/*
 * Turns a list of message UIDs into staged files and source records, one message at a time and in
 * request order. harvest selects the mailbox, pulls download batches and passes each UID with its
 * bytes, if any, to harvest_message. That tries up to three copies until one yields MIME nodes,
 * then process walks it, stages what is kept and gathers records in a Work object. Failures inside
 * process become an unresolved result, so the remaining messages still run and harvest throws at
 * the end. The link budget is shared by all messages of one harvester, and begin_message must
 * precede process.
 */
#include "mail/message_harvester.h"

#include "core/failure.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "mail/harvest_phases.h"
#include "mail/source_record.h"
#include "mail/staging_files.h"

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

namespace tallywick::mail {

namespace {

using core::Json;

// Starts from the values of a message about which nothing is known yet. Every key exists from the
// start, so a path that stops early still writes a complete record, and process can read back
// counters such as staging_write_count before adding to them.
Json fresh_diagnostic(std::string const& uid)
{
    Json diagnostic = Json::object();
    diagnostic["email_id"] = uid;
    diagnostic["sender"] = "";
    diagnostic["subject"] = "";
    diagnostic["fetch_attempts"] = Json::array();
    diagnostic["selected_fetch_mode"] = nullptr;
    diagnostic["fetch_has_usable_bytes"] = false;
    diagnostic["mime_parse_success"] = false;
    diagnostic["mime_structure_usable"] = false;
    diagnostic["mime_part_count"] = 0;
    diagnostic["attachment_detected"] = false;
    diagnostic["attachments"] = Json::array();
    diagnostic["staging_write_count"] = 0;
    diagnostic["staging_write_failures"] = 0;
    diagnostic["entered_main_chain"] = false;
    diagnostic["terminal_status"] = STATUS_UNINITIALIZED;
    return diagnostic;
}

Json fetch_attempt(std::string_view mode)
{
    Json attempt = Json::object();
    attempt["mode"] = std::string(mode);
    attempt["status"] = "";
    attempt["has_tuple_payload"] = false;
    attempt["raw_bytes_len"] = 0;
    attempt["error"] = nullptr;
    return attempt;
}

// Marks the first listed part of that name not yet staged or failed; a file the walk
// did not list (a zip member, a retained container) gets its own entry.
void record_staging_mark(Json& attachments, StagingMark mark)
{
    Json error = mark.error ? Json(*mark.error) : Json(nullptr);
    for (Json& entry : attachments) {
        // Skipping entries already marked lets equal names pair up in order. With two parts named
        // a.pdf, the first mark settles the first entry; the second mark finds that one staged or
        // failed and settles the second.
        if (!entry["staged"].get<bool>() && entry["staging_error"].is_null() && entry["filename"] == mark.filename) {
            // Reads error before the next line moves it away; the order of the two matters.
            entry["staged"] = error.is_null();
            entry["staging_error"] = std::move(error);
            return;
        }
    }
    Json entry = Json::object();
    entry["filename"] = mark.filename;
    entry["content_type"] = mark.content_type;
    entry["content_disposition"] = mark.content_disposition;
    entry["payload_bytes_len"] = mark.payload_bytes_len;
    entry["staged"] = error.is_null();
    entry["staging_error"] = std::move(error);
    attachments.push_back(std::move(entry));
}

// The process-wide short-link expander, built only when a short link first needs it.
class ProcessWideExpander final : public LinkExpander {
public:
    std::string expand(std::string_view url) override { return BwjfShortLinkExpander::process_wide().expand(url); }
};

}

// What one message builds up while it is processed. The records reach the result only when process
// returns normally; if it throws midway, those already gathered are dropped with this object.
struct MessageHarvester::Work {
    std::string uid;
    Json diagnostic;
    std::vector<SourceRecord> records;
};

// The link budget reads m_options, not the moved-from parameter. This relies on m_options being
// declared before m_link_budget in the class, since members are initialized in declaration order.
MessageHarvester::MessageHarvester(MessageSource& source, DiagnosticStreams const& diagnostics,
    std::filesystem::path staging_dir, HarvestOptions options)
    : m_source(source)
    , m_diagnostics(diagnostics)
    , m_staging_dir(std::move(staging_dir))
    , m_options(std::move(options))
    , m_link_budget(m_options.links_per_message, m_options.links_per_run)
{
    // Static, so the default expander outlives every harvester whose normalizer is built on it.
    static ProcessWideExpander process_wide;
    m_normalizer.emplace(m_options.link_expander ? *m_options.link_expander : process_wide);
}

std::vector<SourceRecord> MessageHarvester::harvest(std::vector<std::string> const& uids, std::string_view mailbox)
{
    if (!m_source.is_open()) {
        core::log_error("Not connected to IMAP server.");
        return {};
    }
    m_source.select_mailbox(mailbox);
    // Duplicates go here, so a UID listed twice is harvested once, and the chunk estimate below
    // counts distinct UIDs.
    std::vector<std::string> normal = normalize_uids(uids);
    size_t batch_size = m_source.settings().message_batch_size;
    // Rounds up: 51 UIDs at 25 per batch give (51 + 24) / 25 = 3. The batch size must be above
    // zero. An empty list still gives 1.
    size_t total = std::max<size_t>(1, (normal.size() + batch_size - 1) / batch_size);

    std::vector<SourceRecord> records;
    std::vector<std::string> unresolved;
    std::unique_ptr<MessageBatches> stream = m_source.batches(normal, std::string(MESSAGE_QUERY));
    size_t chunk = 0;
    while (true) {
        std::optional<MessageBatch> batch = stream->next();
        if (!batch)
            break;
        ++chunk;
        // The total is an estimate by message count, while byte limits can cut batches shorter.
        // The larger number is shown, so a third chunk against an estimate of 2 logs as 3/3.
        core::log_info("Processing chunk " + std::to_string(chunk) + "/" + std::to_string(std::max(total, chunk)));
        std::map<std::string, std::string> bytes_by_uid;
        for (auto& [uid, bytes] : batch->messages)
            bytes_by_uid.emplace(uid, std::move(bytes));
        batch->messages.clear();
        // Walks the requested UIDs, not the downloaded ones: this keeps request order and gives a
        // message missing from the batch its turn too, with no bytes, which sends harvest_message
        // to single fetches.
        for (std::string const& uid : batch->requested_uids) {
            std::optional<std::string> bytes;
            if (auto it = bytes_by_uid.find(uid); it != bytes_by_uid.end()) {
                bytes = std::move(it->second);
                bytes_by_uid.erase(it);
            }
            MessageHarvest harvested = harvest_message(uid, std::move(bytes));
            if (!harvested.resolved)
                unresolved.push_back(uid);
            for (auto& record : harvested.records)
                records.push_back(std::move(record));
        }
        // Raw bytes still held are released before the pause and before the stream is asked for
        // the next batch, which keeps peak memory down.
        bytes_by_uid.clear();
        batch.reset();
        if (m_options.batch_pause.count() > 0)
            std::this_thread::sleep_for(m_options.batch_pause);
    }

    // Checked only after the last batch, so one unreadable message does not stop the others. The
    // throw discards the records gathered here, and the event is written first because nothing
    // runs after it.
    if (!unresolved.empty()) {
        UnresolvedMailboxInputError error(unresolved);
        m_diagnostics.append(SCAN_DIAGNOSTICS_FILE, error.diagnostic_payload());
        throw error;
    }
    return records;
}

// One single-message fetch. The outcome is written into attempt in all three cases: bytes, no
// bytes, or a core::Failure, which is swallowed so that the caller can go on to its next step.
// Other exception types pass through.
std::optional<std::string> MessageHarvester::refetch(std::string const& uid, std::string_view query, Json& attempt)
{
    try {
        std::map<std::string, std::string> fetched = m_source.fetch(uid, std::string(query));
        auto it = fetched.find(uid);
        // An empty body counts as no payload, just like an absent UID.
        if (it != fetched.end() && !it->second.empty()) {
            attempt["status"] = "OK";
            attempt["has_tuple_payload"] = true;
            // The length is taken before the bytes are moved out on return.
            attempt["raw_bytes_len"] = it->second.size();
            return std::move(it->second);
        }
        attempt["status"] = "NO_PAYLOAD";
        attempt["error"] = "uid_fetch_no_payload";
    } catch (core::Failure const&) {
        // ImapError from the session, MailboxScanError or InvalidArgument from the scanner.
        attempt["status"] = "EXCEPTION";
        attempt["error"] = core::describe_exception(std::current_exception()).type_name;
    }
    return std::nullopt;
}

MessageHarvest MessageHarvester::harvest_message(std::string const& uid, std::optional<std::string> batch_bytes)
{
    Work work;
    work.uid = uid;
    work.diagnostic = fresh_diagnostic(uid);
    m_link_budget.begin_message();

    struct Step {
        char const* label;
        char const* query;
    };
    // Tried in order until one copy is usable. A batch copy takes the place of the first step, so
    // there are at most three attempts: batch, RFC822_RETRY, BODY.PEEK[] with it, or RFC822,
    // RFC822_RETRY, BODY.PEEK[] without.
    constexpr Step plan[] = {
        { FETCH_MODE_RFC822, "(RFC822)" },
        { FETCH_MODE_RFC822_RETRY, "(RFC822)" },
        { FETCH_MODE_BODY_PEEK, "(BODY.PEEK[])" },
    };

    MessageHarvest result;
    // Holds the reason of the latest failed step. If the batch copy has no usable structure and
    // both refetches bring nothing, the message ends as fetch_no_usable_bytes, although
    // fetch_has_usable_bytes stays true.
    std::string status = STATUS_UNINITIALIZED;
    std::optional<ParsedMessage> usable;
    std::string raw;
    for (size_t step = 0; step < std::size(plan) && !usable; ++step) {
        std::optional<std::string> bytes;
        if (step == 0 && batch_bytes) {
            Json attempt = fetch_attempt(FETCH_MODE_BATCH);
            attempt["status"] = "OK";
            attempt["has_tuple_payload"] = true;
            attempt["raw_bytes_len"] = batch_bytes->size();
            work.diagnostic["fetch_attempts"].push_back(std::move(attempt));
            bytes = std::move(batch_bytes);
            batch_bytes.reset();
        } else {
            Json attempt = fetch_attempt(plan[step].label);
            bytes = refetch(uid, plan[step].query, attempt);
            // Appended after refetch, which fills in the attempt's status, length and error.
            work.diagnostic["fetch_attempts"].push_back(std::move(attempt));
        }
        if (!bytes || bytes->empty()) {
            status = STATUS_FETCH_NO_USABLE_BYTES;
            continue;
        }
        work.diagnostic["fetch_has_usable_bytes"] = true;
        try {
            ParsedMessage parsed = parse_mime_message(*bytes, m_options.mime_limits);
            work.diagnostic["mime_parse_success"] = parsed.parse_success;
            if (parsed.parse_success) {
                work.diagnostic["sender"] = parsed.sender;
                work.diagnostic["subject"] = parsed.subject;
            }
            // The presence of nodes decides whether a copy is usable; parse_success is only
            // recorded.
            if (parsed.nodes.empty()) {
                status = STATUS_MIME_STRUCTURE_UNUSABLE;
                continue;
            }
            // This is the plan's label, so a batch copy shows as RFC822 here and as
            // UID_BATCH_RFC822 in fetch_attempts.
            work.diagnostic["selected_fetch_mode"] = plan[step].label;
            work.diagnostic["mime_structure_usable"] = true;
            usable = std::move(parsed);
        } catch (std::bad_alloc const&) {
            // The walk never throws on hostile bytes; a message too large to walk in memory
            // is as unusable as one the MIME library cannot read.
            status = STATUS_MIME_STRUCTURE_UNUSABLE;
        }
    }

    // Returns with resolved still false and no records, which is how harvest learns that the UID
    // is unresolved.
    if (!usable) {
        work.diagnostic["terminal_status"] = status;
        m_diagnostics.append(EXTRACT_DIAGNOSTICS_FILE, work.diagnostic);
        result.diagnostic = std::move(work.diagnostic);
        return result;
    }

    try {
        process(work, *usable);
    } catch (std::exception const&) {
        // Staging (StagingError, std::filesystem), the receipt renderer and allocation
        // raise std::exception types: the message is then reported unresolved, never lost.
        core::FailureInfo info = core::describe_exception(std::current_exception());
        // The exception's message goes into the fingerprint only; the event and the log line carry
        // the type name and the fingerprint, and the UID appears hashed.
        std::string fingerprint = core::failure_fingerprint(info.type_name, info.message);
        Json event = Json::object();
        event["event"] = "message_processing_exception";
        event["terminal_status"] = STATUS_PROCESSING_EXCEPTION;
        event["exception_type"] = info.type_name;
        event["exception_fingerprint"] = fingerprint;
        event["uid_hash"] = uid_hash(uid);
        m_diagnostics.append(SCAN_DIAGNOSTICS_FILE, event);
        m_diagnostics.append(EXTRACT_DIAGNOSTICS_FILE, event);
        core::log_error("Message processing failed [" + info.type_name + ":" + fingerprint + "]");
        // The full diagnostic goes back to the caller with this status, while the extract stream
        // has received the shorter event in its place.
        work.diagnostic["terminal_status"] = STATUS_PROCESSING_EXCEPTION;
        result.diagnostic = std::move(work.diagnostic);
        return result;
    }
    m_diagnostics.append(EXTRACT_DIAGNOSTICS_FILE, work.diagnostic);
    result.resolved = true;
    result.records = std::move(work.records);
    result.diagnostic = std::move(work.diagnostic);
    return result;
}

void MessageHarvester::process(Work& work, ParsedMessage& parsed)
{
    Json& diagnostic = work.diagnostic;
    diagnostic["mime_part_count"] = parsed.nodes.size();
    std::string sender_addr = parsed.from.address;
    MessageFacts facts { work.uid, parsed.subject, parsed.sender, 4 };

    MessageWalk walk = walk_message(
        WalkInput { work.uid, parsed, m_options.mime_limits, m_options.html_limits, *m_normalizer, m_diagnostics });
    // Entries are listed as unstaged before any file is written, so that the marks returned by
    // staging have something to match.
    for (AttachmentPart const& part : walk.file_parts) {
        diagnostic["attachment_detected"] = true;
        Json entry = Json::object();
        entry["filename"] = part.filename;
        entry["content_type"] = part.content_type;
        entry["content_disposition"] = part.content_disposition;
        entry["payload_bytes_len"] = part.payload_bytes_len;
        entry["staged"] = false;
        entry["staging_error"] = nullptr;
        diagnostic["attachments"].push_back(std::move(entry));
    }

    // The tier depends on the body text, so it can be set only after the walk, and must be set
    // before facts goes to the receipt, staging and link phases.
    facts.tier = classify_email_tier(sender_addr, facts.subject, walk.body_text);
    std::filesystem::path folder = staging_message_folder(m_staging_dir, work.uid);
    auto count_staged = [&diagnostic](int written) {
        diagnostic["staging_write_count"] = diagnostic["staging_write_count"].get<int>() + written;
    };

    // The body receipt is the message's first record when there is one.
    BodyReceiptRenderer& renderer = m_options.body_receipts ? *m_options.body_receipts : m_body_receipts;
    if (std::optional<SourceRecord> receipt
        = stage_body_receipt(ReceiptInput { facts, walk.body_text, parsed.raw_date, renderer, folder, m_diagnostics })) {
        count_staged(1);
        work.records.push_back(std::move(*receipt));
    }

    // Only the attachments are moved out of the walk; its body text and links are still needed for
    // the link decisions below.
    ArchiveOutcome archives = expand_and_decide(ArchiveInput { std::move(walk.attachments), facts.tier, m_options.zip_limits });

    StagingOutcome staging = stage_files(StagingInput {
        facts, sender_domain(sender_addr), std::move(archives.outcomes), archives.own_extensions, folder, m_diagnostics });
    count_staged(staging.written);
    diagnostic["staging_write_failures"] = diagnostic["staging_write_failures"].get<int>() + staging.write_failures;
    Json& attachments = diagnostic["attachments"];
    for (StagingMark& mark : staging.marks)
        record_staging_mark(attachments, std::move(mark));
    // Rethrown only after counts and marks are recorded, so the diagnostic shows which files were
    // written before the failure. Links are then not decided, and harvest_message reports the
    // message unresolved.
    if (staging.failure)
        std::rethrow_exception(staging.failure);
    for (SourceRecord& record : staging.records)
        work.records.push_back(std::move(record));

    for (SourceRecord& record : decide_links(
             LinkInput { facts, sender_addr, walk.body_text, walk.links, archives.own_extensions, m_link_budget }))
        work.records.push_back(std::move(record));

    // Any record counts, including a receipt or a link alone. A message whose attachments were all
    // left unstaged but which gave one link record therefore ends as entered_main_chain, not
    // attachments_found_but_not_staged.
    bool entered = !work.records.empty();
    diagnostic["entered_main_chain"] = entered;
    if (entered)
        diagnostic["terminal_status"] = STATUS_ENTERED_MAIN_CHAIN;
    else if (diagnostic["attachment_detected"].get<bool>())
        diagnostic["terminal_status"] = STATUS_ATTACHMENTS_NOT_STAGED;
    else
        diagnostic["terminal_status"] = STATUS_NO_ATTACHMENT_PARTS;
}

}
