/*
 * Checks two typed records, one for extracted invoice fields and one for a filed document, against
 * the loose JSON mappings they are read from and written back to. A record read from a mapping
 * returns that mapping unchanged, including keys it offers no view of, while a record built from
 * typed values writes a standard set of keys. Between extraction and these records stands a
 * boundary that validates and copies a raw result and derives the document's identity from its
 * path and context. Each test builds its own payloads, so changing one cannot affect another test.
 */
#include "extract/archived_artifact.h"
#include "extract/invoice_fields.h"
#include "extract/invoice_record.h"

#include <gtest/gtest.h>

using tallywick::core::Decimal;
using tallywick::core::Json;
using namespace tallywick::extract;
using namespace date::literals;

namespace {

// Sets only the id and leaves the other identity fields at their defaults. The id takes part in
// record equality, so tests that compare records must choose it deliberately.
DocumentIdentity identity_of(std::string id)
{
    DocumentIdentity identity;
    identity.document_id = std::move(id);
    return identity;
}

Json didi_result()
{
    // The nested pages and tokens are there to expose shallow copies, and the itinerary flag is
    // the number 1 rather than true, to show that flags go by truthiness.
    return Json::parse(R"({
        "is_invoice": true,
        "Date": "2025年05月03日",
        "Purchaser": "ACME（中国）有限公司",
        "Seller": "滴滴出行科技有限公司",
        "Amount": "¥1,012.50",
        "InvoiceCode": "",
        "InvoiceNumber": "25112000000012345678",
        "Type": "滴滴出行",
        "pages": [{"n": 1, "text": "电子发票"}, {"n": 2}],
        "tokens": ["滴滴", "出行"],
        "score": 0.93,
        "_is_itinerary": 1
    })");
}

}

TEST(InvoiceRecord, FromLegacyOffersTypedViewsAndKeepsTheMapping)
{
    Json payload = didi_result();
    auto record = InvoiceRecord::from_legacy(payload, identity_of("doc-1"));
    // The type text "滴滴出行" is normalised to "打车" in the typed view only; the mapping written back
    // below still holds the original text.
    EXPECT_EQ(record.document_type().name(), "打车");
    EXPECT_EQ(record.invoice_date(), 2025_y / date::May / 3);
    // Has to stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(record.amount());
    EXPECT_EQ(record.amount()->to_string(), "1012.50");
    EXPECT_EQ(record.category(), "滴滴出行"); // no category: the type text
    EXPECT_TRUE(record.has_flag("itinerary"));
    EXPECT_FALSE(record.has_flag("folio"));
    EXPECT_EQ(record.invoice_number(), "25112000000012345678");

    Json back = record.to_legacy();
    // This comparison must come before the edits below, which change the returned mapping on
    // purpose.
    EXPECT_EQ(back, payload);
    EXPECT_EQ(back["Type"], "滴滴出行");
    // The copy is independent of the input and of the record.
    back["pages"][0]["text"] = "changed";
    back["tokens"].push_back("x");
    EXPECT_EQ(payload["pages"][0]["text"], "电子发票");
    EXPECT_EQ(record.to_legacy()["tokens"].size(), 2u);
    payload["Seller"] = "changed too";
    EXPECT_EQ(record.to_legacy()["Seller"], "滴滴出行科技有限公司");
}

TEST(InvoiceRecord, FromLegacyRefusesWhatCannotBeAFieldsRecord)
{
    // Null is refused here too, whereas adapt_extraction_result takes null to mean that there is
    // no result.
    for (Json bad : { Json::array(), Json("text"), Json(nullptr), Json(3) }) {
        try {
            InvoiceRecord::from_legacy(bad, identity_of("x"));
            ADD_FAILURE() << bad.dump();
        } catch (RecordTypeError const& e) {
            EXPECT_STREQ(e.what(), "Legacy invoice payload must be a mapping");
        }
    }
    // The amount is parsed while the record is being built, so a boolean amount fails at
    // construction and not at the first call of amount().
    EXPECT_THROW(InvoiceRecord::from_legacy(Json { { "Amount", true } }, identity_of("x")), RecordTypeError);
}

