#pragma once

#include "core/json.h"
#include "mail/body_receipt_seam.h"
#include "mail/candidate_decisions.h"
#include "mail/diagnostic_streams.h"
#include "mail/html_body.h"
#include "mail/link_normalizer.h"
#include "mail/mime_walker.h"
#include "mail/source_record.h"
#include "mail/zip_expander.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The phases of harvesting one readable message, in the order they run: the walk
// (body text, links, the message's own attachments), the body receipt, the archives,
// the staging of the decided files, and the links. Each takes what it needs and gives
// back what the next ones read; the diagnostic streams are the only thing they write
// besides staged files. None throws on hostile bytes; staging and the receipt renderer
// may fail, which makes the message's processing fail.
namespace tallywick::mail {

// Inventory statuses.
inline constexpr char INVENTORY_STAGED[] = "staged_for_processing";
inline constexpr char INVENTORY_DROPPED[] = "dropped_prefilter";
inline constexpr char INVENTORY_UNSUPPORTED[] = "skipped_unsupported_extension";
inline constexpr char INVENTORY_ZIP_EXPANDED[] = "zip_container_expanded";

// Names from strangers' mail go into log lines without their control characters.
std::string printable_for_log(std::string_view text);

// A (normalised URL, lower-cased anchor text) pair found in the message's HTML.
using BodyLink = std::pair<std::string, std::string>;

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

// A MIME part that names a file, as the message's diagnostic lists it.
struct AttachmentPart {
    std::string filename;
    std::string content_type;
    std::string content_disposition;
    size_t payload_bytes_len { 0 };
};

// ---- The walk --------------------------------------------------------------------

struct WalkInput {
    std::string_view uid;
    ParsedMessage& message; // leaf payloads are moved out or released
    MimeWalkLimits const& mime_limits;
    HtmlLimits const& html_limits;
    LinkNormalizer& normalizer;
    DiagnosticStreams const& diagnostics;
};

struct MessageWalk {
    std::string body_text; // text parts and the visible text of HTML parts, one per line
    std::vector<BodyLink> links;
    std::vector<QueuedFile> attachments;    // parts naming a file, with bytes
    std::vector<AttachmentPart> file_parts; // every part naming a file, bytes or not
};

// Reports bounded walks, bounded HTML and unknown charset labels to the extract
// diagnostics as it meets them.
MessageWalk walk_message(WalkInput const& in);

// ---- The body receipt ------------------------------------------------------------

struct ReceiptInput {
    MessageFacts const& facts;
    std::string_view body_text;
    std::string_view raw_date;
    BodyReceiptRenderer& renderer;
    std::filesystem::path const& folder; // the message's staging folder
    DiagnosticStreams const& diagnostics;
};

// The staged receipt's record, none when the body carries no receipt. Throws what
// the renderer or staging throws.
std::optional<SourceRecord> stage_body_receipt(ReceiptInput const& in);

// ---- The archives ----------------------------------------------------------------

struct ArchiveInput {
    std::vector<QueuedFile> attachments; // the message's own, in walk order
    int tier { 4 };
    ZipLimits const& limits;
};

// The queue's outcome for one file, in queue order.
struct QueueOutcome {
    QueuedFile file;
    std::optional<CandidateDecision> decision; // none for an expanded archive
    size_t expanded_member_count { 0 };
    std::int64_t expanded_size { 0 }; // the expanded archive's own size (its bytes are released)
};

struct ArchiveOutcome {
    std::vector<QueueOutcome> outcomes;
    AttachmentExtensions own_extensions; // of the message's own attachments
};

// Expands archives (members joining the queue's end) and decides every other file.
ArchiveOutcome expand_and_decide(ArchiveInput in);

// ---- Staging ---------------------------------------------------------------------

struct StagingInput {
    MessageFacts const& facts;
    std::string_view sender_domain;
    std::vector<QueueOutcome> outcomes;
    AttachmentExtensions const& own_extensions;
    std::filesystem::path const& folder;
    DiagnosticStreams const& diagnostics;
};

// What staging did to one file the diagnostic lists; error is the failure's type name.
struct StagingMark {
    std::string filename;
    std::string content_type;
    std::string content_disposition;
    size_t payload_bytes_len { 0 };
    std::optional<std::string> error;
};

struct StagingOutcome {
    std::vector<SourceRecord> records; // staged files in queue order
    std::vector<StagingMark> marks;
    int written { 0 };
    int write_failures { 0 };
    // Staging stops at the first failed write; the caller rethrows it once the marks
    // are recorded.
    std::exception_ptr failure;
};

// Writes the inventory line of every file and stages what is kept.
StagingOutcome stage_files(StagingInput in);

// ---- Links -----------------------------------------------------------------------

struct LinkInput {
    MessageFacts const& facts;
    std::string_view sender_addr;
    std::string_view body_text;
    std::vector<BodyLink> const& links;
    AttachmentExtensions const& own_extensions;
    LinkBudget& budget; // the run's caps, counting across messages
};

// Records of the kept links: one per provider group, one per distinct other link.
std::vector<SourceRecord> decide_links(LinkInput const& in);

}
