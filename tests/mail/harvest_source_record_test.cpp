#include "mail/source_record.h"

#include "mail/candidate_decisions.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

using core::Json;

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
    Json decision = make_candidate_decision(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_ZIP_UNPACK_FAILED_RETAIN",
        ZIP_CONTEXT_CONTAINER_FAILED, {}, { "zip_unpack_failed" }, std::nullopt, Json { { "image_meta", nullptr } });
    StagedFileFacts file { "/staging/m_42/bundle.zip", "bundle.zip", 1234, "application/zip", "attachment", { true, false, true },
        false };
    Json record = build_attachment_source_record(message, decision, file);
    EXPECT_EQ(keys_of(record),
        (std::vector<std::string> { "filepath", "is_url", "email_id", "subject", "sender", "tier", "candidate_bucket",
            "candidate_action", "source_kind", "prefilter_reason_code", "prefilter_signals", "original_filename",
            "attachment_ext", "payload_size", "mime_content_type", "content_disposition", "attachment_pair_key",
            "sibling_pdf_present", "sibling_ofd_present", "sibling_xml_present", "provider_unzipped_pair_suspected",
            "zip_context" }));
    EXPECT_EQ(record["zip_context"], "zip_container_failed");
    EXPECT_EQ(record["source_kind"], "zip_container_failed");
    EXPECT_EQ(record["prefilter_signals"]["weak_negative_signals"], Json::array({ "zip_unpack_failed" }));
    EXPECT_EQ(record["sibling_xml_present"], true);
    EXPECT_EQ(record["payload_size"], 1234);
}

TEST(HarvestSourceRecord, ProviderLinkRecordsMergeTheGroupsExpectedFields)
{
    MessageFacts message { "7", "发票", "noreply@baiwang.com", 2 };
    Json decision = make_candidate_decision(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_BAIWANG_PROVIDER_RECOVERY", SOURCE_KIND_URL,
        { "baiwang_provider_family" });
    decision["source_url"] = "https://pis.baiwang.com/x?formatType=PDF";
    decision["anchor_text"] = " 下载 ";
    decision["url_host"] = "pis.baiwang.com";
    decision["url_path"] = "/x";
    decision["provider_family"] = "baiwang";
    decision["provider_expected_fields"] = Json { { "invoice_number", "" }, { "amount", "12.50" } };
    ProviderGroupFacts group { "baiwang:7", { "https://pis.baiwang.com/x?formatType=PDF", "https://pis.baiwang.com/x?formatType=OFD" },
        Json { { "invoice_number", "24310000000000001234" }, { "amount", "99.00" } } };

    Json record = build_link_source_record(message, decision, group);
    EXPECT_EQ(record["filepath"], "https://pis.baiwang.com/x?formatType=PDF");
    EXPECT_EQ(record["is_url"], true);
    EXPECT_EQ(record["anchor_text"], "下载");
    EXPECT_EQ(record["provider_group_key"], "baiwang:7");
    EXPECT_EQ(record["provider_candidate_urls"].size(), 2u);
    // The group's facts come first; the link's own fill what the group lacks.
    EXPECT_EQ(record["provider_expected_fields"]["invoice_number"], "24310000000000001234");
    EXPECT_EQ(record["provider_expected_fields"]["amount"], "99.00");
    EXPECT_FALSE(record.contains("original_filename"));

    Json plain = build_link_source_record(message, decision);
    EXPECT_FALSE(plain.contains("provider_group_key"));
    EXPECT_FALSE(plain.contains("provider_candidate_urls"));
    EXPECT_EQ(plain["provider_expected_fields"]["amount"], "12.50");
}

}
}
