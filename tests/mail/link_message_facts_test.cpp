/*
 * Checks that deciding a mail link from facts read once per message gives the same JSON as
 * deciding it from the message's own texts. messages() and links_of_every_kind() supply the
 * inputs, and the first test crosses them so that every message meets every URL. Further tests
 * cover which part of a message yields a hint, what happens when the facts belong to other texts,
 * and URL groups grown one link at a time. The overloads without facts, and
 * collect_provider_group_urls(), serve as the reference results.
 */
#include "mail/candidate_decisions.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

using core::Json;

// Holds the texts as strings so that a link and its facts can be built from the very same buffers,
// which describes() asks for. The name only labels failure traces.
struct Message {
    char const* name;
    std::string sender;
    std::string subject;
    std::string body;
};

// The order matters: FactsOfOtherTextsAreNotUsed picks entries 2 and 6 by index, so new messages
// belong at the end.
std::vector<Message> messages()
{
    // Builds a long body full of numbers but free of invoice labels: item 0 costs 20.50 and item
    // 299 costs 319.50.
    std::string order;
    for (int i = 0; i < 300; ++i)
        order += "第" + std::to_string(i) + "项 打印纸 单价 " + std::to_string(20 + i) + ".50 元 ";
    return {
        { "baiwang notice", "noreply@baiwang.com", "您的电子发票下载通知",
            "尊敬的用户，您好：杭州某某科技有限公司为您开具了电子发票，发票金额：¥1,100.00元\n开票日期：2024年01月05日\n"
            "发票号码：24112000000012345678" },
        { "baiwang wrapper sender", "yun001@baiwang.com", "电子发票", "您好：某某公司为您开具了电子发票" },
        { "nuonuo subject seller", "invoice@nuonuo.example", "您收到一张【北京 某某科技有限公司】开具的发票",
            "请查收 24112000000099998888，开票日期：2024年 3月 9日 … 2024-03-10" },
        { "chinatax subject number", "noreply@tax.example", "发票号:12345678 数电发票", "订单 20231130 已完成" },
        { "long order without labels", "shop@example.com", "订单通知", order },
        { "sender alone names the platform", "Notice@BaiWang.com", "通知", "请查收" },
        { "spaced subject", "shop@example.com", " 发票\u3000下载 提醒", "请查收" },
        { "reimbursement body", "travel@example.com", "行程确认", "请及时报销 差旅 2023.12.1" },
        { "nothing to go on", "news@example.com", "Monthly news", "Thank you for reading" },
        { "empty", "", "", "" },
    };
}

// Mixes provider downloads, a preview, ordinary pages, a URL whose provider name is only user
// information before the @, and a mailto link. Several anchors are empty, so the URL and the
// message texts have to decide alone.
std::vector<std::pair<std::string, std::string>> links_of_every_kind()
{
    return {
        { "https://dppt.beijing.chinatax.gov.cn:8443/kpfw/fpjfzz/v1/exportDzfpwjEwm?Jym=1&Fphm=24112000000012340000&Kprq=20240105",
            "下载" },
        { "https://fp.bwjf.cn/downSignInvoice?id=9&sellerName=%E7%94%B2", "" },
        { "https://api.fpyun.com/invoice/qd/download/getInvoiceFile?fptqm=abc&wjgs=OFD", "点击下载" },
        { "https://nnfp.jss.com.cn/AbC12345", "查看发票" },
        { "https://invoice.pinduoduo.com/invoice/2024/pdf/a.pdf", "" },
        { "https://invoice-prod.s3.cn-north-1.jdcloud-oss.com/digital-invoice/2024/a.xml", "" },
        { "https://download.kpbyd.com/hub/files/download?fileCode=AB12_OFD", "" },
        { "https://pis.baiwang.com/bwmg/mix/bw/downloadFormat?param=P1&formatType=PDF", "PDF" },
        { "https://fp.baiwang.com/preview?id=1", "预览" },
        { "https://fp.baiwang.com@example.com/p", "" },
        { "https://files.example.com/receipt/2024.pdf", "receipt" },
        { "https://news.example.com/unsubscribe?u=1", "退订" },
        { "https://www.linkedin.com/company/x", "LinkedIn" },
        { "https://www.bwjf.cn/resourceCenter", "" },
        { "mailto:billing@example.com", "联系我们" },
    };
}

// Decisions with a message's facts read once must be exactly those made link by link
// from the message's own texts, and their provider parts those of the per-link rules.
TEST(LinkMessageFacts, DecisionsEqualThoseReadPerLink)
{
    AttachmentExtensions const bundle { { "invoice", { ".pdf", ".xml" } } };
    for (auto const& message : messages()) {
        int tier = classify_email_tier(message.sender, message.subject, message.body);
        LinkMessageFacts facts(message.sender, message.subject, message.body);
        for (auto const& [url, anchor] : links_of_every_kind()) {
            SCOPED_TRACE(std::string(message.name) + " | " + url);
            LinkCandidate link { url, anchor, tier, message.sender, message.subject, message.body };
            // Without this match the link would be decided from its own texts, and the comparisons
            // below would pass without exercising the facts at all.
            ASSERT_TRUE(facts.describes(link));

            Json once = decide_body_link(link, bundle, facts).to_json();
            EXPECT_EQ(once, decide_body_link(link, bundle).to_json());
            EXPECT_EQ(build_link_candidate_decision(link, facts).to_json(), build_link_candidate_decision(link).to_json());

            // The family found from the raw sender and subject is the reference for both the facts
            // overload and the family stored in the decision.
            std::string family = detect_provider_family(url, message.sender, message.subject);
            EXPECT_EQ(detect_provider_family(url, facts), family);
            EXPECT_EQ(once.at("provider_family"), family);
            // Uses the source_url that the decision reports, not the loop's url, so both sides
            // build their fields from the same link text.
            Json expected = build_provider_expected_fields(family, once.at("source_url").get<std::string>(), message.body,
                message.subject);
            EXPECT_EQ(build_provider_expected_fields(family, once.at("source_url").get<std::string>(), facts), expected);
            EXPECT_EQ(once.at("provider_expected_fields"), expected);
        }
    }
}

