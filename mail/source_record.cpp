#include "mail/source_record.h"

#include "core/unicode.h"
#include "mail/candidate_decisions.h"

namespace tallywick::mail {

namespace {

core::Json text_or_empty(core::Json const& decision, char const* key)
{
    auto it = decision.find(key);
    if (it == decision.end() || it->is_null())
        return "";
    return *it;
}

core::Json signals_of(core::Json const& decision)
{
    auto it = decision.find("prefilter_signals");
    if (it == decision.end() || !it->is_object())
        return core::Json::object();
    return *it;
}

core::Json common_keys(MessageFacts const& message, std::string filepath, bool is_url, core::Json const& decision)
{
    core::Json record = core::Json::object();
    record["filepath"] = std::move(filepath);
    record["is_url"] = is_url;
    record["email_id"] = message.email_id;
    record["subject"] = message.subject;
    record["sender"] = message.sender;
    record["tier"] = message.tier;
    record["candidate_bucket"] = text_or_empty(decision, "candidate_bucket");
    record["candidate_action"] = text_or_empty(decision, "candidate_action");
    record["source_kind"] = text_or_empty(decision, "source_kind");
    record["prefilter_reason_code"] = text_or_empty(decision, "prefilter_reason_code");
    record["prefilter_signals"] = signals_of(decision);
    return record;
}

}

std::string base_file_name(std::string_view name)
{
    size_t cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::string attachment_extension(std::string_view file_name)
{
    std::string base = base_file_name(file_name);
    size_t dot = base.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0)
        return {};
    std::string extension = base.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return extension;
}

std::string attachment_pair_key(std::string_view file_name)
{
    std::string base = base_file_name(file_name);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot != 0)
        base.resize(dot);
    return core::python_strip(base);
}

core::Json build_attachment_source_record(MessageFacts const& message, core::Json const& decision,
    StagedFileFacts const& file)
{
    core::Json record = common_keys(message, file.staged_path.string(), false, decision);
    record["original_filename"] = file.original_filename;
    record["attachment_ext"] = attachment_extension(file.original_filename);
    record["payload_size"] = file.payload_size;
    record["mime_content_type"] = file.mime_content_type;
    record["content_disposition"] = file.content_disposition;
    record["attachment_pair_key"] = attachment_pair_key(file.original_filename);
    record["sibling_pdf_present"] = file.siblings.pdf;
    record["sibling_ofd_present"] = file.siblings.ofd;
    record["sibling_xml_present"] = file.siblings.xml;
    record["provider_unzipped_pair_suspected"] = file.provider_unzipped_pair_suspected;
    record["zip_context"] = record["source_kind"];
    return record;
}

core::Json build_body_receipt_source_record(MessageFacts const& message, std::filesystem::path const& staged_path,
    std::string_view file_name, std::int64_t payload_size)
{
    core::Json decision = make_candidate_decision(BUCKET_KEPT, ACTION_MAIN_CHAIN, REASON_BODY_RECEIPT_MAIN_CHAIN,
        ZIP_CONTEXT_EMAIL_BODY_RECEIPT, { SIGNAL_BODY_RECEIPT_FIELDS });
    core::Json record = common_keys(message, staged_path.string(), false, decision);
    record["original_filename"] = std::string(file_name);
    record["attachment_ext"] = ".pdf";
    record["payload_size"] = payload_size;
    record["mime_content_type"] = BODY_RECEIPT_CONTENT_TYPE;
    record["content_disposition"] = BODY_RECEIPT_DISPOSITION;
    std::string pair_key(file_name);
    if (pair_key.size() >= 4 && pair_key.compare(pair_key.size() - 4, 4, ".pdf") == 0)
        pair_key.resize(pair_key.size() - 4);
    record["attachment_pair_key"] = pair_key;
    record["sibling_pdf_present"] = true;
    record["sibling_ofd_present"] = false;
    record["sibling_xml_present"] = false;
    record["provider_unzipped_pair_suspected"] = false;
    record["zip_context"] = ZIP_CONTEXT_EMAIL_BODY_RECEIPT;
    return record;
}

core::Json build_link_source_record(MessageFacts const& message, core::Json const& decision,
    std::optional<ProviderGroupFacts> const& group)
{
    std::string url = text_or_empty(decision, "source_url").get<std::string>();
    core::Json record = common_keys(message, url, true, decision);
    record["source_url"] = url;
    record["anchor_text"] = core::python_strip(text_or_empty(decision, "anchor_text").get<std::string>());
    record["url_host"] = text_or_empty(decision, "url_host");
    record["url_path"] = text_or_empty(decision, "url_path");
    record["provider_family"] = text_or_empty(decision, "provider_family");
    core::Json own_fields = decision.value("provider_expected_fields", core::Json::object());
    if (!own_fields.is_object())
        own_fields = core::Json::object();
    if (group) {
        record["provider_expected_fields"] = merge_provider_expected_fields({ group->expected_fields, own_fields });
        record["provider_group_key"] = group->group_key;
        record["provider_candidate_urls"] = group->candidate_urls;
    } else {
        record["provider_expected_fields"] = own_fields;
    }
    return record;
}

}
