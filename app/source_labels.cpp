/*
 * Turns source records and failure texts into short display texts: quota messages, stable labels
 * for URL candidates and shortened paths. The functions share no state, and a label depends only
 * on the identity fields of its record.
 */
#include "app/source_labels.h"

#include "core/unicode.h"
#include "net/url_trace_sanitizer.h"
#include "run/stage_reporter.h"

namespace tallywick::app {

std::string member_text(core::Json const& object, std::string_view key)
{
    core::Json const* member = core::json_member(object, key);
    if (!member || member->is_null())
        return {};
    return member->is_string() ? member->get<std::string>() : member->dump();
}

std::string resolve_quota_message(std::string_view error_text)
{
    std::string lower = core::unicode_lower(error_text);
    // The markers are matched against lower-cased text, so a new one must be written in lower
    // case.
    for (std::string_view marker : { "status code 402", "402 client error", "payment required", "余额不足", "额度不足",
             "quota", "insufficient balance", "insufficient_quota", "billing" })
        if (lower.find(marker) != std::string::npos)
            return std::string(run::QUOTA_EXHAUSTED_MESSAGE);
    return {};
}

std::string url_candidate_label(core::Json const& info)
{
    // An empty second key means there is no fallback; a first member that is null or empty text
    // counts as absent.
    auto first_of = [&](std::string_view a, std::string_view b) {
        std::string value = member_text(info, a);
        return value.empty() && !b.empty() ? member_text(info, b) : value;
    };
    core::Json identity = core::Json::object();
    identity["source_url"] = first_of("source_url", "filepath");
    identity["email_id"] = first_of("email_id", "source_email_id");
    identity["provider_family"] = first_of("provider_family", "");
    return "URL-candidate-" + net::stable_hash(identity).substr(0, 12);
}

std::string user_safe_source_reference(std::string_view path)
{
    if (path.empty())
        return {};
    std::string lower = core::unicode_lower(path.substr(0, 8));
    if (lower.starts_with("http://") || lower.starts_with("https://"))
        return std::string(path);
    std::string_view trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.remove_suffix(1);
    // Either separator counts: "in\docs/a.pdf/" gives "a.pdf", while "/" trims to nothing and
    // comes back whole.
    auto cut = trimmed.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    return last.empty() ? std::string(path) : std::string(last);
}

}
