/*
 * Checks the mail parser against hand-written headers and generated messages, comparing decoded
 * text, sender, file names and node lists with exact values. The header tests call the decoding
 * functions directly, while the walker tests go through parse_mime_message and so also cover how
 * headers, parameters and bodies come together in one result. That result is a flat list in
 * pre-order, a container standing before its children, so the tests address nodes by fixed index.
 * Adding a part to a fixture shifts the indices after it.
 */
#include "mail/mime_walker.h"

#include "tests/support/mail_fixture_builder.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

namespace fx = test_support::mail_fixture;

TEST(MimeHeaders, EncodedWordsDecodeInTheirCharsets)
{
    // The four characters take two bytes each here, eight in all. Cutting at byte 3 leaves 电 and
    // the first half of 子 in one word, so the payloads have to be joined before the charset is
    // applied.
    std::string gbk = fx::gb18030("电子发票");
    // "电子发票" split inside the second character across two B words: each word
    // alone is not decodable, the joined bytes are.
    std::string split_b = "=?gbk?B?" + fx::base64(gbk.substr(0, 3), 0) + "?= =?gbk?B?" + fx::base64(gbk.substr(3), 0) + "?=";
    // In UTF-8 each character takes three bytes, so the cut at 4 again falls inside 子. The two
    // words also differ in the case of their label and are separated by a folded line, and neither
    // may stop them from being joined.
    std::string utf8 = "电子发票";
    std::string split_q = fx::encoded_word_q("utf-8", utf8.substr(0, 4)) + "\r\n\t" + fx::encoded_word_q("UTF-8", utf8.substr(4));
    struct Case {
        std::string raw;
        std::string expected;
    };
    // White space is dropped between two encoded words but kept between a word and plain text:
    // "=?utf-8?q?a_b?= c" gives "a b c", where the underscore stands for a space and the real
    // space before "c" survives.
    Case const cases[] = {
        { fx::encoded_word_b("gb2312", gbk), "电子发票" },
        { split_b, "电子发票" },
        { split_q, "电子发票" },
        { "=?utf-8?q?a_b?= c", "a b c" },
        { "Re: " + fx::encoded_word_b("utf-8", "发票") + " (2)", "Re: 发票 (2)" },
        // Words of different charsets: the space between them still goes.
        { fx::encoded_word_b("utf-8", "发") + " " + fx::encoded_word_b("gbk", fx::gb18030("票")), "发票" },
        // A language suffix on the charset (RFC 2231 style).
        { "=?utf-8*zh?B?" + fx::base64("发票", 0) + "?=", "发票" },
        // Undeclared 8-bit header text: UTF-8 when valid, else GB18030.
        { "\xE5\x8F\x91\xE7\xA5\xA8 ok", "发票 ok" },
        { fx::gb18030("电子发票") + " ok", "电子发票 ok" },
        // Not an encoded word: left as written.
        { "=?utf-8?X?abc?= plain", "=?utf-8?X?abc?= plain" },
        { "folded\r\n subject", "folded subject" },
        // An unknown charset label falls back instead of failing.
        { "=?x-made-up?B?" + fx::base64(gbk, 0) + "?=", "电子发票" },
    };
    for (Case const& c : cases)
        EXPECT_EQ(decode_header_text(c.raw), c.expected) << c.raw;

    // The second argument is optional and collects labels the decoder did not recognise. The table
    // above shows that such text still decodes; here the label itself must be reported as well.
    UnknownCharsets unknown;
    decode_header_text("=?x-made-up?B?" + fx::base64("abc", 0) + "?=", &unknown);
    EXPECT_EQ(unknown, UnknownCharsets { "x-made-up" });
}

