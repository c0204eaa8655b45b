// Malformed mail as real senders write it: header blocks that end wrongly, base64
// without padding, Content-Types without a subtype, messages without any structure,
// UTF-7 labels. Nothing in them may be lost.

#include "mail/mime_normalizer.h"
#include "mail/mime_walker.h"
#include "mail/transfer_decoding.h"

#include "mail/charset_decoder.h"
#include "tests/mail/malformed_mail_fixtures.h"
#include "tests/support/mail_fixture_builder.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

namespace fx = test_support::mail_fixture;
using test_support::malformed_mail::malformed_invoice_mails;

// Dropping every CR turns a CRLF fixture into an LF-only one, so the same message can be checked
// with both line endings. A lone CR would go too, which does not matter for the fixtures passed in
// here.
std::string lf_only(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c != '\r')
            out += c;
    }
    return out;
}

// The normalizer may only touch header blocks that end wrongly. Any difference between output and
// input here means it rewrote mail that needed no repair.
TEST(MimeNormalizer, WellFormedMessagesComeBackByteForByte)
{
    std::string pdf = fx::einvoice_pdf("24310000000000001234", "上海示例餐饮有限公司", "128.00");
    std::string inner = fx::build_message(fx::MailHeaders { .subject = "inner" },
        fx::multipart("mixed", { fx::text_part("forwarded body"), fx::attachment("forwarded.pdf", "application/pdf", pdf) }));
    // This packs the places where header blocks start and end into one message: a nested
    // multipart, a forwarded message with its own multipart inside, and a part whose
    // Content-Disposition is folded over two lines. The fold must not be taken for the end of the
    // header.
    std::string nested = fx::build_message(fx::MailHeaders { .subject = fx::encoded_word_b("utf-8", "转发：发票") },
        fx::multipart("mixed", {
                                   fx::multipart("alternative", { fx::text_part("plain"), fx::html_part("<p>html</p>") }),
                                   fx::forwarded_message(inner),
                                   fx::attachment_with_headers("application/zip",
                                       "attachment;\r\n " + fx::rfc2231_parameter("filename", "utf-8", "三月发票.zip"),
                                       fx::zip_archive({ { "a.pdf", pdf } })),
                               }));
    // The body has a line that starts with two dashes but matches no declared boundary, so it must
    // stay plain text.
    std::string single = fx::build_message({}, fx::text_part("only text\r\n\r\n--not a boundary\r\n", "utf-8", "7bit"));
    // The last input starts with an mbox "From " line. It is not a header field, though its time
    // contains colons, and it must neither be dropped nor end the header block.
    for (std::string const& raw : { nested, lf_only(nested), single, std::string("From a@b Mon Jan  1 00:00:00 2024\r\n") + single }) {
        std::string normal = normalize_mime_bytes(raw);
        EXPECT_EQ(normal, raw);
    }
}

TEST(MimeNormalizer, HeaderBlocksEndWhereCommonReadersEndThem)
{
    struct Case {
        char const* what;
        std::string raw;
        std::string normal;
    };
    // The shared header stops right after its last field, without the empty line, so that each
    // case supplies its own ending.
    std::string const head = "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n";
    // A line of only spaces becomes an empty line, while a boundary or plain text gets an empty
    // line put in front of it. Line ends follow the input: in the LF-only case " \n" becomes "\n".
    // A leading folded line depends on what comes next: " X-Stray: 1" goes because "Subject: s"
    // follows, but " note" is kept as body behind a new empty line because no header does.
    Case const cases[] = {
        { "spaces end the message header", head + "  \t\r\n--B\r\n\r\nx\r\n--B--\r\n", head + "\r\n--B\r\n\r\nx\r\n--B--\r\n" },
        { "a boundary ends the message header", head + "--B\r\n\r\nx\r\n--B--\r\n", head + "\r\n--B\r\n\r\nx\r\n--B--\r\n" },
        { "text ends a part header", head + "\r\n--B\r\nContent-Type: text/plain\r\nbody\r\n--B--\r\n",
            head + "\r\n--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n--B--\r\n" },
        { "spaces end a part header, LF only", "Content-Type: multipart/mixed; boundary=B\n\n--B\nA: 1\n \nNote: x\n--B--\n",
            "Content-Type: multipart/mixed; boundary=B\n\n--B\nA: 1\n\nNote: x\n--B--\n" },
        { "a part header ends at the next boundary", head + "\r\n--B\r\nA: 1\r\n--B\r\nA: 2\r\n\r\ny\r\n--B--\r\n",
            head + "\r\n--B\r\nA: 1\r\n\r\n--B\r\nA: 2\r\n\r\ny\r\n--B--\r\n" },
        { "folded headers stay", "Subject: a\r\n b\r\n\tc\r\n\r\nbody\r\n", "Subject: a\r\n b\r\n\tc\r\n\r\nbody\r\n" },
        { "white space before the colon stays a header", "Subject : a\r\n\r\nx\r\n", "Subject : a\r\n\r\nx\r\n" },
        { "no header block", "just text\r\nmore: text\r\n", "\r\njust text\r\nmore: text\r\n" },
        { "a continuation of nothing is dropped", " X-Stray: 1\r\nSubject: s\r\n\r\nx", "Subject: s\r\n\r\nx" },
        { "so is a first line of spaces", "  \r\nSubject: s\r\n\r\nx", "Subject: s\r\n\r\nx" },
        { "one that no header follows starts the body", " note\r\ntext\r\n", "\r\n note\r\ntext\r\n" },
        { "even before an empty line", " note\r\n\r\ntext", "\r\n note\r\n\r\ntext" },
        { "spaces first in a part header", head + "\r\n--B\r\n \r\nA: 1\r\n\r\nx\r\n--B--\r\n",
            head + "\r\n--B\r\nA: 1\r\n\r\nx\r\n--B--\r\n" },
        { "a forwarded message's header", head + "\r\n--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n  \r\nbody\r\n--B--\r\n",
            head + "\r\n--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\nbody\r\n--B--\r\n" },
        { "a closed multipart's boundary is body text", head + "\r\n--B--\r\n--B\r\nbody\r\n",
            head + "\r\n--B--\r\n--B\r\nbody\r\n" },
        { "no line end at the end", "Subject: s\r\n   ", "Subject: s\r\n\r\n" },
    };
    for (Case const& c : cases)
        EXPECT_EQ(normalize_mime_bytes(c.raw), c.normal) << c.what;
}

