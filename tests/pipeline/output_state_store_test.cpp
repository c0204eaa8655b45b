/*
 * Drives an OutputStateStore against temporary folders and checks what it leaves on disk: a
 * history key list, a business record mapping, a run state, and one small file per filed document
 * or filing intent. A run goes from mark_running through record_filing_intent and record_filed to
 * commit, which folds the small files into the committed ones. Letting a store go out of scope
 * before its commit plays a killed run, and opening another store on the same Folders plays the
 * next run. Many checks therefore read through a second store or the raw JSON, where state held
 * just in memory would not show. One test stays off the disk and checks which keys
 * committable_history_keys lets a run commit.
 */
#include "pipeline/output_state_store.h"

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace fs = std::filesystem;
using namespace tallywick::pipeline;
using tallywick::core::Json;
using tallywick::test_support::TempDir;

namespace {

Json read_json(fs::path const& path) { return tallywick::core::parse_json(tallywick::core::read_file(path)); }

void write_text(fs::path const& path, std::string const& text) { tallywick::core::write_file_atomic(path, text); }

// Finds what was set aside for a file by prefix, so whatever follows the marker does not matter:
// "broken.json" matches "broken.json.corrupt-" plus any suffix. The folder must exist, or
// directory_iterator throws, and the order of the result is unspecified.
std::vector<fs::path> corrupt_siblings(fs::path const& folder, std::string const& name)
{
    std::vector<fs::path> found;
    for (auto const& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(name + ".corrupt-"))
            found.push_back(entry.path());
    }
    return found;
}

// Folder and dates are the same for every run, so the id is all that tells two runs apart.
OutputRunInfo run_info(std::string id) { return { std::move(id), "/data/发票整理", "2025-05-01", "2025-05-31" }; }

// Builds a filed document that carries two history keys, its own id and the compat key. This is
// why the expected histories below grow by two for each filed document.
FiledDocument filed(std::string id, std::string compat, std::string business_key = {})
{
    FiledDocument document { std::move(id), {}, std::move(business_key), Json() };
    // Reads the id back from document because the parameter was moved from on the line above.
    document.history_keys = { document.document_id, std::move(compat) };
    // Without a business key the record stays a default Json, the case of a document that adds to
    // the history but not to the business records.
    if (!document.business_key.empty())
        document.business_record = Json { { "file", "x.pdf" }, { "date", "20250503" }, { "amount", "88.00" },
            { "artifact_role", "invoice" } };
    return document;
}

// root must stay the first member: state and save are initialised from it in declaration order,
// and it is destroyed after them. Just save is created here, since the state folder is expected to
// come from the store.
struct Folders {
    TempDir root;
    fs::path state = root / "state" / "output_scoped" / "0123456789abcdef";
    fs::path save = root / "save";
    Folders() { fs::create_directories(save); }
    // Each call builds a new store over the same two folders, so nothing passes from one to the
    // next except through the disk.
    OutputStateStore store() const { return OutputStateStore(state, save); }
};

std::vector<std::string> sorted(std::set<std::string> const& keys) { return { keys.begin(), keys.end() }; }

}

