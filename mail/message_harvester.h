#pragma once

#include "core/json.h"
#include "mail/body_receipt_seam.h"
#include "mail/candidate_decisions.h"
#include "mail/diagnostic_streams.h"
#include "mail/html_body.h"
#include "mail/link_normalizer.h"
#include "mail/mailbox_scanner.h"
#include "mail/message_source.h"
#include "mail/mime_walker.h"
#include "mail/source_record.h"
#include "mail/zip_expander.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Harvesting: the messages the date scan kept become source records. Every message is
// downloaded (25 per command), walked, its attachments, archives and body links are
// decided, and what is kept is staged under the run's staging directory. A message
// that cannot be read after its retries is reported, never skipped: the run then
// fails with UNRESOLVED_MAILBOX_INPUT once everything else is harvested.
//
// A message goes one way: from the message source through the phases of
// mail/harvest_phases.h to a staged file and its source record; the harvester only
// asks the source and writes the diagnostic streams.
namespace tallywick::mail {

struct ParsedMessage;

inline constexpr std::chrono::milliseconds EMAIL_FETCH_LOOP_PAUSE { 50 };

// Fetch attempt labels of a message's plan.
inline constexpr char FETCH_MODE_BATCH[] = "UID_BATCH_RFC822";
inline constexpr char FETCH_MODE_RFC822[] = "RFC822";
inline constexpr char FETCH_MODE_RFC822_RETRY[] = "RFC822_RETRY";
inline constexpr char FETCH_MODE_BODY_PEEK[] = "BODY.PEEK[]";

// Terminal statuses of a message.
inline constexpr char STATUS_UNINITIALIZED[] = "uninitialized";
inline constexpr char STATUS_FETCH_NO_USABLE_BYTES[] = "fetch_no_usable_bytes";
inline constexpr char STATUS_MIME_STRUCTURE_UNUSABLE[] = "mime_structure_unusable";
inline constexpr char STATUS_ENTERED_MAIN_CHAIN[] = "entered_main_chain";
inline constexpr char STATUS_ATTACHMENTS_NOT_STAGED[] = "attachments_found_but_not_staged";
inline constexpr char STATUS_NO_ATTACHMENT_PARTS[] = "no_attachment_parts_detected";
inline constexpr char STATUS_PROCESSING_EXCEPTION[] = "processing_exception";

struct HarvestOptions {
    ZipLimits zip_limits;
    // The MIME walk's bounds, and the HTML parser's (max_bytes counts all HTML parts of
    // one message together). A message cut by them is still harvested, with an event.
    MimeWalkLimits mime_limits;
    HtmlLimits html_limits;
    int links_per_message { LinkBudget::PER_MESSAGE };
    int links_per_run { LinkBudget::PER_RUN };
    std::chrono::milliseconds batch_pause { EMAIL_FETCH_LOOP_PAUSE };
    MailboxScannerSettings scanner;
    // Expands bwjf short links; null = the process-wide expander (policy-checked,
    // pinned transport). Tests pass their own.
    LinkExpander* link_expander { nullptr };
    // Renders body receipts; null = EmailBodyReceipts (the platforms' receipt bodies).
    BodyReceiptRenderer* body_receipts { nullptr };
};

// What harvesting one message gave.
struct MessageHarvest {
    std::vector<SourceRecord> records;
    bool resolved { false };
    // The per-message diagnostic record (as written to the extract diagnostics).
    core::Json diagnostic = core::Json::object();
};

// One harvest over a session's messages; used by one thread. The link caps count
// across every message this object harvests. The source and the diagnostic streams
// must outlive it; `staging_dir` is absolute and exists.
class MessageHarvester {
public:
    MessageHarvester(MessageSource& source, DiagnosticStreams const& diagnostics, std::filesystem::path staging_dir,
        HarvestOptions options = {});

    // The whole flow: source records of every message in UID order (body receipt,
    // staged files in queue order, link records). Empty without a connection. Throws
    // MailboxScanError when the mailbox cannot be selected and, at the end,
    // UnresolvedMailboxInputError when any message stayed unresolved (the staged files
    // stay on disk).
    std::vector<SourceRecord> harvest(std::vector<std::string> const& uids, std::string_view mailbox = "INBOX");

    // One message: `batch_bytes` is its copy from the batch download, if any; missing
    // or unusable bytes are refetched singly over the session. Writes the message's
    // diagnostics and inventory; never throws for the message's content.
    MessageHarvest harvest_message(std::string const& uid, std::optional<std::string> batch_bytes);

private:
    struct Work;

    std::optional<std::string> refetch(std::string const& uid, std::string_view query, core::Json& attempt);
    // The phases of one readable message, in order; throws what staging or the receipt
    // renderer throws.
    void process(Work& work, ParsedMessage& parsed);

    MessageSource& m_source;
    DiagnosticStreams const& m_diagnostics;
    std::filesystem::path m_staging_dir;
    HarvestOptions m_options;
    EmailBodyReceipts m_body_receipts;
    LinkBudget m_link_budget;
    std::optional<LinkNormalizer> m_normalizer;
};

}