TEST(MimeHeaders, FromAddressIsTakenBeforeNamesAreDecoded)
{
    // The sender column is what format_sender makes of the two before it: "name <address>" when
    // both are present, otherwise whichever one is not empty.
    struct Case {
        std::string raw;
        std::string display;
        std::string address;
        std::string sender;
    };
    // A trailing parenthesised comment serves as the display name when there is no name in front.
    // Text without an address becomes the display name as a whole and leaves the address empty, so
    // nothing the sender wrote is lost.
    Case const cases[] = {
        { "\"" + fx::encoded_word_b("gbk", fx::gb18030("百望云")) + "\" <yun@baiwang.com>", "百望云", "yun@baiwang.com",
            "百望云 <yun@baiwang.com>" },
        { "plain@example.com", "", "plain@example.com", "plain@example.com" },
        { "<bare@example.com>", "", "bare@example.com", "bare@example.com" },
        { "user@example.com (Full Name)", "Full Name", "user@example.com", "Full Name <user@example.com>" },
        // An encoded display name that decodes to an address cannot replace the real one.
        { fx::encoded_word_b("utf-8", "x <ticket@12306.cn>") + " <spoof@evil.example>", "x <ticket@12306.cn>",
            "spoof@evil.example", "x <ticket@12306.cn> <spoof@evil.example>" },
        // A quoted display name holding angle brackets.
        { "\"Bob <bob@a.example>\" <real@b.example>", "Bob <bob@a.example>", "real@b.example",
            "Bob <bob@a.example> <real@b.example>" },
        { "First <a@x.example>, Second <b@y.example>", "First", "a@x.example", "First <a@x.example>" },
        { "No Address At All", "No Address At All", "", "No Address At All" },
    };
    for (Case const& c : cases) {
        MailAddress parsed = parse_from_header(c.raw);
        EXPECT_EQ(parsed.display_name, c.display) << c.raw;
        EXPECT_EQ(parsed.address, c.address) << c.raw;
        EXPECT_EQ(format_sender(parsed), c.sender) << c.raw;
    }
}

TEST(MimeHeaders, ParametersFollowRfc2231AndLenientSenders)
{
    std::string name = "电子发票_2024年.pdf";
    struct Case {
        std::string header;
        std::optional<std::string> filename;
    };
    // Section numbers, not positions, set the order of a split value: section 0 percent-decodes to
    // 发, plain section 1 follows as written, and the result is 发art2.pdf. Parameter names match
    // without regard to case.
    Case const cases[] = {
        { "attachment; filename=\"invoice.pdf\"", "invoice.pdf" },
        { "attachment; filename=invoice.pdf", "invoice.pdf" },
        { "attachment;\r\n " + fx::rfc2231_parameter("filename", "utf-8", name, 7), name },
        { "attachment; " + fx::rfc2231_parameter("filename", "gbk", fx::gb18030(name), 5), name },
        // The extended form wins over a plain fallback, whichever comes first.
        { "attachment; filename=\"fallback.pdf\"; filename*=utf-8''%E5%8F%91%E7%A5%A8.pdf", "发票.pdf" },
        // Sections out of order, one of them plain.
        { "attachment; filename*1=\"art2.pdf\"; filename*0*=utf-8''%E5%8F%91", "发art2.pdf" },
        // RFC 2047 inside a quoted value, as most Chinese clients send it.
        { "attachment; filename=\"" + fx::encoded_word_b("gb2312", fx::gb18030(name)) + "\"", name },
        // Raw GBK bytes in a quoted value.
        { "attachment; filename=\"" + fx::gb18030(name) + "\"", name },
        { "attachment; filename=\"a \\\"quoted\\\" name.pdf\"", "a \"quoted\" name.pdf" },
        { "attachment; FileName=\"case.pdf\"", "case.pdf" },
        { "attachment; size=100", std::nullopt },
        { "inline", std::nullopt },
    };
    // A header without the parameter yields nullopt rather than an empty string, so callers can
    // tell a missing name from an empty one.
    for (Case const& c : cases)
        EXPECT_EQ(header_parameter(c.header, "filename"), c.filename) << c.header;
    // The quotes are removed but the value keeps its case, so a caller comparing charset names has
    // to ignore case itself.
    EXPECT_EQ(header_parameter("text/plain; charset=\"GBK\"; format=flowed", "charset"), "GBK");
}