TEST(OutputStateStore, FirstRunHasNothingAndACommitWritesTheThreeFilesAsStored)
{
    Folders folders;
    auto store = folders.store();
    EXPECT_TRUE(fs::is_directory(folders.state)) << "created when resolved";
    EXPECT_TRUE(store.load_committed_history().empty());
    EXPECT_EQ(store.load_business_records(), Json::object());
    EXPECT_FALSE(store.load_run_state());

    auto running = store.mark_running(run_info("run-1"));
    EXPECT_EQ(running.status, OutputRunStatus::Running);
    Json on_disk = read_json(folders.state / RUN_STATE_FILE_NAME);
    EXPECT_EQ(on_disk["status"], "running");
    EXPECT_EQ(on_disk["run_id"], "run-1");
    EXPECT_FALSE(on_disk.contains("history_count")) << "extra keys only when they have values";
    // Ten characters of date, one space and eight of time make 19, so fractions of a second or a
    // zone suffix would fail here.
    EXPECT_EQ(on_disk["updated_at"].get<std::string>().size(), 19u) << "2024-05-01 09:30:00";

    Json records { { "_25310000000000000001::invoice",
        Json { { "file", "餐饮.pdf" }, { "date", "20250503" }, { "amount", "88.00" }, { "artifact_role", "invoice" } } } };
    // Four keys go in and two come out: the blank one is dropped, " att:b " is trimmed and the two
    // "att:a" become one. history_count below is this cleaned number, not the number passed in.
    auto done = store.commit(run_info("run-1"), { " att:b ", "att:a", "", "att:a" }, records);
    EXPECT_EQ(done.status, OutputRunStatus::Completed);
    EXPECT_EQ(read_json(folders.state / HISTORY_FILE_NAME), Json({ "att:a", "att:b" })) << "stripped, unique, sorted";
    EXPECT_EQ(read_json(folders.state / BUSINESS_RECORDS_FILE_NAME), records);
    on_disk = read_json(folders.state / RUN_STATE_FILE_NAME);
    EXPECT_EQ(on_disk["status"], "completed");
    EXPECT_EQ(on_disk["history_count"], 2);
    EXPECT_EQ(on_disk["business_record_count"], 1);
    // Looks at the raw text because an escaped form would parse to the same value and the
    // comparison above would not notice it.
    EXPECT_NE(tallywick::core::read_file(folders.state / BUSINESS_RECORDS_FILE_NAME).find("餐饮"), std::string::npos)
        << "non-ASCII kept";

    auto reopened = folders.store();
    auto state = reopened.load_run_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, OutputRunStatus::Completed);
    EXPECT_EQ(state->run.date_to, "2025-05-31");
    EXPECT_EQ(state->history_count, 2);
    EXPECT_EQ(reopened.load_business_records(), records);
}

TEST(OutputStateStore, HistoryNeverShrinksWhateverTheLastRunLeftBehind)
{
    Folders folders;
    auto store = folders.store();
    store.mark_running(run_info("run-1"));
    store.commit(run_info("run-1"), { "att:a", "att:b" }, Json::object());

    // A run that failed, then one that was killed while "running".
    store.mark_running(run_info("run-2"));
    store.mark_failed(run_info("run-2"), PROCESSING_PIPELINE_INCOMPLETE_REASON);
    EXPECT_EQ(sorted(folders.store().load_committed_history()), (std::vector<std::string> { "att:a", "att:b" }));
    // Compares with the literal text rather than the constant, which pins the spelling that ends
    // up on disk.
    EXPECT_EQ(read_json(folders.state / RUN_STATE_FILE_NAME)["failure_reason"], "processing_pipeline_incomplete");
    store.mark_running(run_info("run-3"));
    EXPECT_EQ(sorted(folders.store().load_committed_history()), (std::vector<std::string> { "att:a", "att:b" }));

    // The next completed run commits only its own keys: the earlier ones stay.
    store.commit(run_info("run-4"), { "att:c" }, Json::object());
    // run-4 commits without a mark_running of its own while the state still says run-3 is running.
    // The commit must start from the keys already in the file: two there plus one passed in gives
    // three.
    EXPECT_EQ(read_json(folders.state / HISTORY_FILE_NAME), Json({ "att:a", "att:b", "att:c" }));
}

