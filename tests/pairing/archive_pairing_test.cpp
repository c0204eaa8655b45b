/*
 * Runs archive pairing on real files in a temporary folder, from parsing a name to the finished
 * renames. A test files its documents, which writes them to disk, records their metadata and binds
 * their paths in an in-memory trace. It then reconciles and looks at folder listings, trace
 * records, events or the failure code. Metadata, trace and events live in the fixture, so
 * documents are filed before reconciling, and a second reconciliation in one test sees what the
 * first left behind.
 */
#include "pairing/archive_pair_reconciler.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace tallywick;
using namespace tallywick::pairing;
namespace fs = std::filesystem;
using core::Json;

namespace {

// The run's trace as reconciliation sees it: bindings of paths to ids, fields per id.
class MemoryTrace final : public PairingTrace {
public:
    void bind(std::string const& path, std::string const& id) { m_bound[path] = id; }

    std::optional<std::string> document_id_for_path(std::string const& path) const override
    {
        auto found = m_bound.find(path);
        return found == m_bound.end() ? std::nullopt : std::optional(found->second);
    }
    void set_fields(std::string const& id, Json const& fields) override
    {
        // Fields merge into the record by top-level key: a key written again replaces its old
        // value whole, and keys absent from this call keep theirs. An archive_target also binds
        // that new path to the id, while the earlier path stays bound until move_archive_target
        // drops it.
        for (auto const& [key, value] : fields.items()) {
            m_records[id][key] = value;
            if (key == "archive_target")
                m_bound[value.get<std::string>()] = id;
        }
    }
    std::optional<std::string> move_archive_target(std::string const& old_path, std::string const& new_path) override
    {
        auto found = m_bound.find(old_path);
        if (found == m_bound.end())
            return std::nullopt;
        // The id is copied out first, since erasing the entry destroys the string that found
        // points to.
        std::string id = found->second;
        m_bound.erase(found);
        m_bound[new_path] = id;
        return id;
    }
    // An id with no fields yet gets an empty record here, because operator[] inserts one, so this
    // method cannot be const.
    Json const& record(std::string const& id) { return m_records[id]; }

private:
    std::map<std::string, std::string> m_bound;
    std::map<std::string, Json> m_records;
};

class ArchivePairing : public ::testing::Test {
protected:
    fs::path ride() const { return m_root / "打车"; }
    fs::path hotel() const { return m_root / "住宿发票"; }

    // A file in a type folder, with this run's filing metadata when a role is given.
    std::string file(fs::path const& folder, std::string const& name, std::string role = {},
        std::string message = {}, bool required = true)
    {
        fs::create_directories(folder);
        fs::path path = folder / name;
        // The temporary stream closes at the end of the statement, so the text is written out
        // before reconciliation looks. The content is the file's first name, which later tells a
        // test whether the file was replaced by another.
        std::ofstream(path) << name;
        if (!role.empty()) {
            auto fields = parse_archived_filename(name);
            FiledDocumentPairing filed;
            filed.path = path.string();
            filed.document_id = "doc-" + std::to_string(m_filed.size() + 1);
            filed.source_message_uid = message;
            filed.email_id = message;
            filed.seller = fields.seller.substr(0, fields.seller.find('_')); // the fields' seller, no suffix
            filed.date = fields.date;
            filed.amount = fields.amount;
            filed.artifact_role = role;
            filed.pairing_required = required;
            m_filed.push_back(filed);
            m_trace.bind(path.string(), filed.document_id);
            return filed.document_id;
        }
        return {};
    }

    // Passes m_filed as it stands: its paths are not updated after a rename, so a test that
    // reconciles again has to decide whether to clear it.
    PairCounts reconcile()
    {
        return reconcile_archive_pairs(m_root, [this](PairingEvent const& e) { m_events.push_back(e); }, &m_trace,
            m_filed);
    }

    std::vector<std::string> names(fs::path const& folder) const
    {
        std::vector<std::string> found;
        for (auto const& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename().string());
        // Directory order is unspecified, so names are put in byte order and expected lists must
        // follow it. A hyphen sorts before an underscore, which puts renamed hotel files ahead of
        // one that keeps its first name.
        std::sort(found.begin(), found.end());
        return found;
    }

