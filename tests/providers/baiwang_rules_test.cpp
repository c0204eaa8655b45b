/*
 * Runs each Baiwang rule on literal input and compares the outcome with an exact answer, without
 * network or disk. Most tests walk a table of rows under SCOPED_TRACE, so a failure names its row.
 * The extractors return Json objects that are compared whole: a surplus key fails a row just as a
 * missing one does. Link recognition has a one-call form and a two-step form, where the mail is
 * read once and then combined with each link, and the two must agree. The tests share no state and
 * can run in any order.
 */
#include "providers/baiwang_rules.h"

#include <gtest/gtest.h>

#include <iconv.h>

namespace tallywick::providers {
namespace {

using core::Json;

// Converts in one iconv call. A GB18030 character takes at most four bytes, so an output buffer of
// four times the UTF-8 length cannot run out of room.
std::string to_gb18030(std::string const& utf8)
{
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    // iconv takes a pointer to non-const input, so it works on this copy and not on the caller's
    // string.
    std::string in = utf8;
    std::string out(in.size() * 4, '\0');
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size();
    size_t ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // iconv lowers ol by the bytes it writes, so size minus ol is the length of the result.
    // Without the cut, the zero padding would end up inside the XML under test.
    out.resize(out.size() - ol);
    return out;
}

// Four signs are tried one at a time: the host, a token in the path, the sender and the subject.
// One sign is enough, and the two other arguments stay empty in most rows to show that.
TEST(BaiwangFamily, RecognisesLinksByHostTokenSenderAndSubject)
{
    struct Case {
        char const* url;
        char const* sender;
        char const* subject;
        bool expected;
    };
    Case const cases[] {
        { "https://pis.baiwang.com/smkp-vue/previewInvoiceAllEle?param=ABC", "", "", true },
        { "https://fp.baiwang.com/fp/detail?id=1", "", "", true },
        { "https://efapiao.baiwang.com/api/affair/maillink?c=1", "", "", true },
        { "https://fp.bwjf.cn/u/AbCd12", "", "", true },
        { "https://cdn.example.com/a/PreviewInvoice?x=1", "", "", true },
        { "https://files.example.com/downloadPdf?id=9", "", "", true },
        { "https://files.example.com/invoice.pdf", "noreply@baiwang.com", "", true },
        { "https://files.example.com/invoice.pdf", "", "您的电子发票下载通知", true },
        { "https://files.example.com/invoice.pdf", "", "发票 下载", true },
        { "https://files.example.com/invoice.pdf", "billing@example.com", "电子发票", false },
        { "https://www.example.com/baiwang.com.html", "", "", false }, // the token sits in the path, not the host
        { "https://nnfp.jss.com.cn/scan-invoice/printQrcode?paramList=1", "", "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_baiwang_family_url(c.url, c.sender, c.subject), c.expected);
    }
}

// The sender and subject are read once per mail; each link then adds its own URL rules.
TEST(BaiwangFamily, MailFactsGiveTheSameAnswerAsReadingTheMailPerLink)
{
    // The words that decide come after 200,000 filler characters, so a reader that looks only at
    // the start of the subject would give the wrong answer.
    std::string long_subject(200000, 'x');
    long_subject += " 发票 下载";
    std::string const senders[] { "", "noreply@BaiWang.com", "billing@example.com", "百望 <yun@baiwang.com>" };
    std::string const subjects[] { "", "您的电子发票下载通知", "发票\u3000下载", "电子发票", "INVOICE 下载", long_subject };
    std::string const urls[] {
        "https://pis.baiwang.com/smkp-vue/previewInvoiceAllEle?param=ABC",
        "https://EFAPIAO.BAIWANG.COM/api/affair/maillink?c=1",
        "https://fp.bwjf.cn/u/AbCd12",
        "https://cdn.example.com/a/PreviewInvoice?x=1",
        "https://pis.baiwang.com/bwmg/mix/bw/downloadFormat?param=P1&formatType=OFD",
        "https://www.example.com/baiwang.com.html",
        "https://nnfp.jss.com.cn/scan-invoice/printQrcode?paramList=1",
        "https://dppt.beijing.chinatax.gov.cn:8443/kpfw/fpjfzz/v1/exportDzfpwjEwm?Fphm=1",
        "mailto:someone@baiwang.com",
        "",
    };
    // Four senders, six subjects and ten links give 240 comparisons. The facts are built outside
    // the link loop, so the test also shows that using them for one link does not change the
    // answer for the next.
    for (auto const& sender : senders) {
        for (auto const& subject : subjects) {
            BaiwangMailFacts mail = read_baiwang_mail_facts(sender, subject);
            for (auto const& url : urls) {
                // Only the first 40 bytes of the subject go into the trace, which keeps the
                // 200,000-character one out of the failure output.
                SCOPED_TRACE("sender [" + sender + "] subject [" + subject.substr(0, 40) + "] url [" + url + "]");
                EXPECT_EQ(is_baiwang_family_url(url, mail), is_baiwang_family_url(url, sender, subject));
            }
        }
    }
    // The loops prove only that both forms agree, and they would also agree if both were wrong.
    // These checks therefore pin the answer itself.
    EXPECT_TRUE(read_baiwang_mail_facts("", long_subject).marks_family);
    EXPECT_FALSE(read_baiwang_mail_facts("a@example.com", "电子发票").marks_family);
    // Default-constructed facts mark nothing, so a neutral link stays outside the family.
    EXPECT_FALSE(is_baiwang_family_url("https://files.example.com/invoice.pdf", BaiwangMailFacts {}));
}

TEST(BaiwangGroup, CandidatesAndGroupKey)
{
    EXPECT_EQ(collect_baiwang_candidate_urls(" https://a/x ", { "https://b/y", "", "https://a/x", "  ", "https://b/y" }),
        (std::vector<std::string> { "https://a/x", "https://b/y" }));
    EXPECT_EQ(collect_baiwang_candidate_urls(""), std::vector<std::string> {});
    // A given id settles the key and the URLs are ignored, so links that carry the same id fall
    // into one group.
    EXPECT_EQ(build_baiwang_group_key("42", { "b", "a" }), "baiwang:42");
    EXPECT_EQ(build_baiwang_group_key(" 42 "), "baiwang:42");
    // Without an id the URLs are sorted and stripped of duplicates: b, a, b and a blank become
    // a|b. The key therefore does not depend on the order in which the links were found.
    EXPECT_EQ(build_baiwang_group_key("", { "b", "a", "b", " " }), "baiwang:a|b");
    // With neither id nor URL there is still a key, so callers never get an empty one.
    EXPECT_EQ(build_baiwang_group_key("  ", {}), "baiwang:unknown");
}

TEST(BaiwangEmailFields, ReadsRealisticBodies)
{
    struct Case {
        char const* name;
        char const* body;
        Json expected;
    };
    // Amounts lose their separators before they are compared. In "1，234.56 元 … 300.00 元" a split
    // at the comma would leave 234.56, and 300.00 would wrongly win as the largest. Dates are
    // padded, so 2024/1/9 becomes 2024-01-09. A bare invoice number must be a run of exactly 20
    // digits; 21 digits yield nothing, not their first 20. Blanks inside a seller name are
    // removed.
    Case const cases[] {
        { "greeting with full-width colon",
            "尊敬的用户，您好：某某公司为您开具了电子发票，发票金额：100.00元",
            { { "seller", "某某公司" }, { "amount", "100.00" } } },
        { "bracketed seller", "这是来自【上海 某某 有限公司】开具的发票，请查收。",
            { { "seller", "上海某某有限公司" } } },
        { "seller from the start of the body", "北京某某餐饮有限公司为您开具了电子发票，请点击下载。",
            { { "seller", "北京某某餐饮有限公司" } } },
        { "unlabelled amounts take the largest", "金额 3.50 元，合计 120.00 元，优惠 99.99 元",
            { { "amount", "120.00" } } },
        { "thousands separators never split an amount", "价税合计：1,234.56元 另有运费 300.00",
            { { "amount", "1234.56" } } },
        { "full-width separator in the fallback", "本次消费 1，234.56 元，服务费 300.00 元",
            { { "amount", "1234.56" } } },
        { "all fields labelled",
            "您好：杭州某某科技有限公司为您开具了电子发票。\n购买方名称：某某（上海）有限公司\n"
            "发票代码：  031001900111\t发票号码：24312000000011112222\n开票日期：2024年3月5日\n价税合计：¥88.50",
            { { "seller", "杭州某某科技有限公司" }, { "purchaser", "某某（上海）有限公司" }, { "amount", "88.50" },
                { "invoice_date", "2024-03-05" }, { "invoice_number", "24312000000011112222" },
                { "invoice_code", "031001900111" } } },
        { "English labels ignore case", "Seller: ACME-Ltd Buyer: Foo-Co Issue Date: 2024/1/9 Invoice Number: 12345678",
            { { "seller", "ACME-Ltd" }, { "purchaser", "Foo-Co" }, { "invoice_date", "2024-01-09" },
                { "invoice_number", "12345678" } } },
        { "unlabelled date", "您的账单已于 2023.12.1 生成", { { "invoice_date", "2023-12-01" } } },
        { "standalone 20-digit number", "编号 24312000000011112222 请保存", { { "invoice_number", "24312000000011112222" } } },
        { "20 digits inside 21 are no number", "编号 243120000000111122229 请保存", Json::object() },
        { "blank body", " \n\t ", Json::object() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_baiwang_email_fields(c.body), c.expected);
    }
}

TEST(BaiwangMerge, FirstNonEmptyWinsAndOrderIsFixed)
{
    // Each key is settled on its own. The seller stays A from the first mapping, the empty amount
    // gives way to 1.00, and the number 5 is passed over because it is not a string, so "123" is
    // taken. The entry that is not a mapping is skipped without an error.
    Json merged = merge_expected_fields({
        Json { { "preferred_kind", "ofd" }, { "amount", "" }, { "seller", "A" } },
        Json { { "amount", "1.00" }, { "seller", "B" }, { "invoice_number", 5 } },
        Json("not a mapping"),
        Json { { "invoice_number", "123" } },
    });
    // The dumped text is compared so that key order is checked too: preferred_kind comes first in
    // the input but last in the result.
    EXPECT_EQ(merged.dump(), R"({"seller":"A","amount":"1.00","invoice_number":"123","preferred_kind":"ofd"})");
    EXPECT_EQ(merge_expected_fields({}), Json::object());
}

TEST(BaiwangWrapper, NeedsTwoMarkersAndNoAnchor)
{
    // Two button labels and no invoice data mark a page that only wraps the real file.
    EXPECT_TRUE(looks_like_baiwang_wrapper_text("下载PDF 下载OFD"));
    // The same two markers lose to 发票号码, because a text with an invoice label may be the invoice
    // itself.
    EXPECT_FALSE(looks_like_baiwang_wrapper_text("下载PDF 下载OFD 发票号码 123"));
    EXPECT_FALSE(looks_like_baiwang_wrapper_text("发票预览"));
    EXPECT_TRUE(looks_like_baiwang_wrapper_text("下载PDF")); // "下载pdf" and "下载 pdf" both hit
    EXPECT_TRUE(looks_like_baiwang_wrapper_text("发票预览\n关于百望"));
    // Blank text has no markers, so an empty extraction is not taken for a wrapper.
    EXPECT_FALSE(looks_like_baiwang_wrapper_text("  "));
    EXPECT_TRUE(has_structured_invoice_anchor("Buyer: x"));
    EXPECT_FALSE(has_structured_invoice_anchor("发票预览 下载"));
}

TEST(BaiwangDownloadKind, PdfWinsOverOtherFormats)
{
    struct Case {
        char const* url;
        char const* content_type;
        char const* disposition;
        char const* filename;
        char const* expected;
    };
    // An empty result means that no format was recognised, as for text/html. In the downloadxml
    // row the path says xml and the query says PDF, and pdf wins. The last rows show that a file
    // name is enough when there is no URL.
    Case const cases[] {
        { "https://pis.baiwang.com/bwmg/mix/bw/downloadFormat?param=x&formatType=PDF", "", "", "", "pdf" },
        { "https://x/y", "application/xml", "", "", "xml" },
        { "https://x/y", "text/html", "", "", "" },
        { "https://x/y", "text/pdf", "", "", "pdf" },
        { "https://x/y", "application/octet-stream", "attachment; filename=\"inv.OFD\"", "", "ofd" },
        { "https://x/downloadxml?wjgs=PDF", "", "", "", "pdf" },
        { "", "", "", "发票.xml", "xml" },
        { "", "", "", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(infer_baiwang_download_kind(c.url, c.content_type, c.disposition, c.filename), c.expected);
    }
}

TEST(BaiwangPdfText, LabelledFieldsAndLastAmountFallback)
{
    // The text holds three amounts, and the labelled total 1,100.00 is taken, not the 94.34 or
    // 5.66 on the line before it. The purchaser ends at the blanks before 统一社会信用代码, so the tax
    // label on the same line stays out of the name.
    std::string invoice = "电子发票（普通发票）\n发票号码：24312000000011112222\n开票日期：2024年01月15日\n"
                          "购买方名称：上海某某有限公司  统一社会信用代码：91310000\n销售方名称： 杭州某某科技有限公司\n"
                          "合计 ¥94.34 ¥5.66\n价税合计（小写） ¥1,100.00\n";
    EXPECT_EQ(extract_fields_from_pdf_text(invoice),
        (Json { { "seller", "杭州某某科技有限公司" }, { "purchaser", "上海某某有限公司" }, { "amount", "1100.00" },
            { "invoice_date", "2024-01-15" }, { "invoice_number", "24312000000011112222" } }));
    // Without a label the last amount counts, not the largest: 99.99 wins here although 120.00 is
    // higher. The mail body rule would choose 120.00, so the two fallbacks cannot replace each
    // other.
    EXPECT_EQ(extract_fields_from_pdf_text("3.50 120.00 99.99"), (Json { { "amount", "99.99" } }));
    // Case matters in PDF text: no English labels here.
    EXPECT_EQ(extract_fields_from_pdf_text("发票金额:12.5元"), Json::object());
    // The full-width yen sign and the blank after the label do not hide the amount.
    EXPECT_EQ(extract_fields_from_pdf_text("发票金额：￥ 12.50"), (Json { { "amount", "12.50" } }));
}

TEST(BaiwangXml, ReadsNamespacedGb18030AndRefusesHostileDocuments)
{
    // The bytes are GB18030 while the declaration says GBK, and the Chinese seller name still has
    // to come out right. Prefixes such as fp: are ignored when names are matched. The lower-case
    // invoicenumber comes first with 999 but does not count. The amount 1,005.5 becomes 1005.50,
    // and the time is cut from the date.
    std::string gb = to_gb18030("<?xml version=\"1.0\" encoding=\"GBK\"?><fp:Invoice xmlns:fp=\"urn:x\">"
                                "<fp:Seller><fp:SellerName>上海某某 科技有限公司</fp:SellerName></fp:Seller>"
                                "<invoicenumber>999</invoicenumber>"
                                "<fp:InvoiceNumber>24312000000011112222</fp:InvoiceNumber>"
                                "<IssueTime>2024-02-03 10:00:00</IssueTime>"
                                "<TotaltaxIncludedAmount>1,005.5</TotaltaxIncludedAmount></fp:Invoice>");
    EXPECT_EQ(parse_baiwang_xml_fields(gb),
        (Json { { "seller", "上海某某科技有限公司" }, { "amount", "1005.50" }, { "invoice_date", "2024-02-03" },
            { "invoice_number", "24312000000011112222" } }));

    // Whole text content counts, descendants included; the first non-empty element wins.
    std::string nested = "\xEF\xBB\xBF<r><BuyerName> </BuyerName><BuyerName><b>甲</b>乙</BuyerName><EIid>77</EIid></r>";
    // The input starts with a UTF-8 byte order mark, which must not stop the parser. The first
    // BuyerName holds only a blank and is passed over; the second joins its child's 甲 with its own
    // 乙. EIid supplies the number as there is no InvoiceNumber.
    EXPECT_EQ(parse_baiwang_xml_fields(nested), (Json { { "purchaser", "甲乙" }, { "invoice_number", "77" } }));

    std::string lower_only = "<r><invoicenumber>123</invoicenumber><sellername>x</sellername></r>";
    EXPECT_EQ(parse_baiwang_xml_fields(lower_only), Json::object());

    // Entity b would expand to four times a, or 40 characters. The document is refused as a whole,
    // so even the plain InvoiceNumber beside it is not returned.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                         "<r><SellerName>&b;</SellerName><InvoiceNumber>1</InvoiceNumber></r>";
    EXPECT_EQ(parse_baiwang_xml_fields(laughs), Json::object());
    // The DTD address points at this machine, so the test contacts no outside host even if a
    // parser tried to load it.
    std::string external = "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/x.dtd\"><r><InvoiceNumber>1</InvoiceNumber></r>";
    EXPECT_EQ(parse_baiwang_xml_fields(external), Json::object());
    // A missing end tag gives no fields at all, although the number was complete before the break.
    EXPECT_EQ(parse_baiwang_xml_fields("<r><InvoiceNumber>1</InvoiceNumber>"), Json::object());
    // The document is well formed, but its InvoiceNumber sits 201 elements deep. It yields
    // nothing, so a limit on nesting has to apply before that depth.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "<d>";
    deep += "<InvoiceNumber>1</InvoiceNumber>";
    for (int i = 0; i < 200; ++i)
        deep += "</d>";
    EXPECT_EQ(parse_baiwang_xml_fields(deep), Json::object());
    EXPECT_EQ(parse_baiwang_xml_fields(""), Json::object());
}

// An expected number settles the match alone, and basis tells which rule decided. Only without an
// expected number are seller, amount and date compared.
TEST(BaiwangMatch, NumberDecidesAloneOtherwiseSellerAmountDate)
{
    struct Case {
        char const* name;
        Json expected;
        Json actual;
        bool matched;
        char const* basis;
    };
    // With number 123 expected, an actual record without a number fails even though its seller is
    // equal. Without an expected number, values are compared by meaning: 100.00 equals 100.0, and
    // 2024-01-05 equals 2024/1/5. A seller matches when one name contains the other, and an empty
    // actual seller does not count against the match. Blank expected values count as absent, so
    // the first row expects nothing and matches.
    Case const cases[] {
        { "nothing expected", Json { { "seller", " " } }, Json { { "seller", "X" } }, true, "no_expected_fields" },
        { "number equal", Json { { "invoice_number", "123" } }, Json { { "invoice_number", " 123 " }, { "seller", "X" } },
            true, "invoice_number" },
        { "number missing", Json { { "invoice_number", "123" }, { "seller", "X" } }, Json { { "seller", "X" } }, false,
            "invoice_number" },
        { "number differs", Json { { "invoice_number", "123" } }, Json { { "invoice_number", "124" } }, false,
            "invoice_number" },
        { "seller contained, amount normalised", Json { { "seller", "某某公司" }, { "amount", "100.00" } },
            Json { { "seller", "某某公司上海分公司" }, { "amount", "100.0" } }, true, "seller_amount_date" },
        { "empty actual seller matches", Json { { "seller", "某某公司" } }, Json::object(), true, "seller_amount_date" },
        { "amount differs", Json { { "amount", "100.00" } }, Json { { "amount", "10.00" } }, false, "seller_amount_date" },
        { "date differs", Json { { "invoice_date", "2024-01-05" } }, Json { { "invoice_date", "2024年1月6日" } }, false,
            "seller_amount_date" },
        { "date in another spelling", Json { { "invoice_date", "2024-01-05" } }, Json { { "invoice_date", "2024/1/5" } },
            true, "seller_amount_date" },
        { "sellers unrelated", Json { { "seller", "甲公司" } }, Json { { "seller", "乙公司" } }, false,
            "seller_amount_date" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = match_baiwang_expected_fields(c.expected, c.actual);
        EXPECT_EQ(result.matched, c.matched);
        EXPECT_EQ(result.basis, c.basis);
    }
}

}
}
