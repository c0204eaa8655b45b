/*
 * Checks how a mail is ranked into tiers 1 to 4 and how an attachment is then dropped, retained or
 * sent down the main chain. The tier tests feed sender, subject and body to the classifier; the
 * attachment tests pass a tier in directly, so the two halves do not depend on each other.
 * Pictures are generated once for the suite and shared by its tests, with a separate test holding
 * their sizes between the limits the rules use. The large case table then compares the bucket,
 * action, reason and signals of each decision record.
 */
#include "mail/candidate_decisions.h"

#include "tests/mail/decision_test_helpers.h"
#include "tests/mail/image_fixtures.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

using namespace decision_test;
namespace images = test_support::images;


// ---- Tiers ----------------------------------------------------------------------

TEST(MessageTier, FollowsSenderThenSubjectThenBody)
{
    struct Case {
        char const* sender;
        char const* subject;
        char const* body;
        int tier;
    };
    // The first source that matches decides. A listed sender gives 1 even with the subject
    // "hello", then a subject word gives 2, then a body word gives 3, and nothing at all gives 4.
    // Upper case matches as well, in the domain and in the subject.
    Case const cases[] {
        { "\"中国铁路12306\" <12306@rails.com.cn>", "", "", 1 },
        { "service@12306.cn", "hello", "", 1 },
        { "DiDi Receipts <invoice@DIDICHUXING.COM>", "", "", 1 },
        { "万豪 <no-reply@marriott.com>", "Your stay", "", 1 },
        // The domain must begin with a listed one: sub-domains of it are not senders.
        { "noreply@mail.12306.cn", "", "", 4 },
        { "noreply@12306.cn.example.org", "", "", 1 },
        // The display name is not the address.
        { "\"12306@rails.com.cn\" <spam@example.com>", "", "", 4 },
        { "shop@example.com", "您的电子发票已开具", "", 2 },
        { "shop@example.com", "Your RECEIPT from the store", "", 2 },
        { "shop@example.com", "INVOICE 2024-001", "", 2 },
        { "shop@example.com", "电子行程单", "", 2 },
        { "shop@example.com", "Monthly news", "请及时报销", 3 },
        { "shop@example.com", "Monthly news", "您的差旅安排", 3 },
        { "shop@example.com", "Monthly news", "Thank you for visiting", 4 },
        { "", "", "", 4 },
    };
    for (auto const& c : cases) {
        // Names the row in a failure message, as the table has no name column.
        SCOPED_TRACE(std::string(c.sender) + " | " + c.subject + " | " + c.body);
        EXPECT_EQ(classify_email_tier(c.sender, c.subject, c.body), c.tier);
    }
}

TEST(MessageTier, SenderAddressAndDomain)
{
    // The address is taken from the angle brackets when there are some, otherwise from the trimmed
    // text. Without an address the result is empty, not the text itself.
    EXPECT_EQ(sender_address("\"百望云\" <yun001@baiwang.com>"), "yun001@baiwang.com");
    EXPECT_EQ(sender_address(" shop@example.com "), "shop@example.com");
    EXPECT_EQ(sender_address("No address here"), "");
    // Lower-cased but with the sub-domain kept, which is why mail.12306.cn does not begin with a
    // listed domain.
    EXPECT_EQ(sender_domain("A@Mail.Example.COM"), "mail.example.com");
    EXPECT_EQ(sender_domain("nobody"), "");
}

// ---- Attachments ------------------------------------------------------------------

struct AttachmentExpectation {
    char const* bucket;
    char const* action;
    char const* reason;
    // Compared as a list, so the order of the names counts here and in weak.
    Strings strong;
    Strings weak;
    // Null where no extreme signal is expected, otherwise the signal's name; a Json value can hold
    // both.
    Json extreme;
};

// The rows fill this by position, so a member added in the middle shifts the values after it.
struct AttachmentCase {
    std::string name;
    std::string filename;
    std::string payload;
    int tier;
    std::string content_type;
    std::string disposition;
    // Given by the case instead of found by unpacking, and expected back unchanged as the record's
    // source_kind.
    std::string zip_context;
    AttachmentExpectation expected;
};