// The outer message holds an alternative pair and a forwarded message with its own multipart. The
// walk goes into the forwarded message as it does into a multipart, so the attachment inside it
// appears in the same flat list as the outer parts.
TEST(MimeWalker, WalksNestedMultipartsAndForwardedMessages)
{
    std::string pdf = fx::einvoice_pdf("24310000000000001234", "上海示例餐饮有限公司", "128.00");
    std::string inner = fx::build_message(fx::MailHeaders { .subject = "inner" },
        fx::multipart("mixed", {
                                   fx::text_part("forwarded body"),
                                   fx::attachment("forwarded.pdf", "application/pdf", pdf),
                               }));
    std::string raw = fx::build_message(fx::MailHeaders { .subject = fx::encoded_word_b("utf-8", "转发：发票") },
        fx::multipart("mixed", {
                                   fx::multipart("alternative", {
                                                                    fx::text_part("plain body"),
                                                                    fx::html_part("<p>html body</p>"),
                                                                }),
                                   fx::forwarded_message(inner),
                               }));
    ParsedMessage parsed = parse_mime_message(raw);
    ASSERT_TRUE(parsed.parse_success);
    EXPECT_EQ(parsed.subject, "转发：发票");
    // The test sets no date, so this is the builder's default. The header value comes back as
    // text, not converted to a time.
    EXPECT_EQ(parsed.raw_date, "Mon, 04 Mar 2024 10:00:00 +0800");

    std::vector<std::string> types;
    for (MimeNode const& node : parsed.nodes)
        types.push_back(node.content_type);
    // Pre-order puts both alternatives before the forwarded message, and the forwarded message
    // before the parts of its own body.
    EXPECT_EQ(types, (std::vector<std::string> { "multipart/mixed", "multipart/alternative", "text/plain", "text/html",
                         "message/rfc822", "multipart/mixed", "text/plain", "application/pdf" }));
    EXPECT_TRUE(parsed.nodes[0].container);
    EXPECT_TRUE(parsed.nodes[4].container);
    EXPECT_EQ(parsed.nodes[2].payload, "plain body");
    EXPECT_EQ(parsed.nodes[7].filename, "forwarded.pdf");
    EXPECT_EQ(parsed.nodes[7].payload, pdf);
    // The root has depth 0 and the forwarded message adds a level of its own: multipart/mixed 0,
    // message/rfc822 1, inner multipart/mixed 2, PDF 3.
    EXPECT_EQ(parsed.nodes[7].depth, 3u);
}

TEST(MimeWalker, TransferEncodingsDecodeLeniently)
{
    // Ninety x characters exceed the 76 allowed on a quoted-printable line, so the encoded link
    // has to be broken. The entity &amp; must come through untouched, because undoing the transfer
    // encoding does not interpret HTML.
    fx::MailPart qp = fx::html_part("<a href=\"https://example.com/" + std::string(90, 'x') + "?a=1&amp;b=2\">link</a>");
    fx::MailPart unknown_encoding = fx::text_part("as written");
    unknown_encoding.transfer_encoding = "x-made-up";
    std::string raw = fx::build_message({}, fx::multipart("mixed", { qp, unknown_encoding }));
    ParsedMessage parsed = parse_mime_message(raw);
    // The multipart itself is node 0, so the two parts are nodes 1 and 2.
    ASSERT_EQ(parsed.nodes.size(), 3u);
    // The soft line break of quoted-printable is gone before anything reads the href.
    EXPECT_NE(parsed.nodes[1].payload.find(std::string(90, 'x') + "?a=1&amp;b=2"), std::string::npos);
    EXPECT_EQ(parsed.nodes[2].payload, "as written");

    // Base64 with stray characters, missing padding and broken lines.
    std::string hand = "From: a@b.example\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: application/pdf; name=\"s.pdf\"\r\nContent-Transfer-Encoding: BASE64\r\n\r\n"
                       "JVBE Ri0x\r\nLjQK*JeLj\r\n";
    // Without the space, the asterisk and the line break, JVBERi0xLjQKJeLj remains: 16 characters
    // giving 12 bytes, of which the first nine are the PDF header compared below. The upper-case
    // BASE64 label must be recognised too.
    ParsedMessage lenient = parse_mime_message(hand);
    ASSERT_EQ(lenient.nodes.size(), 1u);
    EXPECT_EQ(lenient.nodes[0].payload.substr(0, 9), "%PDF-1.4\n");
    EXPECT_EQ(lenient.nodes[0].filename, "s.pdf");
}

