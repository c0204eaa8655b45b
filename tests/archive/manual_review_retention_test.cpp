/*
 * Checks how documents and links that were not archived normally are kept for people to look at,
 * and how hotel filings are moved aside when a cancellation notice names the guest. Local files
 * are copied and links are written as evidence, with JSON sidecars beside them, while links
 * without a provider are appended to one shared index. Stored link and sidecar data carry hashes
 * or redacted forms in place of personal values. Cancellation matching needs a notice registered
 * first and then works through just the filings passed to it. Each test uses a temporary save
 * folder and a reporter that records what it was told.
 */
#include "archive/manual_review_retention.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/regex.h"
#include "net/url_trace_sanitizer.h"
#include "tests/archive/recording_reporter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
using tallywick::archive::CancellationNotice;
using tallywick::archive::ManualReviewRetention;
using tallywick::archive::testing::RecordingReporter;
using tallywick::core::Json;
using tallywick::test_support::TempDir;

namespace {

// An output stream does not create missing folders, so the parents are made first.
void write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(fs::path const& path) { return tallywick::core::read_file(path); }

// Directory iteration has no defined order, so the names are sorted to make comparisons stable. A
// folder that does not exist counts as empty, which lets a test assert that nothing was created.
std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    if (!fs::exists(folder))
        return names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A record as mail intake leaves it: personal values that must never reach a sidecar.
Json link_record(std::string provider_family, std::string action = "retain_only")
{
    // The candidate_index of 2 comes back as the "_2" in evidence file names. Sender, subject and
    // signed URL are the values that expect_nothing_personal looks for afterwards.
    return Json {
        { "source_kind", "url" },
        { "candidate_action", action },
        { "provider_family", provider_family },
        { "sender", "alice.zhang@qq.com" },
        { "subject", "您的电子发票 张三" },
        { "url", "https://fp.example.cn/d?sig=SIGNED-TOKEN-9911" },
        { "candidate_index", 2 },
    };
}

constexpr char LINK[] = "https://fp.example.cn/d?sig=SIGNED-TOKEN-9911";

// Searches for the parameter name "sig=" as well as the token, so a URL with just its value masked
// would still fail. The last entry is the free-text reason passed in by the index test.
void expect_nothing_personal(std::string const& text)
{
    for (char const* secret : { "alice.zhang@qq.com", "SIGNED-TOKEN-9911", "张三", "sig=", "邮件正文原文" })
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked into: " << text;
}

}

TEST(ManualReviewRetention, BatchesRetainOnlyLinksIntoOneCompactIndex)
{
    TempDir save;
    RecordingReporter reporter;
    ManualReviewRetention keeper(reporter);

    // A family of blanks counts as none, just like the empty one in the next call. Together with
    // the retain_only action this sends the link to the shared index instead of a file of its own.
    auto first = keeper.retain_artifact(save.path(), LINK, "pipeline_retained", "邮件正文原文", link_record("  "));
    auto second = keeper.retain_artifact(save.path(), std::string(LINK) + "&n=2", "pipeline_retained", "r",
        link_record(""));

    fs::path index = save / "_audit_retention" / "pipeline_retained" / "url_retention_index.jsonl";
    EXPECT_EQ(first, index.string());
    EXPECT_EQ(second, index.string());
    // Both links end up in one file, with no sidecar or evidence file beside it.
    EXPECT_EQ(names_in(index.parent_path()), std::vector<std::string> { "url_retention_index.jsonl" });

    std::string text = read(index);
    auto lines = tallywick::core::Regex("\n").split(text);
    ASSERT_EQ(lines.size(), 3u); // two lines and the empty rest after the last feed
    EXPECT_EQ(lines[2], "");
    Json line = tallywick::core::parse_json(lines[0]);
    EXPECT_EQ(line["kind"], "retention");
    EXPECT_EQ(line["status"], "retained");
    EXPECT_EQ(line["reason_code"], "pipeline_retained");
    // The reason is free text that may quote a mail, so the line holds its hash. The source is
    // hashed too, and its readable form keeps the host but neither path nor query.
    EXPECT_EQ(line["reason_hash"], tallywick::net::stable_hash("邮件正文原文"));
    EXPECT_EQ(line["source_hash"], tallywick::net::stable_hash(LINK));
    EXPECT_EQ(line["source_authority"], "https://fp.example.cn/<redacted>");
    EXPECT_EQ(lines[0].find(": "), std::string::npos) << "index lines are compact";
    expect_nothing_personal(text);
    // Batching applies to the file alone: the reporter still hears of each retained link
    // separately.
    EXPECT_EQ(reporter.retentions, 2);
    ASSERT_EQ(reporter.artifacts.size(), 2u);
    EXPECT_EQ(reporter.artifacts[0].kind, "retention");
    EXPECT_EQ(reporter.artifacts[0].category, "pipeline_retained");
}