// The pictures are built before the suite's first test and shared by the rest, so tests should
// only read them. A case copies the bytes into its own payload.
class AttachmentDecisions : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // 90 x 90 noise: dimensions above the tiny limit, about 8 KB on disk.
        s_logo = new std::string(images::png(90, 90, images::Fill::Noise));
        // One picture serves both JPEG sizes, so the 30 KB and 60 KB cases differ in byte count
        // and not in dimensions.
        std::string base = images::convert({ "-size", "200x150", "plasma:", "-quality", "60" }, "jpg");
        s_jpeg_30k = new std::string(images::pad_jpeg(base, 30 * 1024));
        s_jpeg_60k = new std::string(images::pad_jpeg(base, 60 * 1024));
        // Noise hardly compresses, which keeps this well above the 50 KB limit. With no code in
        // it, the tier alone decides its outcome.
        s_noise_200k = new std::string(images::png(460, 450, images::Fill::Noise));
        s_qr_small = new std::string(images::qr_png("https://nnfp.jss.com.cn/AbC12345"));
        test_support::TempDir dir;
        // The converter takes the code as a file path, so the file has to exist before the call
        // below.
        core::write_file_atomic(dir / "qr.png", *s_qr_small);
        std::string framed = images::convert(
            { "-size", "640x480", "plasma:", (dir / "qr.png").string(), "-geometry", "+60+60", "-composite", "-quality", "70" },
            "jpg");
        // The target is never below the picture's present size. At 80 KB or more it clears the 50
        // KB limit, so in tier 4 the QR code is what decides, not the small-image rule.
        s_qr_photo = new std::string(images::pad_jpeg(framed, std::max<size_t>(framed.size(), 80 * 1024)));
    }

    static inline std::string* s_logo;
    static inline std::string* s_jpeg_30k;
    static inline std::string* s_jpeg_60k;
    static inline std::string* s_noise_200k;
    static inline std::string* s_qr_small;
    static inline std::string* s_qr_photo;
};

// Guards the table below. If a generated picture drifted across 10240, 51200 or 5242880 bytes, a
// case would meet another rule and fail for a reason hard to trace.
TEST_F(AttachmentDecisions, FixturesHaveTheSizesTheCasesNeed)
{
    EXPECT_GT(s_logo->size(), 7000u);
    EXPECT_LT(s_logo->size(), 10240u);
    EXPECT_EQ(s_jpeg_30k->size(), 30720u);
    EXPECT_EQ(s_jpeg_60k->size(), 61440u);
    EXPECT_GT(s_noise_200k->size(), 200000u);
    EXPECT_LT(s_noise_200k->size(), 5242880u);
    EXPECT_GT(s_qr_photo->size(), 51200u);
}