TEST(MimeWalker, FileNameComesFromDispositionElseContentTypeName)
{
    // The three parts cover the order of precedence: both names present, only the Content-Type
    // name, and neither.
    std::string raw = fx::build_message({},
        fx::multipart("mixed", {
                                   fx::attachment_with_headers("application/pdf; name=\"type-name.pdf\"",
                                       "attachment; filename=\"disposition.pdf\"", "A"),
                                   fx::attachment_with_headers("application/pdf; name=\"only-type.pdf\"", "attachment", "B"),
                                   fx::attachment_with_headers("application/pdf", "", "C"),
                               }));
    ParsedMessage parsed = parse_mime_message(raw);
    ASSERT_EQ(parsed.nodes.size(), 4u);
    EXPECT_EQ(parsed.nodes[1].filename, "disposition.pdf");
    // The disposition is kept as the raw header value next to the parsed file name. When absent it
    // is an empty string, whereas a missing file name is nullopt.
    EXPECT_EQ(parsed.nodes[1].content_disposition, "attachment; filename=\"disposition.pdf\"");
    EXPECT_EQ(parsed.nodes[2].filename, "only-type.pdf");
    EXPECT_EQ(parsed.nodes[3].filename, std::nullopt);
    EXPECT_EQ(parsed.nodes[3].content_disposition, "");
}

TEST(MimeWalker, UndeclaredGbkHeadersReachTheDecoderUnchanged)
{
    // These headers hold raw GB18030 bytes with no charset label. Had the walker replaced the
    // 8-bit bytes before decoding, the fallback to GB18030 would have nothing left to work on.
    std::string raw = fx::build_message(
        fx::MailHeaders { .from = fx::gb18030("财务") + " <cw@corp.example>", .subject = fx::gb18030("差旅报销") },
        fx::attachment(fx::gb18030("住宿发票.pdf"), "application/pdf", "%PDF-1.4"));
    ParsedMessage parsed = parse_mime_message(raw);
    EXPECT_EQ(parsed.subject, "差旅报销");
    EXPECT_EQ(parsed.sender, "财务 <cw@corp.example>");
    ASSERT_EQ(parsed.nodes.size(), 1u);
    EXPECT_EQ(parsed.nodes[0].filename, "住宿发票.pdf");
}

TEST(MimeWalker, HostileStructureStaysBounded)
{
    // Empty input is a failed parse with no nodes. A walk stopped by a limit is different: it
    // keeps what it found and raises a flag.
    EXPECT_FALSE(parse_mime_message("").parse_success);
    EXPECT_TRUE(parse_mime_message("").nodes.empty());

    // Multiparts nested far deeper than the walk goes.
    fx::MailPart deepest = fx::text_part("bottom");
    for (int i = 0; i < 200; ++i)
        deepest = fx::multipart("mixed", { deepest });
    // The limits are given as node count, then depth. The fixture has 201 levels, and a node at
    // depth 20 is kept while its children are not, so depths 0 to 20 give 21 nodes.
    ParsedMessage deep = parse_mime_message(fx::build_message({}, deepest), MimeWalkLimits { 10000, 20 });
    ASSERT_FALSE(deep.nodes.empty());
    EXPECT_EQ(deep.nodes.size(), 21u);
    EXPECT_EQ(deep.nodes.back().depth, 20u);
    // A walk cut short says so.
    EXPECT_TRUE(deep.depth_limit_reached);
    EXPECT_FALSE(deep.node_limit_reached);

    // Forwarded messages nested beyond the bound, likewise.
    std::string forwarded = fx::build_message({}, fx::text_part("bottom"));
    // Six forwarding layers around a text part would make seven nodes. With a depth bound of 3 the
    // walk keeps depths 0 to 3, which is four.
    for (int i = 0; i < 6; ++i)
        forwarded = fx::build_message({}, fx::forwarded_message(forwarded));
    ParsedMessage chain = parse_mime_message(forwarded, MimeWalkLimits { 10000, 3 });
    EXPECT_EQ(chain.nodes.size(), 4u);
    EXPECT_TRUE(chain.depth_limit_reached);

    std::vector<fx::MailPart> many(50, fx::text_part("x"));
    ParsedMessage wide = parse_mime_message(fx::build_message({}, fx::multipart("mixed", many)), MimeWalkLimits { 10, 64 });
    // The container counts as a node, so the ten are the multipart and nine of its fifty parts.
    EXPECT_EQ(wide.nodes.size(), 10u);
    EXPECT_TRUE(wide.node_limit_reached);
    EXPECT_FALSE(wide.depth_limit_reached);

    // Exactly at the bounds nothing is missing.
    ParsedMessage whole = parse_mime_message(fx::build_message({}, fx::multipart("mixed", many)), MimeWalkLimits { 51, 1 });
    EXPECT_EQ(whole.nodes.size(), 51u);
    EXPECT_FALSE(whole.node_limit_reached);
    EXPECT_FALSE(whole.depth_limit_reached);
}

}
}