TEST(MimeNormalizer, HostileBytesCostBoundedWork)
{
    // Every part opens a deeper multipart: the boundaries tracked stay bounded.
    std::string raw = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    // Part i is opened by boundary b(i) and declares b(i+1), so the nesting goes 20000 deep and no
    // multipart is ever closed. A reader that compared each line with every open boundary would do
    // quadratic work.
    for (int i = 0; i < 20000; ++i)
        raw += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\r\n\r\n";
    // The explicit length is needed because the literal starts with a NUL, and a plain conversion
    // from a C string would stop there and append nothing.
    raw += std::string("\0\xff\r\n--\r\n:\r\n", 10);
    std::string normal = normalize_mime_bytes(raw);
    // Limiting the boundaries tracked must not change bytes: each header block here already ends
    // in an empty line, so nothing is left to repair.
    EXPECT_EQ(normal, raw);
    // Empty input stays empty and gains no header-ending line, unlike text without a header block.
    EXPECT_EQ(normalize_mime_bytes(""), "");
    EXPECT_EQ(normalize_mime_bytes(std::string(100000, '\n')), std::string(100000, '\n'));
}

TEST(TransferDecoding, Base64DecodesEveryByteWithOrWithoutPadding)
{
    struct Case {
        std::string encoded;
        std::string bytes;
    };
    // Four characters carry three bytes, and a short last group still gives its whole bytes. In
    // "JVBERi0xLjQKJQ" the first 12 characters give 9 bytes, then "JQ" holds 12 bits: eight make
    // "%" and four are dropped. "JVA" holds 18 bits, so two bytes come out. Characters outside the
    // alphabet, such as the line ends, spaces and "*", are skipped. Padding ends a group without
    // ending the input, so "QQ==Qg==Qw==" starts afresh after each "==".
    Case const cases[] = {
        { "JVBERi0xLjQK", "%PDF-1.4\n" },
        { "JVBERi0xLjQKJQ==", "%PDF-1.4\n%" },
        { "JVBERi0xLjQKJQ", "%PDF-1.4\n%" }, // "==" lost
        { "JVBERi0xLjQKJVA=", "%PDF-1.4\n%P" },
        { "JVBERi0xLjQKJVA", "%PDF-1.4\n%P" }, // "=" lost
        { "JVBE\r\nRi0x\r\n LjQK *JQ", "%PDF-1.4\n%" },
        { "QQ==Qg==Qw==", "ABC" }, // padded chunks joined
        { "QUJD\r\nRA", "ABCD" },
        { "Q", "" }, // six bits make no byte
        { "", "" },
    };
    for (Case const& c : cases)
        EXPECT_EQ(decode_base64_body(c.encoded), c.bytes) << c.encoded;
}

TEST(MimeWalker, EveryMalformedFormKeepsItsInvoiceAndItsText)
{
    std::string pdf = fx::einvoice_pdf("24310000000000008888", "上海示例餐饮有限公司", "66.00");
    for (auto const& mail : malformed_invoice_mails(pdf)) {
        ParsedMessage parsed = parse_mime_message(mail.raw);
        EXPECT_TRUE(parsed.parse_success) << mail.form;
        // Finding the invoice is not enough: these mails must also be read without this flag being
        // set.
        EXPECT_FALSE(parsed.read_as_text) << mail.form;
        EXPECT_EQ(parsed.sender, "Invoice Desk <fapiao@platform.example>") << mail.form;
        int invoices = 0;
        std::string text;
        for (MimeNode const& node : parsed.nodes) {
            // The invoice is recognised by its decoded file name, so a garbled name counts as a
            // lost invoice even when the bytes survive.
            if (node.filename == mail.filename) {
                ++invoices;
                // The size is compared first because a mismatch then prints two numbers. The bytes
                // go through EXPECT_TRUE, which keeps a whole PDF out of the failure output.
                EXPECT_EQ(node.payload.size(), mail.pdf.size()) << mail.form;
                EXPECT_TRUE(node.payload == mail.pdf) << mail.form;
            } else if (!node.container && node.content_type.starts_with("text/")) {
                // Text from all leaf parts is joined, each decoded with its own charset, so the
                // body may sit in any of them.
                text += decode_charset(node.payload, node.charset).text;
            }
        }
        // Exactly one: zero means the attachment was lost, two that it was reported twice.
        EXPECT_EQ(invoices, 1) << mail.form;
        EXPECT_NE(text.find(mail.body), std::string::npos) << mail.form << ": " << text;
    }
}