TEST(InvoiceRecord, IsInvoiceAndFlagsFollowTruthiness)
{
    struct Case {
        Json payload;
        bool is_invoice;
        size_t flags;
    };
    // Flags are counted only when truthy: in the last row false and the empty text drop out and
    // "yes" remains, which makes one. The is_invoice key is never counted among them.
    Case const cases[] = {
        { Json::object(), true, 0 },
        { { { "is_invoice", false } }, false, 0 },
        { { { "is_invoice", "false" } }, true, 0 },
        { { { "is_invoice", 0 }, { "_is_folio", true } }, false, 1 },
        { { { "_is_folio", false }, { "_cwt_cancellation", "yes" }, { "_is_itinerary", "" } }, true, 1 },
    };
    for (auto const& c : cases) {
        auto record = InvoiceRecord::from_legacy(c.payload, identity_of("x"));
        EXPECT_EQ(record.is_invoice(), c.is_invoice) << c.payload.dump();
        EXPECT_EQ(record.flags().size(), c.flags) << c.payload.dump();
    }
}

TEST(InvoiceRecord, WithoutPayloadBuildsTheStandardMapping)
{
    InvoiceRecord::Values values;
    values.identity = identity_of("doc-2");
    values.amount = Decimal::parse("145.00");
    values.invoice_date = 2025_y / date::October / 1;
    values.seller = "北京某某酒店有限公司";
    values.document_type = "酒店住宿";
    values.flags = { "folio" };
    // A route brings its three keys into the mapping even when a city is empty, as the destination
    // is here.
    values.route = RouteInfo(2025_y / date::October / 2, "北京", "");
    InvoiceRecord record(std::move(values));
    // Without a payload there is no original text to preserve, so the normalised name is also what
    // the mapping carries under "Type".
    EXPECT_EQ(record.document_type().name(), "住宿发票");

    Json legacy = record.to_legacy();
    std::vector<std::string> keys;
    for (auto const& [key, value] : legacy.items())
        keys.push_back(key);
    // Comparing vectors fixes the order of the keys as well as their set. The flag "folio" comes
    // back under its prefixed key "_is_folio", after the standard and route keys.
    std::vector<std::string> const expected_keys { "is_invoice", "Date", "Purchaser", "Seller", "Amount", "InvoiceCode",
        "InvoiceNumber", "Type", "category", "Departure_Date", "Departure_City", "Destination_City", "_is_folio" };
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(legacy["Amount"], "145.00");
    EXPECT_EQ(legacy["Date"], "20251001");
    EXPECT_EQ(legacy["Type"], "住宿发票");
    EXPECT_EQ(legacy["Departure_Date"], "20251002");
    EXPECT_EQ(legacy["_is_folio"], true);

    // An absent amount or date is written as empty text, not as null or a missing key, and an
    // absent type becomes "其他".
    InvoiceRecord::Values empty;
    empty.identity = identity_of("doc-3");
    Json blank = InvoiceRecord(empty).to_legacy();
    EXPECT_EQ(blank["Amount"], "");
    EXPECT_EQ(blank["Date"], "");
    EXPECT_EQ(blank["Type"], "其他");
}

TEST(InvoiceRecord, InvalidDatesAreRefusedAndPayloadIsIgnoredInEquality)
{
    InvoiceRecord::Values values;
    values.identity = identity_of("d");
    values.invoice_date = 2025_y / date::February / 30;
    // Values accepts the impossible day without complaint; the constructor is what rejects it.
    // Parsing the same day with parse_local_date gives an empty optional instead of an exception.
    EXPECT_THROW(InvoiceRecord { values }, RecordTypeError);
    EXPECT_THROW(RouteInfo(2025_y / date::February / 30, "", ""), RecordTypeError);

    Json a = { { "Seller", "甲" }, { "Amount", "12.00" }, { "note", "one" } };
    Json b = { { "Seller", "甲" }, { "Amount", "12.0" }, { "note", "two" } };
    // The amounts 12.00 and 12.0 are equal in value though not in text, and the differing note
    // exists only in the payload, so the records compare equal.
    EXPECT_EQ(InvoiceRecord::from_legacy(a, identity_of("d")), InvoiceRecord::from_legacy(b, identity_of("d")));
    EXPECT_FALSE(InvoiceRecord::from_legacy(a, identity_of("d")) == InvoiceRecord::from_legacy(a, identity_of("e")));
    EXPECT_EQ(InvoiceRecord::from_legacy(a, identity_of("d")).describe().find("note"), std::string::npos);
}

