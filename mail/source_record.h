#pragma once

#include "core/json.h"
#include "mail/candidate_decision.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The source record: one per harvested document or link, the only thing later stages
// know of where a document came from. Its JSON is one flat mapping of plain values, so
// it can be written to disk and handed to the recovery worker unchanged; never file
// contents.
//
// Every record's JSON starts with filepath, is_url, email_id, subject, sender, tier,
// candidate_bucket, candidate_action, source_kind, prefilter_reason_code and
// prefilter_signals; attachments and body receipts then carry their file keys, links
// their link keys.
namespace tallywick::mail {

inline constexpr char SOURCE_KIND_URL[] = "url";
inline constexpr char REASON_BODY_RECEIPT_MAIN_CHAIN[] = "B_EMAIL_BODY_RECEIPT_MAIN_CHAIN";
inline constexpr char SIGNAL_BODY_RECEIPT_FIELDS[] = "email_body_receipt_fields";
inline constexpr char BODY_RECEIPT_CONTENT_TYPE[] = "application/pdf";
inline constexpr char BODY_RECEIPT_DISPOSITION[] = "generated-email-body-receipt";

// What every record of one message repeats.
struct MessageFacts {
    std::string email_id; // the UID as decimal text
    std::string subject;  // decoded Subject
    std::string sender;   // decoded From (display name and address)
    int tier { 4 };
};

// Whether the message has a file of the same pair key with that extension.
struct SiblingFlags {
    bool pdf { false };
    bool ofd { false };
    bool xml { false };
};

// A file that was staged: an attachment, a zip member or a retained container.
struct StagedFileFacts {
    std::filesystem::path staged_path; // absolute, under the run's staging directory
    std::string original_filename;     // decoded name; a zip member's base name
    std::int64_t payload_size { 0 };
    std::string mime_content_type;     // a zip member inherits its container's
    std::string content_disposition;   // likewise
    SiblingFlags siblings;
    bool provider_unzipped_pair_suspected { false };
};

// A provider link group as the record of its first link carries it.
struct ProviderGroupFacts {
    std::string group_key;
    std::vector<std::string> candidate_urls; // in the provider's order
    core::Json expected_fields = core::Json::object();
};

// The file keys of a staged attachment, zip member, container or body receipt.
struct SourceFileKeys {
    std::string original_filename;
    std::string attachment_ext;
    std::int64_t payload_size { 0 };
    std::string mime_content_type;
    std::string content_disposition;
    std::string attachment_pair_key;
    SiblingFlags siblings;
    bool provider_unzipped_pair_suspected { false };
    std::string zip_context;
};

// The provider group of the record of a group's first link.
struct SourceProviderGroup {
    std::string group_key;
    std::vector<std::string> candidate_urls;
};

// The link keys of a body link.
struct SourceLinkKeys {
    std::string source_url;
    std::string anchor_text;
    std::string url_host;
    std::string url_path;
    std::string provider_family;
    core::Json provider_expected_fields = core::Json::object();
    std::optional<SourceProviderGroup> group;
};

struct SourceRecord {
    std::string filepath; // the staged file, or the URL of a link
    bool is_url { false };
    MessageFacts message;
    CandidateBucket candidate_bucket { CandidateBucket::Kept };
    CandidateAction candidate_action { CandidateAction::MainChain };
    std::string source_kind;
    std::string prefilter_reason_code;
    PrefilterSignals prefilter_signals;
    std::optional<SourceFileKeys> file; // files and body receipts
    std::optional<SourceLinkKeys> link; // links

    core::Json to_json() const;
    // Throws MalformedRecordError when a key to_json writes is missing or of another type.
    static SourceRecord from_json(core::Json const& json);
};

std::vector<core::Json> to_json(std::vector<SourceRecord> const& records);

// Lower-cased extension with its dot (".pdf"), empty when the name has none.
std::string attachment_extension(std::string_view file_name);
// The base name without its extension, stripped: files of one invoice in several
// formats share it.
std::string attachment_pair_key(std::string_view file_name);
// The part after the last "/" or "\" (zip member names use either).
std::string base_file_name(std::string_view name);

// A staged attachment, zip member or container. `decision` is its candidate decision
// (bucket B); its source_kind is the zip context.
SourceRecord build_attachment_source_record(MessageFacts const& message, CandidateDecision const& decision,
    StagedFileFacts const& file);

// A staged body receipt (always main chain, sibling_pdf_present true).
SourceRecord build_body_receipt_source_record(MessageFacts const& message, std::filesystem::path const& staged_path,
    std::string_view file_name, std::int64_t payload_size);

// A body link: `decision` is its link decision (with the link keys); `group` is given
// for the first link of a provider group, whose expected fields are then the group's
// merged with the link's own.
SourceRecord build_link_source_record(MessageFacts const& message, CandidateDecision const& decision,
    std::optional<ProviderGroupFacts> const& group = std::nullopt);

}