TEST(ManualReviewRetention, KeepsProviderLinkAsOwnEvidenceFileWithSidecar)
{
    TempDir save;
    RecordingReporter reporter;
    // The injected suffix source makes the name chosen after a collision predictable.
    ManualReviewRetention keeper(reporter, [] { return std::string("abc123"); });

    auto kept = keeper.retain_artifact(save.path(), LINK, "pipeline_retained", "URL_PAGE_TIMEOUT", link_record("baiwang"));
    // The same link again asks for the same name, because the name is built from the link's hash
    // and its index. This forces the collision.
    auto again = keeper.retain_artifact(save.path(), LINK, "pipeline_retained", "URL_PAGE_TIMEOUT", link_record("baiwang"));

    std::string hash16 = tallywick::net::stable_hash(LINK).substr(0, 16);
    fs::path folder = save / "_audit_retention" / "pipeline_retained";
    EXPECT_EQ(fs::path(kept).filename(), "LinkRetention_" + hash16 + "_2.url.txt");
    // A taken name gets its digits before the last point, never replacing the first.
    EXPECT_EQ(fs::path(again).filename(), "LinkRetention_" + hash16 + "_2.url_abc123.txt");
    Json evidence = tallywick::core::parse_json(read(kept));
    EXPECT_EQ(evidence["kind"], "url_evidence");
    Json sidecar = tallywick::core::parse_json(read(kept + ".json"));
    EXPECT_EQ(sidecar["kind"], "retention");
    // The sidecar refers to its evidence file by a hash of the name, not by the name itself.
    EXPECT_EQ(sidecar["retained_name_hash"], tallywick::net::stable_hash(fs::path(kept).filename().string()));
    EXPECT_TRUE(sidecar.contains("metadata"));
    // Walks the whole folder, so the evidence files and the sidecars of both calls are searched.
    for (auto const& name : names_in(folder))
        expect_nothing_personal(read(folder / name));
}

