// The canonical bytes of the evidence digests, pinned by golden digests. The vectors
// without control characters were cross-checked against a second, independent JSON
// encoder (sorted keys, "," and ":" separators, non-ASCII kept).

#include "core/hashing.h"
#include "run/canonical_json.h"
#include "run/run_evidence.h"

#include <gtest/gtest.h>

using namespace tallywick;
using core::Json;

namespace {

// Bytes and digest are compared separately: a bytes mismatch shows what changed in the encoding,
// while a digest mismatch alone points at the hashing step.
TEST(CanonicalJson, GoldenVectorsPinTheBytesAndTheirDigests)
{
    struct Case {
        char const* name;
        Json value;
        std::string bytes;
        char const* digest;
    };
    // The largest value, 18446744073709551615, is the unsigned 64-bit maximum and would be damaged
    // by a signed or floating-point path. The control-character string is built with an explicit
    // length of 7, since without it the text would end at the embedded NUL.
    Case const cases[] = {
        { "keys sorted, literals", Json { { "b", 1 }, { "a", Json::array({ true, false, nullptr }) }, { "c", "x" } },
            R"({"a":[true,false,null],"b":1,"c":"x"})",
            "210bd8e5501c622e789c4b9e6cd70edbfbe598f4725066bac3c1ffe0176ff0e3" },
        { "non-ASCII kept, quote and backslash escaped, slash not, big integers",
            Json { { "路径", "发票/2024\\a\"b" }, { "z", -5 }, { "ä", "é" }, { "Z", 18446744073709551615ull } },
            "{\"Z\":18446744073709551615,\"z\":-5,\"ä\":\"é\",\"路径\":\"发票/2024\\\\a\\\"b\"}",
            "97d88c9f42f0d4a2ee5a1b8ece7f2a1ebd456355dfa7a33d9b2d3cc3cb2b402c" },
        { "U+2028 and U+2029 and slashes stay raw", Json { { "url", "http://a/b" }, { "ls", "\u2028\u2029" } },
            "{\"ls\":\"\u2028\u2029\",\"url\":\"http://a/b\"}",
            "98599f356912dac45b819c4e304c3b6bb2d8fd04054bc1cb8bee15184beedbe5" },
        // Code point order, not UTF-16 order: U+FF5A sorts before U+1F600.
        { "code point order of keys", Json { { "é", 1 }, { "z", 2 }, { "😀", 3 }, { "ｚ", 4 } },
            "{\"z\":2,\"é\":1,\"ｚ\":4,\"😀\":3}",
            "82eb600caefa283f8a59ab270e0a5dc6b3e940129ae9478fef5fb138612a84f8" },
        { "controls as lower-case \\u00xx, never the short forms", Json { { "t", std::string("a\nb\0c\x1f\t", 7) } },
            R"({"t":"a\u000ab\u0000c\u001f\u0009"})",
            "2d0c06c220c17b8a3df45442705bcf68b2fa8a6cd097dcdad014f1889ef1ce21" },
        { "empty list", Json::array(), "[]", "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945" },
        { "empty mapping", Json::object(), "{}", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(run::canonical_json(c.value), c.bytes) << c.name;
        EXPECT_EQ(run::canonical_digest(c.value), c.digest) << c.name;
    }
}

TEST(CanonicalJson, ValuesWithoutACanonicalFormAreRefused)
{
    // Refused are a floating-point number, a binary value, and invalid UTF-8 both in a value and
    // in a key. The failure message dumps with the replace handler, because the default one throws
    // on invalid UTF-8.
    for (Json const& value : { Json { { "f", 1.5 } }, Json::array({ Json::binary({ 1, 2 }) }),
             Json { { "t", std::string("\xff\xfe") } }, Json { { std::string("\xc3"), 1 } } })
        EXPECT_THROW(run::canonical_json(value), run::CanonicalJsonError) << value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(EvidenceDigests, InventoryDigestNormalisesSlashesCaseOfHashesAndOrder)
{
    // The golden value: entries {relative_path, sha256 lower-cased, size} ordered by
    // the folded path, backslashes as slashes.
    Json given = Json::array({
        { { "relative_path", "b/X.pdf" }, { "size", 3 }, { "sha256", "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB" } },
        { { "relative_path", "a\\y.pdf" }, { "size", 0 }, { "sha256", "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd" } },
    });
    // The entries are given in the wrong order: the digest puts "a/y.pdf" before "b/X.pdf", and
    // the first hash is lower-cased before it is encoded.
    EXPECT_EQ(run::inventory_digest(given), "9c512b0b59377f5689598f2556c76742d28e3ca461f6ba615a90f6d05fc265d5");
    Json text_size = given;
    // A size given as text is refused, not converted, unlike the values of a scope digest.
    text_size[0]["size"] = "3";
    EXPECT_THROW(run::inventory_digest(text_size), core::Failure);
}

TEST(EvidenceDigests, ScopeDigestTakesEveryValueAsText)
{
    EXPECT_EQ(run::scope_digest(Json { { "n", 2 }, { "k", "1" } }),
        "297ca1cec123eb7e033e13013dcb2eacd3e8aeef40a7cc326acf13ddfba7b142");
    // The number and the text swap places and the keys change order, yet the digest stays equal: 2
    // and "2" count as the same value. Callers therefore cannot use this digest to tell the two
    // types apart.
    EXPECT_EQ(run::scope_digest(Json { { "n", "2" }, { "k", 1 } }), run::scope_digest(Json { { "k", "1" }, { "n", "2" } }));
}

TEST(EvidenceTiming, ElapsedIsTheExactDecimalDifference)
{
    EXPECT_EQ(run::elapsed_seconds_text("10.5", "12.25"), "1.75");
    EXPECT_EQ(run::elapsed_seconds_text("1.000000001", "3.000000000"), "1.999999999");
    // The nanosecond count is written with nine decimals, trailing zeros included; 5 ns needs
    // eight leading zeros after the point.
    EXPECT_EQ(run::monotonic_seconds_text(12250000000), "12.250000000");
    EXPECT_EQ(run::monotonic_seconds_text(5), "0.000000005");
    // Text that is not a finite number gives no result instead of a zero duration.
    EXPECT_FALSE(run::elapsed_seconds_text("", "1"));
    EXPECT_FALSE(run::elapsed_seconds_text("nan", "1"));
}

TEST(EvidenceTiming, UtcTimesParseWithTheirZones)
{
    struct Case {
        char const* text;
        // Empty means the text must be refused; the zone column is then not compared.
        std::optional<std::int64_t> seconds;
        bool zone;
    };
    // 00:42:04 at +08:00 is 16:42:04 UTC on the day before, so both rows give 1797612124. Without
    // a zone the time is still read as UTC, but the flag reports that none was given. 2026 is no
    // leap year, a date alone is not enough, and text after the zone spoils the parse.
    Case const cases[] = {
        { "1970-01-01T00:00:00Z", 0, true },
        { "2026-12-18T16:42:04.123456Z", 1797612124, true },
        { "2026-12-19T00:42:04+08:00", 1797612124, true },
        { "2026-12-18T16:42:04", 1797612124, false },
        { "2026-02-29T00:00:00Z", std::nullopt, false },
        { "2026-12-18", std::nullopt, false },
        { "2026-12-18T16:42:04Zjunk", std::nullopt, false },
    };
    for (auto const& c : cases) {
        bool zone = false;
        auto parsed = run::parse_iso_utc_nanoseconds(c.text, &zone);
        // A fatal check, so the value is compared only when both sides agree that there is one.
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
        if (parsed) {
            // The division drops the fraction, so .123456 does not disturb the comparison in whole
            // seconds.
            EXPECT_EQ(*parsed / 1000000000, *c.seconds) << c.text;
            EXPECT_EQ(zone, c.zone) << c.text;
        }
    }
    // The way back writes microseconds: the nanosecond part 123456000 becomes .123456.
    EXPECT_EQ(run::utc_text_from_nanoseconds(1797612124123456000), "2026-12-18T16:42:04.123456Z");
}

}