TEST(ExtractionResultBoundary, ValidatedCopyAndIdentityFromContext)
{
    Json result = didi_result();
    auto adapted = adapt_extraction_result(result, "/tmp/staging/a.pdf", Json::object());
    ASSERT_TRUE(adapted);
    EXPECT_EQ(*adapted, result);
    (*adapted)["pages"].clear();
    // Two pages must remain after the adapted copy's list was cleared, which proves that nested
    // arrays are copied too.
    EXPECT_EQ(result["pages"].size(), 2u);

    // An absent result and a JSON null both mean that nothing was extracted and give an empty
    // optional; a value of the wrong shape throws.
    EXPECT_FALSE(adapt_extraction_result(std::nullopt, "/tmp/a.pdf", Json::object()));
    EXPECT_FALSE(adapt_extraction_result(Json(nullptr), "/tmp/a.pdf", Json::object()));
    EXPECT_THROW(adapt_extraction_result(Json::array(), "/tmp/a.pdf", Json::object()), RecordTypeError);
    EXPECT_THROW(adapt_extraction_result(Json { { "Amount", false } }, "/tmp/a.pdf", Json::object()), RecordTypeError);

    struct Case {
        std::string path;
        Json context;
        DocumentIdentity expected;
    };
    // Without an id in the context, the path serves as one after "./" has been removed, and with
    // no path either the id is "extraction-result". An empty email_id counts as missing, so
    // source_email_id supplies "77". The file name comes from the path unless the context gives an
    // original one.
    Case const cases[] = {
        { "/tmp/staging/./a.pdf", Json::object(),
            { "/tmp/staging/a.pdf", "", "a.pdf", "/tmp/staging/a.pdf", "extraction", "" } },
        { "/tmp/staging/a.pdf",
            { { "document_id", "id-9" }, { "original_filename", "发票.pdf" }, { "email_id", "" },
                { "source_email_id", "77" }, { "source_kind", "url" }, { "provider_group_key", "bw:1" } },
            { "id-9", "77", "发票.pdf", "/tmp/staging/a.pdf", "url", "bw:1" } },
        { "", { { "email_id", "5" } }, { "extraction-result", "5", "", "", "extraction", "" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(extraction_result_identity(c.path, c.context), c.expected) << c.path << c.context.dump();
}

TEST(ArchivedArtifact, FromLegacyPrefersLowerCaseKeysAndRoundTrips)
{
    Json payload = {
        { "path", "/out/打车/20250503_打车_12.50_滴滴出行.pdf" },
        { "filename", "20250503_打车_12.50_滴滴出行.pdf" },
        { "type", "" },
        { "Type", "打车行程单" },
        { "amount", "" },
        { "Amount", "12.50" },
        { "Date", "20250503" },
        { "Seller", "滴滴出行" },
        { "ext", ".pdf" },
    };
    auto artifact = ArchivedArtifact::from_legacy(payload, identity_of("a"), "ride_itinerary", "didi", { "滴滴" });
    // An empty "type" gives way to "Type", unlike the amount on the next line, where the mere
    // presence of the lower-case key decides.
    EXPECT_EQ(artifact.document_type().name(), "行程单");
    EXPECT_FALSE(artifact.amount()); // "amount" is present, so it wins even empty
    EXPECT_EQ(artifact.business_date(), 2025_y / date::May / 3);
    EXPECT_EQ(artifact.seller(), "滴滴出行");
    EXPECT_EQ(artifact.extension(), ".pdf");
    EXPECT_EQ(artifact.provider(), "didi");
    // The role, the provider "didi" and the other arguments passed beside the payload do not leak
    // into the mapping.
    EXPECT_EQ(artifact.to_legacy(), payload);

    ArchivedArtifact::Values values;
    values.identity = identity_of("b");
    values.role = "hotel_folio";
    values.document_type = "Hotel Folio";
    values.amount = Decimal::parse("1E+2");
    values.business_date = 2025_y / date::June / 9;
    Json built = ArchivedArtifact(values).to_legacy();
    // The amount 1E+2 is written without an exponent, as "100", and the type under its normalised
    // name. The role set above has no key here.
    EXPECT_EQ(built, (Json { { "path", "" }, { "filename", "" }, { "type", "住宿水单" }, { "amount", "100" },
                         { "date", "20250609" }, { "seller", "" }, { "provider", "" }, { "ext", "" } }));
}