    // Gives "none" when nothing is thrown, so a test that expects a code also fails on success. An
    // exception of another type passes through and fails the test by itself.
    std::string failure_code()
    {
        try {
            reconcile();
        } catch (ArchivePairingError const& error) {
            return error.reason_code();
        }
        return "none";
    }

    test_support::TempDir m_dir;
    // Needs m_dir declared above it, as members are initialised in the order of declaration.
    fs::path m_root { m_dir / "输出" };
    std::vector<FiledDocumentPairing> m_filed;
    MemoryTrace m_trace;
    std::vector<PairingEvent> m_events;
};

using Names = std::vector<std::string>;

TEST(ArchivedFileName, FieldsFromTheName)
{
    auto full = parse_archived_filename("20240105_打车_35.00_滴滴出行_a1b2.pdf");
    EXPECT_EQ(full.date, "20240105");
    EXPECT_EQ(full.type, "打车");
    EXPECT_EQ(full.amount, "35.00");
    EXPECT_EQ(full.seller, "滴滴出行_a1b2");
    EXPECT_EQ(full.ext, ".pdf");
    // A name given by pairing has its first underscore after the role, so all before it lands in
    // the date and no amount or type comes out. Such a file does not look like a new invoice or
    // itinerary to the next run.
    auto short_name = parse_archived_filename("0105-滴滴-01-发票_35.00元.pdf");
    EXPECT_EQ(short_name.date, "0105-滴滴-01-发票");
    EXPECT_EQ(short_name.amount, "");
    EXPECT_EQ(short_name.type, "");
}

TEST(ArchivedFileName, ConversionToAPairingDocument)
{
    ArchiveDocumentMetadata metadata;
    metadata.path = "/home/didi/amap/打车/20240105_打车_¥1,035.50_上海盛智出行.pdf";
    metadata.filename = "20240105_打车_¥1,035.50_上海盛智出行.pdf";
    metadata.amount = "¥1,035.50";
    metadata.date = "20240105";
    metadata.seller = "上海盛智出行 Co.Ltd";
    metadata.email_id = " m9 ";
    auto document = to_pairing_document(metadata, ROLE_RIDE_INVOICE);
    EXPECT_EQ(document.id, metadata.path);
    EXPECT_EQ(document.amount, *core::Decimal::parse("1035.50"));
    EXPECT_EQ(document.business_date, date::year { 2024 } / date::January / date::day { 5 });
    EXPECT_EQ(document.provider, "gaode");
    EXPECT_EQ(document.merchant_tokens, (std::set<std::string> { "上海盛智出行", "co", "ltd" }));
    EXPECT_EQ(document.source_message_uid, "m9");

    // The folders above the file never choose the platform.
    metadata.filename = "20240105_打车_35.00_出租车.pdf";
    metadata.seller = "出租车";
    // The path still holds platform words, as only the file name and the seller were changed, so
    // the empty result shows that it is not read. A provider family given outright is used next,
    // in lower case, though the name points to none.
    EXPECT_EQ(to_pairing_document(metadata, ROLE_RIDE_INVOICE).provider, "");
    metadata.provider_family = "DiDi";
    EXPECT_EQ(to_pairing_document(metadata, ROLE_RIDE_INVOICE).provider, "didi");

    ArchiveDocumentMetadata empty;
    auto canonical = to_pairing_document(empty, ROLE_RIDE_INVOICE);
    // Without a path the id falls back to "canonical:", 10 characters, followed by 64 more, so
    // even a document with no data has an id.
    EXPECT_EQ(canonical.id.rfind("canonical:", 0), 0u);
    EXPECT_EQ(canonical.id.size(), 10u + 64u);
}

TEST_F(ArchivePairing, RidePairFromOneMessageGetsSideBySideNames)
{
    auto invoice = file(ride(), "20240105_打车_35.00_滴滴出行.pdf", "ride_invoice", "m1");
    auto itinerary = file(ride(), "20240105_打车行程单_35.00_滴滴出行.pdf", "ride_itinerary", "m1");
    auto counts = reconcile();
    EXPECT_EQ(counts.ride, 1);
    EXPECT_EQ(counts.hotel, 0);
    EXPECT_EQ(names(ride()), (Names { "0105-滴滴-01-发票_35.00元.pdf", "0105-滴滴-01-行程单_35.00元.pdf" }));
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].family, "ride");
    EXPECT_EQ(m_events[0].pair_index, 1);
    EXPECT_EQ(m_events[0].status, "paired");
    Json const& record = m_trace.record(invoice);
    EXPECT_EQ(record["combine_result"]["status"], "matched");
    EXPECT_EQ(record["combine_result"]["reason_code"], "RIDE_COMBINE_MATCHED");
    EXPECT_EQ(record["combine_result"]["paired_with"], "0105-滴滴-01-行程单_35.00元.pdf");
    EXPECT_EQ(record["combine_result"]["final_filename"], "0105-滴滴-01-发票_35.00元.pdf");
    EXPECT_EQ(record["combine_keys"]["document_role"], "invoice");
    EXPECT_EQ(record["archive_target"], (ride() / "0105-滴滴-01-发票_35.00元.pdf").string());
    EXPECT_EQ(m_trace.record(itinerary)["combine_keys"]["document_role"], "itinerary");
    EXPECT_EQ(m_trace.document_id_for_path((ride() / "0105-滴滴-01-行程单_35.00元.pdf").string()), itinerary);
}

