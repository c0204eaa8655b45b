/*
 * Checks the rules that turn free text, file names, sellers and mail subjects into one document
 * type, and the rules that relate a purchaser to the user's company. Most cases pin precedence:
 * the input matches several rules, and the expected type or reason shows which one wins.
 * Reordering rules in the code under test is therefore what these tables are most likely to catch.
 * Some classifiers also write flags into the fields they are given, so those tests work on copies
 * and check the flags as well.
 */
#include "extract/document_types.h"
#include "extract/purchaser_rules.h"

#include <gtest/gtest.h>

using tallywick::core::Json;
using namespace tallywick::extract;

TEST(DocumentTypes, TableOrderExemptionAndFolders)
{
    auto names = get_document_type_names();
    ASSERT_EQ(names.size(), 15u);
    EXPECT_EQ(names.front(), "打车");
    // Positions are pinned, not just membership, so inserting or moving a type in the table fails
    // here.
    EXPECT_EQ(names[9], "其他");
    EXPECT_EQ(names.back(), "个人非报销发票");
    names.clear(); // a new list each time
    EXPECT_EQ(get_document_type_names().size(), 15u);

    struct Case {
        char const* name;
        bool exempt;
        char const* folder;
    };
    // Several types share a folder: 住宿水单 and 住宿确认单 are filed under 住宿发票, and 行程单 under 打车.
    // Exemption is separate from the folder, as 住宿水单 is exempt and 住宿发票 is not. An empty name
    // falls back to the folder 其他.
    Case const cases[] = {
        { "住宿发票", false, "住宿发票" }, { "住宿水单", true, "住宿发票" }, { "住宿确认单", true, "住宿发票" },
        { "行程单", true, "打车" }, { "航班行程单", true, "机票" }, { "餐饮", false, "餐饮" }, { "其他", false, "其他" },
        { "非目标公司发票", true, "非目标公司发票" }, { "个人非报销发票", true, "个人非报销发票" },
        { "解析失败", false, "解析失败" }, { "", false, "其他" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_exempt_type(c.name), c.exempt) << c.name;
        EXPECT_EQ(get_archive_folder(c.name), c.folder) << c.name;
    }
}

