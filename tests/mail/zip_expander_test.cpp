/*
 * Checks how archives from one message are unpacked under limits. Each test builds an archive in
 * memory and passes expand_zip a name filter, the limits and a ZipBudget; the budget is changed by
 * the call and handed on to the next one, which is how several archives share the message's
 * allowance. A failure is reported in the result together with the members read before it, so the
 * tests check both. Several fixtures are patched at byte level to make the archive lie about
 * itself.
 */
#include "mail/zip_expander.h"

#include "tests/support/mail_fixture_builder.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

namespace fx = test_support::mail_fixture;

bool any_member(std::string_view) { return true; }

bool pdf_only(std::string_view name)
{
    // The length test comes first because size() - 4 would wrap around for shorter names and make
    // substr throw. The comparison is case-sensitive.
    return name.size() >= 4 && name.substr(name.size() - 4) == ".pdf";
}

std::vector<std::string> names_of(ZipExpansion const& expansion)
{
    std::vector<std::string> names;
    for (auto const& member : expansion.members)
        names.push_back(member.name);
    return names;
}

// Sets the compression method of every member (local headers and central directory).
std::string with_method(std::string archive, uint16_t method)
{
    // The end record sits at the back of the archive and is searched from there. Bytes 16 to 19 of
    // it hold the little-endian start of the central directory; the casts to unsigned char keep
    // bytes above 0x7F from being sign-extended.
    size_t eocd = archive.rfind(std::string("PK\x05\x06", 4));
    size_t offset = size_t((unsigned char)archive[eocd + 16]) | size_t((unsigned char)archive[eocd + 17]) << 8
        | size_t((unsigned char)archive[eocd + 18]) << 16 | size_t((unsigned char)archive[eocd + 19]) << 24;
    // Directory entries follow one another, so the loop ends at the first position without their
    // signature.
    while (archive.compare(offset, 4, std::string("PK\x01\x02", 4)) == 0) {
        archive[offset + 10] = char(method & 0xFF);
        archive[offset + 11] = char(method >> 8);
        // Only the low two bytes of the local header's offset are read, so this helper needs
        // archives whose members start below 64 KiB. The method is stored in both headers and both
        // are changed, so that they agree.
        size_t local = size_t((unsigned char)archive[offset + 42]) | size_t((unsigned char)archive[offset + 43]) << 8;
        archive[local + 8] = char(method & 0xFF);
        archive[local + 9] = char(method >> 8);
        auto u16 = [&](size_t at) { return size_t((unsigned char)archive[at]) | size_t((unsigned char)archive[at + 1]) << 8; };
        // An entry is 46 fixed bytes followed by its name, extra field and comment, whose lengths
        // are at 28, 30 and 32.
        offset += 46 + u16(offset + 28) + u16(offset + 30) + u16(offset + 32);
    }
    return archive;
}

TEST(ZipExpander, ReadsWantedMembersInArchiveOrder)
{
    std::string first = fx::einvoice_pdf("00000001", "甲公司", "10.00");
    std::string second = fx::einvoice_pdf("00000002", "乙公司", "20.00");
    // The text file and the folder entry are there to be skipped: neither may appear in the result
    // or add to the budget.
    std::string archive = fx::zip_archive({
        { "invoices/first.pdf", first },
        { "readme.txt", "not wanted" },
        { "invoices/", "" },
        { "second.pdf", second, true, true },
    });
    ZipBudget budget;
    ZipExpansion expansion = expand_zip(archive, pdf_only, ZipLimits {}, budget);
    ASSERT_TRUE(expansion.ok());
    EXPECT_EQ(names_of(expansion), (std::vector<std::string> { "invoices/first.pdf", "second.pdf" }));
    EXPECT_EQ(expansion.members[0].base_name, "first.pdf");
    EXPECT_EQ(expansion.members[0].bytes, first);
    EXPECT_EQ(expansion.members[1].bytes, second);
    // Only what was inflated counts against the message.
    EXPECT_EQ(budget.inflated_bytes, std::int64_t(first.size() + second.size()));
}

