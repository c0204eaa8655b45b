// Link decisions over one large mail: a 1 MB Chinese body with 500 distinct provider
// links of every family (seven direct-invoice families and Baiwang), read per link and
// read once per mail, and the provider groups those links form.
//
//   provider_rules_bench [body KiB] [link count]    (default: 1024 500)

#include "providers/direct_invoice_rules.h"
#include "mail/candidate_decisions.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace tallywick;
using Clock = std::chrono::steady_clock;

namespace {

// An order notice that runs long: a greeting, then item lines with amounts and dates,
// but no labelled invoice date or number, so every fallback reads the whole text.
std::string make_body(size_t target_bytes)
{
    std::string body = "尊敬的客户，您好：\n感谢您在本店购物，以下是您的订单明细，电子发票稍后开具。\n";
    static char const* const items[] = { "办公用品", "打印纸", "墨盒", "文件夹", "签字笔", "笔记本", "订书机", "计算器" };
    // The size is tested before each line is added, so the body ends slightly past the target. A
    // target of 0 leaves just the greeting and the closing sentence.
    for (size_t line = 0; body.size() < target_bytes; ++line) {
        // The first line carries "第1行", item 办公用品, A0, quantity 1 and price 3.10. The part after
        // the point runs from 10 to 99, so it has two digits without padding.
        body += "第" + std::to_string(line + 1) + "行 商品：" + items[line % 8] + " 规格 A" + std::to_string(line % 97)
            + " 数量 " + std::to_string(1 + line % 9) + " 单价 " + std::to_string(3 + line % 500) + "."
            + std::to_string(10 + line % 90) + " 元，备注：请保留本邮件以便核对账单。\n";
    }
    body += "如有疑问请联系客服。";
    return body;
}

// Cycles through eight URL shapes by i % 8, so the families are interleaved and evenly spread: 500
// links give 63 to each of cases 0 to 3 and 62 to each of the others.
std::vector<std::string> make_links(size_t count)
{
    std::vector<std::string> urls;
    for (size_t i = 0; urls.size() < count; ++i) {
        // The index goes into each URL through n, so no two links are equal even within one
        // family: links 0 and 8 share a shape but carry 100000 and 100008.
        std::string n = std::to_string(100000 + i);
        switch (i % 8) {
        case 0:
            urls.push_back("https://dppt.beijing.chinatax.gov.cn:8443/kpfw/fpjfzz/v1/exportDzfpwjEwm?Jym=" + n
                + "&Fphm=2411200000001" + n + "&Kprq=20240105&czsj=1");
            break;
        case 1:
            urls.push_back("https://fp.bwjf.cn/downSignInvoice?id=" + n);
            break;
        case 2:
            urls.push_back("https://api.fpyun.com/invoice/qd/download/getInvoiceFile?fptqm=" + n + "&wjgs=OFD");
            break;
        case 3:
            urls.push_back("https://nnfp.jss.com.cn/scan-invoice/printQrcode?paramList=" + n);
            break;
        case 4:
            urls.push_back("https://invoice.pinduoduo.com/invoice/2024/pdf/" + n + ".pdf");
            break;
        case 5:
            urls.push_back("https://invoice-prod.s3.cn-north-1.jdcloud-oss.com/digital-invoice/2024/" + n + ".xml");
            break;
        case 6:
            urls.push_back("https://download.kpbyd.com/hub/files/download?fileCode=F" + n + "_PDF");
            break;
        default:
            urls.push_back("https://pis.baiwang.com/bwmg/mix/bw/downloadFormat?param=P" + n + "&formatType=PDF");
            break;
        }
    }
    return urls;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Spreads a total over the links: 0.5 s for 500 links prints as 1.000 ms/link. The division is in
// floating point, so a count of 0 prints inf or nan instead of trapping.
void report(char const* label, double seconds, size_t links)
{
    std::printf("%-44s %9.3f s  %9.3f ms/link\n", label, seconds, seconds * 1000.0 / double(links));
}

}

int main(int argc, char** argv)
{
    size_t body_kib = argc > 1 ? size_t(std::atol(argv[1])) : 1024;
    size_t link_count = argc > 2 ? size_t(std::atol(argv[2])) : 500;

    std::string body = make_body(body_kib * 1024);
    std::string subject = "您收到一张【杭州某某科技有限公司】开具的发票";
    std::string sender = "noreply@invoice.example.com";
    std::vector<std::string> urls = make_links(link_count);
    std::printf("body %zu bytes, %zu links\n", body.size(), urls.size());

    // Every result of one path is compared with the other's, so neither can be skipped.
    size_t mismatches = 0;

    // Kept in URL order as the reference for the next step, which compares by index.
    std::vector<core::Json> per_link;
    auto start = Clock::now();
    for (auto const& url : urls)
        per_link.push_back(providers::extract_direct_invoice_email_fields(body, url, subject));
    report("expected fields, mail read per link", seconds_since(start), urls.size());

    start = Clock::now();
    // Read after the clock starts, so the one-time cost of scanning the mail is part of the
    // per-link figure. The comparisons in the loop are timed as well.
    providers::DirectInvoiceMailFacts mail = providers::read_direct_invoice_mail_facts(body, subject);
    for (size_t i = 0; i < urls.size(); ++i)
        mismatches += providers::extract_direct_invoice_email_fields(mail, urls[i]) != per_link[i];
    report("expected fields, mail read once", seconds_since(start), urls.size());

    // Worked out once outside the timers, because both ways of deciding take the same tier.
    int tier = mail::classify_email_tier(sender, subject, body);
    mail::AttachmentExtensions own;
    std::vector<mail::CandidateDecision> decisions;
    start = Clock::now();
    for (auto const& url : urls) {
        mail::LinkCandidate link { url, "下载发票", tier, sender, subject, body };
        decisions.push_back(mail::decide_body_link(link, own));
    }
    report("link decisions, texts compared per link", seconds_since(start), urls.size());

    start = Clock::now();
    // Built inside the timed span from the same three strings the candidates receive, so both runs
    // decide on equal input and the setup cost is counted.
    mail::LinkMessageFacts facts(sender, subject, body);
    for (size_t i = 0; i < urls.size(); ++i) {
        mail::LinkCandidate link { urls[i], "下载发票", tier, sender, subject, body };
        // The comparison yields 0 or 1, so a differing decision adds exactly one.
        mismatches += mail::decide_body_link(link, own, facts) != decisions[i];
    }
    report("link decisions, message facts read once", seconds_since(start), urls.size());

    // Provider groups as harvesting forms them: with the seller in the subject, all links
    // of one family share a group.
    auto group_of = [&](mail::CandidateDecision const& decision) {
        // The dereference requires each decision to carry link keys. The returned pair holds its
        // own copy of the family, and the constant "42" is the same for each link, so it cannot
        // split a group.
        mail::LinkDecisionKeys const& link = *decision.link;
        return std::pair { link.provider_family,
            mail::build_provider_group_key(link.provider_family, "42", { link.source_url }, link.provider_expected_fields) };
    };
    // For each link this path copies the group's list, appends one URL and collects the whole list
    // again, so the work grows with the square of the group size. A new key starts from an empty
    // list.
    std::map<std::string, std::vector<std::string>> recollected;
    start = Clock::now();
    for (auto const& decision : decisions) {
        auto [family, key] = group_of(decision);
        std::vector<std::string> so_far = recollected[key];
        so_far.push_back(decision.link->source_url);
        recollected[key] = mail::collect_provider_group_urls(family, so_far);
    }
    report("group URLs, recollected per link", seconds_since(start), urls.size());

    std::map<std::string, mail::ProviderGroupUrls> grown;
    start = Clock::now();
    for (auto const& decision : decisions) {
        auto [family, key] = group_of(decision);
        // try_emplace builds a group from the family just when the key is new and otherwise
        // returns the existing one, so add() runs once per link in either case.
        grown.try_emplace(key, family).first->second.add(decision.link->source_url);
    }
    report("group URLs, grown one by one", seconds_since(start), urls.size());
    // Both maps were filled through group_of from the same decisions, so they hold the same keys
    // and this lookup inserts nothing.
    for (auto const& [key, group] : grown)
        mismatches += group.urls() != recollected[key];

    // A subject that speaks of an invoice download makes every link Baiwang's: one group
    // of all of them.
    std::vector<std::string> one_group;
    // The family is passed directly and group_of is not used, which puts the full list in one
    // group: 500 links hand over at most 1 + 2 + ... + 500 = 125,250 URLs.
    start = Clock::now();
    for (auto const& url : urls) {
        std::vector<std::string> so_far = one_group;
        so_far.push_back(url);
        one_group = mail::collect_provider_group_urls("baiwang", so_far);
    }
    report("one group of all links, recollected per link", seconds_since(start), urls.size());
    start = Clock::now();
    mail::ProviderGroupUrls single("baiwang");
    for (auto const& url : urls)
        single.add(url);
    report("one group of all links, grown one by one", seconds_since(start), urls.size());
    mismatches += single.urls() != one_group;

    // Timings do not affect the exit code; a single mismatch makes it 1.
    std::printf("%zu groups, %zu mismatches\n", grown.size(), mismatches);
    return mismatches == 0 ? 0 : 1;
}
