/*
 * Checks the records kept per document, first in memory and then as written to disk. A record is
 * opened by start_document(), which hands back the id that later calls use to add fields and
 * failure events. Archive targets can also be looked up and moved by path, which is how a renamed
 * file stays tied to its record. Nothing is read from disk until flush() has written one JSON line
 * per record.
 */
#include "session/document_trace_store.h"

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using tallywick::core::Json;
using tallywick::session::DocumentTraceStore;
using tallywick::test_support::TempDir;

TEST(DocumentTraceStore, KeepsTheWorstFailureAndItsHistory)
{
    DocumentTraceStore store("unused");
    store.start_document("a.pdf", "/s/a.pdf", "doc-a");
    // Four events of different severity arrive in mixed order. The "failure" must replace the
    // earlier "fallback" and hold its place against the later unknown severity, while the history
    // keeps all four.
    store.record_failure_event("doc-a", "LOCAL_PROBE_UNRESOLVED", "probe", "", "fallback");
    store.record_failure_event("doc-a", "NOTE", "probe", "", "info");
    store.record_failure_event("doc-a", "ARCHIVE_STAGE_FAILED", "archive", "copy failed", "failure");
    store.record_failure_event("doc-a", "LATER", "archive", "", "unknown-severity");
    Json reason = store.get_record("doc-a")->at("failure_reason");
    EXPECT_EQ(reason["code"], "ARCHIVE_STAGE_FAILED");
    EXPECT_EQ(reason["message"], "copy failed");
    EXPECT_EQ(reason["history"].size(), 4u);
    // An empty message is left out of the history entry altogether, not stored as an empty string.
    EXPECT_FALSE(store.get_record("doc-a")->at("failure_reason")["history"][0].contains("message"));
}

TEST(DocumentTraceStore, FollowsMovedArchiveTargets)
{
    DocumentTraceStore store("unused");
    EXPECT_EQ(store.start_document("a.pdf", "/s/a.pdf", "doc-a"), "doc-a");
    EXPECT_EQ(store.start_document("again.pdf", "", "doc-a"), "doc-a") << "never started twice";
    EXPECT_EQ(store.get_record("doc-a")->at("source_filename"), "a.pdf");
    // Without an id the store makes one of 32 characters.
    EXPECT_EQ(store.start_document("b.pdf").size(), 32u);
    store.set_fields("doc-a", Json { { "archive_target", "/save/住宿发票/x.pdf" }, { "naming_result", { { "status", "archived" } } } });
    // The lookup compares normalised paths, so the extra "/./" still finds the record.
    EXPECT_EQ(store.get_document_id_by_archive_target("/save/住宿发票/./x.pdf"), "doc-a");
    EXPECT_EQ(store.move_archive_target("/save/住宿发票/x.pdf", "/save/待人工复核/P0_CancelMatch_x.pdf"), "doc-a");
    EXPECT_FALSE(store.get_document_id_by_archive_target("/save/住宿发票/x.pdf"));
    EXPECT_EQ(store.move_archive_target("/nowhere.pdf", "/b.pdf"), std::nullopt);
    auto targets = store.archive_targets();
    // The second document never got a target and the move from an unlisted path created none, so
    // one entry remains.
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].second, "/save/待人工复核/P0_CancelMatch_x.pdf");
}

TEST(DocumentTraceStore, FlushesOneLinePerRecordWithLinksSanitized)
{
    TempDir dir;
    DocumentTraceStore store(dir / "trace" / "document_trace.jsonl");
    store.start_document("a.pdf", "/s/a.pdf", "doc-a");
    // The source is a URL here, with a query value that must not reach the file. The checks below
    // search the raw text, so a leak in any field of the record would be found.
    store.start_document("link", "https://fp.example.cn/d?sig=SECRET", "doc-l", true);
    store.set_fields("doc-l", Json { { "extraction_result", { { "status", "unresolved" } } } });
    store.flush();
    std::string text = tallywick::core::read_file(dir / "trace" / "document_trace.jsonl");
    auto first_break = text.find('\n');
    ASSERT_NE(first_break, std::string::npos);
    // Records come out in the order they were started, so the first line belongs to doc-a.
    Json first = tallywick::core::parse_json(text.substr(0, first_break));
    EXPECT_EQ(first["document_id"], "doc-a");
    EXPECT_EQ(first["source_path"], "/s/a.pdf");
    EXPECT_TRUE(first["archive_target"].is_null());
    // Two newlines for two records: the last line is terminated too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_NE(text.find("url_trace"), std::string::npos);
}
