/*
 * Turns a message, a candidate decision and the facts of a staged file or provider group into
 * source records, and checks the JSON they produce. The name helpers come first, because the
 * extension and pair key they compute have keys of their own in a file record. The middle tests
 * pin key order and how link and group facts merge. The last one sends records and decisions
 * through to_json and from_json, then damages one field at a time to see the reader refuse. Paths
 * and URLs are plain strings here; no file is created or fetched.
 */
#include "mail/source_record.h"

#include "mail/candidate_decisions.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

using core::Json;

// Keeps the order in which the Json iterates, so comparing the result with a list catches a moved
// key as well as a missing or extra one.
std::vector<std::string> keys_of(Json const& record)
{
    std::vector<std::string> keys;
    for (auto const& item : record.items())
        keys.push_back(item.key());
    return keys;
}

TEST(HarvestSourceRecord, NamesGiveExtensionsAndPairKeys)
{
    struct Case {
        char const* name;
        char const* extension;
        char const* pair_key;
    };
    // The rows fix the splitting rules: folders end at either slash, blanks around the stem go,
    // and the extension is lower-cased. Only the last dot splits, so archive.tar.gz gives .gz and
    // archive.tar. A dot in first place starts no extension, while a final dot is an extension of
    // its own.
    Case const cases[] = {
        { "24310000000000001234.PDF", ".pdf", "24310000000000001234" },
        { " 发票 .ofd", ".ofd", "发票" },
        { "folder/sub\\inner.xml", ".xml", "inner" },
        { "archive.tar.gz", ".gz", "archive.tar" },
        { ".hidden", "", ".hidden" },
        { "no_extension", "", "no_extension" },
        { "trailing.", ".", "trailing" },
    };
    for (Case const& c : cases) {
        EXPECT_EQ(attachment_extension(c.name), c.extension) << c.name;
        EXPECT_EQ(attachment_pair_key(c.name), c.pair_key) << c.name;
    }
}

TEST(HarvestSourceRecord, AttachmentRecordsCarryTheCommonKeysThenTheFileKeys)
{
    MessageFacts message { "42", "电子发票", "开票平台 <fp@example.com>", 2 };
    // The zip context is passed in the source kind position, and the one value is expected under
    // both source_kind and zip_context further down.
    CandidateDecision decision = make_candidate_decision(CandidateBucket::Kept, CandidateAction::RetainOnly,
        "B_ZIP_UNPACK_FAILED_RETAIN", ZIP_CONTEXT_CONTAINER_FAILED, {}, { "zip_unpack_failed" }, std::nullopt);
    // The flag is set without a size, and the expected key list has no entry for image data, so
    // the flag alone must not add a key.
    decision.has_image_meta = true;
    StagedFileFacts file { "/staging/m_42/bundle.zip", "bundle.zip", 1234, "application/zip", "attachment", { true, false, true },
        false };
    Json record = build_attachment_source_record(message, decision, file).to_json();
    // An exact list: adding, removing or moving a key in to_json means changing it here too. The
    // keys up to prefilter_signals are the common ones; the file's own start at original_filename.
    EXPECT_EQ(keys_of(record),
        (std::vector<std::string> { "filepath", "is_url", "email_id", "subject", "sender", "tier", "candidate_bucket",
            "candidate_action", "source_kind", "prefilter_reason_code", "prefilter_signals", "original_filename",
            "attachment_ext", "payload_size", "mime_content_type", "content_disposition", "attachment_pair_key",
            "sibling_pdf_present", "sibling_ofd_present", "sibling_xml_present", "provider_unzipped_pair_suspected",
            "zip_context" }));
    EXPECT_EQ(record["zip_context"], "zip_container_failed");
    EXPECT_EQ(record["source_kind"], "zip_container_failed");
    // The sixth argument of make_candidate_decision ends up here, as an array even when it holds a
    // single signal.
    EXPECT_EQ(record["prefilter_signals"]["weak_negative_signals"], Json::array({ "zip_unpack_failed" }));
    EXPECT_EQ(record["sibling_xml_present"], true);
    EXPECT_EQ(record["payload_size"], 1234);
}