TEST(ManualReviewRetention, CopiesLocalFilesKeepingTimestampsAndNeverReplacing)
{
    TempDir save;
    TempDir staging;
    RecordingReporter reporter;
    int next = 0;
    // The suffix source is consulted when a name is taken. The first collision, in the review
    // folder, gets aaaaaa, and the later one, among the retained files, gets bbbbbb.
    ManualReviewRetention keeper(reporter, [&] { return std::string(next++ == 0 ? "aaaaaa" : "bbbbbb"); });
    // Two different files with the same base name, so the second copy would overwrite the first if
    // the name were simply reused.
    fs::path first = staging / "a" / "invoice.pdf";
    fs::path second = staging / "b" / "invoice.pdf";
    write(first, "first");
    write(second, "second");
    // Two days back, so a copy that received the current time could not pass the timestamp
    // comparison below.
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(first, old_time);

    // The name mixes both kinds of separator. Just the last part, invoice.pdf, survives, so
    // folders in a record's file name have no effect on where the copy lands.
    Json record { { "file_name", "sub/dir\\invoice.pdf" }, { "sender", "alice.zhang@qq.com" } };
    auto review1 = keeper.send_to_manual_check(save.path(), first.string(), "PIPELINE_MANUAL_REVIEW", record);
    auto review2 = keeper.send_to_manual_check(save.path(), second.string(), "PIPELINE_MANUAL_REVIEW", record);
    EXPECT_EQ(fs::path(review1).filename(), "P0_Review_invoice.pdf");
    EXPECT_EQ(fs::path(review2).filename(), "P0_Review_invoice_aaaaaa.pdf");
    EXPECT_EQ(read(review1), "first");
    EXPECT_EQ(read(review2), "second");
    EXPECT_EQ(fs::last_write_time(review1), old_time);
    EXPECT_TRUE(fs::exists(first)) << "the source stays in staging";
    Json sidecar = tallywick::core::parse_json(read(review1 + ".json"));
    EXPECT_EQ(sidecar["kind"], "manual_check");
    EXPECT_EQ(sidecar["status"], "pending_review");
    EXPECT_EQ(sidecar["is_url"], false);
    // For a local file the hash covers the bare file name, not the staging path.
    EXPECT_EQ(sidecar["source_hash"], tallywick::net::stable_hash("invoice.pdf"));
    expect_nothing_personal(read(review1 + ".json"));
    EXPECT_EQ(reporter.manual_checks, 2);
    EXPECT_EQ(reporter.artifacts.at(0).reason_code, "manual_review");

    // Retained files go to another folder than reviews, so invoice.pdf is free again for the first
    // one. No record is passed, which is why the sidecar checked at the end has no metadata.
    auto kept = keeper.retain_artifact(save.path(), first.string(), "archive_failures", "ARCHIVE_STAGE_FAILED");
    auto kept2 = keeper.retain_artifact(save.path(), second.string(), "archive_failures", "ARCHIVE_STAGE_FAILED");
    EXPECT_EQ(fs::path(kept).filename(), "invoice.pdf");
    EXPECT_EQ(fs::path(kept2).filename(), "invoice_bbbbbb.pdf");
    EXPECT_EQ(read(kept), "first");
    EXPECT_FALSE(tallywick::core::parse_json(read(kept + ".json")).contains("metadata"));
}

TEST(ManualReviewRetention, MissingLocalSourceLeavesNoTrace)
{
    TempDir save;
    RecordingReporter reporter;
    ManualReviewRetention keeper(reporter);
    std::string gone = (save / "staging" / "gone.pdf").string();

    // A source that is not there is handed back unchanged. The save folder must stay empty, so the
    // check has to come before any target folder is made, and nothing is reported either.
    EXPECT_EQ(keeper.send_to_manual_check(save.path(), gone, "R", Json { { "file_name", "gone.pdf" } }), gone);
    EXPECT_EQ(keeper.retain_artifact(save.path(), gone, "pipeline_retained", "R"), gone);
    EXPECT_TRUE(names_in(save.path()).empty());
    EXPECT_EQ(reporter.manual_checks + reporter.retentions, 0);
    EXPECT_TRUE(reporter.artifacts.empty());

    // The category becomes a folder name, so one that climbs out of the retention folder throws.
    // It does so although the source is missing too, which means the category is checked first.
    EXPECT_THROW(keeper.retain_artifact(save.path(), gone, "../escape", "R"), tallywick::core::InvalidArgument);
}

TEST(ManualReviewRetention, LinkForReviewWritesEvidence)
{
    TempDir save;
    RecordingReporter reporter;
    ManualReviewRetention keeper(reporter);
    // The final argument marks the source as a link, so it is written out as evidence and not
    // looked up as a local file.
    auto kept = keeper.send_to_manual_check(save.path(), LINK, "TIER3_MANUAL_REVIEW", link_record("nuonuo"), true);
    EXPECT_EQ(fs::path(kept).filename(), "P0_LinkReview_" + tallywick::net::stable_hash(LINK).substr(0, 16) + "_2.url.txt");
    Json sidecar = tallywick::core::parse_json(read(kept + ".json"));
    EXPECT_EQ(sidecar["is_url"], true);
    EXPECT_EQ(sidecar["reason_code"], "TIER3_MANUAL_REVIEW");
    expect_nothing_personal(read(kept) + read(kept + ".json"));
}