// A run killed between a pair's two renames: the next run finishes the pair from
// the moves written down before the first one, whatever it files itself.
TEST_F(ArchivePairing, APairLeftHalfRenamedByAKilledRunIsFinishedByTheNext)
{
    // Both renames of a ride pair in the run that then dies after the first.
    file(ride(), "20240105_打车_35.00_滴滴出行.pdf", "ride_invoice", "m1");
    file(ride(), "20240105_打车行程单_35.00_滴滴出行.pdf", "ride_itinerary", "m1");
    reconcile();
    fs::path journal = m_root / ".tallywick-pair-renames.json";
    EXPECT_FALSE(fs::exists(journal)); // nothing is left written down after a whole pair
    // Puts the itinerary back under its first name while the invoice keeps its pair name, which is
    // the state after the first of the two renames.
    fs::rename(ride() / "0105-滴滴-01-行程单_35.00元.pdf", ride() / "20240105_打车行程单_35.00_滴滴出行.pdf");
    // The journal lists both moves, so the first one names a source that is already gone and a
    // target that exists. Replaying it must accept that and still carry out the second.
    std::ofstream(journal) << Json { { "moves",
        Json::array({ Json { { "from", (ride() / "20240105_打车_35.00_滴滴出行.pdf").string() },
                          { "to", (ride() / "0105-滴滴-01-发票_35.00元.pdf").string() } },
            Json { { "from", (ride() / "20240105_打车行程单_35.00_滴滴出行.pdf").string() },
                { "to", (ride() / "0105-滴滴-01-行程单_35.00元.pdf").string() } } }) } }
                                    .dump();

    // The next run files nothing of this family itself.
    m_filed.clear();
    // The itinerary has no partner to match by name, since the invoice already carries a pair
    // name, so its rename has to come from the journal.
    reconcile();
    EXPECT_EQ(names(ride()), (Names { "0105-滴滴-01-发票_35.00元.pdf", "0105-滴滴-01-行程单_35.00元.pdf" }));
    EXPECT_FALSE(fs::exists(journal));

    // A journal that cannot be read moves nothing and is dropped.
    std::ofstream(journal) << "{ not json";
    EXPECT_NO_THROW(reconcile());
    EXPECT_EQ(names(ride()), (Names { "0105-滴滴-01-发票_35.00元.pdf", "0105-滴滴-01-行程单_35.00元.pdf" }));
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(ArchivePairing, HotelPairAndSurchargedRideAreNamedByTheRightAmount)
{
    file(hotel(), "20240310_住宿发票_688.00_如家酒店.pdf", "hotel_invoice", "h1");
    file(hotel(), "20240310_住宿水单_688.00_如家酒店.png", "hotel_folio", "h1");
    file(hotel(), "20240310_住宿确认单_688.00_如家酒店.pdf"); // no role: an order, on neither side
    file(ride(), "20240106_打车_33.98_高德打车.pdf", "ride_invoice", "r1");
    file(ride(), "20240106_打车行程单_35.00_高德打车.pdf", "ride_itinerary", "r1");
    auto counts = reconcile();
    EXPECT_EQ(counts.ride, 1);
    EXPECT_EQ(counts.hotel, 1);
    EXPECT_EQ(names(hotel()), (Names { "20240310-住宿-01-发票_688.00元.pdf", "20240310-住宿-01-水单_688.00元.png",
                                  "20240310_住宿确认单_688.00_如家酒店.pdf" }));
    // 33.98 times 1.03 is 34.9994, close enough to 35.00 to pair. Both files then carry 35.00, the
    // itinerary's amount, and 33.98 is gone from the invoice's name.
    EXPECT_EQ(names(ride()), (Names { "0106-高德-01-发票_35.00元.pdf", "0106-高德-01-行程单_35.00元.pdf" }));
}

TEST_F(ArchivePairing, AmbiguousRidesFailTheFamilyBeforeAnyMoveAndSpareHotels)
{
    // With equal amounts, dates and sellers and no message id, both ways of matching the four ride
    // files score the same.
    auto a = file(ride(), "20240105_打车_15.00_滴滴出行.pdf", "ride_invoice");
    file(ride(), "20240105_打车_15.00_滴滴出行_aaaa.pdf", "ride_invoice");
    file(ride(), "20240105_打车行程单_15.00_滴滴出行.pdf", "ride_itinerary");
    file(ride(), "20240105_打车行程单_15.00_滴滴出行_bbbb.pdf", "ride_itinerary");
    file(hotel(), "20240310_住宿发票_688.00_如家酒店.pdf", "hotel_invoice");
    file(hotel(), "20240310_住宿水单_688.00_如家酒店.pdf", "hotel_folio");
    auto before_ride = names(ride());
    auto before_hotel = names(hotel());
    EXPECT_EQ(failure_code(), "RIDE_PAIRING_AMBIGUOUS");
    EXPECT_EQ(names(ride()), before_ride);
    // The hotel pair could be decided, yet it keeps its first names too: the failure comes before
    // a file of either family is moved.
    EXPECT_EQ(names(hotel()), before_hotel);
    Json const& record = m_trace.record(a);
    // The trace is written before the exception leaves, so the reason can be read from the record
    // after a failed run.
    EXPECT_EQ(record["combine_result"]["status"], "ambiguous");
    EXPECT_EQ(record["combine_result"]["reason_code"], "RIDE_COMBINE_AMBIGUOUS_ASSIGNMENT");
    EXPECT_EQ(record["combine_keys"]["reason_code"], "RIDE_COMBINE_CANDIDATE");
    EXPECT_EQ(record["combine_keys"]["amount"], "15.00");
}

TEST_F(ArchivePairing, EarlierRunsAmbiguityDoesNotFailThisRun)
{
    // Left by an earlier run: names only, ambiguous among themselves (a "-" is no token).
    file(ride(), "20240105_打车_15.00_滴滴出行.pdf");
    file(ride(), "20240105_打车_15.00_滴滴出行-.pdf");
    file(ride(), "20240105_打车行程单_15.00_滴滴出行.pdf");
    file(ride(), "20240105_打车行程单_15.00_滴滴出行-.pdf");
    // This run's pair is its own component.
    file(ride(), "20240107_打车_22.00_滴滴出行.pdf", "ride_invoice", "m2");
    file(ride(), "20240107_打车行程单_22.00_滴滴出行.pdf", "ride_itinerary", "m2");
    // The call returning at all is half the check: the tie among the four older files must not
    // throw. No amount links the 22.00 pair to the 15.00 files.
    EXPECT_EQ(reconcile().ride, 1);
    EXPECT_EQ(names(ride()).size(), 6u);
    EXPECT_TRUE(fs::exists(ride() / "0107-滴滴-01-发票_22.00元.pdf"));
    EXPECT_TRUE(fs::exists(ride() / "20240105_打车_15.00_滴滴出行.pdf"));
}

TEST_F(ArchivePairing, RequiredPartnerMissingFailsOnlyWhenItsMessageDeliveredTheOtherSide)
{
    // The itinerary of 48.00 fits nothing; its message also delivered an invoice.
    file(ride(), "20240105_打车_35.00_滴滴出行.pdf", "ride_invoice", "m1");
    file(ride(), "20240105_打车行程单_35.00_滴滴出行.pdf", "ride_itinerary", "m1");
    file(ride(), "20240105_打车行程单_48.00_滴滴出行.pdf", "ride_itinerary", "m1");
    // Message m1 delivered both sides, so the 48.00 itinerary counts as missing a partner that
    // should be there. The complete 35.00 pair does not prevent the failure.
    EXPECT_EQ(failure_code(), "RIDE_PAIRING_REQUIRED_UNMATCHED");
    EXPECT_TRUE(fs::exists(ride() / "20240105_打车行程单_48.00_滴滴出行.pdf"));
}

TEST_F(ArchivePairing, RequiredPartnerAloneInItsMessageStaysUnmatched)
{
    file(ride(), "20240105_打车_35.00_滴滴出行.pdf", "ride_invoice", "m1");
    file(ride(), "20240105_打车行程单_35.00_滴滴出行.pdf", "ride_itinerary", "m1");
    // Message m2 brought no invoice, so the missing partner is recorded in the trace and not
    // raised as an error.
    auto lonely = file(ride(), "20240105_打车行程单_48.00_滴滴出行.pdf", "ride_itinerary", "m2");
    EXPECT_EQ(reconcile().ride, 1);
    EXPECT_TRUE(fs::exists(ride() / "20240105_打车行程单_48.00_滴滴出行.pdf"));
    EXPECT_EQ(m_trace.record(lonely)["combine_result"]["status"], "not_matched");
    EXPECT_EQ(m_trace.record(lonely)["combine_result"]["reason_code"], "RIDE_COMBINE_NO_MATCH");
}

TEST_F(ArchivePairing, TakenPairNamesMoveTheNewPairToTheLowestFreeNumber)
{
    // An earlier run's pair of the same day and amount already holds 01, and someone
    // left a file holding the 02 itinerary name.
    file(ride(), "0105-滴滴-01-发票_35.00元.pdf");
    file(ride(), "0105-滴滴-01-行程单_35.00元.pdf");
    file(ride(), "0105-滴滴-02-行程单_35.00元.pdf");
    file(ride(), "20240105_打车_35.00_滴滴出行.pdf", "ride_invoice", "m1");
    file(ride(), "20240105_打车行程单_35.00_滴滴出行.pdf", "ride_itinerary", "m1");
    EXPECT_EQ(reconcile().ride, 1);
    // Number 02 has a free invoice name but a taken itinerary name. A number is used only when
    // both names are free, so the pair goes to 03 and its two files keep one number.
    EXPECT_EQ(names(ride()),
        (Names { "0105-滴滴-01-发票_35.00元.pdf", "0105-滴滴-01-行程单_35.00元.pdf", "0105-滴滴-02-行程单_35.00元.pdf",
            "0105-滴滴-03-发票_35.00元.pdf", "0105-滴滴-03-行程单_35.00元.pdf" }));
    // Each file holds its first name as text, so a rename over this one would have left different
    // content.
    std::ifstream kept(ride() / "0105-滴滴-02-行程单_35.00元.pdf");
    std::string content((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(content, "0105-滴滴-02-行程单_35.00元.pdf"); // never replaced
    EXPECT_EQ(m_events.at(0).pair_index, 3);
}

TEST_F(ArchivePairing, AFolderNamedForAPlatformDoesNotJoinEveryFile)
{
    // The save folder's path holds "didi" and "amap"; read from the path, both files
    // would look like gaode's and pair. From their names they are two platforms.
    m_root = m_dir / "didi_user" / "amap";
    file(ride(), "20240105_打车_35.00_高德打车.pdf", "ride_invoice", "m1");
    // The messages differ, so each delivered one side only. In a shared message the two unmatched
    // files would raise the required-partner failure and no count would come back.
    file(ride(), "20240105_打车行程单_35.00_滴滴出行.pdf", "ride_itinerary", "m2");
    EXPECT_EQ(reconcile().ride, 0);
    EXPECT_EQ(names(ride()).size(), 2u);
}

TEST_F(ArchivePairing, MissingFoldersAreSkippedAndAFailingSinkIsIgnored)
{
    EXPECT_EQ(reconcile().ride, 0);
    file(hotel(), "20240310_住宿发票_688.00_如家酒店.pdf");
    file(hotel(), "20240311_住宿水单_688.00_如家酒店.pdf");
    // These hotel files have no role, metadata or trace, so names alone pair them, with dates one
    // day apart. The renames and the count must come out although the sink throws, and both names
    // take the invoice's date.
    auto counts = reconcile_archive_pairs(
        m_root, [](PairingEvent const&) { throw std::runtime_error("sink down"); }, nullptr, {});
    EXPECT_EQ(counts.hotel, 1);
    EXPECT_EQ(names(hotel()), (Names { "20240310-住宿-01-发票_688.00元.pdf", "20240310-住宿-01-水单_688.00元.pdf" }));
}

}