TEST(HarvestSourceRecord, ProviderLinkRecordsMergeTheGroupsExpectedFields)
{
    MessageFacts message { "7", "发票", "noreply@baiwang.com", 2 };
    CandidateDecision decision = make_candidate_decision(CandidateBucket::Kept, CandidateAction::MainChain,
        "B_BAIWANG_PROVIDER_RECOVERY", SOURCE_KIND_URL, { "baiwang_provider_family" });
    // The blanks around the anchor text are there to be trimmed. The amount differs from the
    // group's, so the merged record shows which side won.
    decision.link = LinkDecisionKeys { "https://pis.baiwang.com/x?formatType=PDF", " 下载 ", "pis.baiwang.com", "/x", "baiwang",
        Json { { "invoice_number", "" }, { "amount", "12.50" } } };
    ProviderGroupFacts group { "baiwang:7", { "https://pis.baiwang.com/x?formatType=PDF", "https://pis.baiwang.com/x?formatType=OFD" },
        Json { { "invoice_number", "24310000000000001234" }, { "amount", "99.00" } } };

    Json record = build_link_source_record(message, decision, group).to_json();
    EXPECT_EQ(record["filepath"], "https://pis.baiwang.com/x?formatType=PDF");
    EXPECT_EQ(record["is_url"], true);
    EXPECT_EQ(record["anchor_text"], "下载");
    EXPECT_EQ(record["provider_group_key"], "baiwang:7");
    EXPECT_EQ(record["provider_candidate_urls"].size(), 2u);
    // The group's facts come first; the link's own fill what the group lacks.
    EXPECT_EQ(record["provider_expected_fields"]["invoice_number"], "24310000000000001234");
    // Both sides have an amount, 12.50 on the link and 99.00 on the group, and the group's must
    // survive the merge.
    EXPECT_EQ(record["provider_expected_fields"]["amount"], "99.00");
    EXPECT_FALSE(record.contains("original_filename"));

    // The same decision without a group: the group keys must be absent rather than null or empty,
    // and the link's own 12.50 is now the amount.
    Json plain = build_link_source_record(message, decision).to_json();
    EXPECT_FALSE(plain.contains("provider_group_key"));
    EXPECT_FALSE(plain.contains("provider_candidate_urls"));
    EXPECT_EQ(plain["provider_expected_fields"]["amount"], "12.50");
}

// The JSON of a record reads back into the same record, and only a record of the
// shape to_json writes reads at all.
TEST(HarvestSourceRecord, JsonReadsBackIntoTheSameRecord)
{
    MessageFacts message { "9", "发票", "noreply@baiwang.com", 1 };
    CandidateDecision link_decision = make_candidate_decision(CandidateBucket::Kept, CandidateAction::MainChain,
        "B_LINK_DOCUMENT_HINT", SOURCE_KIND_URL, {}, { "missing_billing_hints" });
    // Fills fields that the other tests leave at their defaults, so that losing one on the way
    // through JSON is noticed.
    link_decision.signals.shadow_noise_reason = "/help/";
    link_decision.link_group_key = Json::array({ "a.example", "/x", Json::array() });
    link_decision.link = LinkDecisionKeys { "https://a.example/x", "下载", "a.example", "/x", "", Json::object() };
    CandidateDecision file_decision = make_candidate_decision(CandidateBucket::Kept, CandidateAction::MainChain,
        "B_ATTACHMENT_MAIN_CHAIN", ZIP_CONTEXT_MEMBER_EXTRACTED, {}, {}, std::string("tracking_pixel"));
    file_decision.has_image_meta = true;
    file_decision.image_meta = ImageSize { 640, 480 };

    // The order matters: the damage checks below take index 0 as a file record and index 3 as a
    // link record with a group.
    std::vector<SourceRecord> records {
        build_attachment_source_record(message, file_decision,
            StagedFileFacts { "/staging/m_9/a.pdf", "a.pdf", 77, "application/zip", "attachment", { true, true, false }, true }),
        build_body_receipt_source_record(message, "/staging/m_9/email_body_receipt_1.pdf", "email_body_receipt_1.pdf", 900),
        build_link_source_record(message, link_decision),
        build_link_source_record(message, link_decision,
            ProviderGroupFacts { "baiwang:9", { "https://a.example/x", "https://a.example/y" }, Json { { "amount", "1.00" } } }),
    };
    for (SourceRecord const& record : records) {
        Json json = record.to_json();
        SCOPED_TRACE(json.dump());
        // Goes from JSON to a record and back, then compares text, so a field that from_json drops
        // or changes shows up as a difference between the two dumps.
        EXPECT_EQ(core::dump_json(SourceRecord::from_json(json).to_json(), -1), core::dump_json(json, -1));
    }
    // Decisions are compared by value, which also covers members that a source record may not
    // carry.
    for (CandidateDecision const& decision : { link_decision, file_decision })
        EXPECT_EQ(CandidateDecision::from_json(decision.to_json()), decision);

    // Each damaged copy starts again from a valid record, so a single fault is responsible for
    // each refusal: an unknown action, a missing key, then a string where a list belongs.
    Json broken = records[0].to_json();
    broken["candidate_action"] = "maybe";
    EXPECT_THROW(SourceRecord::from_json(broken), MalformedRecordError);
    broken = records[0].to_json();
    broken.erase("payload_size");
    EXPECT_THROW(SourceRecord::from_json(broken), MalformedRecordError);
    broken = records[3].to_json();
    broken["provider_candidate_urls"] = "https://a.example/x";
    EXPECT_THROW(SourceRecord::from_json(broken), MalformedRecordError);
    // The top level must be an object; an array is refused with the same error type as a bad
    // field.
    EXPECT_THROW(SourceRecord::from_json(Json::array()), MalformedRecordError);
}

}
}
