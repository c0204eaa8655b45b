/*
 * Checks how a document's fields and file name are turned into a role, and how that role joins the
 * invoice code and number in the key under which a filing is stored. Because the role is part of
 * the key, an invoice and its itinerary can share one number without overwriting each other.
 */
#include "archive/business_records.h"

#include <gtest/gtest.h>

using namespace tallywick::archive;
using tallywick::core::Json;

TEST(BusinessRecords, RolesKeepAnInvoiceAndItsCompanionsApart)
{
    struct Case {
        Json fields;
        std::string file_name;
        std::string role;
    };
    // Either the fields or the file name can mark a companion document: "滴滴出行" with a.pdf is a
    // ride_invoice, but the same type with 行程报销单 in the name becomes a ride_itinerary. With no
    // fields and no name, the role falls back to plain invoice.
    Case const cases[] = {
        { Json { { "Type", "滴滴出行" } }, "a.pdf", "ride_invoice" },
        { Json { { "Type", "滴滴出行" } }, "滴滴出行行程报销单.pdf", "ride_itinerary" },
        { Json { { "Type", "打车" }, { "_is_itinerary", true } }, "x.pdf", "ride_itinerary" },
        { Json { { "Type", "Ride" } }, "ITINERARY.pdf", "ride_itinerary" },
        { Json { { "Type", "住宿服务" } }, "a.pdf", "hotel_invoice" },
        { Json { { "Type", "住宿服务" } }, "酒店水单.pdf", "hotel_folio" },
        { Json { { "Type", "Hotel Folio" } }, "a.pdf", "hotel_folio" },
        { Json { { "Type", "餐饮" } }, "a.pdf", "invoice" },
        { Json::object(), "", "invoice" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fields.dump() + " " + c.file_name);
        EXPECT_EQ(canonical_artifact_role(c.fields, c.file_name), c.role);
    }
}

TEST(BusinessRecords, KeysAndRecordsAsStored)
{
    Json taxi { { "Type", "滴滴出行" }, { "Date", "20250503" }, { "Amount", "12.50" } };
    // Code and number are trimmed before they are joined, so " 011 " and " 42 " give 011_42.
    EXPECT_EQ(build_business_record_key(" 011 ", " 42 ", taxi, "a.pdf"), "011_42::ride_invoice");
    EXPECT_EQ(build_business_record_key("", "42", taxi, "a.pdf"), "_42::ride_invoice") << "no code: leading underscore";

    Json records = Json::object();
    auto invoice_key = record_business_success(records, "", "42", taxi, "20250503_打车_12.50_滴滴.pdf");
    // The two trailing arguments win over the Date and Amount in the fields: this record stores
    // 20250501 and 99.00, while the call before it falls back to 20250503 and 12.50.
    auto itinerary_key = record_business_success(records, "", "42", taxi, "滴滴出行行程单.pdf", "20250501", "99.00");
    EXPECT_NE(invoice_key, itinerary_key) << "an invoice and its itinerary are both filed";
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records[invoice_key], (Json { { "file", "20250503_打车_12.50_滴滴.pdf" }, { "date", "20250503" },
                                        { "amount", "12.50" }, { "artifact_role", "ride_invoice" } }));
    EXPECT_EQ(records[itinerary_key]["date"], "20250501");
    EXPECT_EQ(records[itinerary_key]["amount"], "99.00");
}
