// Pure rules of the scan: mail dates, INTERNALDATE, header fields, UID and query forms.

#include "mail/imap_client.h"
#include "mail/mail_dates.h"
#include "mail/mailbox_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tallywick;
using namespace tallywick::mail;

namespace {

// Folds both outcomes of a parse into text, so a single string comparison covers valid and refused
// rows. The value is already UTC, which is why the Z in the format is a plain literal and no zone
// conversion happens here.
std::string utc_text(std::optional<date::sys_seconds> when)
{
    return when ? date::format("%Y-%m-%dT%H:%M:%SZ", *when) : std::string("none");
}

// Row type shared by the two parser tables below: text goes to the parser, utc is compared with
// what utc_text makes of the result.
struct DateCase {
    char const* text;
    char const* utc; // "none" when it must not parse
};

}

TEST(MailDates, ParsesDateHeaders)
{
    // The expected value is the written time minus its offset: 23:30 on 31 March at -0500 becomes
    // 04:30 on 1 April. Rows without a usable zone count as +08:00, so 10:00 gives 02:00.
    // Two-digit years split by century (24 is 2024, 99 is 1999), and a leap second is clamped from
    // 60 to 59 instead of rolling into the next minute.
    DateCase const cases[] = {
        { "Mon, 1 Jan 2024 10:00:00 +0800", "2024-01-01T02:00:00Z" },
        { "Sun, 31 Mar 2024 23:30:00 -0500", "2024-04-01T04:30:00Z" },
        { "1 Jan 2024 10:00 +0000", "2024-01-01T10:00:00Z" },
        // "-0000" says the zone is unknown: read as Shanghai; "+0000" is UTC.
        { "Mon, 1 Jan 2024 10:00:00 -0000", "2024-01-01T02:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:00", "2024-01-01T02:00:00Z" },
        // CST from Chinese mailers is China Standard Time.
        { "Mon, 1 Jan 2024 10:00:00 CST", "2024-01-01T02:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:00 EST", "2024-01-01T15:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:00 PDT", "2024-01-01T17:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:00 GMT", "2024-01-01T10:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:00 +0800 (CST)", "2024-01-01T02:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:00 (comment (nested)) +0100", "2024-01-01T09:00:00Z" },
        { "Mon, 01 Jan 24 10:00:00 +0800", "2024-01-01T02:00:00Z" },
        { "Fri, 1 Jan 99 10:00:00 +0000", "1999-01-01T10:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:00 GMT+08:00", "2024-01-01T02:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:00 UTC+8", "2024-01-01T02:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:00 +05:30", "2024-01-01T04:30:00Z" },
        // A military letter carries no reliable offset.
        { "Mon, 1 Jan 2024 10:00:00 J", "2024-01-01T02:00:00Z" },
        { "Mon Jan  1 10:00:00 2024", "2024-01-01T02:00:00Z" },
        { "2024-01-05 10:00:00 +0800", "2024-01-05T02:00:00Z" },
        { "2024-01-05T10:00:00Z", "2024-01-05T10:00:00Z" },
        { "Mon, 1 Jan 2024 10:00:60 +0000", "2024-01-01T10:00:59Z" },
        // Shanghai kept daylight saving until 1991: a zone-less summer 1990 time is +09:00.
        { "Sun, 1 Jul 1990 12:00:00", "1990-07-01T03:00:00Z" },
        { "Fri, 30 Feb 2024 10:00:00 +0800", "none" },
        { "Mon, 1 Jan 2024 25:00:00 +0800", "none" },
        { "Mon, 1 Jan 2024 10:00:00 +9999", "none" },
        { "Mon, 1 Foo 2024 10:00:00 +0800", "none" },
        { "not a date at all", "none" },
        { "", "none" },
    };
    // The input is streamed into the failure message because the rows have no names; EXPECT lets
    // the remaining rows run after a mismatch.
    for (auto const& c : cases)
        EXPECT_EQ(utc_text(parse_mail_date(c.text)), c.utc) << c.text;
}