TEST(ZipExpander, MemberNamesAreUtf8WhenFlaggedOrValidElseGb18030)
{
    std::string archive = fx::zip_archive({
        { "电子发票.pdf", "a", true },
        { fx::gb18030("行程单.pdf"), "b", false },
        { "目录/账单.pdf", "c", false }, // valid UTF-8 without the flag
    });
    ZipBudget budget;
    ZipExpansion expansion = expand_zip(archive, any_member, ZipLimits {}, budget);
    ASSERT_TRUE(expansion.ok());
    EXPECT_EQ(names_of(expansion), (std::vector<std::string> { "电子发票.pdf", "行程单.pdf", "目录/账单.pdf" }));
    EXPECT_EQ(expansion.members[2].base_name, "账单.pdf");

    EXPECT_EQ(decode_zip_member_name(fx::gb18030("发票"), false), "发票");
    // A name flagged as UTF-8 is not retried as GB18030 when it is invalid: the bad byte becomes
    // U+FFFD, the three bytes expected here.
    EXPECT_EQ(decode_zip_member_name("bad\xFF", true), "bad\xEF\xBF\xBD");
}

TEST(ZipExpander, HostileArchivesStopAtTheirBounds)
{
    std::string small = fx::einvoice_pdf("00000003", "丙公司", "30.00");
    // Three members, 1 MiB for each and 3 MiB for the message, small enough for each fixture to
    // cross one chosen bound.
    ZipLimits tight;
    tight.max_members = 3;
    tight.max_member_bytes = 1 << 20;
    tight.max_message_bytes = 3 << 20;

    struct Case {
        char const* name;
        std::string archive;
        ZipFailure failure;
        size_t members_read;
    };
    std::string two_mb_member = fx::zip_bomb("big.pdf", 2 << 20);
    // The last column counts members that survive the failure. In the first row a.pdf is complete
    // before bomb.pdf passes 1 MiB, so one remains. Four members against a cap of three are
    // refused before any is read, hence zero.
    Case const cases[] = {
        { "member inflating past its cap", fx::zip_archive({ { "a.pdf", small }, { "bomb.pdf", std::string(2 << 20, '\0') } }),
            ZipFailure::MemberTooLarge, 1 },
        // The archive claims 100 bytes for a member that inflates to 2 MB.
        { "member lying about its size", fx::zip_with_claimed_sizes(two_mb_member, 100), ZipFailure::MemberTooLarge, 0 },
        { "too many members", fx::zip_archive({ { "1.pdf", "1" }, { "2.pdf", "2" }, { "3.pdf", "3" }, { "4.pdf", "4" } }),
            ZipFailure::TooManyMembers, 0 },
        { "encrypted member", fx::encrypted_zip({ { "secret.pdf", small } }, "pw"), ZipFailure::Encrypted, 0 },
        { "unknown compression method", with_method(fx::zip_archive({ { "a.pdf", small } }), 6),
            ZipFailure::UnsupportedMethod, 0 },
        { "not an archive", "PK\x03\x04 but nothing after it", ZipFailure::NotAnArchive, 0 },
        { "truncated archive", fx::zip_archive({ { "a.pdf", small } }).substr(0, 200), ZipFailure::NotAnArchive, 0 },
    };
    for (Case const& c : cases) {
        // A fresh budget for each case keeps one archive's bytes from counting against the next.
        ZipBudget budget;
        ZipExpansion expansion = expand_zip(c.archive, any_member, tight, budget);
        EXPECT_EQ(expansion.failure, c.failure) << c.name << ": " << zip_failure_name(expansion.failure);
        EXPECT_EQ(expansion.members.size(), c.members_read) << c.name;
        EXPECT_LE(budget.inflated_bytes, tight.max_message_bytes) << c.name;
    }
}

