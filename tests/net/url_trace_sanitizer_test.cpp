/*
 * Pins the exact output of the functions that hash values, shorten URLs for logs, build URL
 * history keys and filter payloads before they are stored. The hashing tests come first because
 * later expectations call stable_hash themselves: those check which value gets hashed and under
 * which key, while the literal digests check the hash itself. The URL tests cover two treatments
 * with different goals, one that hides everything after the host and port and one that keeps path
 * and query so that different pages stay apart. The payload, trace and evidence tests compare
 * whole objects in most cases, so an extra key that slips through fails just like a missing one.
 * The tests share no mutable state and can run in any order.
 */
#include "net/url_trace_sanitizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallywick::net {
namespace {

using core::Json;

// Digest expected wherever the canonical text is empty. It also turns up in a trace record that
// has no document_id, so it can mean "no value" as well as "empty text".
constexpr char empty_sha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One row of the golden table. The text and its digest are stored separately, so a failure shows
// whether the canonical form moved or only the hashing did.
struct GoldenCase {
    char const* name;
    Json value;
    char const* canonical;
    char const* hash;
};

// These hashes are stored in history and trace files of earlier runs: a change here
// orphans every stored key.
TEST(StableHash, GoldenValuesPinTheCanonicalForm)
{
    // Falsy scalars at the top level (null, 0, -0.0, false, "") all collapse to empty text and
    // share one hash, but inside a container they keep their form, as in [true,false,0,""]. A
    // top-level true is written True, a nested one true. Integers and floats stay distinct: 12
    // gives "12" and 12.0 gives "12.0", so changing a field's number type changes its hash. Empty
    // containers do not collapse; they give "{}" and "[]".
    std::vector<GoldenCase> const cases {
        { "empty text", Json(""), "", empty_sha },
        { "null", Json(nullptr), "", empty_sha },
        { "integer zero", Json(0), "", empty_sha },
        { "float zero", Json(-0.0), "", empty_sha },
        { "false", Json(false), "", empty_sha },
        { "true at the top", Json(true), "True", "3cbc87c7681f34db4617feaa2c8801931bc5e42d8d0f560e756dd4cd92885f18" },
        { "integer", Json(12), "12", "6b51d431df5d7f141cbececcf79edf3dd861c3b4069f0b11661a3eefacbba918" },
        { "whole float", Json(12.0), "12.0", "77c52f3feed5acdd119b1f8449d5ccc2d39be94bd0314d5b7302f36e20b6cea9" },
        { "fraction", Json(12.5), "12.5", "b902cc4550838229a710bfec4c38cbc7eb11082367a409df9135e7f007a96bda" },
        { "large float", Json(1e16), "1e+16", "a144838520595009e7daf5aff8472573f9ce6a4bcd8c30673675618883464ab0" },
        { "small float", Json(1e-5), "1e-05", "5a9530d3c6d5faad6ba8afe16fb8e438df23865128370b2ec14ef622bb5f2ec9" },
        // Below 1e16 a float is written in fixed notation, as repr() does.
        { "whole float of sixteen digits", Json(1e15), "1000000000000000.0",
            "c02731631f61648f06ba5501a9c68e2b0a9186a934ff45f40ab28eb6f3673021" },
        { "fixed-notation floats nested", Json { { "n", Json::array({ 9.999999999999998e15 }) }, { "amount", 1.5e15 } },
            "{\"amount\":1500000000000000.0,\"n\":[9999999999999998.0]}",
            "265768b87be9943a396995d257c1bce85fdf2be112d1be8e896421c97f70b84c" },
        { "sorted keys, accent unescaped", Json { { "b", 1 }, { "a", "é" } }, "{\"a\":\"é\",\"b\":1}",
            "aa58fba8483623bed37c1b02edfccbdd9a53123837c20bfa4cb4049993a2872e" },
        { "nested scalars", Json { { "n", 12 }, { "f", 12.0 }, { "t", true }, { "z", false }, { "null", nullptr } },
            "{\"f\":12.0,\"n\":12,\"null\":null,\"t\":true,\"z\":false}",
            "7b46913dfc272f1e5dc12ec6472285ac87101ddb399407b8c5ada4e796b1afd5" },
        { "control characters", Json { { "c", "a\x01" "b\n\"\\" } }, "{\"c\":\"a\\u0001b\\n\\\"\\\\\"}",
            "eb17ffc5951a57d50e2a234a4f418cfc7c77d387a053ae153226e095b5c77e1b" },
        { "outside the BMP", Json { { "emoji", "😀𠀀" } }, "{\"emoji\":\"😀𠀀\"}",
            "471868ada3d40b73a9fe6e7e3fb9e6d4073764ec88eee7cb78f57ad1d4c07cf7" },
        { "nested keys sorted at every level",
            Json { { "outer", { { "z", Json::array({ 1, 2.5, { { "y", true }, { "x", nullptr } } }) }, { "a", "ü" } } } },
            "{\"outer\":{\"a\":\"ü\",\"z\":[1,2.5,{\"x\":null,\"y\":true}]}}",
            "7592b878c3fb435779a9bd08b2c4db9d98ca0d19878a109f9514ac7b88995d14" },
        { "booleans inside a list", Json::array({ true, false, 0, "" }), "[true,false,0,\"\"]",
            "6802c9add82a914e6fc27e40c2200b1054657baa6913fbc85565d232627b3080" },
        { "Chinese key after ASCII", Json { { "键", "值" }, { "a", 1 } }, "{\"a\":1,\"键\":\"值\"}",
            "6d708a9bbac66d6d198fbc10ad76122e2833296cf7b40da02f6bc6bc3a4d695e" },
        { "empty object", Json::object(), "{}", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a" },
        { "empty list", Json::array(), "[]", "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stable_canonical_text(c.value), c.canonical);
        EXPECT_EQ(stable_hash(c.value), c.hash);
    }
}

TEST(StableHash, TextOverloadsAgreeWithJsonStrings)
{
    // A top-level string is hashed as its bare text without JSON quotes, which is why the text
    // overload and the Json overload can agree.
    EXPECT_EQ(stable_hash("abc"), stable_hash(Json("abc")));
    EXPECT_EQ(stable_hash(std::string("é")), stable_hash(Json("é")));
    // A default string_view has a null data pointer and zero length, and must count as empty text.
    EXPECT_EQ(stable_hash(std::string_view()), empty_sha);
    // Invalid UTF-8 is replaced, never hashed raw, so one logical text has one hash.
    EXPECT_EQ(stable_hash(std::string_view("a\xff")), stable_hash(Json("a\xef\xbf\xbd")));
}

TEST(StableHash, NonFiniteNumbersBecomeTheirText)
{
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    // JSON has no literal for these numbers, so inside a container they become quoted strings. At
    // the top level the same text stands without quotes.
    EXPECT_EQ(stable_canonical_text(Json { { "a", nan }, { "b", inf }, { "c", -inf } }),
        "{\"a\":\"nan\",\"b\":\"inf\",\"c\":\"-inf\"}");
    EXPECT_EQ(stable_canonical_text(Json(inf)), "inf");
}

// User info, path, query and fragment are all dropped because they can carry secrets. The host is
// lowercased, loses a trailing dot and is converted to punycode. A port that is written out stays
// even if it is the scheme's default, while one that is not a number is dropped without rejecting
// the URL. A missing scheme or host, or an empty host label as in a..b, gives the fixed invalid
// marker, so the input text is not echoed.
TEST(LogSafeUrl, KeepsOnlySchemeHostAndNamedPort)
{
    struct Case {
        char const* url;
        char const* expected;
    };
    Case const cases[] {
        { "https://fp.Baiwang.com./smkp-vue/previewInvoiceAllEle?param=SECRET#frag", "https://fp.baiwang.com/<redacted>" },
        { "HTTP://user:pw@Example.COM:8080/a?b=c", "http://example.com:8080/<redacted>" },
        { "http://example.com:80/", "http://example.com:80/<redacted>" },
        { "ftp://files.example.com/x", "ftp://files.example.com/<redacted>" },
        { "http://例子.测试/路径?q=值", "http://xn--fsqu00a.xn--0zwm56d/<redacted>" },
        { "http://[2001:DB8:0:0::1]:8443/x", "http://[2001:db8::1]:8443/<redacted>" },
        { "http://example.com:abc/x", "http://example.com/<redacted>" },
        { "  https://example.com/x\n", "https://example.com/<redacted>" },
        { "example.com/path", "<invalid-url>" },
        { "http:///path-only", "<invalid-url>" },
        { "mailto:someone@example.com", "<invalid-url>" },
        { "http://a..b/", "<invalid-url>" },
        { "", "<invalid-url>" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(sanitize_url_for_log(c.url), c.expected);
    }
}

TEST(HistoryKey, CanonicalUrlIgnoresSpellingButNotContent)
{
    // Reference key that the following checks vary against.
    std::string base = build_url_history_key("baiwang", "42", "", "https://fp.baiwang.com/x?a=1");
    EXPECT_EQ(base, "url:db0e178e0035c01fbf3548478ce048151477663d6865eee46f38d5cc017f03e5");
    // Case and outer spaces in the first argument, spaces around the second, scheme and host case,
    // the trailing host dot, the default port 443 and the fragment all leave the key unchanged.
    EXPECT_EQ(build_url_history_key(" Baiwang ", " 42 ", "", "  HTTPS://FP.BAIWANG.COM.:443/x?a=1#other"), base);
    EXPECT_EQ(build_url_history_key("baiwang", "42", "", "https://user@fp.baiwang.com/x?a=1"), base);
    // Each of these four calls changes one thing that must count: the query value, the case of the
    // path, the second argument, and a non-default port.
    EXPECT_NE(build_url_history_key("baiwang", "42", "", "https://fp.baiwang.com/x?a=2"), base);
    EXPECT_NE(build_url_history_key("baiwang", "42", "", "https://fp.baiwang.com/X?a=1"), base);
    EXPECT_NE(build_url_history_key("baiwang", "43", "", "https://fp.baiwang.com/x?a=1"), base);
    EXPECT_NE(build_url_history_key("baiwang", "42", "", "https://fp.baiwang.com:8443/x?a=1"), base);

    EXPECT_EQ(build_url_history_key("", "", "24112000000012345678", "http://例子.测试:8080/路径?q=值"),
        "url:749ec6483d289a52f59ca6d96677f420b1764f448c40d0db3f5d628264aecc56");
    // An empty first argument falls back to "generic", so both spellings must find the same stored
    // entry.
    EXPECT_EQ(build_url_history_key("", "1", "", "http://a.example/"),
        build_url_history_key("generic", "1", "", "http://a.example/"));
}

// A port is dropped only when it is the default of its own http or https scheme: 80 goes from http
// but stays on https, and ftp keeps 21. An empty path becomes "/", a bare "?" disappears, and dot
// segments stay unresolved. Unlike the log form, a URL that cannot be parsed keeps its own text,
// so two different bad inputs do not collapse into one key.
TEST(HistoryKey, CanonicalUrlTable)
{
    struct Case {
        char const* url;
        char const* canonical;
    };
    Case const cases[] {
        { "http://Example.com:80", "http://example.com/" },
        { "https://example.com:80/p", "https://example.com:80/p" },
        { "ftp://example.com:21/p", "ftp://example.com:21/p" },
        { "http://[2001:DB8::1]:8080/p?x", "http://2001:db8::1:8080/p?x" },
        { "http://example.com/a/../b?", "http://example.com/a/../b" },
        // Steps that fail leave the trimmed text itself.
        { " http://example.com:99999/p ", "http://example.com:99999/p" },
        { "http://example.com:abc/p", "http://example.com:abc/p" },
        { "not a url", "not a url" },
        { "http://a..b/p", "http://a..b/p" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(canonical_history_url(c.url), c.canonical);
    }
}

TEST(PersistenceSanitizer, AppliesEachClassOnlyWhenTheTypeFits)
{
    double inf = std::numeric_limits<double>::infinity();
    // Each entry pairs a key with a value that either fits or misfits it. Misfits vanish without
    // an error: "bad value!" is no token, "3" is text where a number is wanted, "not a list"
    // cannot be counted, and infinity is not finite. Fitting values may still change shape: sender
    // becomes a hash, the three-element captured_network becomes captured_network_count 3, null
    // becomes "", 3.5 becomes "3.5", and true under attempt_count becomes 1.
    Json payload {
        { "invoice_number", "24112000000012345678" },
        { "Seller", "某某公司" },
        { "page_title", "发票预览" },
        { "sender", "billing@example.com" },
        { "status", "downloaded" },
        { "reason", "bad value!" },
        { "kind", nullptr },
        { "provider", 3.5 },
        { "reason_code", Json::array({ "A" }) },
        { "timing_ms", { { "total_ms", 12.5 }, { "query", "x" } } },
        { "tier", { { "secret", "x" } } },
        { "captured_network", Json::array({ 1, 2, 3 }) },
        { "attempts", "not a list" },
        { "count", "3" },
        { "attempt_count", true },
        { "page_count", 2.0 },
        { "latency_ms", inf },
        { "elapsed_seconds", false },
        { "wrapper_detected", true },
        { "is_url", "yes" },
        { "subject", "" },
        { "unknown_key", "value" },
    };
    // Nested objects are filtered by the same rules, so timing_ms keeps total_ms and loses query.
    // tier disappears entirely because nothing in it survives.
    Json expected {
        { "sender_hash", stable_hash("billing@example.com") },
        { "status", "downloaded" },
        { "kind", "" },
        { "provider", "3.5" },
        { "timing_ms", { { "total_ms", 12.5 } } },
        { "captured_network_count", 3 },
        { "attempt_count", 1 },
        { "page_count", 2.0 },
        { "wrapper_detected", true },
    };
    EXPECT_EQ(sanitize_persistence_payload(payload), expected);
    // A payload that is not an object gives an empty object, not an error.
    EXPECT_EQ(sanitize_persistence_payload(Json::array({ 1 })), Json::object());
}

TEST(PersistenceSanitizer, LaterInputKeyWinsASharedHashKey)
{
    // email_id and source_email_id both map to email_hash. The second write replaces the value
    // with the hash of "2" but does not move the key behind status.
    Json payload { { "email_id", "1" }, { "status", "ok" }, { "source_email_id", "2" } };
    Json out = sanitize_persistence_payload(payload);
    EXPECT_EQ(out["email_hash"], stable_hash("2"));
    EXPECT_EQ(out.begin().key(), "email_hash"); // keeps the place of its first writer
    // The whole mapping is hashed as one value. Canonical text sorts keys, so inserting b before a
    // gives the same hash as the reverse.
    Json mapping_value { { "fields", { { "b", 1 }, { "a", 2 } } } };
    EXPECT_EQ(sanitize_persistence_payload(mapping_value)["fields_hash"], stable_hash(Json { { "a", 2 }, { "b", 1 } }));
}

TEST(TraceRecord, KeepsHashesAndAuthorityOnly)
{
    // The record has no document_id, yet document_hash is still expected. Other empty inputs
    // differ: an empty source_message_uid and an empty normalized_fields object leave no key,
    // while an empty classification_result list is hashed. naming_result is left out because none
    // of its content survives filtering.
    Json record {
        { "source_filename", "发票.pdf" },
        { "source_path", "https://fp.baiwang.com/x?param=SECRET" },
        { "source_message_uid", "" },
        { "source_download_result", { { "status", "downloaded" }, { "body", "secret text" } } },
        { "naming_result", { { "message", "dropped" } } },
        { "normalized_fields", Json::object() },
        { "classification_result", Json::array() },
        { "extractor_raw_result", "raw" },
        { "failure_reason", { { "reason_code", "URL_PAGE_TIMEOUT" }, { "history", Json::array({ 1, 2 }) } } },
    };
    Json expected {
        { "kind", "url_trace" },
        { "document_hash", empty_sha },
        { "source_filename_hash", stable_hash("发票.pdf") },
        { "source_path_hash", stable_hash("https://fp.baiwang.com/x?param=SECRET") },
        { "source_authority", "https://fp.baiwang.com/<redacted>" },
        { "source_download_result", { { "status", "downloaded" } } },
        { "extractor_raw_result_hash", stable_hash("raw") },
        { "classification_result_hash", stable_hash(Json::array()) },
        { "failure_reason", { { "reason_code", "URL_PAGE_TIMEOUT" }, { "history_count", 2 } } },
    };
    EXPECT_EQ(sanitize_url_trace_record(record), expected);

    // A local path has no scheme or host to report, so the authority key is left out instead of
    // holding the invalid marker.
    Json local { { "document_id", "doc-1" }, { "source_path", "/tmp/staging/m_1/a.pdf" } };
    Json out = sanitize_url_trace_record(local);
    EXPECT_EQ(out["document_hash"], stable_hash("doc-1"));
    EXPECT_FALSE(out.contains("source_authority"));
    EXPECT_EQ(sanitize_url_trace_record(Json("x")), Json::object());
}

TEST(UrlEvidence, ReasonCodeOnlyWhenItIsAToken)
{
    Json with_code = build_url_evidence("https://nnfp.jss.com.cn/abc?x=1", "URL_PAGE_TIMEOUT");
    EXPECT_EQ(with_code,
        (Json { { "kind", "url_evidence" }, { "source_hash", stable_hash("https://nnfp.jss.com.cn/abc?x=1") },
            { "source_authority", "https://nnfp.jss.com.cn/<redacted>" }, { "reason_code", "URL_PAGE_TIMEOUT" } }));
    // The evidence object is still built when the code is unusable; only the reason_code key is
    // missing.
    EXPECT_FALSE(build_url_evidence("x", "bad code").contains("reason_code"));
    EXPECT_FALSE(build_url_evidence("x", "").contains("reason_code"));
    // Empty text passes the token check, so leaving out an empty reason_code needs its own test in
    // the builder. The length limit is inclusive: 160 characters pass and 161 fail.
    EXPECT_TRUE(is_trace_token(""));
    EXPECT_TRUE(is_trace_token(std::string(160, 'a')));
    EXPECT_FALSE(is_trace_token(std::string(161, 'a')));
    EXPECT_FALSE(is_trace_token("下载"));
}

}
}