TEST(OutputStateStore, FiledDocumentsAreHonouredByTheNextRunAndFoldedIntoTheCommit)
{
    Folders folders;
    {
        auto stopped = folders.store();
        stopped.mark_running(run_info("run-1"));
        stopped.record_filed(run_info("run-1"), filed("id-1", "att:one", "_1::invoice"));
        stopped.record_filed(run_info("run-1"), filed("id-2", "att:two"));
        // The run is stopped here: nothing is committed, the state says "running".
    }
    auto next = folders.store();
    // No history file exists yet, so these four keys, two for each document, come from the filed
    // document entries alone.
    EXPECT_EQ(sorted(next.load_committed_history()), (std::vector<std::string> { "att:one", "att:two", "id-1", "id-2" }));
    Json records = next.load_business_records();
    ASSERT_TRUE(records.contains("_1::invoice"));
    EXPECT_EQ(records.size(), 1u) << "a document without code or number has no business record";
    // An entry is named by the SHA-256 of its document id, which gives a fixed-length name that is
    // valid whatever characters the id holds.
    Json entry = read_json(folders.state / FILED_DOCUMENTS_DIR_NAME / (tallywick::core::sha256_hex("id-1") + ".json"));
    EXPECT_EQ(entry["run_id"], "run-1");
    EXPECT_EQ(entry["business_key"], "_1::invoice");

    next.mark_running(run_info("run-2"));
    // Passes one key and no records, so the other four keys and the business record checked below
    // can come just from the entries run-1 left.
    next.commit(run_info("run-2"), { "att:three" }, Json::object());
    EXPECT_EQ(read_json(folders.state / HISTORY_FILE_NAME), Json({ "att:one", "att:three", "att:two", "id-1", "id-2" }));
    EXPECT_TRUE(read_json(folders.state / BUSINESS_RECORDS_FILE_NAME).contains("_1::invoice"));
    EXPECT_TRUE(fs::is_empty(folders.state / FILED_DOCUMENTS_DIR_NAME)) << "folded into the committed files";
    // The entries are gone by now, so all five keys must be in the history file itself.
    EXPECT_EQ(folders.store().load_committed_history().size(), 5u);
}

