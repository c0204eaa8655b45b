#include "mail/message_harvester.h"

#include "core/failure.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "net/url_trace_sanitizer.h"
#include "mail/charset_decoder.h"
#include "mail/decision_tables.h"
#include "mail/email_fetcher.h"
#include "mail/html_body.h"
#include "mail/mime_walker.h"
#include "mail/source_record.h"
#include "mail/staging_files.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace tallywick::mail {

namespace {

using core::Json;

// Extensions of archive members worth reading; OFD and XML only count as siblings.
constexpr std::string_view ZIP_MEMBER_EXTENSIONS[] = { ".pdf", ".jpg", ".jpeg", ".png", ".ofd", ".xml", ".zip" };
constexpr std::string_view STAGED_EXTENSIONS[] = { ".pdf", ".jpg", ".jpeg", ".png", ".zip" };

template<size_t N>
bool one_of(std::string_view value, std::string_view const (&set)[N])
{
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Names from strangers' mail go into log lines without their control characters.
std::string printable(std::string_view text)
{
    std::string out = core::sanitize_utf8(text);
    for (char& c : out) {
        if ((unsigned char)c < 0x20 || c == 0x7F)
            c = '?';
    }
    return out;
}

// One file waiting in the attachment queue.
struct QueuedFile {
    std::string filename;
    std::string payload;
    std::string content_type;
    std::string content_disposition;
    std::string zip_context { ZIP_CONTEXT_DIRECT_ATTACHMENT };
    std::string container; // the archive it came from, for zip members
    int depth { 0 };       // archives it is nested in
};

// The queue's outcome for one file, in queue order.
struct QueueOutcome {
    QueuedFile file;
    Json decision;                  // null for an expanded archive
    size_t expanded_member_count { 0 };
    std::int64_t expanded_size { 0 }; // the expanded archive's own size (its bytes are released)
};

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

std::string text_of(Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// The process-wide short-link expander, built only when a short link first needs it.
class ProcessWideExpander final : public LinkExpander {
public:
    std::string expand(std::string_view url) override { return BwjfShortLinkExpander::process_wide().expand(url); }
};

}

struct MessageHarvester::Work {
    std::string uid;
    Json diagnostic;
    MessageFacts facts;
    std::string sender_addr;
    std::string sender_domain;
    std::vector<Json> records;
    UnknownCharsets unknown_charsets;
};

MessageHarvester::MessageHarvester(EmailFetcher& fetcher, HarvestOptions options)
    : m_fetcher(fetcher)
    , m_options(std::move(options))
    , m_link_budget(m_options.links_per_message, m_options.links_per_run)
{
    static ProcessWideExpander process_wide;
    m_normalizer.emplace(m_options.link_expander ? *m_options.link_expander : process_wide);
}

std::vector<Json> MessageHarvester::harvest(std::vector<std::string> const& uids, std::string_view mailbox)
{
    ImapClient* connection = m_fetcher.connection();
    if (!connection || !connection->is_open()) {
        core::log_error("Not connected to IMAP server.");
        return {};
    }
    MailboxScanner scanner = m_fetcher.make_scanner(m_options.scanner);
    scanner.select_mailbox(mailbox);
    std::vector<std::string> normal = normalize_uids(uids);
    size_t batch_size = m_options.scanner.message_batch_size;
    size_t total = std::max<size_t>(1, (normal.size() + batch_size - 1) / batch_size);

    std::vector<Json> records;
    std::vector<std::string> unresolved;
    MailboxScanner::BatchStream stream = scanner.iter_message_batches(normal, std::string(MESSAGE_QUERY));
    size_t chunk = 0;
    while (true) {
        std::optional<MessageBatch> batch = stream.next();
        if (!batch)
            break;
        ++chunk;
        core::log_info("Processing chunk " + std::to_string(chunk) + "/" + std::to_string(std::max(total, chunk)));
        std::map<std::string, std::string> bytes_by_uid;
        for (auto& [uid, bytes] : batch->messages)
            bytes_by_uid.emplace(uid, std::move(bytes));
        batch->messages.clear();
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
        bytes_by_uid.clear();
        batch.reset();
        if (m_options.batch_pause.count() > 0)
            std::this_thread::sleep_for(m_options.batch_pause);
    }

    if (!unresolved.empty()) {
        UnresolvedMailboxInputError error(unresolved);
        m_fetcher.append_event(EmailFetcher::SCAN_DIAGNOSTICS_FILE, error.diagnostic_payload());
        throw error;
    }
    return records;
}

std::optional<std::string> MessageHarvester::refetch(std::string const& uid, std::string_view query, Json& attempt)
{
    try {
        MailboxScanner scanner = m_fetcher.make_scanner(m_options.scanner);
        std::map<std::string, std::string> fetched = scanner.fetch_messages({ uid }, std::string(query));
        auto it = fetched.find(uid);
        if (it != fetched.end() && !it->second.empty()) {
            attempt["status"] = "OK";
            attempt["has_tuple_payload"] = true;
            attempt["raw_bytes_len"] = it->second.size();
            return std::move(it->second);
        }
        attempt["status"] = "NO_PAYLOAD";
        attempt["error"] = "uid_fetch_no_payload";
    } catch (...) {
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
    constexpr Step plan[] = {
        { FETCH_MODE_RFC822, "(RFC822)" },
        { FETCH_MODE_RFC822_RETRY, "(RFC822)" },
        { FETCH_MODE_BODY_PEEK, "(BODY.PEEK[])" },
    };

    MessageHarvest result;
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
            if (parsed.nodes.empty()) {
                status = STATUS_MIME_STRUCTURE_UNUSABLE;
                continue;
            }
            work.diagnostic["selected_fetch_mode"] = plan[step].label;
            work.diagnostic["mime_structure_usable"] = true;
            usable = std::move(parsed);
        } catch (...) {
            status = STATUS_MIME_STRUCTURE_UNUSABLE;
        }
    }

    if (!usable) {
        work.diagnostic["terminal_status"] = status;
        m_fetcher.append_event(EmailFetcher::EXTRACT_DIAGNOSTICS_FILE, work.diagnostic);
        result.diagnostic = std::move(work.diagnostic);
        return result;
    }

    try {
        process(work, *usable);
    } catch (...) {
        core::FailureInfo info = core::describe_exception(std::current_exception());
        std::string fingerprint = core::failure_fingerprint(info.type_name, info.message);
        Json event = Json::object();
        event["event"] = "message_processing_exception";
        event["terminal_status"] = STATUS_PROCESSING_EXCEPTION;
        event["exception_type"] = info.type_name;
        event["exception_fingerprint"] = fingerprint;
        event["uid_hash"] = uid_hash(uid);
        m_fetcher.append_event(EmailFetcher::SCAN_DIAGNOSTICS_FILE, event);
        m_fetcher.append_event(EmailFetcher::EXTRACT_DIAGNOSTICS_FILE, event);
        core::log_error("Message processing failed [" + info.type_name + ":" + fingerprint + "]");
        work.diagnostic["terminal_status"] = STATUS_PROCESSING_EXCEPTION;
        result.diagnostic = std::move(work.diagnostic);
        return result;
    }
    m_fetcher.append_event(EmailFetcher::EXTRACT_DIAGNOSTICS_FILE, work.diagnostic);
    result.resolved = true;
    result.records = std::move(work.records);
    result.diagnostic = std::move(work.diagnostic);
    return result;
}

void MessageHarvester::process(Work& work, ParsedMessage& parsed)
{
    Json& diagnostic = work.diagnostic;
    work.unknown_charsets = std::move(parsed.unknown_charsets);
    work.facts.email_id = work.uid;
    work.facts.subject = parsed.subject;
    work.facts.sender = parsed.sender;
    work.sender_addr = parsed.from.address;
    work.sender_domain = sender_domain(work.sender_addr);

    // ---- The walk: body text, links, the message's own attachments.
    std::string body_text;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<QueuedFile> own_attachments;
    auto append_body = [&body_text](std::string const& text) {
        if (text.empty())
            return;
        if (!body_text.empty())
            body_text += '\n';
        body_text += text;
    };
    auto decode_text_part = [&work](MimeNode const& node) {
        DecodedText decoded = decode_charset(node.payload, node.charset, UndecodableBytes::Drop);
        if (!decoded.label_known)
            work.unknown_charsets.push_back(loggable_charset_label(node.charset));
        return std::move(decoded.text);
    };
    diagnostic["mime_part_count"] = parsed.nodes.size();
    if (parsed.node_limit_reached || parsed.depth_limit_reached) {
        Json event = Json::object();
        event["event"] = "mime_walk_bounded";
        event["email_id"] = work.uid;
        event["mime_part_count"] = parsed.nodes.size();
        event["node_limit_reached"] = parsed.node_limit_reached;
        event["depth_limit_reached"] = parsed.depth_limit_reached;
        event["max_nodes"] = m_options.mime_limits.max_nodes;
        event["max_depth"] = m_options.mime_limits.max_depth;
        m_fetcher.append_event(EmailFetcher::EXTRACT_DIAGNOSTICS_FILE, event);
        core::log_warning("MIME structure walked only to its bounds: " + std::to_string(parsed.nodes.size()) + " parts");
    }
    // HTML bytes the parser may still read for this message.
    size_t html_budget = m_options.html_limits.max_bytes;
    for (MimeNode& node : parsed.nodes) {
        bool attachment_disposition = contains(ascii_lower(node.content_disposition), "attachment");
        if (!node.container && !attachment_disposition && node.content_type == "text/plain") {
            append_body(decode_text_part(node));
        } else if (!node.container && !attachment_disposition && node.content_type == "text/html") {
            std::string markup = decode_text_part(node);
            HtmlLimits limits = m_options.html_limits;
            limits.max_bytes = html_budget;
            HtmlBody html = parse_html_body(markup, limits);
            html_budget = html.truncated ? 0 : html_budget - markup.size();
            if (html.bounded()) {
                Json event = Json::object();
                event["event"] = "html_body_bounded";
                event["email_id"] = work.uid;
                event["html_bytes"] = markup.size();
                event["parsed_bytes"] = html.parsed_bytes;
                event["truncated"] = html.truncated;
                event["flattened_tags"] = html.flattened_tags;
                m_fetcher.append_event(EmailFetcher::EXTRACT_DIAGNOSTICS_FILE, event);
                core::log_warning("HTML body read within its bounds: " + std::to_string(markup.size()) + " bytes, "
                    + std::to_string(html.flattened_tags) + " tags left out");
            }
            markup.clear();
            markup.shrink_to_fit();
            append_body(html.text);
            for (HtmlLink const& link : html.links) {
                std::string href = core::python_strip(link.href);
                if (href.empty())
                    continue;
                std::string normalized = m_normalizer->normalize(href);
                if (normalized != href) {
                    core::log_info("Normalized embedded invoice link: " + net::sanitize_url_for_log(href) + " -> "
                        + net::sanitize_url_for_log(normalized));
                }
                links.emplace_back(std::move(normalized), core::unicode_lower(core::python_strip(link.anchor_text)));
            }
        }
        if (node.filename) {
            diagnostic["attachment_detected"] = true;
            Json entry = Json::object();
            entry["filename"] = *node.filename;
            entry["content_type"] = node.content_type;
            entry["content_disposition"] = node.content_disposition;
            entry["payload_bytes_len"] = node.payload.size();
            entry["staged"] = false;
            entry["staging_error"] = nullptr;
            diagnostic["attachments"].push_back(std::move(entry));
            if (!node.payload.empty()) {
                QueuedFile file;
                file.filename = *node.filename;
                file.payload = std::move(node.payload);
                file.content_type = node.content_type;
                file.content_disposition = node.content_disposition;
                own_attachments.push_back(std::move(file));
            }
        }
        node.payload.clear();
        node.payload.shrink_to_fit();
    }
    for (std::string const& label : work.unknown_charsets) {
        Json event = Json::object();
        event["event"] = "charset_label_unknown";
        event["email_id"] = work.uid;
        event["charset_label"] = label;
        m_fetcher.append_event(EmailFetcher::EXTRACT_DIAGNOSTICS_FILE, event);
        core::log_warning("Unknown charset label decoded as UTF-8 or GB18030: " + printable(label));
    }

    int tier = classify_email_tier(work.sender_addr, work.facts.subject, body_text);
    work.facts.tier = tier;
    std::filesystem::path folder = staging_message_folder(m_fetcher.staging_dir(), work.uid);
    auto count_staged = [&diagnostic] {
        diagnostic["staging_write_count"] = diagnostic["staging_write_count"].get<int>() + 1;
    };

    auto inventory = [&](std::string const& filename, std::int64_t size, std::string const& content_type,
                         std::string const& disposition, SiblingFlags siblings, bool unzipped_pair,
                         std::string const& zip_context, Json const& decision, std::string_view status, bool entered) {
        Json event = Json::object();
        event["email_id"] = work.uid;
        event["sender"] = work.facts.sender;
        event["subject"] = work.facts.subject;
        event["original_filename"] = filename;
        event["attachment_ext"] = attachment_extension(filename);
        event["payload_size"] = size;
        event["mime_content_type"] = content_type;
        event["content_disposition"] = disposition;
        event["attachment_pair_key"] = attachment_pair_key(filename);
        event["sibling_pdf_present"] = siblings.pdf;
        event["sibling_ofd_present"] = siblings.ofd;
        event["sibling_xml_present"] = siblings.xml;
        event["provider_unzipped_pair_suspected"] = unzipped_pair;
        event["zip_context"] = zip_context;
        event["candidate_action"] = text_of(decision, "candidate_action");
        event["candidate_bucket"] = text_of(decision, "candidate_bucket");
        event["prefilter_reason_code"] = text_of(decision, "prefilter_reason_code");
        event["inventory_status"] = std::string(status);
        event["entered_main_chain"] = entered;
        return event;
    };

    // ---- Body receipt (first record of the message when there is one).
    BodyReceiptRenderer& renderer = m_options.body_receipts ? *m_options.body_receipts : m_no_receipts;
    std::optional<BodyReceipt> receipt = renderer.render(BodyReceiptInput {
        work.uid, work.facts.subject, work.facts.sender, body_text, parsed.raw_date });
    if (receipt && receipt->fields.is_object() && !receipt->fields.empty()) {
        std::filesystem::path path = stage_file(folder, receipt->file_name, receipt->pdf_bytes);
        count_staged();
        std::int64_t size = std::int64_t(receipt->pdf_bytes.size());
        work.records.push_back(build_body_receipt_source_record(work.facts, path, receipt->file_name, size));
        Json const& record = work.records.back();
        Json event = inventory(receipt->file_name, size, BODY_RECEIPT_CONTENT_TYPE, BODY_RECEIPT_DISPOSITION,
            SiblingFlags { true, false, false }, false, ZIP_CONTEXT_EMAIL_BODY_RECEIPT, record, INVENTORY_STAGED, true);
        event["staged_path"] = path.string();
        event["source_kind"] = ZIP_CONTEXT_EMAIL_BODY_RECEIPT;
        event["body_receipt_fields"] = receipt->fields;
        m_fetcher.append_event(EmailFetcher::ATTACHMENT_INVENTORY_FILE, event);
    }
    receipt.reset();

    // ---- The attachment queue: archives expanded, every other file decided.
    AttachmentExtensions own_extensions;
    for (QueuedFile const& file : own_attachments)
        own_extensions[attachment_pair_key(file.filename)].insert(attachment_extension(file.filename));

    ZipLimits const& limits = m_options.zip_limits;
    ZipBudget zip_budget;
    std::deque<QueuedFile> queue(std::make_move_iterator(own_attachments.begin()),
        std::make_move_iterator(own_attachments.end()));
    own_attachments.clear();
    std::vector<QueueOutcome> outcomes;
    auto decide = [&](QueuedFile file, std::string const& zip_context) {
        file.zip_context = zip_context;
        QueueOutcome outcome;
        outcome.decision = build_attachment_candidate_decision(AttachmentCandidate {
            file.filename, file.payload, tier, file.content_type, file.content_disposition, file.zip_context });
        outcome.file = std::move(file);
        outcomes.push_back(std::move(outcome));
    };
    while (!queue.empty()) {
        QueuedFile file = std::move(queue.front());
        queue.pop_front();
        if (attachment_extension(file.filename) != ".zip") {
            std::string context = file.zip_context;
            decide(std::move(file), context);
            continue;
        }
        int depth = file.depth + 1;
        if (depth > limits.max_depth) {
            core::log_warning("Zip archive nested too deeply, retained unopened: " + printable(file.filename));
            decide(std::move(file), ZIP_CONTEXT_CONTAINER_FAILED);
            continue;
        }
        ZipExpansion expansion = expand_zip(
            file.payload,
            [](std::string_view name) { return one_of(attachment_extension(name), ZIP_MEMBER_EXTENSIONS); },
            limits, zip_budget);
        size_t member_count = expansion.members.size();
        for (ZipMember& member : expansion.members) {
            QueuedFile inner;
            inner.filename = std::move(member.base_name);
            inner.payload = std::move(member.bytes);
            inner.content_type = file.content_type.empty() ? "application/zip" : file.content_type;
            inner.content_disposition = file.content_disposition;
            inner.zip_context = ZIP_CONTEXT_MEMBER_EXTRACTED;
            inner.container = file.filename;
            inner.depth = depth;
            queue.push_back(std::move(inner));
        }
        expansion.members.clear();
        if (!expansion.ok()) {
            core::log_warning("Zip archive could not be expanded (" + std::string(zip_failure_name(expansion.failure))
                + "), retained: " + printable(file.filename));
            decide(std::move(file), ZIP_CONTEXT_CONTAINER_FAILED);
        } else if (member_count == 0) {
            decide(std::move(file), ZIP_CONTEXT_CONTAINER_FILTERED);
        } else {
            QueueOutcome outcome;
            outcome.file = std::move(file);
            outcome.expanded_size = std::int64_t(outcome.file.payload.size());
            outcome.file.payload.clear();
            outcome.file.payload.shrink_to_fit();
            outcome.expanded_member_count = member_count;
            outcomes.push_back(std::move(outcome));
        }
    }

    // ---- Siblings: a pair key's extensions among own attachments and decided files.
    AttachmentExtensions decided_extensions;
    for (QueueOutcome const& outcome : outcomes) {
        if (!outcome.decision.is_null())
            decided_extensions[attachment_pair_key(outcome.file.filename)].insert(attachment_extension(outcome.file.filename));
    }
    auto has_extension = [](AttachmentExtensions const& map, std::string const& key, char const* extension) {
        auto it = map.find(key);
        return it != map.end() && it->second.count(extension) > 0;
    };
    auto siblings_of = [&](std::string const& key) {
        auto either = [&](char const* extension) {
            return has_extension(own_extensions, key, extension) || has_extension(decided_extensions, key, extension);
        };
        return SiblingFlags { either(".pdf"), either(".ofd"), either(".xml") };
    };
    bool railway_sender = work.sender_domain == decision_tables::CHINA_RAILWAY_MAIL_DOMAIN;
    auto unzipped_pair_of = [&](std::string const& key) {
        return railway_sender && has_extension(own_extensions, key, ".pdf") && has_extension(own_extensions, key, ".ofd")
            && !has_extension(own_extensions, key, ".zip");
    };

    // ---- Staging in queue order.
    Json& attachments = diagnostic["attachments"];
    auto mark_staged = [&attachments](QueuedFile const& file, Json error) {
        for (Json& entry : attachments) {
            if (!entry["staged"].get<bool>() && entry["staging_error"].is_null() && entry["filename"] == file.filename) {
                entry["staged"] = error.is_null();
                entry["staging_error"] = std::move(error);
                return;
            }
        }
        Json entry = Json::object();
        entry["filename"] = file.filename;
        entry["content_type"] = file.content_type;
        entry["content_disposition"] = file.content_disposition;
        entry["payload_bytes_len"] = file.payload.size();
        entry["staged"] = error.is_null();
        entry["staging_error"] = std::move(error);
        attachments.push_back(std::move(entry));
    };
    for (QueueOutcome& outcome : outcomes) {
        QueuedFile& file = outcome.file;
        std::string key = attachment_pair_key(file.filename);
        SiblingFlags siblings = siblings_of(key);
        bool unzipped_pair = unzipped_pair_of(key);
        if (outcome.decision.is_null()) {
            Json expanded = Json::object();
            expanded["candidate_action"] = "expanded";
            Json event = inventory(file.filename, outcome.expanded_size, file.content_type, file.content_disposition, siblings,
                unzipped_pair, file.zip_context, expanded, INVENTORY_ZIP_EXPANDED, false);
            event["zip_member_count"] = outcome.expanded_member_count;
            m_fetcher.append_event(EmailFetcher::ATTACHMENT_INVENTORY_FILE, event);
            continue;
        }
        Json const& decision = outcome.decision;
        std::string action = text_of(decision, "candidate_action");
        std::string extension = attachment_extension(file.filename);
        std::int64_t size = std::int64_t(file.payload.size());
        std::string_view status;
        std::optional<std::filesystem::path> staged;
        if (action == ACTION_DROP) {
            status = INVENTORY_DROPPED;
            core::log_info("Dropped A-layer candidate: " + printable(file.filename) + " ("
                + text_of(decision, "prefilter_reason_code") + ")");
        } else if (!one_of(extension, STAGED_EXTENSIONS)) {
            status = INVENTORY_UNSUPPORTED;
        } else {
            try {
                staged = stage_file(folder, file.filename, file.payload);
            } catch (...) {
                diagnostic["staging_write_failures"] = diagnostic["staging_write_failures"].get<int>() + 1;
                mark_staged(file, core::describe_exception(std::current_exception()).type_name);
                throw;
            }
            count_staged();
            mark_staged(file, nullptr);
            work.records.push_back(build_attachment_source_record(work.facts, decision,
                StagedFileFacts { *staged, file.filename, size, file.content_type, file.content_disposition, siblings,
                    unzipped_pair }));
            status = INVENTORY_STAGED;
            core::log_info("Queued " + text_of(decision, "candidate_bucket") + "/" + action
                + " attachment: " + printable(file.filename));
        }
        Json event = inventory(file.filename, size, file.content_type, file.content_disposition, siblings,
            unzipped_pair, file.zip_context, decision, status, staged.has_value());
        if (staged)
            event["staged_path"] = staged->string();
        event["source_kind"] = file.zip_context;
        m_fetcher.append_event(EmailFetcher::ATTACHMENT_INVENTORY_FILE, event);
        file.payload.clear();
        file.payload.shrink_to_fit();
    }
    outcomes.clear();

    // ---- Links.
    struct Group {
        std::string family;
        ProviderGroupFacts facts;
        std::optional<ProviderGroupUrls> urls;
    };
    std::map<std::string, Group> groups;
    std::vector<Json> kept;
    // What the sender, subject and body say is read once for all of the message's links.
    LinkMessageFacts message_facts(work.sender_addr, work.facts.subject, body_text);
    for (auto const& [url, anchor] : prioritize_invoice_links(links)) {
        LinkCandidate candidate { url, anchor, tier, work.sender_addr, work.facts.subject, body_text };
        Json decision = decide_body_link(candidate, own_extensions, message_facts);
        if (text_of(decision, "candidate_action") == ACTION_DROP) {
            core::log_info("Dropped A-layer URL candidate: " + net::sanitize_url_for_log(url) + " ("
                + text_of(decision, "prefilter_reason_code") + ")");
            continue;
        }
        std::string family = text_of(decision, "provider_family");
        if (!family.empty()) {
            std::string source_url = text_of(decision, "source_url");
            Json expected = decision.value("provider_expected_fields", Json::object());
            std::string key = build_provider_group_key(family, work.uid, { source_url }, expected);
            if (!key.empty()) {
                Group& group = groups[key];
                group.family = family;
                group.facts.group_key = key;
                if (!group.urls)
                    group.urls.emplace(family);
                group.urls->add(source_url);
                group.facts.expected_fields = merge_provider_expected_fields({ group.facts.expected_fields, expected });
                decision["provider_group_key"] = key;
            }
        }
        kept.push_back(std::move(decision));
    }
    std::set<std::string> emitted_groups;
    std::set<std::string> emitted_links;
    for (Json& decision : kept) {
        std::string url = text_of(decision, "source_url");
        std::string group_key = text_of(decision, "provider_group_key");
        if (!group_key.empty()) {
            if (!emitted_groups.insert(group_key).second) {
                core::log_info("Skipped duplicate provider-group URL candidate: " + net::sanitize_url_for_log(url)
                    + " (" + net::stable_hash(group_key) + ")");
                continue;
            }
            Group& group = groups[group_key];
            group.facts.candidate_urls = group.urls->urls();
            work.records.push_back(build_link_source_record(work.facts, decision, group.facts));
        } else {
            Json identity = Json::array({ decision.value("link_group_key", Json(url)), text_of(decision, "candidate_action"),
                text_of(decision, "provider_family") });
            if (!emitted_links.insert(core::dump_json(identity, -1)).second) {
                core::log_info("Skipped duplicate URL candidate: " + net::sanitize_url_for_log(url));
                continue;
            }
            // Only links that become records count against the per-message and per-run caps.
            work.records.push_back(build_link_source_record(work.facts, m_link_budget.admit(std::move(decision))));
        }
        core::log_info("Discovered embedded invoice link: " + net::sanitize_url_for_log(url));
    }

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
