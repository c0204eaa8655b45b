#include "mail/charset_decoder.h"

#include "tests/support/mail_fixture_builder.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

using test_support::mail_fixture::gb18030;

// "发票" and a character outside GB2312 but inside GBK ("瑢"), and one only GB18030
// has (a four-byte sequence: "𠀀", U+20000).
constexpr char CHINESE[] = "发票瑢𠀀";

TEST(CharsetDecoder, EveryGbLabelDecodesAsGb18030)
{
    std::string bytes = gb18030(CHINESE);
    for (char const* label : { "gb2312", "GBK", "cp936", "x-gbk", "EUC-CN", "gb18030", " \"GB2312\" " }) {
        DecodedText decoded = decode_charset(bytes, label);
        EXPECT_EQ(decoded.text, CHINESE) << label;
        EXPECT_TRUE(decoded.label_known) << label;
        EXPECT_EQ(decoded.decoder, "GB18030") << label;
    }
}

TEST(CharsetDecoder, KnownFamiliesDecodeThroughTheirTable)
{
    struct Case {
        char const* label;
        std::string bytes;
        std::string text;
    };
    Case const cases[] = {
        { "utf-8", "\xE5\x8F\x91", "发" },
        { "UTF8", "\xE5\x8F\x91", "发" },
        { "big5", "\xB5\x6F\xB2\xBC", "發票" },
        { "iso-8859-1", "caf\xE9 \x80", "café €" }, // read as Windows-1252, as clients mean it
        { "iso-8859-5", "\xB0", "А" },
        { "windows-1251", "\xC0", "А" },
        { "cp1250", "\x8A", "Š" },
        { "shift_jis", "\x93\xFA", "日" },
        { "euc-kr", "\xC7\xD1", "한" },
        { "utf-16le", std::string("\xD1\x53", 2), "发" },
    };
    for (Case const& c : cases) {
        DecodedText decoded = decode_charset(c.bytes, c.label);
        EXPECT_EQ(decoded.text, c.text) << c.label;
        EXPECT_TRUE(decoded.label_known) << c.label;
    }
}

TEST(CharsetDecoder, UnknownOrMissingLabelsFallBackWithoutFailing)
{
    struct Case {
        char const* label;
        std::string bytes;
        std::string text;
        bool label_known;
        char const* decoder;
    };
    Case const cases[] = {
        { "x-unknown-charset", "\xE5\x8F\x91", "发", false, "UTF-8" },
        { "x-unknown-charset", gb18030("发票"), "发票", false, "GB18030" },
        { "", gb18030("发票"), "发票", true, "GB18030" },
        { "", "plain", "plain", true, "UTF-8" },
        // An ASCII label on 8-bit text is a mislabel, not a reason to lose the text.
        { "us-ascii", gb18030("发票"), "发票", true, "GB18030" },
        { "us-ascii", "\xE5\x8F\x91", "发", true, "UTF-8" },
    };
    for (Case const& c : cases) {
        DecodedText decoded = decode_charset(c.bytes, c.label);
        EXPECT_EQ(decoded.text, c.text) << c.label;
        EXPECT_EQ(decoded.label_known, c.label_known) << c.label;
        EXPECT_EQ(decoded.decoder, c.decoder) << c.label;
    }
}

TEST(CharsetDecoder, UndecodableBytesAreDroppedOrReplaced)
{
    // A stray continuation byte in UTF-8, and a truncated two-byte sequence at the end.
    std::string bytes = "a\x80" "b\xE5\x8F";
    EXPECT_EQ(decode_charset(bytes, "utf-8", UndecodableBytes::Drop).text, "ab");
    EXPECT_EQ(decode_charset(bytes, "utf-8", UndecodableBytes::Replace).text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
    // A lone lead byte of Shift_JIS at the end.
    EXPECT_EQ(decode_charset("\x93\xFA\x93", "shift_jis", UndecodableBytes::Drop).text, "日");
}

TEST(CharsetDecoder, UndeclaredTextIsUtf8WhenValidElseGb18030)
{
    EXPECT_EQ(decode_undeclared("\xE5\x8F\x91\xE7\xA5\xA8"), "发票");
    EXPECT_EQ(decode_undeclared(gb18030("电子发票")), "电子发票");
    EXPECT_EQ(decode_undeclared("ascii only"), "ascii only");
}

TEST(CharsetDecoder, LabelsAreRecordedSafely)
{
    EXPECT_EQ(loggable_charset_label("x-\nbad\x01label"), "x-?bad?label");
    EXPECT_EQ(loggable_charset_label(std::string(100, 'a')).size(), 40u);
}

}
}
