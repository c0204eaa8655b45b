/*
 * Builds the records that tell where a document or link came from, and converts them to and from
 * one flat JSON mapping. Each build function takes the shared keys from common_keys and then sets
 * either the file part or the link part. to_json writes an optional part only when it is set, and
 * from_json takes the presence of one key as the sign that the whole part follows, so a key added
 * to one must be added to the other. The name helpers work on text alone and supply the extension
 * and pair key of attachment records.
 */
#include "mail/source_record.h"

#include "core/ascii.h"
#include "core/unicode.h"
#include "mail/candidate_decisions.h"

namespace tallywick::mail {

using core::Json;

namespace {

// Fills the part that every record has. The file and link parts stay unset, and the calling build
// function adds the one that applies.
SourceRecord common_keys(MessageFacts const& message, std::string filepath, bool is_url, CandidateDecision const& decision)
{
    SourceRecord record;
    record.filepath = std::move(filepath);
    record.is_url = is_url;
    record.message = message;
    record.candidate_bucket = decision.bucket;
    record.candidate_action = decision.action;
    record.source_kind = decision.source_kind;
    record.prefilter_reason_code = decision.reason_code;
    record.prefilter_signals = decision.signals;
    return record;
}

// The lookup behind the typed readers below. It returns a reference, not a copy, so the JSON must
// outlive the use of the result.
Json const& member(Json const& json, char const* key)
{
    Json const* value = core::json_member(json, key);
    if (!value)
        throw MalformedRecordError(std::string("source record key missing: ") + key);
    return *value;
}

// The type is tested before the value is taken, so a wrong type surfaces as MalformedRecordError,
// the failure that from_json promises.
std::string text(Json const& json, char const* key)
{
    Json const& value = member(json, key);
    if (!value.is_string())
        throw MalformedRecordError(std::string("source record key not a text: ") + key);
    return value.get<std::string>();
}

// Nothing is converted: a number 1 or a text "true" is rejected.
bool flag(Json const& json, char const* key)
{
    Json const& value = member(json, key);
    if (!value.is_boolean())
        throw MalformedRecordError(std::string("source record key not a boolean: ") + key);
    return value.get<bool>();
}

std::int64_t integer(Json const& json, char const* key)
{
    // Called only for its throw: a missing key is then reported as missing, and the message below
    // is left for a key that is present but holds no integer.
    member(json, key);
    std::optional<std::int64_t> value = core::json_integer(json, key);
    if (!value)
        throw MalformedRecordError(std::string("source record key not an integer: ") + key);
    return *value;
}

}

Json SourceRecord::to_json() const
{
    Json record = Json::object();
    record["filepath"] = filepath;
    record["is_url"] = is_url;
    record["email_id"] = message.email_id;
    record["subject"] = message.subject;
    record["sender"] = message.sender;
    record["tier"] = message.tier;
    // Bucket and action are stored as texts, which from_json turns back with parse_bucket and
    // parse_action.
    record["candidate_bucket"] = bucket_text(candidate_bucket);
    record["candidate_action"] = action_text(candidate_action);
    record["source_kind"] = source_kind;
    record["prefilter_reason_code"] = prefilter_reason_code;
    record["prefilter_signals"] = prefilter_signals.to_json();
    // An unset part leaves its keys out altogether instead of writing nulls, because from_json
    // decides by presence.
    if (file) {
        record["original_filename"] = file->original_filename;
        record["attachment_ext"] = file->attachment_ext;
        record["payload_size"] = file->payload_size;
        record["mime_content_type"] = file->mime_content_type;
        record["content_disposition"] = file->content_disposition;
        record["attachment_pair_key"] = file->attachment_pair_key;
        // The three flags become separate top-level keys to keep the mapping flat; from_json
        // gathers them again.
        record["sibling_pdf_present"] = file->siblings.pdf;
        record["sibling_ofd_present"] = file->siblings.ofd;
        record["sibling_xml_present"] = file->siblings.xml;
        record["provider_unzipped_pair_suspected"] = file->provider_unzipped_pair_suspected;
        record["zip_context"] = file->zip_context;
    }
    if (link) {
        record["source_url"] = link->source_url;
        record["anchor_text"] = link->anchor_text;
        record["url_host"] = link->url_host;
        record["url_path"] = link->url_path;
        record["provider_family"] = link->provider_family;
        record["provider_expected_fields"] = link->provider_expected_fields;
        // A group exists only inside a link part, and its two keys are written together or not at
        // all.
        if (link->group) {
            record["provider_group_key"] = link->group->group_key;
            record["provider_candidate_urls"] = link->group->candidate_urls;
        }
    }
    return record;
}

SourceRecord SourceRecord::from_json(Json const& json)
{
    if (!json.is_object())
        throw MalformedRecordError("source record is not a mapping");
    SourceRecord record;
    record.filepath = text(json, "filepath");
    record.is_url = flag(json, "is_url");
    record.message.email_id = text(json, "email_id");
    record.message.subject = text(json, "subject");
    record.message.sender = text(json, "sender");
    record.message.tier = int(integer(json, "tier"));
    std::optional<CandidateBucket> bucket = parse_bucket(text(json, "candidate_bucket"));
    std::optional<CandidateAction> action = parse_action(text(json, "candidate_action"));
    // An unknown text is an error. Falling back to the defaults of SourceRecord would silently
    // turn the record into a kept main-chain one.
    if (!bucket || !action)
        throw MalformedRecordError("source record has an unknown candidate bucket or action");
    record.candidate_bucket = *bucket;
    record.candidate_action = *action;
    record.source_kind = text(json, "source_kind");
    record.prefilter_reason_code = text(json, "prefilter_reason_code");
    record.prefilter_signals = PrefilterSignals::from_json(member(json, "prefilter_signals"));
    // original_filename marks a file part. Once it is there, the other file keys are required, and
    // a missing one throws.
    if (core::json_member(json, "original_filename")) {
        SourceFileKeys file;
        file.original_filename = text(json, "original_filename");
        file.attachment_ext = text(json, "attachment_ext");
        file.payload_size = integer(json, "payload_size");
        file.mime_content_type = text(json, "mime_content_type");
        file.content_disposition = text(json, "content_disposition");
        file.attachment_pair_key = text(json, "attachment_pair_key");
        // The order must be pdf, ofd, xml as in SiblingFlags; all three are booleans, so a swap
        // would still compile.
        file.siblings = SiblingFlags { flag(json, "sibling_pdf_present"), flag(json, "sibling_ofd_present"),
            flag(json, "sibling_xml_present") };
        file.provider_unzipped_pair_suspected = flag(json, "provider_unzipped_pair_suspected");
        file.zip_context = text(json, "zip_context");
        record.file = std::move(file);
    }
    // source_url marks a link part in the same way, and provider_group_key below marks a group
    // within it.
    if (core::json_member(json, "source_url")) {
        SourceLinkKeys link;
        link.source_url = text(json, "source_url");
        link.anchor_text = text(json, "anchor_text");
        link.url_host = text(json, "url_host");
        link.url_path = text(json, "url_path");
        link.provider_family = text(json, "provider_family");
        link.provider_expected_fields = member(json, "provider_expected_fields");
        if (core::json_member(json, "provider_group_key")) {
            SourceProviderGroup group;
            group.group_key = text(json, "provider_group_key");
            Json const& urls = member(json, "provider_candidate_urls");
            if (!urls.is_array())
                throw MalformedRecordError("source record key not a list: provider_candidate_urls");
            // URLs are appended in list order, which keeps the provider's order, and one entry
            // that is not a text fails the whole record.
            for (Json const& url : urls) {
                if (!url.is_string())
                    throw MalformedRecordError("source record candidate URL not a text");
                group.candidate_urls.push_back(url.get<std::string>());
            }
            link.group = std::move(group);
        }
        record.link = std::move(link);
    }
    return record;
}

std::vector<Json> to_json(std::vector<SourceRecord> const& records)
{
    std::vector<Json> out;
    out.reserve(records.size());
    for (SourceRecord const& record : records)
        out.push_back(record.to_json());
    return out;
}

// Whichever separator comes last decides: "a/b\c.pdf" gives "c.pdf". A name that ends in a
// separator gives an empty text.
std::string base_file_name(std::string_view name)
{
    size_t cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::string attachment_extension(std::string_view file_name)
{
    // Folders are dropped first, so a dot in a folder name is not taken for an extension:
    // "v1.2/readme" has none.
    std::string base = base_file_name(file_name);
    size_t dot = base.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0)
        return {};
    // The last dot counts: "Scan.tar.GZ" gives ".gz".
    return core::ascii_lower(std::string_view(base).substr(dot));
}

// Uses the same dot rule as attachment_extension, so the two split a name at the same place. "inv
// 7 .pdf" and "inv 7.ofd" both give "inv 7", as the strip comes after the cut. Letter case is
// kept.
std::string attachment_pair_key(std::string_view file_name)
{
    std::string base = base_file_name(file_name);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot != 0)
        base.resize(dot);
    return core::python_strip(base);
}