TEST(ManualReviewRetention, CancellationPersonFromNoticeNames)
{
    struct Case {
        char const* name;
        std::optional<std::string> person;
    };
    // The name follows 取消知会, with or without a separator, and must have at least two characters
    // and then "_" or "-" with a digit. From 酒店取消知会王芳_2.pdf this gives 王芳.
    Case const cases[] = {
        { "取消知会_王芳_20250501.pdf", "王芳" },
        { "取消知会-李四-1.pdf", "李四" },
        { "酒店取消知会王芳_2.pdf", "王芳" },
        { "取消知会_王_2025.pdf", std::nullopt }, // one character is no name
        { "取消知会_王芳.pdf", std::nullopt },    // no "_" or "-" and digit after it
        { "预订确认_王芳_1.pdf", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(ManualReviewRetention::cancellation_person(c.name), c.person) << c.name;
}

TEST(ManualReviewRetention, MatchesOnlyThisRunsHotelFilingsOnceAndNeverReplaces)
{
    TempDir save;
    RecordingReporter reporter;
    ManualReviewRetention keeper(reporter);
    fs::path hotel = save / "住宿发票";
    fs::path matched = hotel / "20250501_住宿发票_300.00_王芳如家酒店.pdf";
    fs::path other_person = hotel / "20250501_住宿发票_300.00_李四如家酒店.pdf";
    fs::path earlier_run = hotel / "20250401_住宿发票_200.00_王芳汉庭酒店.pdf";
    fs::path blocked = hotel / "20250502_住宿发票_280.00_王芳全季酒店.pdf";
    // Each file holds its own name as content, so a later read shows which file arrived at a path.
    for (auto const& p : { matched, other_person, earlier_run, blocked })
        write(p, p.filename().string());
    // Takes the review name that the blocked filing would need, so the match for 王芳 is found but
    // can't be carried out.
    write(save / "待人工复核" / ("P0_CancelMatch_" + blocked.filename().string()), "someone else's");

    EXPECT_EQ(keeper.cwt_cancellation_matching(save.path(), { matched }), 0u) << "nothing registered";
    // The person to look for comes from this file name, here 王芳.
    keeper.register_cancellation_notice(CancellationNotice { "CWT取消知会_王芳_20250501.pdf", "/r/x.pdf" });
    std::vector<std::pair<fs::path, fs::path>> moves;
    auto observer = [&](fs::path const& from, fs::path const& to) { moves.emplace_back(from, to); };
    // Of the three filings passed, one names another guest and one has its target taken, so a
    // single file moves. The earlier filing also names 王芳 but is not in the list, and the list is
    // what limits the search to this run.
    EXPECT_EQ(keeper.cwt_cancellation_matching(save.path(), { matched, other_person, blocked }, observer), 1u);

    fs::path target = save / "待人工复核" / ("P0_CancelMatch_" + matched.filename().string());
    EXPECT_FALSE(fs::exists(matched));
    EXPECT_EQ(read(target), matched.filename().string());
    EXPECT_TRUE(fs::exists(other_person));
    EXPECT_TRUE(fs::exists(earlier_run)) << "a file archived by an earlier run is never moved";
    EXPECT_TRUE(fs::exists(blocked)) << "an existing review name is never replaced";
    EXPECT_EQ(read(save / "待人工复核" / ("P0_CancelMatch_" + blocked.filename().string())), "someone else's");
    // The observer is called for completed moves, not for the match that was blocked.
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].second, target);
    Json sidecar = tallywick::core::parse_json(read(target.string() + ".json"));
    EXPECT_EQ(sidecar["reason"], "CWT_CANCELLATION_MATCH");
    EXPECT_EQ(sidecar["matched_person"], "王芳");
    // Despite its key, the value is the bare file name, without the folder it was in.
    EXPECT_EQ(sidecar["original_path"], matched.filename().string());
    ASSERT_EQ(reporter.logs.size(), 1u);
    EXPECT_EQ(reporter.logs[0].type, "撮合:");
    EXPECT_EQ(reporter.logs[0].color, "text-amber-400");
    EXPECT_EQ(reporter.logs[0].message,
        "匹配到取消对应的预订: " + matched.filename().string() + " ↔ CWT取消知会_王芳_20250501.pdf");

    // A second matching finds the file gone and its target taken: nothing moves.
    EXPECT_EQ(keeper.cwt_cancellation_matching(save.path(), { matched, other_person }, observer), 0u);
    // The count is still one from the first matching, so the observer was not called again.
    EXPECT_EQ(moves.size(), 1u);
}