TEST(DocumentTypes, NormalizeFreeTypeText)
{
    struct Case {
        Json input;
        char const* expected;
    };
    // Many inputs contain the keywords of more than one type. 网约车行程单 speaks of both a ride and an
    // itinerary and must become 行程单, while 出租车发票 becomes 打车. Outer blanks are ignored, and null,
    // empty or unmatched text gives 其他.
    Case const cases[] = {
        { "高铁二等座", "火车票" },
        { "航班行程单(电子)", "航班行程单" },
        { "航空运输电子客票行程单", "机票" }, // air before itinerary
        { "Hotel Folio", "住宿水单" },
        { "酒店账单", "住宿水单" },
        { "酒店确认单", "住宿确认单" },      // confirmation before hotel
        { "酒店住宿费", "住宿发票" },
        { "网约车行程单", "行程单" },
        { "滴滴出行", "打车" },
        { "出租车发票", "打车" },
        { "快餐", "餐饮" },
        { "高速通行费", "过路费" },
        { "定额发票(10元)", "定额发票" },
        { "非目标公司", "非目标公司发票" },
        { "个人非报销", "个人非报销发票" },
        { "差旅服务", "差旅服务费" },
        { "  机票  ", "机票" },
        { "增值税普通发票", "其他" },
        { "", "其他" },
        { nullptr, "其他" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_document_type(c.input).name(), c.expected) << c.input.dump();
}

TEST(DocumentTypes, StrongTrainEvidence)
{
    Json const route = { { "Departure_City", "北京南" }, { "Destination_City", "上海虹桥" } };
    // A blank city counts as missing, so this is not a route.
    Json const half_route = { { "Departure_City", "北京南" }, { "Destination_City", " " } };
    Json const subject_12306 = { { "subject", "网上购票系统-用户支付通知 12306" } };
    Json const plain = Json::object();
    struct Case {
        char const* type;
        char const* seller;
        Json fields;
        Json record;
        char const* file;
        char const* preview; // nullptr: no loader
        bool expected;
        // Pins when the preview is read: not at all if the answer is already known from the other
        // evidence, and otherwise once.
        int expected_loads;
    };
    // A railway type or seller is enough alone. For 机票 both cities are needed as well, plus a
    // further sign: 12306 in the file name or subject, or railway wording in the preview. Preview
    // text that speaks of air travel leaves the ticket as it is. Other types, such as 餐饮, are not
    // turned into train tickets by a route and a railway preview.
    Case const cases[] = {
        { "铁路电子客票", "", plain, plain, "", nullptr, true, 0 },
        { "其他", "中国铁路上海局集团有限公司", plain, plain, "", nullptr, true, 0 },
        { "机票", "", route, plain, "ticket_12306.pdf", "无关", true, 0 },
        { "机票", "", route, subject_12306, "ticket.pdf", "无关", true, 0 },
        { "机票", "", route, plain, "ticket.pdf", "铁路 电子客票", true, 1 },
        { "机票", "", route, plain, "ticket.pdf", "航空运输电子客票行程单", false, 1 },
        { "机票", "", route, plain, "ticket.pdf", nullptr, false, 0 },
        { "机票", "", half_route, plain, "ticket.pdf", "铁路", false, 0 },
        { "餐饮", "", route, plain, "ticket.pdf", "铁路", false, 0 },
    };
    for (auto const& c : cases) {
        int loads = 0;
        // Stays empty when the row has no preview, which is how a caller says that no text can be
        // loaded.
        PreviewLoader loader;
        if (c.preview)
            loader = [&, text = std::string(c.preview)] {
                ++loads;
                return text;
            };
        EXPECT_EQ(looks_like_train_ticket(c.type, c.seller, c.fields, c.record, c.file, loader), c.expected)
            << c.type << " / " << c.file;
        EXPECT_EQ(loads, c.expected_loads) << c.type << " / " << c.file;
    }

    auto corrected = apply_strong_train_evidence_override("机票", "机票", "", route, plain, "12306.pdf");
    EXPECT_EQ(corrected.type, "火车票");
    EXPECT_EQ(corrected.reasons, std::vector<std::string> { "CLASSIFIED_AS_TRAIN_BY_STRONG_EVIDENCE" });
    // Stays 餐饮 although the second argument mentions 高铁, the file name contains 12306 and the
    // route is complete.
    auto kept = apply_strong_train_evidence_override("餐饮", "高铁餐饮", "", route, plain, "12306.pdf");
    EXPECT_EQ(kept.type, "餐饮");
    EXPECT_TRUE(kept.reasons.empty());
}

TEST(DocumentTypes, CwtPrecedence)
{
    struct Case {
        Json fields;
        char const* subject;
        char const* file;
        bool local_parser;
        char const* type;
        char const* reason;
        char const* flag; // set in the fields, or nullptr
    };
    // Rows run from the strongest rule to the weakest. A type from a local parser is kept even
    // when the file name says 取消; next come hotel cancellation, the service fee by seller or
    // subject, then the file name, which beats the type: 住宿发住 with Flight_Itinerary.PDF becomes
    // 航班行程单. With no sign at all the result is 住宿确认单, not 其他.
    Case const cases[] = {
        { { { "Type", "住宿水单" } }, "", "x.pdf", true, "住宿水单", "PRESERVED_LOCAL_CITS_GBT_TYPE", "_is_folio" },
        { { { "Type", "机票" } }, "", "取消_flight.pdf", true, "机票", "PRESERVED_LOCAL_CITS_GBT_TYPE", nullptr },
        { { { "Type", "机票" } }, "", "酒店取消通知.pdf", false, "住宿确认单", "CWT_HOTEL_CANCELLATION", "_cwt_cancellation" },
        { { { "Type", "其他" }, { "Seller", "GBT Travel Services" } }, "", "a.pdf", false, "差旅服务费",
            "CLASSIFIED_AS_CWT_SERVICE_FEE", nullptr },
        { { { "Type", "其他" } }, "CWT SCCT invoice", "a.pdf", false, "差旅服务费", "CLASSIFIED_AS_CWT_SERVICE_FEE", nullptr },
        { { { "Type", "住宿发票" } }, "", "Flight_Itinerary.PDF", false, "航班行程单", "CLASSIFIED_AS_CWT_FLIGHT_BY_FILENAME",
            nullptr },
        { { { "Type", "Air Ticket" } }, "", "doc.pdf", false, "航班行程单", "CLASSIFIED_AS_CWT_FLIGHT", nullptr },
        { { { "Type", "其他" } }, "", "酒店预订.pdf", false, "住宿确认单", "CLASSIFIED_AS_CWT_HOTEL_BY_FILENAME", nullptr },
        { { { "Type", "其他" } }, "", "doc.pdf", false, "住宿确认单", "CLASSIFIED_AS_CWT_HOTEL", nullptr },
    };
    for (auto const& c : cases) {
        // A copy, because the classifier sets flags in the fields it receives and the table is
        // const.
        Json fields = c.fields;
        Json record = { { "subject", c.subject } };
        auto decision = classify_cwt_document_type(fields, record, c.file, c.local_parser);
        EXPECT_EQ(decision.type, c.type) << c.file;
        EXPECT_EQ(decision.reasons, std::vector<std::string> { c.reason }) << c.file;
        // All three flags are checked, so a flag set by mistake fails as surely as a missing one.
        // The null test must come first, since building a string from a null pointer is undefined.
        for (char const* flag : { "_is_folio", "_cwt_cancellation", "_is_itinerary" })
            EXPECT_EQ(fields.contains(flag), c.flag && std::string(c.flag) == flag) << c.file << " " << flag;
    }
}

TEST(DocumentTypes, ArchiveTimeClassification)
{
    struct Case {
        Json fields;
        char const* file;
        bool cwt;
        char const* type;
        char const* reason; // nullptr: no reason
        char const* flag;
    };
    // With cwt set, the type is kept without a reason, even for a file named folio.pdf. Otherwise
    // 非目标公司发票 is preserved ahead of the folio rule, which matches the type or the file name in
    // either case. An itinerary is split by its other evidence: an airline as seller gives 航班行程单,
    // a ride seller gives 打车 with _is_itinerary. Rides recognised from the type or seller alone do
    // not get that flag.
    Case const cases[] = {
        { { { "Type", "机票" } }, "folio.pdf", true, "机票", nullptr, nullptr },
        { { { "Type", "非目标公司发票" } }, "水单.pdf", false, "非目标公司发票", "PRESERVED_NON_TARGET_COMPANY", nullptr },
        { { { "Type", "住宿发票" } }, "Hotel_FOLIO.pdf", false, "住宿水单", "CLASSIFIED_AS_HOTEL_FOLIO", "_is_folio" },
        { { { "Type", "酒店结账单" } }, "a.pdf", false, "住宿水单", "CLASSIFIED_AS_HOTEL_FOLIO", "_is_folio" },
        { { { "Type", "行程单" }, { "Seller", "中国东方航空股份有限公司" } }, "a.pdf", false, "航班行程单",
            "CLASSIFIED_AS_FLIGHT_ITINERARY", nullptr },
        { { { "Type", "其他" } }, "机票行程单.pdf", false, "航班行程单", "CLASSIFIED_AS_FLIGHT_ITINERARY", nullptr },
        { { { "Type", "行程单" }, { "Seller", "滴滴出行" } }, "a.pdf", false, "打车", "CLASSIFIED_AS_RIDE_ITINERARY",
            "_is_itinerary" },
        { { { "Type", "其他" } }, "高德打车电子行程报销单.pdf", false, "打车", "CLASSIFIED_AS_RIDE_ITINERARY", "_is_itinerary" },
        { { { "Type", "网约车约车服务" } }, "a.pdf", false, "打车", "CLASSIFIED_AS_RIDE_BY_TYPE", nullptr },
        { { { "Type", "其他" }, { "Seller", "北京畅行信息技术有限公司" } }, "a.pdf", false, "打车",
            "CLASSIFIED_AS_RIDE_BY_SELLER", nullptr },
        { { { "Type", "铁路客票" } }, "a.pdf", false, "火车票", "CLASSIFIED_AS_TRAIN_BY_TYPE", nullptr },
        { { { "Type", "住宿确认单" } }, "a.pdf", false, "住宿发票", "CLASSIFIED_AS_HOTEL_INVOICE", nullptr },
        { { { "Type", "餐饮" } }, "a.pdf", false, "餐饮", "CLASSIFICATION_FROM_MODEL_TYPE", nullptr },
    };
    for (auto const& c : cases) {
        Json fields = c.fields;
        auto decision = normalize_document_type_for_archive(fields, c.file, c.cwt);
        EXPECT_EQ(decision.type, c.type) << c.fields.dump() << c.file;
        // The kept type must come with an empty reason list, so a null reason is a check of its
        // own and not a skipped one.
        if (c.reason)
            EXPECT_EQ(decision.reasons, std::vector<std::string> { c.reason }) << c.fields.dump() << c.file;
        else
            EXPECT_TRUE(decision.reasons.empty());
        for (char const* flag : { "_is_folio", "_cwt_cancellation", "_is_itinerary" })
            EXPECT_EQ(fields.contains(flag), c.flag && std::string(c.flag) == flag) << c.file << " " << flag;
    }
}

TEST(PurchaserRules, RelationToTheUsersCompany)
{
    struct Case {
        char const* purchaser;
        char const* company;
        PurchaserRelation expected;
    };
    // Matching ignores outer blanks, including the ideographic space, as well as letter case and
    // full-width forms, and the company need only be part of the purchaser's name. An empty
    // company or generic, in any case shown here, accepts every named purchaser in the table, even
    // 个人. A purchaser that is empty or a known placeholder gives Unknown, so a document without a
    // readable buyer is not reported as someone else's.
    Case const cases[] = {
        { "  acme (China) Co.  ", "ACME", PurchaserRelation::Target },
        { "ＡＣＭＥ（中国）有限公司", "ACME", PurchaserRelation::Target },
        { "艾克米科技（上海）有限公司", "艾克米", PurchaserRelation::Target },
        { "\u3000艾克米科技有限公司\u3000", " 艾克米 ", PurchaserRelation::Target },
        { "别的公司有限公司", "艾克米", PurchaserRelation::NonTarget },
        { "个人", "艾克米", PurchaserRelation::NonTarget },
        { "个人", "generic", PurchaserRelation::Target },
        { "任何人", "Generic", PurchaserRelation::Target },
        { "任何人", "", PurchaserRelation::Target },
        { "未知购买方", "ACME", PurchaserRelation::Unknown },
        { "UNKNOWN", "ACME", PurchaserRelation::Unknown },
        { "", "ACME", PurchaserRelation::Unknown },
        { "Unknown Buyer", "ACME", PurchaserRelation::NonTarget }, // the inner blank is kept
        { "unknownbuyer", "ACME", PurchaserRelation::Unknown },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(classify_purchaser_relation(c.purchaser, c.company), c.expected) << c.purchaser << " / " << c.company;
        // The yes-or-no form is true for Target alone; Unknown and NonTarget both come out as
        // false, so a caller that must tell them apart needs the relation.
        EXPECT_EQ(is_company_purchaser(c.purchaser, c.company), c.expected == PurchaserRelation::Target);
    }
    EXPECT_EQ(purchaser_relation_name(PurchaserRelation::NonTarget), "non_target");
}