SourceRecord build_attachment_source_record(MessageFacts const& message, CandidateDecision const& decision,
    StagedFileFacts const& file)
{
    SourceRecord record = common_keys(message, file.staged_path.string(), false, decision);
    // The values are positional and must follow the field order of SourceFileKeys, where several
    // neighbours are texts that could be swapped unnoticed. Extension and pair key come from the
    // original name because staging may number or shorten the name on disk: "a_1.pdf" would no
    // longer pair with "a.ofd".
    record.file = SourceFileKeys { file.original_filename, attachment_extension(file.original_filename), file.payload_size,
        file.mime_content_type, file.content_disposition, attachment_pair_key(file.original_filename), file.siblings,
        file.provider_unzipped_pair_suspected, record.source_kind };
    return record;
}

// Takes no decision from the caller: a receipt made from the mail body gets a fixed one, and the
// same constant serves as its source kind and zip context.
SourceRecord build_body_receipt_source_record(MessageFacts const& message, std::filesystem::path const& staged_path,
    std::string_view file_name, std::int64_t payload_size)
{
    CandidateDecision decision = make_candidate_decision(CandidateBucket::Kept, CandidateAction::MainChain,
        REASON_BODY_RECEIPT_MAIN_CHAIN, ZIP_CONTEXT_EMAIL_BODY_RECEIPT, { SIGNAL_BODY_RECEIPT_FIELDS });
    SourceRecord record = common_keys(message, staged_path.string(), false, decision);
    std::string pair_key(file_name);
    // The length test must come first. For a name of three bytes, size() - 4 would wrap to a huge
    // position and compare would throw std::out_of_range. Only a lower-case ".pdf" is cut.
    if (pair_key.size() >= 4 && pair_key.compare(pair_key.size() - 4, 4, ".pdf") == 0)
        pair_key.resize(pair_key.size() - 4);
    record.file = SourceFileKeys { std::string(file_name), ".pdf", payload_size, BODY_RECEIPT_CONTENT_TYPE,
        BODY_RECEIPT_DISPOSITION, pair_key, SiblingFlags { true, false, false }, false, ZIP_CONTEXT_EMAIL_BODY_RECEIPT };
    return record;
}

