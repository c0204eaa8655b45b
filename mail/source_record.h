#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The source record: one flat mapping per harvested document or link, the only thing
// later stages know of where a document came from. Plain JSON values only, so it can
// be written to disk and handed to the recovery worker unchanged; never file contents.
//
// Every record starts with filepath, is_url, email_id, subject, sender, tier,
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

// Lower-cased extension with its dot (".pdf"), empty when the name has none.
std::string attachment_extension(std::string_view file_name);
// The base name without its extension, stripped: files of one invoice in several
// formats share it.
std::string attachment_pair_key(std::string_view file_name);
// The part after the last "/" or "\" (zip member names use either).
std::string base_file_name(std::string_view name);

// A staged attachment, zip member or container. `decision` is its candidate decision
// (bucket B); its source_kind is the zip context.
core::Json build_attachment_source_record(MessageFacts const& message, core::Json const& decision,
    StagedFileFacts const& file);

// A staged body receipt (always main chain, sibling_pdf_present true).
core::Json build_body_receipt_source_record(MessageFacts const& message, std::filesystem::path const& staged_path,
    std::string_view file_name, std::int64_t payload_size);

// A body link: `decision` is its link decision (with the link keys); `group` is given
// for the first link of a provider group, whose expected fields are then the group's
// merged with the link's own.
core::Json build_link_source_record(MessageFacts const& message, core::Json const& decision,
    std::optional<ProviderGroupFacts> const& group = std::nullopt);

}