TEST(MimeWalker, ContentTypeWithoutASubtypeIsPlainText)
{
    struct Case {
        std::string header;
        std::string type;
    };
    // A type counts only when both sides of the slash are there; otherwise the part falls back to
    // text/plain, even with a name="a.pdf" parameter. A complete type is lower-cased and loses the
    // space before the semicolon, so "Text/HTML ;" gives "text/html".
    Case const cases[] = {
        { "Content-Type: text\r\n", "text/plain" },
        { "Content-Type: \r\n", "text/plain" },
        { "Content-Type: text/\r\n", "text/plain" },
        { "Content-Type: /plain\r\n", "text/plain" },
        { "Content-Type: application; name=\"a.pdf\"\r\n", "text/plain" },
        { "Content-Type: ; charset=gbk\r\n", "text/plain" },
        { "", "text/plain" },
        { "Content-Type: Text/HTML ; charset=utf-8\r\n", "text/html" },
        { "Content-Type: application/pdf\r\n", "application/pdf" },
    };
    for (Case const& c : cases) {
        // Each header brings its own line end, so the empty string leaves a message with no
        // Content-Type at all, and the "\r\n" after it closes the header block.
        ParsedMessage parsed = parse_mime_message("From: a@b.example\r\n" + c.header + "\r\nhello\r\n");
        // ASSERT rather than EXPECT, since the next lines index the first node. A failure ends the
        // whole test, so later cases do not run.
        ASSERT_EQ(parsed.nodes.size(), 1u) << c.header;
        EXPECT_EQ(parsed.nodes[0].content_type, c.type) << c.header;
        EXPECT_EQ(parsed.nodes[0].payload, "hello\r\n") << c.header;
    }
}

TEST(MimeWalker, BytesWithoutStructureAreOneTextPart)
{
    struct Case {
        std::string raw;
        std::string payload;
        // Set only for the case that has a real header, where the subject must survive although
        // there is no body.
        bool headers_read;
    };
    // Without a header block the payload is the whole input, including the leading space of a
    // stray folded line. An empty first line is consumed as the end of an empty header and is not
    // part of the payload.
    Case const cases[] = {
        // No header block: the body is all there is.
        { "Hello, no headers here\r\nsecond line\r\n", "Hello, no headers here\r\nsecond line\r\n", false },
        { "\r\nbody after an empty header\r\n", "body after an empty header\r\n", false },
        // A first line folded onto nothing, then only text.
        { " leading space\r\nthen text\r\n", " leading space\r\nthen text\r\n", false },
        // Headers and no body.
        { "Subject: only headers\r\n", "", true },
    };
    for (Case const& c : cases) {
        ParsedMessage parsed = parse_mime_message(c.raw);
        ASSERT_EQ(parsed.nodes.size(), 1u) << c.raw;
        EXPECT_EQ(parsed.nodes[0].content_type, "text/plain") << c.raw;
        EXPECT_EQ(parsed.nodes[0].payload, c.payload) << c.raw;
        if (c.headers_read) {
            EXPECT_EQ(parsed.subject, "only headers");
        }
    }
    // Only empty bytes give nothing.
    EXPECT_TRUE(parse_mime_message("").nodes.empty());
}

TEST(CharsetDecoder, Utf7LabelsDecodeAsUtf7)
{
    for (char const* label : { "unicode-1-1-utf-7", "UTF-7", "utf-7", "x-unicode-2-0-utf-7" }) {
        // In UTF-7 "+" opens a run of base64 holding UTF-16 units, and "-" closes it without being
        // output. "+AD0-" carries 18 bits: the first 16 are 0x003D, which is "=", and the last two
        // are padding.
        DecodedText decoded = decode_charset("+U9F5aGKllQA- a+AD0-b", label);
        EXPECT_TRUE(decoded.label_known) << label;
        EXPECT_EQ(decoded.text, "发票报销 a=b") << label;
    }
    // A shift left open at the end still gives its characters.
    EXPECT_EQ(decode_charset("a+AD0", "utf-7").text, "a=");
    // Q encoding leaves "+" and "-" as they are, so the shifted run reaches the UTF-7 decoder
    // intact. The six characters "U9F5aA" hold 36 bits, which make two characters and four spare
    // bits.
    EXPECT_EQ(decode_header_text("=?unicode-1-1-utf-7?Q?+U9F5aA-.pdf?="), "发票.pdf");
}

}
}
