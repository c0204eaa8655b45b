#pragma once

#include "core/json.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::extract {

inline constexpr std::string_view LAYOUT_PARSING_PATH = "/api/paas/v4/layout_parsing";
inline constexpr std::string_view CHAT_COMPLETIONS_PATH = "/api/paas/v4/chat/completions";
// The model service's address unless the settings name another (a company gateway).
inline constexpr std::string_view DEFAULT_GLM_API_BASE = "https://open.bigmodel.cn";
inline constexpr double MAX_REQUEST_TIMEOUT_SECONDS = 600.0;

// Throws GlmArgumentValueError "timeout_seconds is outside the safe range" for a value
// that is not finite, not above zero, or above 600 s.
double check_timeout_seconds(double seconds);

// One named model of the service, immutable.
class ModelProfile {
public:
    // Checks in order: non-empty name after trimming ("model name is required"), an
    // endpoint starting with "https://" ("HTTPS model endpoint is required"), a
    // positive concurrency ("max_concurrency must be positive"), the timeout check.
    ModelProfile(std::string name, std::string endpoint, int max_concurrency = 2, double timeout_seconds = 60.0,
        std::optional<std::string> fallback_name = std::nullopt);

    std::string const& name() const { return m_name; }
    std::string const& endpoint() const { return m_endpoint; }
    int max_concurrency() const { return m_max_concurrency; }
    double timeout_seconds() const { return m_timeout_seconds; }
    // The profile a caller may turn to; the runtime never reads it.
    std::optional<std::string> const& fallback_name() const { return m_fallback_name; }

    ModelProfile with_max_concurrency(int max_concurrency) const;

private:
    std::string m_name;
    std::string m_endpoint;
    int m_max_concurrency { 2 };
    double m_timeout_seconds { 60.0 };
    std::optional<std::string> m_fallback_name;
};

// Profiles by alias ("ocr", "text", "vision_quality").
using ModelProfiles = std::map<std::string, ModelProfile>;

// The three profiles on the default service address.
extern ModelProfiles const DEFAULT_PROFILES;

// The profiles on the base address (trailing "/" dropped) plus their paths.
ModelProfiles profiles_for_api_base(std::string_view api_base);

// The service address the settings name (`glm_api_base`), trimmed without trailing
// "/"; the default when the key is absent, not text or blank. Not checked here.
std::string glm_api_base_from_settings(core::Json const& settings);

// Whether an address may serve as the service's base: "https://" and a host after it,
// no blanks or control characters.
bool is_valid_glm_api_base(std::string_view api_base);

// "模型服务地址必须以 https:// 开头" — the message for a refused address.
inline constexpr std::string_view GLM_API_BASE_REFUSED_MESSAGE = "模型服务地址必须以 https:// 开头，请检查高级设置中的模型服务地址";

// A fresh copy of the profiles on the settings' address, each ceiling lowered (never
// raised) by `glm_profile_limits`: an integer value clamped to [1, default]; a
// boolean or unreadable value keeps the default; unknown aliases are ignored. An
// address that is not valid throws GlmArgumentValueError
// "HTTPS model endpoint is required" (the key never goes anywhere but HTTPS).
ModelProfiles default_profiles(core::Json const& settings = core::Json::object());

}
