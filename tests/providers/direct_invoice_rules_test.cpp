/*
 * Checks how links to direct invoice downloads are sorted into platform families, and how invoice
 * fields are drawn from mails, XML and PDF text. For mails the path has two steps: the subject and
 * body are boiled down to facts once, then each link adds its own query and path, which take
 * priority where they hold a usable value. A one-call form does both at once and serves as the
 * yardstick for the two-step form. Results are compared as whole Json objects, so the tables also
 * fix which keys must be absent.
 */
#include "providers/direct_invoice_rules.h"

#include <gtest/gtest.h>

namespace tallywick::providers {
namespace {

using core::Json;

// A family needs both the right host and a known link shape, and an empty string stands for no
// family.
TEST(DirectInvoiceFamily, RecognisesEachFamilyByHostAndLinkShape)
{
    struct Case {
        char const* url;
        char const* family;
    };
    // Hosts are matched without regard to case. The fpyun rows need https, the default port and
    // the exact path: :443 passes, while http, :8443 and a trailing /x fail. A short nnfp link is
    // a single path segment: the eight characters of AbC12345 pass, the seven of abc1234 do not.
    // For kpbyd the ending of fileCode decides, so _PDF and _ofd pass and _zip fails.
    Case const cases[] {
        { "https://dppt.beijing.chinatax.gov.cn:8443/kpfw/fpjfzz/v1/exportDzfpwjEwm?Jym=1&Fphm=24112000000012345678&Kprq=20240105",
            "chinatax_direct_invoice" },
        { "https://dppt.beijing.chinatax.gov.cn:8443/kpfw/other", "" },
        { "https://www.example.com/kpfw/fpjfzz/v1/exportDzfpwjEwm", "" },
        { "https://fp.bwjf.cn/u/Ab12Cd", "bwjf_signed_invoice" },
        { "https://FP.BWJF.CN/downSignInvoice?id=9", "bwjf_signed_invoice" },
        { "https://fp.bwjf.cn/about", "" },
        { "https://api.fpyun.com/invoice/qd/download/getInvoiceFile?fptqm=abc", "fpyun_direct_invoice" },
        { "https://api.fpyun.com:443/invoice/qd/download/GETINVOICEFILE?fptqm=abc", "fpyun_direct_invoice" },
        { "http://api.fpyun.com/invoice/qd/download/getInvoiceFile?fptqm=abc", "" },
        { "https://api.fpyun.com:8443/invoice/qd/download/getInvoiceFile?fptqm=abc", "" },
        { "https://api.fpyun.com/invoice/qd/download/getInvoiceFile/x", "" },
        { "https://nnfp.jss.com.cn/scan-invoice/printQrcode?paramList=a", "nuonuo_scan_invoice" },
        { "https://nnfp.jss.com.cn/invoice/scan/detail?x=1", "nuonuo_scan_invoice" },
        { "https://nnfp.jss.com.cn/AbC12345", "nuonuo_scan_invoice" },
        { "https://nnfp.jss.com.cn/8_a-B=c_d", "nuonuo_scan_invoice" },
        { "https://nnfp.jss.com.cn/abc1234", "" },
        { "https://nnfp.jss.com.cn/abcd12345/x", "" },
        { "https://invoice.pinduoduo.com/invoice/2024/pdf/abc.pdf", "pdd_direct_invoice" },
        { "https://invoice.pinduoduo.com/invoice/2024/zip/abc.zip", "" },
        { "https://invoice-prod.s3.cn-north-1.jdcloud-oss.com/digital-invoice/2024/a.PDF", "jdcloud_direct_invoice" },
        { "https://invoice-prod.s3.cn-north-1.jdcloud-oss.com/digital-invoice/2024/a.zip", "" },
        { "https://photos.s3.cn-north-1.jdcloud-oss.com/digital-invoice/2024/a.pdf", "" },
        { "https://download.kpbyd.com/hub/files/download?fileCode=AB12_PDF", "kpbyd_direct_invoice" },
        { "https://download.kpbyd.com/hub/files/download?filecode=ab12_ofd", "kpbyd_direct_invoice" },
        { "https://download.kpbyd.com/hub/files/download?fileCode=AB12_zip", "" },
        { "https://download.kpbyd.com/hub/files/download/", "" },
        { "not a url", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(infer_direct_invoice_family(c.url), c.family);
        // The yes-or-no form is checked against the same table, so the two functions cannot drift
        // apart. The string_view makes this a comparison of text and not of pointers.
        EXPECT_EQ(is_direct_invoice_family_url(c.url), std::string_view(c.family) != "");
    }
    // This one takes a family name and not a URL. The name baiwang belongs to the other rule set
    // and must be refused here.
    EXPECT_TRUE(is_direct_invoice_family("pdd_direct_invoice"));
    EXPECT_FALSE(is_direct_invoice_family("baiwang"));
}

TEST(DirectInvoiceExpected, ReadsQuerySubjectAndBody)
{
    struct Case {
        char const* name;
        char const* body;
        char const* url;
        char const* subject;
        Json expected;
    };
    // Every row has a preferred_kind, which falls back to pdf. A format in the query comes before
    // fileCode, and fileCode before the path; an unusable Wjgs=zip ends the search at pdf even
    // though fileCode says xml. With a repeated Kprq the last one counts, so 1 gives way to
    // 20240105. A subject number needs an ASCII colon and at least eight digits. Twenty digits in
    // the mail beat twenty in the URL, and eight digits inside a longer number are not read as a
    // date.
    Case const cases[] {
        { "query number and format", "", "https://x/y?Fphm=123&Wjgs=OFD", "",
            { { "invoice_number", "123" }, { "preferred_kind", "ofd" } } },
        { "unusable format keeps pdf", "", "https://x/y?Fphm=123&Wjgs=zip&fileCode=a_xml", "",
            { { "invoice_number", "123" }, { "preferred_kind", "pdf" } } },
        { "format from fileCode then path", "", "https://x/a.OFD?fileCode=a_XML", "",
            { { "preferred_kind", "xml" } } },
        { "format from path", "", "https://x/digital-invoice/a.ofd", "", { { "preferred_kind", "ofd" } } },
        { "query seller and date, last repeat wins", "", "https://x/y?sellerName=%E6%9F%90+%E5%85%AC%E5%8F%B8&Kprq=1&Kprq=20240105", "",
            { { "seller", "某公司" }, { "invoice_date", "2024-01-05" }, { "preferred_kind", "pdf" } } },
        { "labelled date with blanks falls through", "开票日期：2024年 1月 5日 … 2024-01-05", "", "",
            { { "invoice_date", "2024-01-05" }, { "preferred_kind", "pdf" } } },
        { "subject number with ASCII colon", "", "", "发票号:12345678", { { "invoice_number", "12345678" }, { "preferred_kind", "pdf" } } },
        { "seven digits are too few", "", "", "发票号:1234567", { { "preferred_kind", "pdf" } } },
        { "full-width colon is not read", "", "", "发票号：12345678", { { "preferred_kind", "pdf" } } },
        { "subject seller patterns", "", "", "您收到一张【北京 某某科技有限公司】开具的发票",
            { { "seller", "北京某某科技有限公司" }, { "preferred_kind", "pdf" } } },
        { "second subject pattern", "", "", "来自【某某商贸】为您开具的电子发票",
            { { "seller", "某某商贸" }, { "preferred_kind", "pdf" } } },
        { "20 digits from subject and body, then URL", "请查收 24112000000012345678", "https://x/y?id=99999999999999999999",
            "您的发票", { { "invoice_number", "24112000000012345678" }, { "preferred_kind", "pdf" } } },
        { "20 digits from the URL", "", "https://x/y/24112000000012345678.pdf", "",
            { { "invoice_number", "24112000000012345678" }, { "preferred_kind", "pdf" } } },
        { "eight-digit date in the body", "开票 20231130 完成", "", "",
            { { "invoice_date", "2023-11-30" }, { "preferred_kind", "pdf" } } },
        { "an invoice number is no date", "号码 24112000000012345678", "", "",
            { { "invoice_number", "24112000000012345678" }, { "preferred_kind", "pdf" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_direct_invoice_email_fields(c.body, c.url, c.subject), c.expected);
    }
}

// One mail's facts, read once, must give every link exactly what reading the whole
// mail per link gives: the subject's number before the text's, the text's before the
// URL's, the query before all of them.
TEST(DirectInvoiceMailFacts, SameFieldsAsReadingTheMailPerLink)
{
    // The 400 item lines hold many digits and prices but no date. The only date follows them, so
    // both forms have to read the body to its end.
    std::string long_body;
    for (int i = 0; i < 400; ++i)
        long_body += "第" + std::to_string(i) + "项 办公用品 单价 " + std::to_string(10 + i) + ".50 元\n";
    long_body += "开票日期：2024-03-09";

    // The \x1f literals are split because a hex escape swallows every hex digit after it, and 2024
    // would become part of the escape. The last body holds bytes that are not UTF-8 and ends two
    // bytes into a three-byte character, so broken input must also give equal results. Another
    // body puts a 21-digit run before a 20-digit number.
    std::string const bodies[] {
        "",
        "  \t\n ",
        "尊敬的客户，您好：\n您的电子发票已开具，发票号码：24112000000012345678\n开票日期：2024年01月05日\n价税合计：¥1,100.00",
        "开票日期：2024年 1月 5日 … 2024-01-06 请查收",
        "订单 20231130 已完成，\u3000感谢惠顾",
        "开票日期\x1f" "2024年\x1f" "01月\x1f" "05日", // white space to Python, not to the patterns
        "编号 243120000000111122229 与 24312000000011112222 不同",
        "号码 24112000000012345678 日期 2023.12.1",
        "请点击下载：https://nnfp.jss.com.cn/AbC12345",
        long_body,
        std::string("坏字节 \xff\xfe 开票日期：2024/2/29 ") + "\xe5\x8f",
    };
    // The third subject has empty brackets in the first seller pattern and a real name in the
    // second. Others carry a number with an ASCII or a full-width colon, or a date, so that
    // subject and body compete for the same field.
    std::string const subjects[] {
        "",
        "  您收到一张【北京 某某科技有限公司】开具的发票  ",
        "您收到一张【 】开具的发票，来自【某某商贸】开具的发票",
        "发票号:12345678 电子发票",
        "发票号码：87654321",
        "您收到来自杭州某某有限公司的电子发票 2024年3月1日",
        "发票通知 20240105",
        "24112000000099998888",
    };
    // The links range from complete queries to none. One has fphm=%20, Kprq=bad and Wjgs=zip, so
    // three query values are present but unusable, and one has blanks around the URL.
    std::string const urls[] {
        "https://dppt.beijing.chinatax.gov.cn:8443/kpfw/fpjfzz/v1/exportDzfpwjEwm?Jym=1&Fphm=24112000000012340000&Kprq=20240105",
        "https://fp.bwjf.cn/downSignInvoice?id=9&sellerName=%E6%9F%90+%E5%85%AC%E5%8F%B8",
        "https://api.fpyun.com/invoice/qd/download/getInvoiceFile?fptqm=abc&wjgs=OFD",
        "https://nnfp.jss.com.cn/scan-invoice/printQrcode?paramList=a&jflx=xml",
        "https://nnfp.jss.com.cn/AbC12345",
        "https://invoice.pinduoduo.com/invoice/2024/pdf/24112000000055556666.pdf",
        "https://invoice-prod.s3.cn-north-1.jdcloud-oss.com/digital-invoice/2024/a.OFD",
        "https://download.kpbyd.com/hub/files/download?fileCode=AB12_XML&kprq=2023-1-2",
        "https://download.kpbyd.com/hub/files/download?fphm=%20&Kprq=bad&Wjgs=zip",
        " https://example.com/plain?Fphm=123 ",
        "not a url",
        "",
    };
    for (auto const& subject : subjects) {
        for (auto const& body : bodies) {
            // Eight subjects, eleven bodies and twelve links give 1056 comparisons. The facts are
            // built once per mail and must serve all twelve links unchanged.
            DirectInvoiceMailFacts mail = read_direct_invoice_mail_facts(body, subject);
            for (auto const& url : urls) {
                SCOPED_TRACE("subject [" + subject + "] body [" + body.substr(0, 60) + "] url [" + url + "]");
                // Mind the argument order: the one-call form takes body, URL, subject, while the
                // facts reader takes body, subject. All are strings, so a swap would still
                // compile.
                EXPECT_EQ(extract_direct_invoice_email_fields(mail, url), extract_direct_invoice_email_fields(body, url, subject));
            }
        }
    }
}

TEST(DirectInvoiceMailFacts, ReadsTheMailOnceAndTheLinkEachTime)
{
    DirectInvoiceMailFacts mail = read_direct_invoice_mail_facts(
        "请查收 24112000000012345678\n开票日期： 2024年3月9日", "来自【某某 商贸】为您开具的电子发票");
    // The subject number is kept apart from the one found in the whole text, because the two rank
    // differently later. This subject has no number, so the field stays empty and the body's 20
    // digits go into text_number.
    EXPECT_EQ(mail.subject_number, "");
    EXPECT_EQ(mail.text_number, "24112000000012345678");
    EXPECT_EQ(mail.subject_seller, "某某商贸");
    EXPECT_EQ(mail.mail_date, "2024-03-09");

    // The link adds nothing of its own, so the mail supplies all three fields and the format falls
    // back to pdf.
    EXPECT_EQ(extract_direct_invoice_email_fields(mail, "https://nnfp.jss.com.cn/AbC12345"),
        (Json { { "invoice_number", "24112000000012345678" }, { "seller", "某某商贸" }, { "invoice_date", "2024-03-09" },
            { "preferred_kind", "pdf" } }));
    // The same facts now lose to the query on each field. The number 99 is accepted from the query
    // although it is far shorter than the eight digits a subject needs. The format comes from .xml
    // in the path.
    EXPECT_EQ(extract_direct_invoice_email_fields(mail, "https://x/y.xml?Fphm=99&sellerName=%E7%94%B2&kprq=20230102"),
        (Json { { "invoice_number", "99" }, { "seller", "甲" }, { "invoice_date", "2023-01-02" },
            { "preferred_kind", "xml" } }));
    // With empty facts the 20 digits in the URL are the last source for the number.
    EXPECT_EQ(extract_direct_invoice_email_fields(DirectInvoiceMailFacts {}, "https://x/24112000000012345678"),
        (Json { { "invoice_number", "24112000000012345678" }, { "preferred_kind", "pdf" } }));
}

TEST(DirectInvoiceGroup, KeyRulesInOrder)
{
    Json number_and_seller { { "invoice_number", "123" }, { "seller", "某 公司" } };
    Json seller_only { { "seller", "某 公司" } };
    // The number comes before the seller, so two invoices from one seller in the same mail get
    // different keys.
    EXPECT_EQ(build_direct_invoice_group_key("nuonuo_scan_invoice", "e1", number_and_seller), "nuonuo_scan_invoice:e1:123");
    // The seller steps in when there is no number, with its blanks removed, so spacing does not
    // split a group.
    EXPECT_EQ(build_direct_invoice_group_key("nuonuo_scan_invoice", "e1", seller_only), "nuonuo_scan_invoice:e1:某公司");
    // Family and mail id are trimmed, and with no fields the key ends at the mail id.
    EXPECT_EQ(build_direct_invoice_group_key(" pdd_direct_invoice ", " e1 ", Json::object()), "pdd_direct_invoice:e1");
    // Without a mail id the number alone follows the family.
    EXPECT_EQ(build_direct_invoice_group_key("pdd_direct_invoice", "", number_and_seller), "pdd_direct_invoice:123");
    // With no mail id and no number the seller is not used. The key is built from the URLs, sorted
    // and without duplicates, and direct_invoice stands in for the empty family.
    EXPECT_EQ(build_direct_invoice_group_key("", "", seller_only, { "https://b", "https://a", "https://b" }),
        "direct_invoice:https://a|https://b");
    EXPECT_EQ(build_direct_invoice_group_key(), "direct_invoice:unknown");
    EXPECT_EQ(collect_direct_invoice_candidate_urls(" u1 ", { "u2", "u1", "" }), (std::vector<std::string> { "u1", "u2" }));
}

TEST(DirectInvoiceDownloadKind, OnlyItsOwnPdfMarkers)
{
    EXPECT_EQ(infer_direct_download_kind("https://x/y?jflx=PDF"), "pdf");
    EXPECT_EQ(infer_direct_download_kind("https://x/y", "application/pdf"), "pdf");
    // text/pdf and formatType=pdf do not count here, though the Baiwang rule accepts both. Merging
    // the two functions would change results.
    EXPECT_EQ(infer_direct_download_kind("https://x/y", "text/pdf"), "");
    EXPECT_EQ(infer_direct_download_kind("https://x/y?formatType=pdf"), "");
    // The content type says xml and the file name says ofd, and xml wins.
    EXPECT_EQ(infer_direct_download_kind("https://x/y", "text/xml", "", "a.ofd"), "xml");
    EXPECT_EQ(infer_direct_download_kind("", "", "attachment; filename=a.OFD"), "ofd");
}

TEST(DirectInvoiceXml, DocumentOrderDecidesAndFallbacksReadText)
{
    // Element names match in mixed case, as in Xfmc, GMFMC and JSHJ. InvoiceNo comes before EIid
    // in the document, so its number is kept and the 99999999999999999999 is ignored. The amount
    // 1,100.5 becomes 1100.50, and the asterisks in the item name stay.
    std::string invoice = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><EInvoice>"
                          "<Header><InvoiceNo> 24112000000012345678 </InvoiceNo></Header>"
                          "<Seller><Xfmc>杭州 某某科技有限公司</Xfmc></Seller><Buyer><GMFMC>上海某某有限公司</GMFMC></Buyer>"
                          "<Items><Spmc>*信息技术服务*技术服务费</Spmc></Items>"
                          "<Kprq>20240105</Kprq><JSHJ>1,100.5</JSHJ><Fpdm>031001900111</Fpdm>"
                          "<EIid>99999999999999999999</EIid></EInvoice>";
    EXPECT_EQ(parse_direct_invoice_xml_fields(invoice),
        (Json { { "invoice_number", "24112000000012345678" }, { "invoice_code", "031001900111" },
            { "seller", "杭州某某科技有限公司" }, { "purchaser", "上海某某有限公司" }, { "amount", "1100.50" },
            { "invoice_date", "2024-01-05" }, { "item_name", "*信息技术服务*技术服务费" } }));

    // Only an element's own text counts: the wrapper's text is not its children's.
    std::string own_text = "<r><seller><xfmc>甲公司</xfmc></seller></r>";
    // The seller element has no text of its own, so the name comes from the xfmc inside it.
    EXPECT_EQ(parse_direct_invoice_xml_fields(own_text), (Json { { "seller", "甲公司" } }));

    // XFMC is closed as xfmc and d is never closed, so this is not well-formed XML. Fields are
    // still found by reading the text: of 10.00, 110.00 and 99.00 the largest is taken, and the
    // date is padded to 2024-03-09.
    std::string broken = "<r><XFMC>某公司\n</xfmc><a>10.00</a><b>110.00</b><c>99.00</c><d>2024年3月9日";
    EXPECT_EQ(parse_direct_invoice_xml_fields(broken),
        (Json { { "seller", "某公司" }, { "amount", "110.00" }, { "invoice_date", "2024-03-09" } }));

    // The entity is not expanded: the seller is the literal &x; and not 甲. The eight digits in
    // fphm give no invoice number on this road.
    std::string doctype = "<!DOCTYPE r [<!ENTITY x \"甲\">]><r><xfmc>&x;</xfmc><fphm>12345678</fphm></r>";
    EXPECT_EQ(parse_direct_invoice_xml_fields(doctype), (Json { { "seller", "&x;" } }));
    EXPECT_EQ(parse_direct_invoice_xml_fields(""), Json::object());
    // The blanks alone fill 8 MiB and the tags push the input past it. The seller stands right at
    // the start, yet nothing is returned, so oversized input is refused whole and not read in
    // part.
    std::string oversized = "<r><xfmc>某公司</xfmc>" + std::string(8 * 1024 * 1024, ' ') + "</r>";
    EXPECT_EQ(parse_direct_invoice_xml_fields(oversized), Json::object());
}

TEST(DirectInvoicePdfText, LabelledFieldsThenLargestAmount)
{
    // The labelled total 1,100.00 is taken and not the 1,037.74 or 62.26 from the line above it,
    // and it loses its comma.
    std::string invoice = "电子发票（普通发票）\n发票号码： 24112000000012345678\n开票日期：2024年01月05日\n"
                          "购买方名称：上海某某有限公司\n销售方名称：杭州某某科技有限公司\n"
                          "合计 ¥1,037.74 ¥62.26\n价税合计(小写) ¥1,100.00\n";
    EXPECT_EQ(extract_direct_invoice_fields_from_pdf_text(invoice),
        (Json { { "invoice_number", "24112000000012345678" }, { "seller", "杭州某某科技有限公司" },
            { "purchaser", "上海某某有限公司" }, { "amount", "1100.00" }, { "invoice_date", "2024-01-05" } }));
    // The date follows 开票 and not the full label 开票日期, so it is left out of the result.
    EXPECT_EQ(extract_direct_invoice_fields_from_pdf_text("价税合计（小写）¥110.00 税额 10.00 开票 2024.01.05"),
        (Json { { "amount", "110.00" } }));
    // A labelled amount wins even against a larger one without a label: 12.50 is kept and 99.00
    // ignored.
    EXPECT_EQ(extract_direct_invoice_fields_from_pdf_text("发票金额：￥ 12.50 其它 99.00"), (Json { { "amount", "12.50" } }));
    EXPECT_EQ(extract_direct_invoice_fields_from_pdf_text("发票代码:031001900111"), (Json { { "invoice_code", "031001900111" } }));
}

}
}
