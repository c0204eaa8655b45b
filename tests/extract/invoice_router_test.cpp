/*
 * Checks how extracted fields decide where a document is filed and under which name, and how the
 * file is copied there. Cleaning of name parts and the minimum-field check are tested alone first;
 * the router then runs against real temporary folders. Fields that pass the check lead to a type
 * folder and a name built from them, while weaker ones lead to the manual review folder under a
 * prefix and the original name. The router's trace describes its latest call, so it has to be read
 * before that router is used again.
 */
#include "core/atomic_file.h"
#include "core/regex.h"
#include "core/unicode.h"
#include "extract/file_naming.h"
#include "extract/invoice_router.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using tallywick::core::Json;
using tallywick::test_support::TempDir;
using namespace tallywick::extract;

namespace {

fs::path write_source(fs::path const& path, std::string const& content)
{
    // Opening an output stream does not create folders, so the parents have to exist first.
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before a router reads it. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    // Iterating over a missing folder would throw; an empty list lets a test compare the result
    // directly.
    if (!fs::exists(folder))
        return names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make comparisons
    // stable.
    std::sort(names.begin(), names.end());
    return names;
}

}

TEST(FileNaming, SafeFilenameCleansEveryField)
{
    struct Case {
        Json input;
        char const* expected;
    };
    // Runs of spaces and tabs shrink to one space, but forbidden and control characters are
    // replaced one for one, so "\r\n" becomes two underscores. Trimming at the ends also covers
    // the full-width space U+3000.
    Case const cases[] = {
        { "A/B:C", "A_B_C" },
        { R"(a\b*c?d"e<f>g|h)", "a_b_c_d_e_f_g_h" },
        { "  北京   某某\t\t餐饮  ", "北京 某某 餐饮" },
        { "line1\r\nline2", "line1__line2" },
        { "bell\x07here\x7f", "bell_here_" },
        { "\u3000全角空格\u3000", "全角空格" },
        { "", "" },
        { nullptr, "" },
        { 12.5, "12.5" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(safe_filename(c.input), c.expected) << c.input.dump();
}

TEST(FileNaming, MinimumArchiveFields)
{
    Json const good = { { "Type", "餐饮" }, { "Date", "20250503" }, { "Amount", "88.00" }, { "Seller", "某某餐厅" } };
    // Returns a changed copy of the good fields, so each row differs from a passing record only in
    // what it names. A null in the changes erases the key, which means that rows with nullptr test
    // a missing field and not a null one.
    auto with = [&](Json changes) {
        Json fields = good;
        for (auto const& [key, value] : changes.items()) {
            if (value.is_null())
                fields.erase(key);
            else
                fields[key] = value;
        }
        return fields;
    };
    struct Case {
        Json fields;
        bool expected;
    };
    // The amount must be greater than zero, so "(12.00)" fails as a negative and "0.00" fails too;
    // a boolean is simply insufficient here and raises nothing. The date needs eight digits:
    // "2025-5-3" has six. Placeholder sellers fail even with spaces around them. An invoice of
    // type "非目标公司发票" may lack its seller but not a positive amount, and for a train ticket "Date"
    // does not stand in for "Departure_Date".
    Case const cases[] = {
        { good, true },
        { with({ { "Amount", "¥88.00" } }), true },
        { with({ { "Amount", "1,288.00" } }), true },
        { with({ { "Amount", 88.5 } }), true },
        { with({ { "Amount", "-145.00" } }), false },
        { with({ { "Amount", "(12.00)" } }), false },
        { with({ { "Amount", "0.00" } }), false },
        { with({ { "Amount", true } }), false },
        { with({ { "Amount", nullptr } }), false },
        { with({ { "Date", "未知日期" } }), false },
        { with({ { "Date", "UnknownDate" } }), false },
        { with({ { "Date", "2025-5-3" } }), false }, // fewer than eight digits
        { with({ { "Date", "2025-05-03" } }), true },
        { with({ { "Seller", "UnknownSeller" } }), false },
        { with({ { "Seller", " 无法读取商户 " } }), false },
        { with({ { "Seller", nullptr } }), false },
        { with({ { "Type", "非目标公司发票" }, { "Seller", nullptr } }), true },
        { with({ { "Type", "非目标公司发票" }, { "Amount", "-1" } }), false },
        { with({ { "Type", "火车票" } }), false }, // a train ticket needs its departure date
        { with({ { "Type", "火车票" }, { "Departure_Date", "20250503" } }), true },
        { Json::object(), false },
        { Json::array({ 1 }), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(has_minimum_archive_fields(c.fields), c.expected) << c.fields.dump();
}

TEST(InvoiceRouter, FilesRealisticDocumentsUnderTheirFolderAndName)
{
    struct Case {
        Json fields;
        char const* source_name;
        // Maps a document type to the folder wanted for it. A mapping to a name reserved on
        // Windows, such as NUL, is not followed: that row expects "其他".
        CustomRouteRules rules;
        char const* folder;
        char const* name;
    };
    // Folder and name are chosen separately: types such as ".." or "CON" go to "其他", yet the name
    // keeps their text. The itinerary flag changes only the name, to "打车行程单". Train tickets are
    // named by departure date and cities, without amount or seller. Amounts keep their written
    // form, as in "1,288.00". A missing seller becomes "UnknownSeller", while an empty one leaves
    // a bare trailing underscore. The seller "无类型商户 Co. " loses its final space and dot, and the
    // extension keeps its case.
    Case const cases[] = {
        { { { "Type", "打车" }, { "Date", "20250503" }, { "Amount", "12.50" }, { "Seller", "滴滴出行" } }, "a.pdf", {},
            "打车", "20250503_打车_12.50_滴滴出行.pdf" },
        { { { "Type", "打车" }, { "Date", "20250503" }, { "Amount", "12.50" }, { "Seller", "滴滴出行" },
              { "_is_itinerary", true } },
            "b.pdf", {}, "打车", "20250503_打车行程单_12.50_滴滴出行.pdf" },
        { { { "Type", "火车票" }, { "Departure_Date", "20250503" }, { "Departure_City", "北京" },
              { "Destination_City", "上海" }, { "Amount", "553.00" }, { "Seller", "中国铁路" } },
            "c.pdf", {}, "火车票", "20250503-北京-上海-火车票.pdf" },
        { { { "Type", "火车票" }, { "Departure_Date", "20250504" }, { "Amount", "553.00" }, { "Seller", "中国铁路" } },
            "c2.pdf", {}, "火车票", "20250504-未知起始-未知终点-火车票.pdf" },
        { { { "Type", "住宿水单" }, { "_is_folio", true }, { "Date", "20250601" }, { "Amount", "1,288.00" },
              { "Seller", "上海某某酒店有限公司" } },
            "d.pdf", { { "住宿水单", "住宿发票" } }, "住宿发票", "20250601_住宿水单_1,288.00_上海某某酒店有限公司.pdf" },
        { { { "Type", "住宿水单" }, { "_is_folio", true }, { "Date", "20250602" }, { "Amount", "99.00" },
              { "Seller", "酒店" } },
            "e.PDF", {}, "住宿发票", "20250602_住宿水单_99.00_酒店.PDF" },
        { { { "Type", "餐饮" }, { "Date", "20250503" }, { "Amount", "88.00" }, { "Seller", "A/B:C" } }, "f.pdf", {}, "餐饮",
            "20250503_餐饮_88.00_A_B_C.pdf" },
        { { { "Type", "非目标公司发票" }, { "Date", "20250503" }, { "Amount", "66.00" } }, "g.pdf", {}, "非目标公司发票",
            "20250503_非目标公司发票_66.00_UnknownSeller.pdf" },
        { { { "Type", "非目标公司发票" }, { "Date", "20250503" }, { "Amount", "67.00" }, { "Seller", "" } }, "h.pdf", {},
            "非目标公司发票", "20250503_非目标公司发票_67.00_.pdf" },
        { { { "Type", "解析失败" }, { "Date", "20250503" }, { "Amount", "1.00" }, { "Seller", "某公司" } }, "i.pdf", {},
            "其他", "20250503_解析失败_1.00_某公司.pdf" },
        { { { "Type", ".." }, { "Date", "20250503" }, { "Amount", "2.00" }, { "Seller", "某公司" } }, "j.pdf", {}, "其他",
            "20250503_.._2.00_某公司.pdf" },
        { { { "Type", "待人工复核" }, { "Date", "20250503" }, { "Amount", "3.00" }, { "Seller", "某公司" } }, "k.pdf", {},
            "其他", "20250503_待人工复核_3.00_某公司.pdf" },
        { { { "Type", "CON" }, { "Date", "20250503" }, { "Amount", "4.00" }, { "Seller", "某公司" } }, "l.pdf",
            { { "CON", "NUL" } }, "其他", "20250503_CON_4.00_某公司.pdf" },
        { { { "Type", "行程单" }, { "Date", "20250503" }, { "Amount", "5.00" }, { "Seller", "高德" } }, "m.pdf", {}, "打车",
            "20250503_行程单_5.00_高德.pdf" },
        { { { "Date", "20250503" }, { "Amount", "6.00" }, { "Seller", "无类型商户 Co. " } }, "n.pdf", {}, "其他",
            "20250503_未知分类_6.00_无类型商户 Co.pdf" },
    };
    for (auto const& c : cases) {
        // A fresh folder for each row keeps rows from colliding, and the checks below for no
        // collision and exactly one folder depend on that.
        TempDir dir;
        // The content includes the source name, so equal bytes show that this very file was
        // copied.
        fs::path source = write_source(dir / "staging" / c.source_name, "%PDF-1.7 content of " + std::string(c.source_name));
        InvoiceRouter router(dir / "out");
        auto outcome = router.route_and_rename_file(source, c.fields, c.rules);
        // The value holds the final path on success and the error text on failure, which is why it
        // is printed here before being used as a path.
        ASSERT_TRUE(outcome.success) << outcome.value;
        fs::path expected = dir.path() / "out" / c.folder / c.name;
        EXPECT_EQ(fs::path(outcome.value), expected) << c.fields.dump();
        EXPECT_EQ(tallywick::core::read_file(expected), tallywick::core::read_file(source));
        EXPECT_TRUE(fs::exists(source)); // the source stays where it is
        auto const& trace = router.last_route_trace();
        EXPECT_EQ(trace.status, "archived");
        EXPECT_EQ(trace.target_folder, c.folder);
        EXPECT_EQ(trace.candidate_filename, c.name);
        EXPECT_FALSE(trace.collision_resolved);
        EXPECT_FALSE(trace.used_manual_check);
        EXPECT_EQ(names_in(dir / "out"), std::vector<std::string> { c.folder }); // no stray folders
    }
}

TEST(InvoiceRouter, WeakFieldsAreRescuedToManualReview)
{
    struct Case {
        // Empty stands for a call with no fields at all, kept apart from an empty mapping although
        // both get the same prefix.
        std::optional<Json> fields;
        char const* prefix;
    };
    // Input with no fields to judge, be it absent, an empty mapping or an array, is
    // "Unrecognized". A mapping that has fields but fails the minimum check is "NeedsReview", like
    // the train ticket that has a date but no departure date.
    Case const cases[] = {
        { std::nullopt, "Unrecognized" },
        { Json::object(), "Unrecognized" },
        { Json::array({ 1, 2 }), "Unrecognized" },
        { Json { { "Type", "餐饮" }, { "Date", "未知日期" }, { "Amount", "8.00" }, { "Seller", "店" } }, "NeedsReview" },
        { Json { { "Type", "餐饮" }, { "Date", "20250503" }, { "Amount", "-12.00" }, { "Seller", "店" } }, "NeedsReview" },
        { Json { { "Type", "餐饮" }, { "Date", "20250503" }, { "Amount", "(12.00)" }, { "Seller", "店" } }, "NeedsReview" },
        { Json { { "Type", "火车票" }, { "Date", "20250503" }, { "Amount", "553.00" }, { "Seller", "中国铁路" } },
            "NeedsReview" },
    };
    for (auto const& c : cases) {
        TempDir dir;
        fs::path source = write_source(dir / "staging" / "电子发票.pdf", "pdf");
        InvoiceRouter router(dir / "out");
        auto outcome = c.fields ? router.route_and_rename_file(source, *c.fields) : router.route_and_rename_file(source, nullptr);
        ASSERT_TRUE(outcome.success) << outcome.value;
        // The original file name stays after the prefix, for example "NeedsReview_电子发票.pdf", so
        // the document can still be recognised in the review folder.
        std::string expected_name = std::string(c.prefix) + "_电子发票.pdf";
        EXPECT_EQ(fs::path(outcome.value), dir.path() / "out" / "待人工复核" / expected_name);
        auto const& trace = router.last_route_trace();
        // A rescue counts as a success for the caller; only the trace tells it apart from normal
        // filing.
        EXPECT_EQ(trace.status, "manual_check");
        EXPECT_EQ(trace.reason_code, "ROUTE_TO_MANUAL_CHECK");
        EXPECT_EQ(trace.display_type, c.prefix);
        EXPECT_TRUE(trace.used_manual_check);
        Json json = trace.to_json();
        EXPECT_EQ(json["target_folder"], "待人工复核");
        // With no error to report, the JSON form carries null rather than an empty text.
        EXPECT_TRUE(json["error_message"].is_null());
    }
}

TEST(InvoiceRouter, CollisionsTakeASuffixAndNeverReplaceAFile)
{
    TempDir dir;
    Json fields = { { "Type", "餐饮" }, { "Date", "20250503" }, { "Amount", "88.00" }, { "Seller", "某某餐厅" } };
    fs::path first = write_source(dir / "staging" / "1.pdf", "first");
    fs::path second = write_source(dir / "staging" / "2.pdf", "second");
    fs::path third = write_source(dir / "staging" / "3.pdf", "third");

    // The first suffix offered is already taken: the router must try another.
    std::vector<std::string> suffixes { "aaaa", "aaaa", "bbbb" };
    size_t next = 0;
    // The first file needs no suffix, the second takes "aaaa", and the third is offered "aaaa"
    // again before "bbbb". That uses up the list exactly: one more request would make at() throw
    // and the routing fail.
    InvoiceRouter router(dir / "out", [&] { return suffixes.at(next++); });

    auto a = router.route_and_rename_file(first, fields);
    auto b = router.route_and_rename_file(second, fields);
    ASSERT_TRUE(a.success && b.success);
    EXPECT_EQ(fs::path(b.value).filename(), "20250503_餐饮_88.00_某某餐厅_aaaa.pdf");
    EXPECT_TRUE(router.last_route_trace().collision_resolved);
    // The candidate is the name before any suffix, so it differs from the final name exactly when
    // a collision was resolved.
    EXPECT_EQ(router.last_route_trace().candidate_filename, "20250503_餐饮_88.00_某某餐厅.pdf");
    auto c = router.route_and_rename_file(third, fields);
    ASSERT_TRUE(c.success);
    EXPECT_EQ(fs::path(c.value).filename(), "20250503_餐饮_88.00_某某餐厅_bbbb.pdf");

    fs::path folder = dir / "out" / "餐饮";
    // The contents are compared as well as the names, because a replaced file would leave the
    // listing looking right.
    EXPECT_EQ(tallywick::core::read_file(folder / "20250503_餐饮_88.00_某某餐厅.pdf"), "first");
    EXPECT_EQ(tallywick::core::read_file(folder / "20250503_餐饮_88.00_某某餐厅_aaaa.pdf"), "second");
    EXPECT_EQ(tallywick::core::read_file(folder / "20250503_餐饮_88.00_某某餐厅_bbbb.pdf"), "third");
    EXPECT_EQ(names_in(folder).size(), 3u); // no temporary file left behind

    // A failure after the temporary copy exists removes it again.
    InvoiceRouter failing(dir / "out", []() -> std::string { throw std::runtime_error("no suffix today"); });
    auto broken = failing.route_and_rename_file(third, fields);
    // An exception from the suffix source does not escape the router: it becomes a failed outcome
    // with the exception's text as its value. The source is consulted at all only because the
    // plain name is already taken.
    EXPECT_FALSE(broken.success);
    EXPECT_EQ(broken.value, "no suffix today");
    EXPECT_EQ(names_in(folder).size(), 3u);

    // Default suffixes are four lower-case hexadecimal digits, and a rescue collides too.
    InvoiceRouter plain(dir / "out2");
    // The new output folder is empty, so the first rescue gets the plain name "Unrecognized_1.pdf"
    // and only the second needs a suffix.
    ASSERT_TRUE(plain.route_and_rename_file(first, nullptr).success);
    auto again = plain.route_and_rename_file(first, nullptr);
    ASSERT_TRUE(again.success);
    std::string name = fs::path(again.value).filename().string();
    ASSERT_EQ(name.size(), std::string("Unrecognized_1_xxxx.pdf").size()) << name;
    EXPECT_TRUE(tallywick::core::Regex("^Unrecognized_1_[0-9a-f]{4}\\.pdf$").full_match(name)) << name;
}

TEST(InvoiceRouter, TheFileItselfIsNeverCopiedOntoItself)
{
    TempDir dir;
    Json fields = { { "Type", "餐饮" }, { "Date", "20250503" }, { "Amount", "88.00" }, { "Seller", "某某餐厅" } };
    // The file already sits exactly where these fields would send it, so the router's target is
    // its own source.
    fs::path filed = write_source(dir / "out" / "餐饮" / "20250503_餐饮_88.00_某某餐厅.pdf", "filed");
    InvoiceRouter router(dir / "out");
    // Reached through another spelling of the same path.
    auto outcome = router.route_and_rename_file(dir / "out" / "餐饮" / ".." / "餐饮" / filed.filename(), fields);
    ASSERT_TRUE(outcome.success) << outcome.value;
    // Path comparison is by spelling, so this also requires the returned path to be free of the
    // detour.
    EXPECT_EQ(fs::path(outcome.value), filed);
    EXPECT_EQ(tallywick::core::read_file(filed), "filed");
    // A single entry shows that the file was not taken for a collision and copied beside itself
    // with a suffix.
    EXPECT_EQ(names_in(filed.parent_path()).size(), 1u);
}

TEST(InvoiceRouter, KeepsTimestampsAndReportsCopyFailures)
{
    TempDir dir;
    fs::path source = write_source(dir / "staging" / "a.pdf", "content");
    // Thirty days back is far enough that a copy stamped with the current time could not match by
    // chance.
    auto old_time = fs::last_write_time(source) - std::chrono::hours(24 * 30);
    fs::last_write_time(source, old_time);
    Json fields = { { "Type", "餐饮" }, { "Date", "20250503" }, { "Amount", "88.00" }, { "Seller", "某某餐厅" } };

    InvoiceRouter router(dir / "out");
    auto outcome = router.route_and_rename_file(source, fields);
    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(fs::last_write_time(outcome.value), old_time);

    // The type folder cannot be created: a file stands in its place (root ignores
    // permission bits, so this is the failure that holds for every user).
    write_source(dir / "blocked" / "餐饮", "not a folder");
    InvoiceRouter blocked(dir / "blocked");
    auto failed = blocked.route_and_rename_file(source, fields);
    EXPECT_FALSE(failed.success);
    EXPECT_FALSE(failed.value.empty());
    auto const& trace = blocked.last_route_trace();
    EXPECT_EQ(trace.status, "failed");
    EXPECT_EQ(trace.reason_code, "ARCHIVE_COPY_FAILED");
    // The caller and the trace receive the same error text.
    EXPECT_EQ(trace.error_message, failed.value);
    // After a failure the final path still names the intended target, although no file exists
    // there.
    EXPECT_EQ(trace.final_path, (dir.path() / "blocked" / "餐饮" / "20250503_餐饮_88.00_某某餐厅.pdf").string());

    // The review folder is blocked as well, so the rescue cannot succeed either; its own reason
    // code tells the two failures apart.
    write_source(dir / "blocked" / "待人工复核", "not a folder");
    auto rescue_failed = blocked.route_and_rename_file(source, nullptr);
    EXPECT_FALSE(rescue_failed.success);
    EXPECT_EQ(blocked.last_route_trace().reason_code, "MANUAL_CHECK_COPY_FAILED");
    EXPECT_TRUE(blocked.last_route_trace().used_manual_check);

    // A missing source fails the same way and leaves nothing behind.
    auto missing = router.route_and_rename_file(dir / "staging" / "gone.pdf", fields);
    EXPECT_FALSE(missing.success);
    // The one file is the copy made at the start of this test, so the failed call left neither a
    // partial copy nor a temporary file.
    EXPECT_EQ(names_in(dir / "out" / "餐饮").size(), 1u);
}

TEST(InvoiceRouter, TheFullPathIsBoundedOnlyWhereTheSystemBoundsIt)
{
    TempDir dir;
    fs::path deep = dir / "out";
    // Each level has 12 characters and a separator, so 13 levels add 169 characters, or 481 bytes
    // in UTF-8. Every single folder name stays short; only the whole path is long.
    for (int i = 0; i < 13; ++i)
        deep /= "报销材料二零二五年度汇总";
    fs::path source = write_source(dir / "staging" / "a.pdf", "x");
    Json fields = { { "Type", "打车" }, { "Date", "20250503" }, { "Amount", "12.50" },
        { "Seller", "北京滴滴出行科技有限公司上海分公司第三营业部" } };

    // Here only the name is bounded: a deep save folder keeps the seller.
    auto kept = InvoiceRouter(deep).route_and_rename_file(source, fields);
    ASSERT_TRUE(kept.success) << kept.value;
    EXPECT_EQ(fs::path(kept.value).filename().string(), "20250503_打车_12.50_北京滴滴出行科技有限公司上海分公司第三营业部.pdf");

    // Where the system bounds whole paths (259 characters), the seller is cut to fit.
    auto bounded = InvoiceRouter(dir / "bounded" / deep.lexically_relative(dir.path()), random_collision_suffix, 259)
                       .route_and_rename_file(source, fields);
    ASSERT_TRUE(bounded.success) << bounded.value;
    // The limit counts characters, not bytes. The 5 is the room a collision suffix would take, an
    // underscore and four digits, so the path without one may have at most 254.
    EXPECT_LE(tallywick::core::code_point_count(bounded.value) + 5, 259u) << bounded.value;
    // A match at position 0 means that the name starts this way: date, type and amount survive,
    // and the cut falls within the seller.
    EXPECT_EQ(fs::path(bounded.value).filename().string().rfind("20250503_打车_12.50_北京", 0), 0u) << bounded.value;
    // The name must differ from the unbounded one, otherwise the limit would not have been put to
    // work.
    EXPECT_NE(fs::path(bounded.value).filename().string(), fs::path(kept.value).filename().string());
}

TEST(InvoiceRouter, LongSellersAreCutOnCharacterBoundaries)
{
    TempDir dir;
    std::string seller;
    // Each of these characters takes three bytes, so the seller reaches 450 bytes before its
    // 12-byte ending is added.
    for (int i = 0; i < 150; ++i)
        seller += "长";
    seller += "有限公司";
    fs::path source = write_source(dir / "staging" / "a.pdf", "x");
    Json fields = { { "Type", "餐饮" }, { "Date", "20250503" }, { "Amount", "88.00" }, { "Seller", seller } };
    InvoiceRouter router(dir / "out");
    auto outcome = router.route_and_rename_file(source, fields);
    ASSERT_TRUE(outcome.success) << outcome.value;
    std::string name = fs::path(outcome.value).filename().string();
    // This limit is in bytes, unlike the path limit above; the suffix is plain ASCII, so its five
    // characters are five bytes.
    EXPECT_LE(name.size() + 5, InvoiceRouter::max_name_bytes);
    // A cut inside a three-byte character would leave a broken sequence, and this check would
    // catch it.
    EXPECT_TRUE(tallywick::core::is_valid_utf8(name));
    EXPECT_EQ(name.rfind("20250503_餐饮_88.00_长长", 0), 0u) << name;
    // The seller's own ending "有限公司" is gone, so the text is shortened from its end while the
    // extension is kept.
    EXPECT_TRUE(name.ends_with("长长.pdf")) << name;

    // A second copy still fits with its suffix.
    auto second = router.route_and_rename_file(source, fields);
    // The plain name is taken by now, so this call must add the suffix to a name already cut to
    // the limit; it fits because room for it was kept free.
    ASSERT_TRUE(second.success) << second.value;

    // Long original names of rescued files are cut the same way.
    std::string long_stem;
    // The source name takes 240 bytes plus 4 for ".pdf". With the 13 bytes of "Unrecognized_" in
    // front it would reach 257, and 262 with a suffix.
    for (int i = 0; i < 80; ++i)
        long_stem += "票";
    fs::path long_source = write_source(dir / "staging" / (long_stem + ".pdf"), "y");
    auto rescued = router.route_and_rename_file(long_source, nullptr);
    ASSERT_TRUE(rescued.success) << rescued.value;
    // The cut has to shorten the stem and not the whole name, or the extension would be the first
    // part to go.
    EXPECT_EQ(fs::path(rescued.value).extension(), ".pdf");
}