TEST(MailDates, ParsesInternalDates)
{
    // This parser is stricter than the one for Date headers: seconds, offset and a three-letter
    // month are required, with no fallback to Shanghai time. The day may be two digits, one digit,
    // or one digit padded with a space. Half past midnight on 1 April at +0800 is 16:30 UTC on 31
    // March, so the UTC date differs from the written one.
    DateCase const cases[] = {
        { "17-Jul-1996 02:44:25 -0700", "1996-07-17T09:44:25Z" },
        { " 1-Apr-2024 00:30:00 +0800", "2024-03-31T16:30:00Z" },
        { "01-Apr-2024 00:30:00 +0000", "2024-04-01T00:30:00Z" },
        { "1-Apr-2024 00:30:00 +0800", "2024-03-31T16:30:00Z" },
        { "31-Feb-2024 00:00:00 +0000", "none" },
        { "1-Apr-2024 00:30 +0800", "none" },
        { "1-Apr-2024 00:30:00", "none" },
        { "1-April-2024 00:30:00 +0800", "none" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(utc_text(parse_internal_date(c.text)), c.utc) << c.text;
}

TEST(MailDates, ShanghaiDayOfAnInstant)
{
    // The written day is 31 March, but 23:30 at -0500 is 04:30 UTC and 12:30 in Shanghai on 1
    // April. The sender's own calendar day must not leak into the result.
    auto when = parse_mail_date("Sun, 31 Mar 2024 23:30:00 -0500");
    // ASSERT stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(when);
    EXPECT_EQ(shanghai_day_of(to_shanghai(*when)), date::year { 2024 } / 4 / 1);
    // The two instants sit on either side of Shanghai midnight: 15:59:59 UTC is 23:59:59 on 1
    // April there, and 16:00:00 UTC is 00:00:00 on 2 April.
    auto early = parse_internal_date("01-Apr-2024 15:59:59 +0000");
    ASSERT_TRUE(early);
    EXPECT_EQ(shanghai_day_of(to_shanghai(*early)), date::year { 2024 } / 4 / 1);
    auto late = parse_internal_date("01-Apr-2024 16:00:00 +0000");
    EXPECT_EQ(shanghai_day_of(to_shanghai(*late)), date::year { 2024 } / 4 / 2);
}

TEST(MailDates, FindsHeaderFields)
{
    // Names match without regard to case, but as a whole, so X-Date is not Date. Unfolding drops
    // the line break and keeps the space or tab after it, hence the tab in the second expected
    // value. The first of two fields wins, bare LF line ends work, and the search stops at the
    // blank line before the body.
    struct Case {
        char const* headers;
        char const* expected; // "<none>" when absent
    } const cases[] = {
        { "Date: Mon, 1 Jan 2024 10:00:00 +0800\r\n\r\n", "Mon, 1 Jan 2024 10:00:00 +0800" },
        { "DATE:Mon,\r\n 1 Jan 2024\r\n\t10:00:00 +0800\r\n", "Mon, 1 Jan 2024\t10:00:00 +0800" },
        { "Subject: x\nDate : first\nDate: second\n", "first" },
        { "X-Date: no\r\nSubject: x\r\n", "<none>" },
        { "Subject: x\r\n\r\nDate: in the body\r\n", "<none>" },
        { "\r\n", "<none>" },
    };
    for (auto const& c : cases) {
        auto value = header_field(c.headers, "Date");
        // The marker keeps an absent field distinct from one that is present with an empty value.
        EXPECT_EQ(value ? *value : std::string("<none>"), c.expected) << c.headers;
    }
}

TEST(ScannerForms, UidsAndMetadata)
{
    // First-seen order is kept, not numeric order: the second 3 and the second 1 are dropped as
    // duplicates, and x1, the empty string and "1 2" because they are not plain digits.
    EXPECT_EQ(normalize_uids({ "3", "1", "3", "x1", "", "2", "1 2", "1" }), (std::vector<std::string> { "3", "1", "2" }));

    // UID has to match as a whole word, in either case: XUID 5 is passed over and 6 is found. A
    // value that is not a number, such as NIL, counts as no UID.
    struct Case {
        char const* metadata;
        char const* uid;
    } const cases[] = {
        { "1 (UID 34 INTERNALDATE \"01-Apr-2024 00:30:00 +0000\")", "34" },
        { "12 (uid 7)", "7" },
        { "3 (FLAGS (\\Seen))", "" },
        { "4 (XUID 5 UID 6)", "6" },
        { "5 (UID NIL)", "" },
    };
    // An absent UID becomes the empty string, which is how the table writes it.
    for (auto const& c : cases)
        EXPECT_EQ(extract_uid(c.metadata).value_or(""), c.uid) << c.metadata;

    // The space inside the quotes pads a one-digit day and has to survive extraction. The result
    // is turned back into a UTC instant for the comparison.
    auto date = extract_internal_date("9 (UID 3 INTERNALDATE \" 1-Apr-2024 00:30:00 +0800\")");
    ASSERT_TRUE(date);
    EXPECT_EQ(utc_text(date->get_sys_time()), "2024-03-31T16:30:00Z");
    // An unreadable date gives an empty result, not an exception.
    EXPECT_FALSE(extract_internal_date("9 (UID 3 INTERNALDATE \"garbage\")"));

    EXPECT_TRUE(is_ok_status("OK"));
    EXPECT_TRUE(is_ok_status("ok"));
    EXPECT_FALSE(is_ok_status("NO"));
    // Rules out a prefix match on OK.
    EXPECT_FALSE(is_ok_status("OKAY"));
}

TEST(ScannerForms, FetchQueries)
{
    // UID is put in front unless the list already has it as an item of its own; a lower-case uid
    // counts and is left as written. The UID inside HEADER.FIELDS is a header name, so that row
    // still gets one added. Spaces around the parentheses are trimmed.
    struct Case {
        char const* query;
        char const* sent; // "<refused>" when it must be refused
    } const cases[] = {
        { "(RFC822)", "(UID RFC822)" },
        { "(uid RFC822)", "(uid RFC822)" },
        { "(BODY.PEEK[HEADER.FIELDS (UID)])", "(UID BODY.PEEK[HEADER.FIELDS (UID)])" },
        { " (RFC822.SIZE BODY.PEEK[]) ", "(UID RFC822.SIZE BODY.PEEK[])" },
        { "RFC822", "<refused>" },
        { "(RFC822", "<refused>" },
    };
    for (auto const& c : cases) {
        std::string sent;
        try {
            sent = normalize_fetch_query(c.query);
        } catch (core::InvalidArgument const& error) {
            // Both refused rows, with no parenthesis and with one left open, give this same
            // message.
            EXPECT_STREQ(error.what(), "FETCH query must be parenthesized");
            sent = "<refused>";
        }
        EXPECT_EQ(sent, c.sent) << c.query;
    }

    // A server answers a BODY.PEEK request under the name BODY, so the canonical form drops PEEK
    // to let request and reply compare equal. Case and runs of spaces are evened out too, while a
    // partial range such as <0.100> stays.
    EXPECT_EQ(canonical_fetch_item("BODY.PEEK[header.fields  (date)]"), "BODY[HEADER.FIELDS (DATE)]");
    EXPECT_EQ(canonical_fetch_item("body.peek[]<0.100>"), "BODY[]<0.100>");
    EXPECT_EQ(canonical_fetch_item("rfc822.size"), "RFC822.SIZE");
    // Spaces split items only outside brackets, so the header list stays in one piece.
    EXPECT_EQ(split_fetch_items("(UID BODY.PEEK[HEADER.FIELDS (DATE SUBJECT)] RFC822.SIZE)"),
        (std::vector<std::string> { "UID", "BODY.PEEK[HEADER.FIELDS (DATE SUBJECT)]", "RFC822.SIZE" }));
}

TEST(ScannerForms, QuotedArguments)
{
    EXPECT_EQ(imap_quote("plain"), "\"plain\"");
    EXPECT_EQ(imap_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // A line break would end the command in the middle of the argument, so these inputs are
    // refused instead of escaped. The explicit length 3 is needed because a plain literal would
    // stop at the NUL.
    for (std::string bad : { std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("密码") })
        EXPECT_THROW(imap_quote(bad), ImapError);
}

TEST(ScannerFailures, UnresolvedInputCarriesHashesOnly)
{
    // The repeated 5 counts once and not-a-uid is dropped, leaving 5 and 7: a count of 2 and two
    // hashes.
    UnresolvedMailboxInputError error({ "5", "5", "7", "not-a-uid" });
    EXPECT_EQ(error.reason_code(), "UNRESOLVED_MAILBOX_INPUT");
    EXPECT_EQ(error.user_message(), "部分邮件在重试后仍无法读取，本次任务已失败；已读取产物保留供诊断。");
    EXPECT_EQ(error.unresolved_count(), 2u);
    EXPECT_EQ(error.text(), "UNRESOLVED_MAILBOX_INPUT; unresolved_count=2; uid_hashes=ef2d127de37b,7902699be42c");
    auto payload = error.diagnostic_payload();
    // Comparing the dumped text pins key names, key order and the count being a number, along with
    // the values.
    EXPECT_EQ(payload.dump(), R"({"event":"unresolved_mailbox_input","reason_code":"UNRESOLVED_MAILBOX_INPUT","unresolved_count":2,"uid_hashes":["ef2d127de37b","7902699be42c"]})");

    MailboxScanError scan("malformed UID SEARCH ALL response");
    EXPECT_EQ(scan.reason_code(), "MAILBOX_SCAN_FAILED");
    // The user message is fixed text; the detail passed to the constructor does not show up in it.
    EXPECT_EQ(scan.user_message(), "邮箱扫描响应异常，本次任务已失败；请重试并查看诊断报告。");
}

TEST(ScannerFailures, BadSettingsAndBoundsAreRefusedBeforeAnyCommand)
{
    // An unopened client: any command would fail with ImapError instead.
    ImapClient unopened("imap.test.local", 993);
    // One setting is zero in each row while the other two stay positive, so no check can hide
    // behind another.
    for (auto settings : { MailboxScannerSettings { 0, 25, 2 }, MailboxScannerSettings { 200, 0, 2 },
             MailboxScannerSettings { 200, 25, 0 } }) {
        try {
            MailboxScanner scanner(unopened, settings);
            ADD_FAILURE() << "accepted a zero setting";
        } catch (core::InvalidArgument const& error) {
            EXPECT_STREQ(error.what(), "batch sizes and max_attempts must be positive");
        }
    }
    MailboxScanner scanner(unopened);
    auto day = date::year { 2024 } / 3 / 1;
    // Building this value does not fail: date does not validate on construction, so scan has to
    // check for itself.
    auto no_such_day = date::year { 2024 } / 2 / 30;
    // The upper bound is exclusive, so an equal day would be an empty range and is refused. 29
    // February 2024 is a real date, which makes the second row fail on order and not on validity.
    struct BoundCase {
        date::year_month_day since;
        std::optional<date::year_month_day> before;
        char const* error;
    } const bounds[] = {
        { day, day, "before must be after since" },
        { day, date::year { 2024 } / 2 / 29, "before must be after since" },
        { no_such_day, std::nullopt, "since must be a date" },
        { day, no_such_day, "before must be a date" },
    };
    for (auto const& c : bounds) {
        try {
            scanner.scan(c.since, c.before);
            ADD_FAILURE() << "accepted " << c.error;
        } catch (core::InvalidArgument const& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    std::vector<std::string> too_many(26, "1");
    // Gives the ids distinct values 1 to 26, so that their number is the reason for the refusal
    // and not repetition.
    for (size_t i = 0; i < too_many.size(); ++i)
        too_many[i] = std::to_string(i + 1);
    EXPECT_THROW(scanner.fetch_messages(too_many), core::InvalidArgument);
}