TEST(ZipExpander, DamagedDataIsAReadFailureNotATruncatedMember)
{
    // One byte in seven varies, so the content repeats every 182 bytes. The search for the text at
    // offset 1000 therefore lands on its first copy, at offset 90 of the member. Any position
    // would do, since the checksum covers the whole member.
    std::string content(200000, 'x');
    for (size_t i = 0; i < content.size(); i += 7)
        content[i] = char('a' + i % 26);
    std::string archive = fx::zip_archive({ { "a.pdf", content, true, true } });
    // Flip one stored byte: the CRC check catches it.
    size_t at = archive.find(content.substr(1000, 32));
    // The text is found only if the member lies in the archive uncompressed, which the flip
    // depends on.
    ASSERT_NE(at, std::string::npos);
    archive[at] ^= 0x55;
    ZipBudget budget;
    ZipExpansion expansion = expand_zip(archive, any_member, ZipLimits {}, budget);
    EXPECT_EQ(expansion.failure, ZipFailure::ReadError);
    EXPECT_TRUE(expansion.members.empty());

    // Claims larger than the truth never produce a member that differs from its data.
    ZipBudget lying_budget;
    // The member holds five bytes but claims 1 MiB. Refusing the archive is acceptable too, so the
    // content is compared only when the call succeeds; padding to the claimed size is not.
    ZipExpansion lying = expand_zip(fx::zip_with_claimed_sizes(fx::zip_archive({ { "b.pdf", "short" } }), 1 << 20),
        any_member, ZipLimits {}, lying_budget);
    if (lying.ok()) {
        ASSERT_EQ(lying.members.size(), 1u);
        EXPECT_EQ(lying.members[0].bytes, "short");
    }
}

TEST(ZipExpander, MessageBudgetIsSharedByTheMessagesArchives)
{
    ZipLimits limits;
    limits.max_member_bytes = 1 << 20;
    // The message may inflate 1536 KiB. The first 900 KiB leaves 636, too little for the same
    // archive again, although a single member stays below its own 1024 KiB cap. The failure
    // therefore has to name the message budget.
    limits.max_message_bytes = (1 << 20) + (1 << 19);
    std::string archive = fx::zip_archive({ { "a.pdf", std::string(900 << 10, 'a') } });
    ZipBudget budget;
    EXPECT_TRUE(expand_zip(archive, any_member, limits, budget).ok());
    ZipExpansion second = expand_zip(archive, any_member, limits, budget);
    EXPECT_EQ(second.failure, ZipFailure::MessageBudget);
    EXPECT_LE(budget.inflated_bytes, limits.max_message_bytes);
}

TEST(ZipExpander, MembersAreCountedAcrossTheMessagesArchives)
{
    // Empty members cost no bytes: only the member count bounds what nested archives
    // of them can multiply into.
    ZipLimits limits;
    // No single archive comes near its own cap of ten. Two archives use ten of the message's
    // twelve places, so the third gets two members in before it is stopped.
    limits.max_members = 10;
    limits.max_message_members = 12;
    std::vector<fx::ZipEntry> empties;
    for (int i = 0; i < 5; ++i)
        empties.push_back({ "e" + std::to_string(i) + ".pdf", "" });
    std::string archive = fx::zip_archive(empties);
    ZipBudget budget;
    EXPECT_TRUE(expand_zip(archive, any_member, limits, budget).ok());
    EXPECT_TRUE(expand_zip(archive, any_member, limits, budget).ok());
    ZipExpansion third = expand_zip(archive, any_member, limits, budget);
    EXPECT_EQ(third.failure, ZipFailure::TooManyMembers);
    EXPECT_EQ(third.members.size(), 2u); // read before the bound stay
    EXPECT_EQ(budget.members, 12u);
    EXPECT_EQ(budget.inflated_bytes, 0);
}

TEST(ZipExpander, DefaultLimitsStopARealZipBomb)
{
    // One byte more than 50 MiB, so the default member cap is crossed by the smallest possible
    // margin.
    std::string bomb = fx::zip_bomb("invoice.pdf", (std::int64_t(50) << 20) + 1);
    // Confirms the premise that the archive itself is small, so a check of the compressed size
    // would not notice it.
    ASSERT_LT(bomb.size(), 200u << 10);
    ZipBudget budget;
    ZipExpansion expansion = expand_zip(bomb, any_member, ZipLimits {}, budget);
    EXPECT_EQ(expansion.failure, ZipFailure::MemberTooLarge);
    EXPECT_TRUE(expansion.members.empty());
    EXPECT_LE(budget.inflated_bytes, std::int64_t(50) << 20);
}

}
}
