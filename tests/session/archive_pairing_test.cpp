// Pairing in the archive's finalisation, through a whole processing session: real
// MuPDF-made files filed into a real folder, then reconciled.
#include "session/archive_pairing.h"

#include "core/atomic_file.h"
#include "session/processing_session.h"
#include "tests/archive/recording_reporter.h"
#include "tests/session/session_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tallywick::session;
using namespace tallywick::session::testing;
using tallywick::archive::testing::RecordingReporter;
using tallywick::core::Json;
using tallywick::pipeline::InMemoryCommittedHistory;
using tallywick::pipeline::OutputRunStatus;
using tallywick::test_support::TempDir;

namespace {

// Date and seller are fixed, so two ride documents differ only in type, number and amount. An
// invoice (打车) and an itinerary (行程单) with the same amount therefore look like two sides of one
// ride.
std::vector<std::string> ride_lines(std::string type, std::string number, std::string amount)
{
    return { "电子发票（普通发票）", "类型：" + type, "发票号码：" + number, "开票日期：2025年05月03日",
        "购买方名称：示例科技有限公司", "销售方名称：滴滴出行", "价税合计（小写）：¥" + amount };
}

std::set<std::string> names_in(fs::path const& folder)
{
    // A set, because directory iteration has no defined order. Comparing it as a whole also
    // reveals a file left behind under an old name.
    std::set<std::string> out;
    for (auto const& entry : fs::directory_iterator(folder))
        out.insert(entry.path().filename().string());
    return out;
}

// The trace file's records by source file name.
std::map<std::string, Json> trace_by_source(fs::path const& file)
{
    std::map<std::string, Json> out;
    std::string text = tallywick::core::read_file(file);
    size_t start = 0;
    while (start < text.size()) {
        // The last line may lack its newline. Then find() returns npos, substr() clamps the huge
        // length to the end of the text, and start is moved to the end so the loop stops.
        size_t end = text.find('\n', start);
        Json record = Json::parse(text.substr(start, end - start));
        // A later record with the same source name replaces the earlier one, so this helper suits
        // only runs whose files have distinct names. Records without a source name share the empty
        // key.
        out[record.value("source_filename", "")] = record;
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Everything one session works with, kept outside the session so that a test can look at folder,
// history, reporter and trace after it was closed. The session gets a bare pointer to the reader,
// so the PairingRun has to outlive it.
struct PairingRun {
    TempDir save;
    TempDir staging;
    TempDir state;
    std::shared_ptr<InMemoryCommittedHistory> history = std::make_shared<InMemoryCommittedHistory>();
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    PdfTextReader reader;
    ScriptedModel model;
    std::vector<Json> records;

    void add(std::string const& name, std::vector<std::string> const& lines)
    {
        // Every file gets the same "101", which makes them all parts of one message.
        records.push_back(file_record(write_pdf(staging / name, lines), "101"));
    }

    fs::path trace_path() const { return state / "document_trace.jsonl"; }

    // Copies the records gathered so far, so all add() calls have to come before it.
    std::unique_ptr<ProcessingSession> session()
    {
        ProcessingSessionInputs inputs;
        inputs.source_records = records;
        inputs.save_path = save.path();
        inputs.company = "示例科技";
        inputs.run = { "run-1", save.path().string(), "2025-05-01", "2025-05-31" };
        inputs.history = history;
        inputs.reporter = reporter;
        inputs.reader = &reader;
        inputs.worker_factory = model.factory();
        inputs.trace_path = trace_path();
        return std::make_unique<ProcessingSession>(std::move(inputs));
    }
};

}

TEST(ArchivePairing, ARideInvoiceAndItsItineraryAreRenamedSideBySideAndTraced)
{
    PairingRun run;
    // Same date, seller, amount and message as the itinerary below. Only type and invoice number
    // differ, which leaves exactly one possible pair.
    run.add("ride_invoice.pdf", ride_lines("打车", "25310000000000000011", "35.00"));
    run.add("ride_trip.pdf", ride_lines("行程单", "25310000000000000012", "35.00"));
    auto session = run.session();
    // What extract() returns is the input of archive(), and the trace file is read only after
    // close().
    auto report = session->archive(session->extract());
    session->close();

    ASSERT_TRUE(report.can_complete());
    fs::path rides = run.save / "打车";
    // Both names share the front part 0503-滴滴-01: month and day of 2025-05-03, the seller's short
    // name and the pair's index. Only the role and the amount follow, so the two files sort next
    // to each other.
    EXPECT_EQ(names_in(rides), (std::set<std::string> { "0503-滴滴-01-发票_35.00元.pdf", "0503-滴滴-01-行程单_35.00元.pdf" }));
    // The report names the files as they are now.
    std::set<std::string> reported;
    for (auto const& item : report.outcomes)
        reported.insert(fs::path(item.archive_path).filename().string());
    EXPECT_TRUE(reported.contains("0503-滴滴-01-发票_35.00元.pdf"));
    EXPECT_TRUE(reported.contains("0503-滴滴-01-行程单_35.00元.pdf"));
    // One stage event for the pair.
    std::vector<Json> pair_events;
    for (auto const& event : run.reporter->stage_events)
        if (event["stage"] == "archive_pairing")
            pair_events.push_back(event);
    // Must stop the test on failure, since the next lines index the first event. A second event
    // would mean that each side reported the pair by itself.
    ASSERT_EQ(pair_events.size(), 1u);
    EXPECT_EQ(pair_events[0]["event"], "result");
    EXPECT_EQ(pair_events[0]["extra"], (Json { { "family", "ride" }, { "pair_index", 1 }, { "status", "paired" } }));
    // The trace knows each side's partner and its final place.
    auto trace = trace_by_source(run.trace_path());
    Json invoice = trace.at("ride_invoice.pdf");
    EXPECT_EQ(invoice["combine_result"]["status"], "matched");
    EXPECT_EQ(invoice["combine_result"]["paired_with"], "0503-滴滴-01-行程单_35.00元.pdf");
    // The trace was first given the name from filing, so the rename has to be carried over to it,
    // or it would point to a file that is gone.
    EXPECT_EQ(invoice["archive_target"], (rides / "0503-滴滴-01-发票_35.00元.pdf").string());
    EXPECT_EQ(trace.at("ride_trip.pdf")["combine_keys"]["document_role"], "itinerary");
    // The moves are there for whoever shows the filed paths.
    EXPECT_EQ(session->trace().archive_target_moves().size(), 2u);
    EXPECT_EQ(run.history->load_run_state()->status, OutputRunStatus::Completed);
}

TEST(ArchivePairing, AnAmbiguousPairingFailsTheArchiveVisiblyAndRenamesNothing)
{
    PairingRun run;
    // Two identical fares and two identical itineraries from one message.
    run.add("a/ride_invoice.pdf", ride_lines("打车", "25310000000000000021", "35.00"));
    // The subfolders allow equal file names under distinct paths. All four documents carry 35.00,
    // so each invoice fits either itinerary and there are two equally good assignments. The
    // invoice numbers differ, so none of the four is taken for a copy of another.
    run.add("b/ride_invoice.pdf", ride_lines("打车", "25310000000000000022", "35.00"));
    run.add("a/ride_trip.pdf", ride_lines("行程单", "25310000000000000023", "35.00"));
    run.add("b/ride_trip.pdf", ride_lines("行程单", "25310000000000000024", "35.00"));
    auto session = run.session();
    auto outcomes = session->extract();
    // extract() ran outside the macro, so only a throw from archive() satisfies this. An
    // unresolved pairing must stop completion, not be settled by picking one.
    EXPECT_THROW(session->archive(outcomes), tallywick::session::ProcessingLoopFailure);
    session->close();

    // Filed, but under their first names: no ride file was renamed.
    auto names = names_in(run.save / "打车");
    EXPECT_EQ(names.size(), 4u);
    for (auto const& name : names)
        EXPECT_TRUE(name.starts_with("20250503_")) << name;
    bool told = false;
    // The code and the ERROR type have to be on the same line. Finding them on two different lines
    // does not count.
    for (auto const& line : run.reporter->logs)
        told = told || (line.message.find("[RIDE_PAIRING_AMBIGUOUS]") != std::string::npos && line.type == "ERROR");
    EXPECT_TRUE(told) << "the user sees why the run cannot complete";
    EXPECT_EQ(run.history->load_run_state()->status, OutputRunStatus::Failed);
    std::string trace = tallywick::core::read_file(run.trace_path());
    EXPECT_NE(trace.find("RIDE_COMBINE_AMBIGUOUS_ASSIGNMENT"), std::string::npos);
    EXPECT_TRUE(session->trace().archive_target_moves().empty());
}

TEST(ArchivePairing, TheAdaptersMetadataBecomesTheFiledRecordsPairingReads)
{
    // A std::map walks its keys in sorted order, so a.pdf becomes filed[0] and b.pdf filed[1]
    // whatever order they are written in.
    std::map<std::string, Json> metadata {
        { "/out/打车/a.pdf",
            Json { { "document_id", "d1" }, { "source_message_uid", "7" }, { "email_id", "7" },
                { "source_kind", "attachment" }, { "provider_group_key", "" }, { "provider_family", "" },
                { "seller", "滴滴出行" }, { "date", "20250503" }, { "amount", "35.00" },
                { "artifact_role", "ride_invoice" }, { "pairing_required", true } } },
        // Members of the wrong kind read as empty / not required.
        { "/out/打车/b.pdf", Json { { "document_id", 12 }, { "amount", nullptr }, { "pairing_required", "yes" } } },
    };
    auto filed = filed_document_pairings(metadata);
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(filed[0].path, "/out/打车/a.pdf");
    EXPECT_EQ(filed[0].document_id, "d1");
    EXPECT_EQ(filed[0].source_message_uid, "7");
    EXPECT_EQ(filed[0].seller, "滴滴出行");
    EXPECT_EQ(filed[0].date, "20250503");
    EXPECT_EQ(filed[0].amount, "35.00");
    EXPECT_EQ(filed[0].artifact_role, "ride_invoice");
    EXPECT_TRUE(filed[0].pairing_required);
    // The number 12 is not turned into "12", the null amount reads as empty, and the string "yes"
    // does not count as true. A malformed member thus never causes a throw or makes pairing
    // required.
    EXPECT_EQ(filed[1].document_id, "");
    EXPECT_EQ(filed[1].amount, "");
    EXPECT_FALSE(filed[1].pairing_required);
}
