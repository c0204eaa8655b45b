// The file phases of harvesting one message: the body receipt, the archives and the
// staging of the decided files, each with its inventory line.

#include "mail/harvest_phases.h"

#include "core/failure.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "mail/decision_tables.h"
#include "mail/staging_files.h"

#include <algorithm>
#include <deque>

namespace tallywick::mail {

namespace {

using core::Json;

// Extensions of archive members worth reading; OFD and XML only count as siblings.
constexpr std::string_view ZIP_MEMBER_EXTENSIONS[] = { ".pdf", ".jpg", ".jpeg", ".png", ".ofd", ".xml", ".zip" };
// The member list without .ofd and .xml: those two can be extracted and counted as siblings, but
// are inventoried as unsupported when not dropped. .zip stays because an archive that could not be
// expanded may be staged whole.
constexpr std::string_view STAGED_EXTENSIONS[] = { ".pdf", ".jpg", ".jpeg", ".png", ".zip" };

// Compares exactly, without folding case, so the value must already be in the lower-case, dotted
// form of the tables.
template<size_t N>
bool one_of(std::string_view value, std::string_view const (&set)[N])
{
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// One line of the attachment inventory.
struct InventoryLine {
    // Strings are held by reference or view, so a line is usable only while the strings it was
    // built from live. It is meant to be filled and passed to inventory_event in one expression.
    std::string const& filename;
    std::int64_t size;
    std::string const& content_type;
    std::string const& disposition;
    SiblingFlags siblings;
    bool unzipped_pair;
    std::string const& zip_context;
    // The decision's texts; an expanded archive has only its action, "expanded".
    std::string_view action;
    std::string_view bucket;
    std::string_view reason_code;
    std::string_view status;
    // True just for files that were staged; dropped, unsupported and expanded entries carry false.
    bool entered;
};

Json inventory_event(MessageFacts const& facts, InventoryLine const& line)
{
    Json event = Json::object();
    event["email_id"] = facts.email_id;
    event["sender"] = facts.sender;
    event["subject"] = facts.subject;
    event["original_filename"] = line.filename;
    event["attachment_ext"] = attachment_extension(line.filename);
    event["payload_size"] = line.size;
    event["mime_content_type"] = line.content_type;
    event["content_disposition"] = line.disposition;
    event["attachment_pair_key"] = attachment_pair_key(line.filename);
    event["sibling_pdf_present"] = line.siblings.pdf;
    event["sibling_ofd_present"] = line.siblings.ofd;
    event["sibling_xml_present"] = line.siblings.xml;
    event["provider_unzipped_pair_suspected"] = line.unzipped_pair;
    event["zip_context"] = line.zip_context;
    event["candidate_action"] = std::string(line.action);
    event["candidate_bucket"] = std::string(line.bucket);
    event["prefilter_reason_code"] = std::string(line.reason_code);
    event["inventory_status"] = std::string(line.status);
    event["entered_main_chain"] = line.entered;
    return event;
}

// Uses find() and not operator[], so asking about an unknown key adds no empty entry; such a key
// simply has no extensions.
bool has_extension(AttachmentExtensions const& map, std::string const& key, char const* extension)
{
    auto it = map.find(key);
    return it != map.end() && it->second.count(extension) > 0;
}

}

// Repairs the UTF-8 first, then replaces control bytes, so a name cannot break a log line:
// "a\nb.pdf" becomes "a?b.pdf". The unsigned cast is needed because bytes of multi-byte characters
// may be negative as plain char and would all count as below 0x20.
std::string printable_for_log(std::string_view text)
{
    std::string out = core::sanitize_utf8(text);
    for (char& c : out) {
        if ((unsigned char)c < 0x20 || c == 0x7F)
            c = '?';
    }
    return out;
}

// ---- The body receipt ------------------------------------------------------------

std::optional<SourceRecord> stage_body_receipt(ReceiptInput const& in)
{
    MessageFacts const& facts = in.facts;
    std::optional<BodyReceipt> receipt
        = in.renderer.render(BodyReceiptInput { facts.email_id, facts.subject, facts.sender, in.body_text, in.raw_date });
    // No receipt, or one whose fields are missing or empty, stages nothing and writes no inventory
    // line.
    if (!receipt || !receipt->fields.is_object() || receipt->fields.empty())
        return std::nullopt;
    // A staging failure here is not caught, unlike in stage_files; it goes to the caller before
    // any record or inventory line exists.
    std::filesystem::path path = stage_file(in.folder, receipt->file_name, receipt->pdf_bytes);
    std::int64_t size = std::int64_t(receipt->pdf_bytes.size());
    SourceRecord record = build_body_receipt_source_record(facts, path, receipt->file_name, size);
    std::string const content_type = BODY_RECEIPT_CONTENT_TYPE;
    std::string const disposition = BODY_RECEIPT_DISPOSITION;
    std::string const context = ZIP_CONTEXT_EMAIL_BODY_RECEIPT;
    // The PDF sibling flag is set outright, since the receipt is itself the PDF; no pair lookup is
    // made for it.
    Json event = inventory_event(facts,
        InventoryLine { receipt->file_name, size, content_type, disposition, SiblingFlags { true, false, false }, false,
            context, action_text(record.candidate_action), bucket_text(record.candidate_bucket),
            record.prefilter_reason_code, INVENTORY_STAGED, true });
    event["staged_path"] = path.string();
    event["source_kind"] = ZIP_CONTEXT_EMAIL_BODY_RECEIPT;
    event["body_receipt_fields"] = receipt->fields;
    in.diagnostics.append(ATTACHMENT_INVENTORY_FILE, event);
    return record;
}

// ---- The archives ----------------------------------------------------------------

ArchiveOutcome expand_and_decide(ArchiveInput in)
{
    // Own extensions are collected before the files are moved into the queue, and cover only what
    // was attached directly, not archive members. If a PDF and an OFD share a pair key, that key
    // maps to both extensions.
    ArchiveOutcome out;
    for (QueuedFile const& file : in.attachments)
        out.own_extensions[attachment_pair_key(file.filename)].insert(attachment_extension(file.filename));

    ZipLimits const& limits = in.limits;
    // One budget serves every archive of the message, nested ones included, so many small archives
    // draw on the same allowance as one large one.
    ZipBudget zip_budget;
    std::deque<QueuedFile> queue(std::make_move_iterator(in.attachments.begin()),
        std::make_move_iterator(in.attachments.end()));
    in.attachments.clear();
    std::vector<QueueOutcome>& outcomes = out.outcomes;
    auto decide = [&](QueuedFile file, std::string const& zip_context) {
        file.zip_context = zip_context;
        QueueOutcome outcome;
        // The decision reads the file's fields, so it has to be made before the file is moved into
        // the outcome.
        outcome.decision = build_attachment_candidate_decision(AttachmentCandidate {
            file.filename, file.payload, in.tier, file.content_type, file.content_disposition, file.zip_context });
        outcome.file = std::move(file);
        outcomes.push_back(std::move(outcome));
    };
    // Works first in, first out: members join at the back, so with a.zip and b.pdf attached, b.pdf
    // is decided before anything out of a.zip. A nested archive comes round again like any other
    // file.
    while (!queue.empty()) {
        QueuedFile file = std::move(queue.front());
        queue.pop_front();
        if (attachment_extension(file.filename) != ".zip") {
            // Copied first because decide() takes the context by reference; a reference into the
            // file would point at a string that the move has already emptied.
            std::string context = file.zip_context;
            decide(std::move(file), context);
            continue;
        }
        // The level this archive's members would have. With max_depth 2, an archive at depth 0
        // gives 1 and one inside it gives 2, both opened; a third level gives 3 and is kept
        // unopened.
        int depth = file.depth + 1;
        if (depth > limits.max_depth) {
            core::log_warning("Zip archive nested too deeply, retained unopened: " + printable_for_log(file.filename));
            decide(std::move(file), ZIP_CONTEXT_CONTAINER_FAILED);
            continue;
        }
        // The filter passes .zip members as well, which is how nested archives get back into the
        // queue.
        ZipExpansion expansion = expand_zip(
            file.payload,
            [](std::string_view name) { return one_of(attachment_extension(name), ZIP_MEMBER_EXTENSIONS); },
            limits, zip_budget);
        // Counted now because the list is cleared before the count is used to choose the outcome.
        size_t member_count = expansion.members.size();
        for (ZipMember& member : expansion.members) {
            QueuedFile inner;
            inner.filename = std::move(member.base_name);
            inner.payload = std::move(member.bytes);
            // A member has no MIME headers of its own, so it takes the archive's type and
            // disposition, with application/zip when the type is empty.
            inner.content_type = file.content_type.empty() ? "application/zip" : file.content_type;
            inner.content_disposition = file.content_disposition;
            inner.zip_context = ZIP_CONTEXT_MEMBER_EXTRACTED;
            // Copied and not moved: the archive's name is still needed for further members, the
            // log and its own outcome.
            inner.container = file.filename;
            inner.depth = depth;
            queue.push_back(std::move(inner));
        }
        expansion.members.clear();
        // Members returned before the failure are already in the queue by now, so they are handled
        // in addition to the retained archive.
        if (!expansion.ok()) {
            core::log_warning("Zip archive could not be expanded (" + std::string(zip_failure_name(expansion.failure))
                + "), retained: " + printable_for_log(file.filename));
            decide(std::move(file), ZIP_CONTEXT_CONTAINER_FAILED);
        } else if (member_count == 0) {
            // The archive opened but held no member with a wanted extension, so it is decided as a
            // file itself, under a different context from a failed one.
            decide(std::move(file), ZIP_CONTEXT_CONTAINER_FILTERED);
        } else {
            // The decision is left unset on purpose of form: stage_files recognises an expanded
            // archive by that and writes only an inventory line for it.
            QueueOutcome outcome;
            outcome.file = std::move(file);
            // Has to be read before the payload is released below, since the inventory still
            // reports the archive's size.
            outcome.expanded_size = std::int64_t(outcome.file.payload.size());
            outcome.file.payload.clear();
            outcome.file.payload.shrink_to_fit();
            outcome.expanded_member_count = member_count;
            outcomes.push_back(std::move(outcome));
        }
    }
    return out;
}

// ---- Staging ---------------------------------------------------------------------

StagingOutcome stage_files(StagingInput in)
{
    StagingOutcome out;
    // Siblings: a pair key's extensions among own attachments and decided files.
    AttachmentExtensions decided_extensions;
    // A full pass before staging begins, so that a file early in the list also sees siblings that
    // come after it. Expanded archives have no decision and are left out.
    for (QueueOutcome const& outcome : in.outcomes) {
        if (outcome.decision)
            decided_extensions[attachment_pair_key(outcome.file.filename)].insert(attachment_extension(outcome.file.filename));
    }
    auto siblings_of = [&](std::string const& key) {
        auto either = [&](char const* extension) {
            return has_extension(in.own_extensions, key, extension) || has_extension(decided_extensions, key, extension);
        };
        return SiblingFlags { either(".pdf"), either(".ofd"), either(".xml") };
    };
    bool railway_sender = in.sender_domain == decision_tables::CHINA_RAILWAY_MAIL_DOMAIN;
    // Holds when the railway sender attached a PDF and an OFD under one pair key with no .zip
    // under that key. Only own attachments count: the same pair taken out of an archive does not
    // qualify.
    auto unzipped_pair_of = [&](std::string const& key) {
        return railway_sender && has_extension(in.own_extensions, key, ".pdf")
            && has_extension(in.own_extensions, key, ".ofd") && !has_extension(in.own_extensions, key, ".zip");
    };
    // Reads the payload's size, so it must be called before the payload is released at the end of
    // the loop.
    auto mark = [&out](QueuedFile const& file, std::optional<std::string> error) {
        out.marks.push_back(StagingMark {
            file.filename, file.content_type, file.content_disposition, file.payload.size(), std::move(error) });
    };

    for (QueueOutcome& outcome : in.outcomes) {
        QueuedFile& file = outcome.file;
        std::string key = attachment_pair_key(file.filename);
        SiblingFlags siblings = siblings_of(key);
        bool unzipped_pair = unzipped_pair_of(key);
        if (!outcome.decision) {
            Json event = inventory_event(in.facts,
                InventoryLine { file.filename, outcome.expanded_size, file.content_type, file.content_disposition,
                    siblings, unzipped_pair, file.zip_context, "expanded", "", "", INVENTORY_ZIP_EXPANDED, false });
            event["zip_member_count"] = outcome.expanded_member_count;
            in.diagnostics.append(ATTACHMENT_INVENTORY_FILE, event);
            continue;
        }
        CandidateDecision const& decision = *outcome.decision;
        std::string_view action = action_text(decision.action);
        std::string extension = attachment_extension(file.filename);
        std::int64_t size = std::int64_t(file.payload.size());
        std::string_view status;
        std::optional<std::filesystem::path> staged;
        if (decision.action == CandidateAction::Drop) {
            status = INVENTORY_DROPPED;
            core::log_info("Dropped A-layer candidate: " + printable_for_log(file.filename) + " (" + decision.reason_code
                + ")");
        } else if (!one_of(extension, STAGED_EXTENSIONS)) {
            // Neither staged nor marked, and no record is made, but the inventory line below is
            // still written.
            status = INVENTORY_UNSUPPORTED;
        } else {
            // These two exception types are kept as a pointer so that the function can return
            // normally with what was already staged; other types pass through to the caller.
            std::exception_ptr failure;
            try {
                staged = stage_file(in.folder, file.filename, file.payload);
            } catch (StagingError const&) {
                failure = std::current_exception();
            } catch (std::filesystem::filesystem_error const&) {
                failure = std::current_exception(); // listing the folder for case variants
            }
            // The first write failure ends the loop. The failing file gets a mark with the error's
            // type name but no inventory line, and later files are not tried; earlier records stay
            // in the result next to the exception.
            if (failure) {
                ++out.write_failures;
                out.failure = failure;
                mark(file, core::describe_exception(failure).type_name);
                return out;
            }
            ++out.written;
            mark(file, std::nullopt);
            out.records.push_back(build_attachment_source_record(in.facts, decision,
                StagedFileFacts { *staged, file.filename, size, file.content_type, file.content_disposition, siblings,
                    unzipped_pair }));
            status = INVENTORY_STAGED;
            core::log_info("Queued " + std::string(bucket_text(decision.bucket)) + "/" + std::string(action)
                + " attachment: " + printable_for_log(file.filename));
        }
        // Uses the size saved before staging; entered is true exactly when a staged path exists.
        Json event = inventory_event(in.facts,
            InventoryLine { file.filename, size, file.content_type, file.content_disposition, siblings, unzipped_pair,
                file.zip_context, action, bucket_text(decision.bucket), decision.reason_code, status, staged.has_value() });
        if (staged)
            event["staged_path"] = staged->string();
        event["source_kind"] = file.zip_context;
        in.diagnostics.append(ATTACHMENT_INVENTORY_FILE, event);
        // Releases each file's bytes once it is done with, so memory shrinks as the loop advances.
        // clear() alone would keep the capacity.
        file.payload.clear();
        file.payload.shrink_to_fit();
    }
    return out;
}

}
