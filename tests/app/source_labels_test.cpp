/*
 * Checks three small helpers that turn internal data into text fit for the user: an error text
 * into a quota message, a link into a stable short label, and a path or address into a reference
 * without folders. They are independent of each other and need no setup.
 */
#include "app/source_labels.h"

#include <gtest/gtest.h>

namespace tallywick::app {
namespace {

using core::Json;

TEST(SourceLabels, QuotaMessageOnlyForQuotaAndPaymentTexts)
{
    std::string const quota = "GLM API 额度已耗尽，请充值或更换可用的 API Key。";
    // Matching ignores case and looks inside longer texts. 401 is a failed login, not a lack of
    // credit, and must not ask the user to top up.
    std::pair<char const*, bool> const cases[] = {
        { "HTTP Status Code 402", true },
        { "402 Client Error: Payment Required", true },
        { "账户余额不足", true },
        { "Insufficient_Quota for model", true },
        { "billing hard limit", true },
        { "status code 401", false },
        { "timeout", false },
        { "", false },
    };
    for (auto const& [text, exhausted] : cases)
        EXPECT_EQ(resolve_quota_message(text), exhausted ? quota : "") << text;
}

TEST(SourceLabels, CandidateLabelHashesTheLinksIdentity)
{
    // The address, the mail's id and the provider family together make up the label, shown as 12
    // hex digits; changing the family alone gives another label.
    Json link { { "source_url", "https://fp.example.cn/d?id=7" }, { "email_id", "m-1" }, { "provider_family", "baiwang" } };
    EXPECT_EQ(url_candidate_label(link), "URL-candidate-bce5b24557ed");
    // The fallbacks name the same link.
    Json fallback { { "filepath", "https://fp.example.cn/d?id=7" }, { "source_email_id", "m-1" },
        { "provider_family", "baiwang" } };
    EXPECT_EQ(url_candidate_label(fallback), url_candidate_label(link));
    // The first key wins over its fallback; absent values are empty text.
    Json both = link;
    both["filepath"] = "/staging/other.pdf";
    EXPECT_EQ(url_candidate_label(both), url_candidate_label(link));
    EXPECT_EQ(url_candidate_label(Json::object()), "URL-candidate-ccccf93e189c");
    Json other = link;
    other["provider_family"] = "nuonuo";
    EXPECT_NE(url_candidate_label(other), url_candidate_label(link));
}

TEST(SourceLabels, SourceReferenceShowsNoFolders)
{
    // Web addresses stay whole, while a path keeps its last part, with either kind of slash and
    // after trailing ones are removed. "///" has no last part, so it is returned as it came.
    std::pair<char const*, char const*> const cases[] = {
        { "", "" },
        { "https://fp.example.cn/a/b.pdf", "https://fp.example.cn/a/b.pdf" },
        { "HTTP://Example.cn/x", "HTTP://Example.cn/x" },
        { "/home/u/staging/发票.pdf", "发票.pdf" },
        { "C:\\Users\\u\\发票\\a.pdf", "a.pdf" },
        { "/home/u/folder///", "folder" },
        { "a.pdf", "a.pdf" },
        { "///", "///" },
    };
    for (auto const& [path, shown] : cases)
        EXPECT_EQ(user_safe_source_reference(path), shown) << path;
}

}
}
