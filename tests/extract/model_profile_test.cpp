/*
 * Pins the built-in table of model profiles and the ways settings may change it. Settings can
 * lower a profile's concurrency or move the endpoints to another HTTPS address. An unusable limit
 * leaves the default in force, whereas an unusable address throws. The constructor makes its own
 * checks, which are compared by message text.
 */
#include "extract/glm_request_error.h"
#include "extract/model_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tallywick::extract;
using tallywick::core::Json;

TEST(ModelProfile, DefaultProfilesMatchTheServiceTable)
{
    auto const& ocr = DEFAULT_PROFILES.at("ocr");
    EXPECT_EQ(ocr.name(), "glm-ocr");
    EXPECT_EQ(ocr.endpoint(), "https://open.bigmodel.cn/api/paas/v4/layout_parsing");
    EXPECT_EQ(ocr.timeout_seconds(), 90.0);
    // The fallback is an alias, a key of this same table, not a model name. The profile it leads
    // to has no fallback, so the chain ends there.
    EXPECT_EQ(ocr.fallback_name(), "vision_quality");
    auto const& text = DEFAULT_PROFILES.at("text");
    EXPECT_EQ(text.name(), "glm-4-flash");
    EXPECT_EQ(text.endpoint(), "https://open.bigmodel.cn/api/paas/v4/chat/completions");
    EXPECT_EQ(text.timeout_seconds(), 60.0);
    auto const& vision = DEFAULT_PROFILES.at("vision_quality");
    EXPECT_EQ(vision.name(), "glm-4.5v");
    EXPECT_EQ(vision.timeout_seconds(), 120.0);
    EXPECT_FALSE(vision.fallback_name());
    for (auto const& [alias, profile] : DEFAULT_PROFILES)
        EXPECT_EQ(profile.max_concurrency(), 2) << alias;
}

TEST(ModelProfile, SettingsLimitsLowerButNeverRaiseCeilings)
{
    // Numbers are held between 1 and the default of 2: 5 gives 2, and -3 gives 1. Fractions are
    // cut, so 1.7 gives 1. Booleans are not taken as 1 or 0 but ignored, like null and unreadable
    // text.
    struct Case {
        Json limit;
        int expected;
    } cases[] = {
        { 5, 2 }, { 0, 1 }, { -3, 1 }, { 1, 1 }, { true, 2 }, { false, 2 }, { "1", 1 }, { "abc", 2 }, { 1.7, 1 },
        { nullptr, 2 }, { Json::array(), 2 },
    };
    for (auto const& c : cases) {
        auto profiles = default_profiles(Json { { "glm_profile_limits", { { "text", c.limit }, { "nope", 1 } } } });
        EXPECT_EQ(profiles.at("text").max_concurrency(), c.expected) << c.limit.dump();
        EXPECT_EQ(profiles.at("ocr").max_concurrency(), 2);
        EXPECT_FALSE(profiles.contains("nope"));
    }
}

TEST(ModelProfile, ServiceAddressComesFromSettingsAndMustBeHttps)
{
    // Outer blanks and the trailing slash go before the path is joined on; the port and the path
    // prefix stay.
    auto profiles = default_profiles(Json { { "glm_api_base", " https://gw.corp.example:8443/glm/ " } });
    EXPECT_EQ(profiles.at("ocr").endpoint(), "https://gw.corp.example:8443/glm/api/paas/v4/layout_parsing");
    EXPECT_EQ(profiles.at("text").endpoint(), "https://gw.corp.example:8443/glm/api/paas/v4/chat/completions");
    EXPECT_EQ(default_profiles(Json { { "glm_api_base", "" } }).at("text").endpoint(),
        DEFAULT_PROFILES.at("text").endpoint());
    for (char const* refused : { "http://open.bigmodel.cn", "ftp://x", "https://", "open.bigmodel.cn", "https://a b" }) {
        EXPECT_FALSE(is_valid_glm_api_base(refused)) << refused;
        EXPECT_THROW(default_profiles(Json { { "glm_api_base", refused } }), GlmArgumentValueError) << refused;
    }
    EXPECT_TRUE(is_valid_glm_api_base("https://10.0.0.5"));
}

TEST(ModelProfile, ConstructionChecks)
{
    // Construction runs inside the try block. If nothing is thrown the result is empty, so a check
    // that stops working fails the comparison.
    auto message_of = [](auto make) -> std::string {
        try {
            make();
        } catch (tallywick::core::Failure const& failure) {
            return failure.text();
        }
        return "";
    };
    EXPECT_EQ(message_of([] { ModelProfile("  ", "https://x"); }), "model name is required");
    EXPECT_EQ(message_of([] { ModelProfile("m", "http://x"); }), "HTTPS model endpoint is required");
    EXPECT_EQ(message_of([] { ModelProfile("m", "https://x", 0); }), "max_concurrency must be positive");
    // NaN compares false with everything, so a test for "too small or too large" alone would let
    // it through. The upper bound of 600 itself is accepted below.
    for (double timeout : { 0.0, -1.0, 601.0, std::nan(""), std::numeric_limits<double>::infinity() })
        EXPECT_EQ(message_of([&] { ModelProfile("m", "https://x", 1, timeout); }), "timeout_seconds is outside the safe range")
            << timeout;
    EXPECT_EQ(ModelProfile(" m ", "https://x", 1, 600.0).name(), "m");
}
