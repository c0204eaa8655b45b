/*
 * Pins down the edge behaviour of the core helpers for names, failures, hashes, times, files,
 * JSON, threads, Unicode and regular expressions, mostly against literal results. The tests share
 * no state and can run in any order; the file test works in its own temporary directory. Two
 * helpers tie them together: refused input is expected to surface as core::Failure, and
 * describe_exception turns an exception into a fixed type name, also for one thrown on another
 * thread. Because the expected texts are exact, changing a reason code or a fallback name fails
 * here.
 */
#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/named_thread.h"
#include "core/time_format.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallywick;

TEST(SafeNames, ReasonCodesAndFinalizerNames)
{
    struct Case {
        char const* input;
        char const* reason;
        char const* name;
    };
    // Each run of other characters becomes one underscore, and underscores at the ends are
    // dropped, yet a double underscore inside survives. In "邮箱 login" the Chinese text and the
    // space form one leading run, which leaves just "login". When nothing remains, the fallback
    // name is used.
    Case const cases[] = {
        { "imap login failed", "IMAP_LOGIN_FAILED", "imap_login_failed" },
        { "Report Step!", "REPORT_STEP", "report_step" },
        { "__x--y__", "X_Y", "x_y" },
        { "a__b", "A__B", "a__b" },
        { "!!!", "RUN_FAILED", "callback" },
        { "", "RUN_FAILED", "callback" },
        { "邮箱 login", "LOGIN", "login" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(core::safe_reason_code(c.input), c.reason) << c.input;
        EXPECT_EQ(core::safe_name(c.input), c.name) << c.input;
    }
    EXPECT_EQ(core::safe_reason_code("", "FALLBACK"), "FALLBACK");
}

TEST(Failures, DescribeUsesFixedTypeNames)
{
    // The message comes from the last argument, "3 left", not from the Chinese text before it.
    auto info = core::describe_exception(std::make_exception_ptr(
        core::Failure("ArchiveIncompleteError", "ARCHIVE_INCOMPLETE", "归档未完成", "3 left")));
    EXPECT_EQ(info.type_name, "ArchiveIncompleteError");
    EXPECT_EQ(info.reason_code, "ARCHIVE_INCOMPLETE");
    EXPECT_EQ(info.message, "3 left");
    // A standard exception gets a fixed name and no reason code, so callers must expect an empty
    // one. A thrown int is not a std::exception and still gets a name.
    auto plain = core::describe_exception(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(plain.type_name, "RuntimeError");
    EXPECT_TRUE(plain.reason_code.empty());
    EXPECT_EQ(core::describe_exception(std::make_exception_ptr(42)).type_name, "UnknownException");
}

TEST(Hashing, KnownDigestsAndFingerprint)
{
    EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The fingerprint is the first 12 hex digits of the hash over type and message joined by a
    // colon.
    EXPECT_EQ(core::failure_fingerprint("RuntimeError", "boom"), core::sha256_hex("RuntimeError:boom").substr(0, 12));
    // The argument counts bytes, and each byte gives two hex digits.
    EXPECT_EQ(core::random_hex(8).size(), 16u);
}

TEST(TimeFormat, IsoDatesAndShanghaiDays)
{
    using namespace date;
    EXPECT_TRUE(core::parse_iso_date("2024-02-29"));
    EXPECT_FALSE(core::parse_iso_date("2023-02-29"));
    EXPECT_FALSE(core::parse_iso_date("2024-13-01"));
    // Month and day need both digits, and the full-width digits on the next line are refused
    // although they are Unicode digits.
    EXPECT_FALSE(core::parse_iso_date("2024-1-01"));
    EXPECT_FALSE(core::parse_iso_date("２０２４-01-01"));
    // 2024-03-01T16:30Z is already 2 March in Shanghai.
    auto t = sys_days { 2024_y / March / 1 } + std::chrono::hours(16) + std::chrono::minutes(30);
    EXPECT_EQ(core::iso_date_text(core::shanghai_day(t)), "2024-03-02");
    // Shanghai is eight hours ahead of UTC, so 2 March starts there at 16:00 UTC on 1 March.
    EXPECT_EQ(core::shanghai_day_start(2024_y / March / 2), sys_days { 2024_y / March / 1 } + std::chrono::hours(16));
    // 1500 microseconds must print as .001500: the fraction keeps all six digits, zeros included.
    auto utc = core::utc_iso_text(sys_days { 2024_y / March / 1 } + std::chrono::microseconds(1500));
    EXPECT_EQ(utc, "2024-03-01T00:00:00.001500Z");
    // The text depends on the current time, so just its length can be checked.
    EXPECT_EQ(core::local_clock_text().size(), 10u);
}

TEST(AtomicFile, ReplacesTargetAndLeavesNoTemporary)
{
    test_support::TempDir dir;
    auto target = dir / "state.json";
    core::write_json_atomic(target, core::Json { { "名称", "发票" }, { "n", 1 } });
    core::write_json_atomic(target, core::Json { { "名称", "行程单" } });
    EXPECT_EQ(core::parse_json(core::read_file(target))["名称"], "行程单");
    // A temporary file left behind by either write would make this 2.
    size_t entries = 0;
    for ([[maybe_unused]] auto const& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
    // A missing parent directory is an error; the writer does not create it.
    EXPECT_THROW(core::write_file_atomic(dir / "missing" / "x.json", "{}"), core::Failure);
}

TEST(Json, DumpKeepsChineseAndReplacesInvalidBytes)
{
    // The byte 0xff cannot occur in UTF-8. It must come out as U+FFFD, the bytes EF BF BD, instead
    // of making the dump fail.
    core::Json j { { "msg", "共匹配到 3 封邮件。" }, { "bad", std::string("a\xff") } };
    auto text = core::dump_json(j, -1);
    EXPECT_NE(text.find("共匹配到"), std::string::npos);
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
    // A leading byte order mark is skipped before parsing.
    EXPECT_EQ(core::parse_json("\xEF\xBB\xBF{\"a\":1}")["a"], 1);
    EXPECT_THROW(core::parse_json("{"), core::Failure);
}

TEST(Json, HostileNestingIsRefusedInsteadOfExhaustingTheStack)
{
    std::string deep_objects;
    for (int i = 0; i < 200000; ++i)
        deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(200000, '}');
    // Arrays and objects are both tried, so a depth limit that covers one kind of bracket would
    // not pass.
    for (std::string const& deep : { std::string(200000, '[') + std::string(200000, ']'), deep_objects }) {
        // Shows just the first 8 characters, since the full input would flood a failure report.
        SCOPED_TRACE(deep.substr(0, 8));
        try {
            core::parse_json(deep);
            ADD_FAILURE() << "hostile nesting was accepted";
        } catch (core::Failure const& failure) {
            EXPECT_EQ(failure.reason_code(), "INVALID_JSON");
        }
    }
    // Ordinary depths, and brackets inside strings, still parse.
    EXPECT_EQ(core::parse_json(std::string(500, '[') + std::string(500, ']')).size(), 1u);
    // The escaped quote sits between the brackets: a depth check that took it for the end of the
    // string would count the 5000 braces after it as nesting. The value has 5000 + 1 + 5000 =
    // 10001 characters.
    std::string quoted = "{\"text\":\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"}";
    EXPECT_EQ(core::parse_json(quoted)["text"].get<std::string>().size(), 10001u);
}

TEST(Json, MemberAccessorsFallBackOnWrongShapes)
{
    // "big" is 2^64 - 1, too large for a signed 64-bit integer, so json_integer must return
    // nothing instead of a wrapped value.
    auto record = core::parse_json(R"({"name": "滴滴", "flag": true, "count": 7, "big": 18446744073709551615,
        "ratio": 1.5, "text_number": "7", "none": null})");
    EXPECT_EQ(core::json_string(record, "name"), "滴滴");
    // A number is not converted to text; a wrong type gives the fallback just as a missing member
    // does.
    EXPECT_EQ(core::json_string(record, "count", "x"), "x");
    EXPECT_EQ(core::json_string(record, "missing", "fallback"), "fallback");
    EXPECT_EQ(core::json_string(core::Json::array({ "name" }), "name"), "");
    EXPECT_TRUE(core::json_bool(record, "flag"));
    EXPECT_TRUE(core::json_bool(record, "name", true));
    EXPECT_FALSE(core::json_bool(record, "none"));
    EXPECT_EQ(core::json_integer(record, "count"), 7);
    EXPECT_EQ(core::json_integer(record, "big"), std::nullopt);
    EXPECT_EQ(core::json_integer(record, "ratio"), std::nullopt);
    EXPECT_EQ(core::json_integer(record, "text_number"), std::nullopt);
    // A member that is present but null gives a pointer to null, while a missing one gives
    // nullptr, so callers can tell them apart.
    EXPECT_EQ(core::json_member(record, "none")->is_null(), true);
    EXPECT_EQ(core::json_member(record, "missing"), nullptr);
    EXPECT_EQ(core::json_value(record, "count"), 7);
    // Equal addresses show that json_value refers to the member itself and makes no copy.
    EXPECT_EQ(&core::json_value(record, "count"), core::json_member(record, "count"));
    EXPECT_TRUE(core::json_value(record, "missing").is_null());
    EXPECT_TRUE(core::json_value(core::Json::array({ "count" }), "count").is_null());
    EXPECT_TRUE(core::json_value(core::Json("count"), "count").is_null());
}

TEST(NamedThread, BodyFailureNeverEscapes)
{
    std::string seen_name;
    std::string error_type;
    {
        // The lambdas write to the two strings by reference, so the thread must have finished when
        // this scope ends, before the checks read them. The name has 15 characters, the longest
        // Linux allows for a thread.
        auto t = core::start_named_thread(
            "TallywickWorker", [&] {
                seen_name = core::current_thread_name();
                throw std::runtime_error("x");
            },
            [&](std::exception_ptr e) { error_type = core::describe_exception(e).type_name; });
    }
    EXPECT_EQ(seen_name, "TallywickWorker");
    EXPECT_EQ(error_type, "RuntimeError");
}

#include "core/regex.h"
#include "core/unicode.h"

TEST(Unicode, CountsTruncatesAndNormalises)
{
    // Lengths are in code points, not bytes: this text has 5 but takes 9 bytes. The four-byte
    // emoji below also counts as one.
    EXPECT_EQ(core::code_point_count("发票abc"), 5u);
    EXPECT_EQ(core::utf8_truncate("发票abc", 2), "发票");
    EXPECT_EQ(core::utf8_truncate("a😀b", 2), "a😀");
    // The last character lacks its third byte, so a cut in the middle of a character is detected.
    EXPECT_FALSE(core::is_valid_utf8("a\xe5\x8f"));
    EXPECT_EQ(core::sanitize_utf8("a\xff"), "a\xEF\xBF\xBD");
    EXPECT_TRUE(core::is_valid_utf8("\xEF\xBF\xBD"));
    EXPECT_EQ(core::nfkc("ＡＣＭＥ（中国）"), "ACME(中国)");
    EXPECT_EQ(core::unicode_lower("ACME Ä"), "acme ä");
    EXPECT_EQ(core::nfkc_casefold("ＡＣＭＥ"), "acme");
    EXPECT_EQ(core::python_strip("\u3000 发票\t\u00a0"), "发票");
    EXPECT_EQ(core::remove_python_spaces("1 2\u30003"), "123");
}

TEST(Regex, UnicodeClassesGroupsAndLimits)
{
    core::Regex amount(R"((?<label>金额|价税合计)[:：]\s*[¥￥]?(?<value>\d+(?:\.\d{1,2})?))");
    auto m = amount.search("价税合计：￥145.00元");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->named("label"), "价税合计");
    EXPECT_EQ(m->named("value"), "145.00");
    EXPECT_TRUE(core::Regex(R"(\d+)").full_match("٣٤")); // UCP: Unicode digits count as \d
    EXPECT_FALSE(core::Regex("abc").full_match("abcd"));
    EXPECT_EQ(core::Regex(R"(\s+)").replace_all("a  b\u3000c", "_"), "a_b_c");
    // Empty matches count too: one before 发, then "x", one before 票 and one at the end. The search
    // steps by whole characters, not bytes.
    EXPECT_EQ(core::Regex("x*").find_all("发x票").size(), 4u);
    EXPECT_EQ(core::Regex("[,，]").split("a,b，c").size(), 3u);
    EXPECT_TRUE(core::Regex("invoice", core::Regex::CaseInsensitive).contains("INVOICE"));
    EXPECT_THROW(core::Regex("("), core::Failure);
    // Catastrophic backtracking stops at the match limit instead of running away.
    std::string const hostile = std::string(40, 'a') + "!";
    // The pattern can split the 40 letters in exponentially many ways before failing at "!".
    // Reaching the limit is reported as no match, not as an exception.
    EXPECT_FALSE(core::Regex("(a+)+$").search(hostile));
    // Invalid UTF-8 in a subject is tolerated.
    EXPECT_TRUE(core::Regex("b").contains("a\xff" "b"));
}