// Each part of the message is read for the hints a plain link leans on.
TEST(LinkMessageFacts, HintsComeFromSenderSubjectAndBody)
{
    struct Case {
        char const* sender;
        char const* subject;
        char const* body;
        char const* reason;
    };
    // The first three rows put a document word in the sender, the subject and the body in turn,
    // and the next three do the same with a billing word. The last row has neither and shows the
    // reason code that remains when no part gives a hint.
    Case const cases[] {
        { "invoice@shop.example", "Monthly news", "Thank you", "B_LINK_DOCUMENT_HINT" },
        { "news@shop.example", "Your 账单", "Thank you", "B_LINK_DOCUMENT_HINT" },
        { "news@shop.example", "Monthly news", "点击查看详情", "B_LINK_DOCUMENT_HINT" },
        { "bill@shop.example", "Monthly news", "Thank you", "B_LINK_BILLING_HINT" },
        { "news@shop.example", "PAYMENT done", "Thank you", "B_LINK_BILLING_HINT" },
        { "news@shop.example", "Monthly news", "付款成功", "B_LINK_BILLING_HINT" },
        { "news@shop.example", "Monthly news", "Thank you", "B_NON_PROVIDER_LOW_CONFIDENCE_URL_RETAINED" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " | " + c.subject + " | " + c.body);
        LinkMessageFacts facts(c.sender, c.subject, c.body);
        // URL, anchor and tier stay the same for every row, so a different reason code can only
        // come from the message texts.
        LinkCandidate link { "https://shop.example/orders/1", "", 4, c.sender, c.subject, c.body };
        EXPECT_EQ(build_link_candidate_decision(link, facts).to_json().at("prefilter_reason_code"), c.reason);
    }
}

// Facts read from another message's texts never decide a link: it is decided from its own.
TEST(LinkMessageFacts, FactsOfOtherTextsAreNotUsed)
{
    // The two references below point into this vector, so it must stay alive and unchanged until
    // the test ends.
    auto all = messages();
    Message const& nuonuo = all[2];
    Message const& plain = all[6];
    LinkMessageFacts other(plain.sender, plain.subject, plain.body);

    // Equal text in another buffer is a different message as far as the facts know.
    std::string copied_subject = nuonuo.subject;
    LinkCandidate link { "https://nnfp.jss.com.cn/AbC12345", "", 2, nuonuo.sender, copied_subject, nuonuo.body };
    EXPECT_FALSE(other.describes(link));
    // Sender and body are the original buffers here and only the subject is a copy, so one
    // differing part is enough to break the match.
    EXPECT_FALSE(LinkMessageFacts(nuonuo.sender, nuonuo.subject, nuonuo.body).describes(link));

    Json decision = build_link_candidate_decision(link, other).to_json();
    EXPECT_EQ(decision, build_link_candidate_decision(link).to_json());
    // The values show that the link's own message was read: the blank inside the bracketed seller
    // name is dropped, the number comes from the body, and of the two dates there the hyphenated
    // one is taken.
    EXPECT_EQ(decision.at("provider_expected_fields"),
        (Json { { "invoice_number", "24112000000099998888" }, { "seller", "北京某某科技有限公司" },
            { "invoice_date", "2024-03-10" }, { "preferred_kind", "pdf" } }));

    CandidateDecision augmented;
    // Augmenting an existing decision must reject the foreign facts as well and arrive at the same
    // fields.
    augment_link_decision(augmented, link, other);
    EXPECT_EQ(augmented.to_json().at("provider_expected_fields"), decision.at("provider_expected_fields"));
}

// Growing a group one URL at a time lists what recollecting all of its URLs lists.
TEST(ProviderGroupUrls, EqualsRecollectingAfterEveryLink)
{
    // Covers surrounding blanks, a trailing tab, an empty entry, one made only of blanks including
    // an ideographic space, exact repeats, and two paths that differ only in letter case.
    std::vector<std::string> const sequence {
        " https://fp.bwjf.cn/u/A1 ", "https://fp.bwjf.cn/u/A1", "", "https://nnfp.jss.com.cn/AbC12345", "\u3000 ",
        "https://fp.bwjf.cn/u/A1\t", "https://nnfp.jss.com.cn/abc12345", "https://nnfp.jss.com.cn/AbC12345",
    };
    for (std::string family : { "baiwang", "nuonuo_scan_invoice", "kpbyd_direct_invoice", "", "other" }) {
        SCOPED_TRACE(family);
        ProviderGroupUrls group(family);
        std::vector<std::string> so_far;
        for (auto const& url : sequence) {
            so_far.push_back(url);
            group.add(url);
            // Comparing after each add, not just at the end, also catches a wrong intermediate
            // list that later URLs would hide.
            EXPECT_EQ(group.urls(), collect_provider_group_urls(family, so_far));
        }
    }
    ProviderGroupUrls baiwang("baiwang");
    for (auto const& url : sequence)
        baiwang.add(url);
    // Eight inputs leave three URLs: blank entries vanish, trimmed repeats collapse, and the two
    // spellings of the path stay apart because letter case counts.
    EXPECT_EQ(baiwang.urls(), (std::vector<std::string> { "https://fp.bwjf.cn/u/A1", "https://nnfp.jss.com.cn/AbC12345",
                                  "https://nnfp.jss.com.cn/abc12345" }));
}

}
}
