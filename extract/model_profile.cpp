/*
 * Builds the model profiles, each with an endpoint, a concurrency ceiling and a timeout, from
 * fixed defaults and two settings. default_profiles() is the path for settings: it reads the base
 * address, refuses a bad one, builds the table with profiles_for_api_base() and then lowers single
 * ceilings with what limit_value() can read. Every profile passes the checks of the ModelProfile
 * constructor, also when it is rebuilt with another concurrency, so a profile that exists has met
 * them.
 */
#include "extract/model_profile.h"

#include "core/ascii.h"
#include "extract/glm_request_error.h"

#include <algorithm>
#include <cmath>

namespace tallywick::extract {

namespace {

// Cuts every byte up to 0x20 from both ends. The unsigned cast matters where char is signed: UTF-8
// bytes from 0x80 up would otherwise be negative and be cut too.
std::string trimmed(std::string_view text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string without_trailing_slashes(std::string text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// A limit value of the settings as an integer: integral numbers, finite reals
// (truncated) and integer texts; booleans and anything else are unreadable.
std::optional<long long> limit_value(core::Json const& value)
{
    if (value.is_boolean())
        return std::nullopt;
    if (value.is_number_integer())
        return value.get<long long>();
    if (value.is_number_float()) {
        double number = value.get<double>();
        // The bound keeps the cast below within long long; 2.9 becomes 2 there.
        if (!std::isfinite(number) || std::fabs(number) > 1e15)
            return std::nullopt;
        return static_cast<long long>(number);
    }
    if (value.is_string()) {
        std::string text = trimmed(value.get<std::string>());
        // With at most 15 characters std::stoll cannot overflow, and the digit check before it
        // refuses texts it would read only in part, such as "2x".
        if (text.empty() || text.size() > 15)
            return std::nullopt;
        size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
        if (at == text.size())
            return std::nullopt;
        for (size_t i = at; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
        return std::stoll(text);
    }
    return std::nullopt;
}

}

double check_timeout_seconds(double seconds)
{
    // NaN compares false with everything, so only the isfinite test stops it.
    if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > MAX_REQUEST_TIMEOUT_SECONDS)
        throw GlmArgumentValueError("timeout_seconds is outside the safe range");
    return seconds;
}

ModelProfile::ModelProfile(std::string name, std::string endpoint, int max_concurrency, double timeout_seconds,
    std::optional<std::string> fallback_name)
    : m_name(trimmed(name))
    , m_endpoint(std::move(endpoint))
    , m_max_concurrency(max_concurrency)
    , m_timeout_seconds(timeout_seconds)
    , m_fallback_name(std::move(fallback_name))
{
    if (m_name.empty())
        throw GlmArgumentValueError("model name is required");
    if (!m_endpoint.starts_with("https://"))
        throw GlmArgumentValueError("HTTPS model endpoint is required");
    if (m_max_concurrency < 1)
        throw GlmArgumentValueError("max_concurrency must be positive");
    check_timeout_seconds(m_timeout_seconds);
}

ModelProfile ModelProfile::with_max_concurrency(int max_concurrency) const
{
    return ModelProfile(m_name, m_endpoint, max_concurrency, m_timeout_seconds, m_fallback_name);
}

ModelProfiles profiles_for_api_base(std::string_view api_base)
{
    // Both paths begin with "/", so a slash left on the base would be doubled.
    std::string base = without_trailing_slashes(trimmed(api_base));
    std::string layout = base + std::string(LAYOUT_PARSING_PATH);
    std::string chat = base + std::string(CHAT_COMPLETIONS_PATH);
    ModelProfiles profiles;
    // The last argument is an alias of this map, not a model name. "vision_quality" has no
    // fallback itself, so following fallbacks ends there.
    profiles.emplace("ocr", ModelProfile("glm-ocr", layout, 2, 90.0, "vision_quality"));
    profiles.emplace("text", ModelProfile("glm-4-flash", chat, 2, 60.0, "vision_quality"));
    profiles.emplace("vision_quality", ModelProfile("glm-4.5v", chat, 2, 120.0));
    return profiles;
}

ModelProfiles const DEFAULT_PROFILES = profiles_for_api_base(DEFAULT_GLM_API_BASE);

std::string glm_api_base_from_settings(core::Json const& settings)
{
    std::string base = without_trailing_slashes(trimmed(core::json_string(settings, "glm_api_base")));
    return base.empty() ? std::string(DEFAULT_GLM_API_BASE) : base;
}

bool is_valid_glm_api_base(std::string_view api_base)
{
    // A bare scheme loses its slashes here and then fails the prefix test.
    std::string base = without_trailing_slashes(trimmed(api_base));
    if (!base.starts_with("https://") || base.size() == std::string_view("https://").size())
        return false;
    // The ends are already trimmed, so this finds blanks and control bytes inside the address;
    // bytes from 0x80 up pass.
    return std::none_of(base.begin(), base.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7f;
    });
}

ModelProfiles default_profiles(core::Json const& settings)
{
    std::string base = glm_api_base_from_settings(settings);
    if (!is_valid_glm_api_base(base))
        throw GlmArgumentValueError("HTTPS model endpoint is required");
    ModelProfiles profiles = profiles_for_api_base(base);
    core::Json const* limits = core::json_member(settings, "glm_profile_limits");
    if (!limits || !limits->is_object())
        return profiles;
    for (auto const& [alias, value] : limits->items()) {
        auto known = profiles.find(alias);
        if (known == profiles.end())
            continue;
        auto limit = limit_value(value);
        if (!limit)
            continue;
        long long ceiling = known->second.max_concurrency();
        // With a ceiling of 2, a limit of 5 gives 2 and a limit of 0 or -3 gives 1. Clamping in
        // long long comes before the narrowing, so a huge setting cannot wrap.
        int clamped = static_cast<int>(std::clamp<long long>(*limit, 1, ceiling));
        known->second = known->second.with_max_concurrency(clamped);
    }
    return profiles;
}

}