// The cases fix which rule wins when several could apply. An extreme signal or two strong ones
// drop the attachment, while a single strong one does not. The 5 MB rule comes before the zip
// rules, and the small-image rule still holds in tier 4 when a QR code is present.
TEST_F(AttachmentDecisions, DecideByTheirSignalsInOrder)
{
    std::string pdf = "%PDF-1.7\n" + std::string(200 * 1024, 'x');
    // 6 MB is 6291456 bytes, above the limit of 5242880, while the PDF above stays far below it.
    std::string big_pdf = "%PDF-1.7\n" + std::string(6 * 1024 * 1024, 'x');
    // A PNG signature followed by bytes that form no image. The 60 KB of filler lifts it over the
    // small-image limit, so the case reaches the QR rule.
    std::string damaged_png = "\x89PNG\r\n\x1a\n" + std::string(60 * 1024, '\x07');
    // A real 400 x 400 header, then the end chunk without any pixel data.
    std::string header_only_png = images::png(400, 400).substr(0, 33) + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12)
        + std::string(60 * 1024, '\0');
    // The unreadable and the filtered case share these bytes; only their zip context differs, and
    // with it the reason.
    std::string zip = "PK\x03\x04" + std::string(1000, 'z');
    std::string flat20 = images::png(20, 20);
    // Too many bytes for a tracking pixel, yet still under 10 KB, so it is dropped for two strong
    // signals and not for an extreme one.
    std::string two_by_two_big = images::png(2, 2) + std::string(5000, '\0'); // trailing bytes after IEND

    // Neighbouring rows often change one thing. In tier 2, 30720 bytes is under the limit of 51200
    // and is retained, while 61440 goes on. The same noise PNG is retained in tier 4 and goes on
    // in tier 3. An inline disposition counts against the logo but not against a PDF.
    std::vector<AttachmentCase> const cases {
        { "inline 8 KB logo: three strong signals", "company_logo.png", *s_logo, 2, "image/png", "inline; filename=company_logo.png",
            ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "A", "drop", "A_TWO_STRONG_NEGATIVE_SIGNALS", { "decorative_filename", "inline_image", "tiny_image_under_10kb" },
                { "small_image_under_50kb" }, nullptr } },
        { "1x1 tracking GIF", "t.gif", images::tracking_gif(), 1, "image/gif", "attachment", ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "A", "drop", "A_EXTREME_NEGATIVE_SIGNAL", { "tiny_image_under_10kb" }, { "small_image_under_50kb" }, "tracking_pixel" } },
        { "20x20 picture: tiny bytes and dimensions", "pic.png", flat20, 2, "image/png", "attachment", ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "A", "drop", "A_TWO_STRONG_NEGATIVE_SIGNALS", { "tiny_image_dimensions", "tiny_image_under_10kb" },
                { "small_image_under_50kb" }, nullptr } },
        { "2x2 over the tracking byte limit is no tracking pixel", "p.png", two_by_two_big, 2, "image/png", "attachment",
            ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "A", "drop", "A_TWO_STRONG_NEGATIVE_SIGNALS", { "tiny_image_dimensions", "tiny_image_under_10kb" },
                { "small_image_under_50kb" }, nullptr } },
        { "6 MB PDF", "invoice.pdf", big_pdf, 1, "application/pdf", "attachment", ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "B", "retain_only", "B_ATTACHMENT_OVER_5MB_RETAIN", {}, { "attachment_over_5mb" }, nullptr } },
        { "30 KB JPEG in tier 2", "scan.jpg", *s_jpeg_30k, 2, "image/jpeg", "attachment", ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "B", "retain_only", "B_LOW_CONFIDENCE_IMAGE_RETAIN", {}, { "small_image_under_50kb" }, nullptr } },
        { "60 KB JPEG in tier 2", "SCAN.JPG", *s_jpeg_60k, 2, "image/jpeg", "attachment", ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "B", "main_chain", "B_ATTACHMENT_MAIN_CHAIN", {}, {}, nullptr } },
        { "200 KB PNG without QR in tier 4", "photo.png", *s_noise_200k, 4, "image/png", "attachment", ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "B", "retain_only", "B_TIER4_IMAGE_NO_QR_RETAIN", {}, { "missing_qr" }, nullptr } },
        { "the same PNG in tier 3 needs no QR", "photo.png", *s_noise_200k, 3, "image/png", "attachment",
            ZIP_CONTEXT_DIRECT_ATTACHMENT, { "B", "main_chain", "B_ATTACHMENT_MAIN_CHAIN", {}, {}, nullptr } },
        { "photo with a QR code in tier 4", "invoice_photo.jpg", *s_qr_photo, 4, "image/jpeg", "attachment",
            ZIP_CONTEXT_DIRECT_ATTACHMENT, { "B", "main_chain", "B_ATTACHMENT_MAIN_CHAIN", {}, {}, nullptr } },
        { "small QR image in tier 4 is still low confidence", "qr.png", *s_qr_small, 4, "image/png", "attachment",
            ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "B", "retain_only", "B_LOW_CONFIDENCE_IMAGE_RETAIN", { "tiny_image_under_10kb" }, { "small_image_under_50kb" },
                nullptr } },
        { "undecodable image in tier 4", "broken.png", damaged_png, 4, "image/png", "attachment", ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "B", "retain_only", "B_TIER4_IMAGE_QR_UNKNOWN_RETAIN", {}, { "qr_detection_unavailable" }, nullptr } },
        { "valid header without pixel data in tier 4", "scan.png", header_only_png, 4, "image/png", "attachment",
            ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "B", "retain_only", "B_TIER4_IMAGE_QR_UNKNOWN_RETAIN", {}, { "qr_detection_unavailable" }, nullptr } },
        { "PDF named header keeps one strong signal", "header_invoice.pdf", pdf, 4, "application/pdf", "attachment",
            ZIP_CONTEXT_DIRECT_ATTACHMENT, { "B", "main_chain", "B_ATTACHMENT_MAIN_CHAIN", { "decorative_filename" }, {}, nullptr } },
        { "inline PDF is not an inline image", "a.pdf", pdf, 4, "application/pdf", "inline", ZIP_CONTEXT_DIRECT_ATTACHMENT,
            { "B", "main_chain", "B_ATTACHMENT_MAIN_CHAIN", {}, {}, nullptr } },
        { "unreadable zip", "bundle.zip", zip, 2, "application/zip", "attachment", ZIP_CONTEXT_CONTAINER_FAILED,
            { "B", "retain_only", "B_ZIP_UNPACK_FAILED_RETAIN", {}, { "zip_unpack_failed" }, nullptr } },
        { "zip without qualifying members", "bundle.zip", zip, 2, "application/zip", "attachment", ZIP_CONTEXT_CONTAINER_FILTERED,
            { "B", "retain_only", "B_ZIP_FILTERED_TO_OUTER_CONTAINER", {}, { "zip_members_filtered" }, nullptr } },
        { "oversized unreadable zip: the size rule comes first", "huge.zip", "PK" + big_pdf, 2, "application/zip", "attachment",
            ZIP_CONTEXT_CONTAINER_FAILED, { "B", "retain_only", "B_ATTACHMENT_OVER_5MB_RETAIN", {}, { "attachment_over_5mb" }, nullptr } },
        { "zip member PDF", "发票.pdf", pdf, 4, "application/zip", "attachment", ZIP_CONTEXT_MEMBER_EXTRACTED,
            { "B", "main_chain", "B_ATTACHMENT_MAIN_CHAIN", {}, {}, nullptr } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Json d = attachment_decision({ .filename = c.filename, .payload = c.payload, .tier = c.tier,
            .content_type = c.content_type, .content_disposition = c.disposition, .zip_context = c.zip_context });
        EXPECT_EQ(d.at("candidate_bucket"), c.expected.bucket);
        EXPECT_EQ(d.at("candidate_action"), c.expected.action);
        EXPECT_EQ(d.at("prefilter_reason_code"), c.expected.reason);
        EXPECT_EQ(d.at("source_kind"), c.zip_context);
        EXPECT_EQ(strong(d), c.expected.strong);
        EXPECT_EQ(weak(d), c.expected.weak);
        EXPECT_EQ(extreme(d), c.expected.extreme);
    }
}