TEST(OutputStateStore, UnparseableFilesAreSetAsideNeverSilentlyEmptied)
{
    struct Case {
        std::string file;
        std::string bytes;
    };
    // Each kind of file appears once with broken syntax and once as valid JSON of the wrong shape.
    // Both count as corrupt, since a mapping where a list belongs is no more usable than a
    // truncated file.
    Case const cases[] = {
        { std::string(HISTORY_FILE_NAME), "[\"att:a\", " },                      // cut short
        { std::string(HISTORY_FILE_NAME), "{\"att:a\": true}" },                  // a mapping, not a list
        { std::string(BUSINESS_RECORDS_FILE_NAME), "\xff\xfe not json" },
        { std::string(BUSINESS_RECORDS_FILE_NAME), "[\"_1::invoice\"]" },         // a list, not a mapping
        { "filed_documents/" + std::string(64, 'a') + ".json", "{\"document_id\": " },
        { "filed_documents/" + std::string(64, 'b') + ".json", "[\"not an entry\"]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file + " holding " + c.bytes);
        Folders folders;
        fs::create_directories((folders.state / c.file).parent_path());
        write_text(folders.state / c.file, c.bytes);
        auto store = folders.store();
        EXPECT_TRUE(store.load_committed_history().empty());
        EXPECT_EQ(store.load_business_records(), Json::object());
        // Filing and committing must still work after the corrupt file was met. This adds "id-9"
        // and "att:nine", and the commit adds "att:new", which makes the three keys expected
        // below.
        store.record_filed(run_info("run-1"), filed("id-9", "att:nine", "_9::invoice"));
        store.commit(run_info("run-1"), { "att:new" }, Json::object());

        auto aside = corrupt_siblings((folders.state / c.file).parent_path(), fs::path(c.file).filename().string());
        // Exactly one, although two loads, a filing and a commit have all gone past the file. A
        // second copy would mean that good data written later was set aside too.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(tallywick::core::read_file(aside.front()), c.bytes) << "the original bytes are kept aside";
        EXPECT_EQ(store.set_aside_files(), aside);
        EXPECT_EQ(read_json(folders.state / HISTORY_FILE_NAME), Json({ "att:new", "att:nine", "id-9" }));
        EXPECT_TRUE(read_json(folders.state / BUSINESS_RECORDS_FILE_NAME).contains("_9::invoice"));
    }
}

// Differs from corrupt content, which can be kept aside and replaced. A file that cannot be read
// may still hold a good history, so the commit has to throw rather than put a shorter one in its
// place.
TEST(OutputStateStore, AFileThatCannotBeReadIsNeverWrittenOver)
{
    for (std::string_view name : { HISTORY_FILE_NAME, BUSINESS_RECORDS_FILE_NAME }) {
        SCOPED_TRACE(std::string(name));
        Folders folders;
        // A directory under the file's name makes the read fail whatever permissions the test runs
        // with.
        fs::create_directories(folders.state / name / "inside"); // not a file: cannot be read
        auto store = folders.store();
        EXPECT_NO_THROW(store.load_committed_history()) << "reads as empty";
        EXPECT_NO_THROW(store.load_business_records());
        // Caught by hand because the error's reason code and user message are checked as well as
        // its type.
        try {
            store.commit(run_info("run-1"), { "att:a" }, Json::object());
            ADD_FAILURE() << "the commit went ahead";
        } catch (OutputStateError const& error) {
            EXPECT_EQ(error.reason_code(), "OUTPUT_STATE_WRITE_FAILED");
            EXPECT_FALSE(error.user_message().empty());
        }
        EXPECT_TRUE(fs::is_directory(folders.state / name / "inside"));
        auto state = store.load_run_state();
        // Having no run state at all is accepted too, because this test does not call
        // mark_running.
        EXPECT_TRUE(!state || state->status != OutputRunStatus::Completed) << "a commit that did not happen says so";
    }
}

// One unreadable entry does not stop the commit, unlike an unreadable history file: its keys are
// just not merged yet, and leaving it in place lets a later commit pick it up.
TEST(OutputStateStore, AFiledDocumentThatCannotBeReadWaitsForALaterCommit)
{
    Folders folders;
    auto store = folders.store();
    store.record_filed(run_info("run-1"), filed("id-1", "att:one"));
    // Has the form of a real entry name, 64 characters plus ".json", so it is not passed over for
    // its name alone.
    fs::path unreadable = folders.state / FILED_DOCUMENTS_DIR_NAME / (std::string(64, 'c') + ".json");
    fs::create_directories(unreadable / "inside");
    store.commit(run_info("run-2"), {}, Json::object());
    EXPECT_EQ(read_json(folders.state / HISTORY_FILE_NAME), Json({ "att:one", "id-1" }));
    EXPECT_TRUE(fs::is_directory(unreadable / "inside")) << "neither merged nor removed";
}

TEST(OutputStateStore, TheSaveFoldersOwnRecordsAreMergedOnceWithTheStateFolderWinning)
{
    Folders folders;
    // "_1::invoice" is in both files with different values and "_2::invoice" just in the old one,
    // so one load shows both which side wins a clash and that missing records are added.
    Json legacy { { "_1::invoice", Json { { "file", "old-name.pdf" } } }, { "_2::invoice", Json { { "file", "two.pdf" } } } };
    write_text(folders.save / "processed_records.json", tallywick::core::dump_json(legacy));
    fs::create_directories(folders.state);
    Json state_records { { "_1::invoice", Json { { "file", "state-name.pdf" } } } };
    write_text(folders.state / BUSINESS_RECORDS_FILE_NAME, tallywick::core::dump_json(state_records));

    auto records = folders.store().load_business_records();
    EXPECT_EQ(records["_1::invoice"]["file"], "state-name.pdf");
    EXPECT_EQ(records["_2::invoice"]["file"], "two.pdf");
    EXPECT_EQ(read_json(folders.state / BUSINESS_RECORDS_FILE_NAME), records) << "written where the next run reads";
    // This marker is what tells later stores that the merge is done. It must appear only after a
    // successful merge, or the old records would be lost to every later run.
    EXPECT_TRUE(fs::exists(folders.state / LEGACY_RECORDS_MERGED_FILE_NAME));
    EXPECT_EQ(read_json(folders.save / "processed_records.json"), legacy) << "the save folder's file is left alone";

    // Read once: what the old file says later is not merged again.
    write_text(folders.save / "processed_records.json", R"({"_3::invoice": {"file": "three.pdf"}})");
    EXPECT_FALSE(folders.store().load_business_records().contains("_3::invoice"));

    // An unreadable old file is not merged, not moved, and tried again next time.
    Folders other;
    write_text(other.save / "processed_records.json", "{ broken");
    EXPECT_EQ(other.store().load_business_records(), Json::object());
    // No marker after a failed parse, so a repaired file can still be merged by a later load.
    EXPECT_FALSE(fs::exists(other.state / LEGACY_RECORDS_MERGED_FILE_NAME));
    EXPECT_EQ(tallywick::core::read_file(other.save / "processed_records.json"), "{ broken");
}

TEST(OutputStateStore, RunStateRecordsReadBackOrReadAsNothing)
{
    struct Case {
        std::string bytes;
        std::optional<OutputRunStatus> status;
    };
    // Status text is matched after trimming and without regard to case, as " Completed " shows. An
    // unknown status, a list and cut-off JSON all read as no state instead of throwing.
    Case const cases[] = {
        { R"({"status": " Completed ", "run_id": "r"})", OutputRunStatus::Completed },
        { R"({"status": "failed", "failure_reason": "processing_pipeline_incomplete"})", OutputRunStatus::Failed },
        { R"({"status": "running"})", OutputRunStatus::Running },
        { R"({"status": "paused"})", std::nullopt },
        { R"(["completed"])", std::nullopt },
        { "{", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        Folders folders;
        fs::create_directories(folders.state);
        write_text(folders.state / RUN_STATE_FILE_NAME, c.bytes);
        auto state = folders.store().load_run_state();
        // Has to be an ASSERT: past it both optionals are set or both are empty, which makes the
        // dereference of c.status below valid.
        ASSERT_EQ(state.has_value(), c.status.has_value());
        if (state) {
            EXPECT_EQ(state->status, *c.status);
        }
    }
}

// Each thread opens its own store, so a lock held as a member of one store would not keep them
// apart. Every read, merge and write of the committed files must exclude the other store on the
// same folder, or one commit would overwrite the keys of the other.
TEST(OutputStateStore, TwoRunsOnOneFolderAtOnceLoseNoKeyAndNoRecord)
{
    Folders folders;
    // Must be a multiple of 10. Commits happen at i = 9, 19, 29 and 39, and the last one has to
    // cover the final url key; with 45, the last five url keys would not be committed.
    constexpr int per_run = 40;
    auto run = [&](std::string name) {
        auto store = folders.store();
        store.mark_running(run_info(name));
        std::vector<std::string> keys;
        // Stays empty, so every business record in the final file has come through a filed
        // document entry.
        Json records = Json::object();
        for (int i = 0; i < per_run; ++i) {
            std::string id = name + "-" + std::to_string(i);
            store.record_filed(run_info(name), filed(id, "att:" + id, "_" + id + "::invoice"));
            // This key is passed to commit alone, while the id and the "att:" key travel through
            // the filed entry. Both routes are thus tested for lost updates.
            keys.push_back("url:" + id);
            if (i % 10 == 9)
                store.commit(run_info(name), keys, records);
        }
    };
    // The names "a" and "b" keep the ids of the two runs apart, so a low count means a lost key
    // and not a duplicate.
    std::thread first(run, "a");
    std::thread second(run, "b");
    first.join();
    second.join();

    Json history = read_json(folders.state / HISTORY_FILE_NAME);
    // 2 runs of 40 documents with 3 keys each give 240 keys, and one record per document gives 80
    // records.
    EXPECT_EQ(history.size(), static_cast<size_t>(2 * per_run * 3)) << "document ids, compatibility keys, url keys";
    EXPECT_EQ(read_json(folders.state / BUSINESS_RECORDS_FILE_NAME).size(), static_cast<size_t>(2 * per_run));
    // A file set aside here would mean that one run had read the other's write half done.
    EXPECT_TRUE(corrupt_siblings(folders.state, std::string(HISTORY_FILE_NAME)).empty());
}

TEST(CommittableHistoryKeys, TransientFailuresAreLeftForTheNextRun)
{
    using tallywick::pipeline::DocumentCandidate;
    struct Case {
        std::string reason;
        bool committed;
    };
    // The first five reasons are failures that another attempt may get past, so their documents
    // must not enter the history, where the next run would skip them. The rest, including an empty
    // reason, are final.
    Case const cases[] = {
        { "URL_DOWNLOAD_FAILED", false },
        { "URL_PAGE_TIMEOUT", false },
        { "URL_RECOVERY_DEADLINE_EXCEEDED", false },
        { "URL_RECOVERY_WORKER_FAILED", false },
        { "PDF_TO_IMAGE_FAILED", false },
        { "P0_B_RETENTION", true },
        { "HISTORY_DUPLICATE_SKIP", true },
        { "", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reason);
        tallywick::extract::DocumentIdentity identity;
        identity.document_id = std::string(64, 'a');
        DocumentCandidate candidate(DocumentCandidate::Values {
            .identity = identity, .sequence = 1, .source_path = "/tmp/x.pdf", .compatibility_history_key = "url:abc" });
        // The status is Retained in every case, so the reason code alone decides the result.
        ExtractionOutcome outcome(ExtractionOutcome::Values {
            .candidate = candidate, .status = OutcomeStatus::Retained, .reason_code = c.reason });
        // Two of the three keys belong to the candidate, its document id and its compatibility
        // key. A transient reason removes both and leaves 3 - 2 = 1; "att:other" belongs to no
        // failed outcome and must survive either way.
        auto keys = committable_history_keys({ identity.document_id, "url:abc", "att:other" }, { outcome });
        EXPECT_EQ(keys.size(), c.committed ? 3u : 1u);
        EXPECT_EQ(keys.back(), "att:other");
    }
}

// The window between placing a document's file and recording it: a process killed
// there leaves the file and the intent written before the placement. The next run
// counts the document filed when a file of its bytes stands in a typed folder, and
// only then; the commit keeps its keys and settles every intent.
TEST(OutputStateStore, AFilePlacedButNeverRecordedCountsAsFiledThroughItsIntent)
{
    Folders folders;
    // The three contents must differ, because an intent is matched to a file by its bytes. Equal
    // contents would let one document's file vouch for another's intent.
    std::string const placed_bytes = "%PDF-1.7 placed, then the process was killed";
    std::string const reviewed_bytes = "%PDF-1.7 sent to review";
    std::string const recorded_bytes = "%PDF-1.7 placed and recorded";
    // An intent holds the hash and size of the content but no target path, which is why a later
    // rename or move does not break the match.
    auto intent = [](std::string id, std::string compat, std::string const& bytes) {
        return FilingIntent { id, { id, std::move(compat) }, tallywick::core::sha256_hex(bytes), bytes.size() };
    };
    {
        auto killed = folders.store();
        killed.mark_running(run_info("run-1"));
        // Placed under its name in its typed folder; the record never came.
        killed.record_filing_intent(run_info("run-1"), intent("id-placed", "att:placed", placed_bytes));
        fs::create_directories(folders.save / "餐饮");
        write_text(folders.save / "餐饮" / "20250503_餐饮_88.00_某某.pdf", placed_bytes);
        // Killed before its copy was in place: only a temporary sibling was written.
        killed.record_filing_intent(run_info("run-1"), intent("id-unplaced", "att:unplaced", "%PDF-1.7 never placed"));
        // Routed to the manual review folder: not filed, whatever its intent says.
        killed.record_filing_intent(run_info("run-1"), intent("id-review", "att:review", reviewed_bytes));
        fs::create_directories(folders.save / "待人工复核");
        write_text(folders.save / "待人工复核" / "NeedsReview_x.pdf", reviewed_bytes);
        // Placed and recorded: the record replaces the intent.
        killed.record_filing_intent(run_info("run-1"), intent("id-recorded", "att:recorded", recorded_bytes));
        write_text(folders.save / "餐饮" / "20250504_餐饮_66.00_某某.pdf", recorded_bytes);
        killed.record_filed(run_info("run-1"), filed("id-recorded", "att:recorded"));
        // Intents are named by the hashed id, as filed entries are. Recording the document removes
        // its intent, so it is not left in both places.
        EXPECT_FALSE(fs::exists(folders.state / FILING_INTENTS_DIR_NAME / (tallywick::core::sha256_hex("id-recorded") + ".json")));
    }
    // Of four documents two count: "id-placed" through its intent and file, "id-recorded" through
    // its filed entry. The unplaced one has no file, and the reviewed one has a file in a folder
    // that does not count.
    auto next = folders.store();
    EXPECT_EQ(sorted(next.load_committed_history()),
        (std::vector<std::string> { "att:placed", "att:recorded", "id-placed", "id-recorded" }));

    // Renamed by pairing or moved to another typed folder, it is still the same bytes.
    fs::create_directories(folders.save / "打车");
    fs::rename(folders.save / "餐饮" / "20250503_餐饮_88.00_某某.pdf", folders.save / "打车" / "0503-滴滴-01-发票_88.00元.pdf");
    // Asks the same store again after the move, so the answer has to follow the folders as they
    // now are and not an earlier scan.
    EXPECT_TRUE(next.load_committed_history().contains("id-placed"));

    next.mark_running(run_info("run-2"));
    next.commit(run_info("run-2"), { "att:new" }, Json::object());
    EXPECT_EQ(read_json(folders.state / HISTORY_FILE_NAME),
        Json({ "att:new", "att:placed", "att:recorded", "id-placed", "id-recorded" }));
    // This includes the intents of the unplaced and reviewed documents. Their keys are absent from
    // the history above, so a later run can take those documents up again.
    EXPECT_TRUE(fs::is_empty(folders.state / FILING_INTENTS_DIR_NAME)) << "every intent settled by the commit";
    // Once committed, the keys no longer depend on the file being there.
    fs::remove_all(folders.save / "打车");
    EXPECT_TRUE(folders.store().load_committed_history().contains("id-placed"));
}

TEST(OutputStateStore, AnIntentThatDoesNotParseIsSetAsideAndCountsForNothing)
{
    Folders folders;
    fs::create_directories(folders.state / FILING_INTENTS_DIR_NAME);
    write_text(folders.state / FILING_INTENTS_DIR_NAME / "broken.json", "{\"document_id\": \"id-1\"");
    // No commit follows: loading the history is enough to set the broken intent aside.
    auto store = folders.store();
    EXPECT_TRUE(store.load_committed_history().empty());
    EXPECT_EQ(corrupt_siblings(folders.state / FILING_INTENTS_DIR_NAME, "broken.json").size(), 1u);
}

// A killed process leaves its temporary siblings behind. The run that starts alone
// on the folder removes them; while another run lives, they may be its own and stay.
TEST(OutputStateStore, TheRunAloneOnTheFolderRemovesWhatKilledRunsLeftHalfWritten)
{
    Folders folders;
    fs::create_directories(folders.save / "餐饮");
    fs::create_directories(folders.state);
    fs::path const part = folders.save / "餐饮" / ".tallywick-0123456789abcdef.part";
    fs::path const state_tmp = folders.state / "run_state.json.0123456789ab.tmp";
    // Near misses that must survive the clean-up: a finished document, a ".part" name without the
    // run of hex digits, and a ".tmp" name that does not begin with a state file's name. Matching
    // on the extension alone would delete the user's own files.
    fs::path const kept[] = { folders.save / "餐饮" / "20250503_餐饮_88.00_某某.pdf",
        folders.save / "餐饮" / ".tallywick-notes.part", folders.save / "餐饮" / "mine.tmp" };
    auto leave = [&] {
        for (fs::path const& path : { part, state_tmp })
            write_text(path, "half");
    };
    for (fs::path const& path : kept)
        write_text(path, "kept");

    {
        // other must stay in scope through the checks below, because a run counts as alive for as
        // long as its store exists.
        auto other = folders.store();
        // Comes before leave(), since this run starts alone on the folder and would remove the
        // leftovers itself.
        other.mark_running(run_info("run-other"));
        leave(); // as if by the living run, or by one killed before it started
        auto second = folders.store();
        second.mark_running(run_info("run-2"));
        EXPECT_TRUE(fs::exists(part)) << "another run is alive: it may be writing it";
        EXPECT_TRUE(fs::exists(state_tmp));
    }
    // Both earlier stores ended with the block above, so this run is alone and the same two
    // leftovers can now go.
    auto alone = folders.store();
    alone.mark_running(run_info("run-3"));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(state_tmp));
    for (fs::path const& path : kept)
        EXPECT_TRUE(fs::exists(path)) << path;
}