SourceRecord build_link_source_record(MessageFacts const& message, CandidateDecision const& decision,
    std::optional<ProviderGroupFacts> const& group)
{
    // A decision without link keys falls back to default-constructed ones instead of throwing, so
    // callers should pass a link decision.
    LinkDecisionKeys const keys = decision.link.value_or(LinkDecisionKeys {});
    SourceRecord record = common_keys(message, keys.source_url, true, decision);
    SourceLinkKeys link;
    link.source_url = keys.source_url;
    link.anchor_text = core::python_strip(keys.anchor_text);
    link.url_host = keys.url_host;
    link.url_path = keys.url_path;
    link.provider_family = keys.provider_family;
    // Expected fields that are not an object, such as null, count as none, so the merge and the
    // record get an object.
    Json own_fields = keys.provider_expected_fields.is_object() ? keys.provider_expected_fields : Json::object();
    if (group) {
        // The group's fields come first and therefore win. With a group total of "10" and a link
        // total of "12" the record holds "10", while a key that only the link has is added.
        link.provider_expected_fields = merge_provider_expected_fields({ group->expected_fields, own_fields });
        link.group = SourceProviderGroup { group->group_key, group->candidate_urls };
    } else {
        link.provider_expected_fields = own_fields;
    }
    record.link = std::move(link);
    return record;
}

}