// Tier 4 holds back images without a QR code, but that demand does not extend to PDFs. They also
// carry no image size, so image_meta is null.
TEST_F(AttachmentDecisions, PdfsGoToTheMainChainInEveryTier)
{
    std::string pdf = "%PDF-1.4\n" + std::string(90 * 1024, 'p');
    for (int tier = 1; tier <= 4; ++tier) {
        SCOPED_TRACE(tier);
        Json d = attachment_decision({ .filename = "dzfp_24112000000012345678.pdf", .payload = pdf,
            .tier = tier, .content_type = "application/pdf", .content_disposition = "attachment" });
        EXPECT_EQ(d.at("candidate_action"), "main_chain");
        EXPECT_TRUE(d.at("image_meta").is_null());
    }
}

TEST_F(AttachmentDecisions, RecordCarriesKeysInOrderAndImageSize)
{
    Json d = attachment_decision({ .filename = "scan.jpg", .payload = *s_jpeg_60k, .tier = 2,
        .content_type = "image/jpeg", .content_disposition = "attachment" });
    std::vector<std::string> keys;
    for (auto const& item : d.items())
        keys.push_back(item.key());
    // The order is part of the expectation, so moving a key in the record fails here even when the
    // values are unchanged.
    EXPECT_EQ(keys, (Strings { "candidate_bucket", "candidate_action", "prefilter_reason_code", "source_kind",
                        "prefilter_signals", "image_meta" }));
    // The size the picture was generated with; padding the file to 60 KB leaves it as it was.
    EXPECT_EQ(d.at("image_meta"), (Json { { "width", 200 }, { "height", 150 } }));

    // Bytes that cannot be read as an image, or none at all, give a null size and still a full
    // record.
    Json broken = attachment_decision({ .filename = "x.png", .payload = "not an image", .tier = 2,
        .content_type = "image/png", .content_disposition = "attachment" });
    EXPECT_TRUE(broken.at("image_meta").is_null());
    // With zip_context left unset the default applies, and the kind is "direct_attachment".
    Json empty = attachment_decision({ .filename = "x.png", .payload = "", .tier = 2 });
    EXPECT_TRUE(empty.at("image_meta").is_null());
    EXPECT_EQ(empty.at("source_kind"), "direct_attachment");
    // Without any zip context the record names the plain kind.
    Json contextless = attachment_decision({ .filename = "a.pdf", .payload = "%PDF-1.4", .zip_context = "" });
    EXPECT_EQ(contextless.at("source_kind"), "attachment");
}

}
}
