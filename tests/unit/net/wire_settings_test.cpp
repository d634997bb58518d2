#include "app/net/wire_settings.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_set>

using namespace zephra;
using namespace zephra::wire_settings;

TEST(WireSettings, NormalizeUrl) {
    EXPECT_EQ(_normalize_url("https://a.b///"), "https://a.b");
    EXPECT_EQ(_normalize_url("///"), "");
    EXPECT_EQ(_normalize_url(""), "");
    EXPECT_EQ(_normalize_url("https://a.b/ "), "https://a.b/ ");
}

TEST(WireSettings, LlmServiceUrlFallsBackToTheApiBase) {
    EXPECT_EQ(llm_service_url_from("", "https://api"), "https://api");
    EXPECT_EQ(llm_service_url_from(" \t", "https://api"), "https://api");
    EXPECT_EQ(llm_service_url_from("https://llm/ ", "https://api"), "https://llm/ ");
    EXPECT_EQ(llm_service_url_from("https://llm//", "https://api"), "https://llm");
    EXPECT_EQ(BUILD_CONFIG.llm_service_url, BUILD_CONFIG.api_base_url);
}

TEST(WireSettings, BuiltValues) {
    EXPECT_EQ(BUILD_CONFIG.api_base_url, _normalize_url(BUILD_CONFIG.api_base_url));
    EXPECT_EQ(issuer_from("https://id.example///"), "https://id.example/");
    EXPECT_EQ(LOGTO_ISSUER.back(), '/');
    EXPECT_NE(LOGTO_ISSUER.substr(0, LOGTO_ISSUER.size() - 1).back(), '/');
    EXPECT_EQ(UITARS_DEFAULT_BASE_URL, UITARS_4090_BASE_URL + "/v1");
    EXPECT_EQ(HTTP_TIMEOUT, 10.0);
    EXPECT_EQ(HTTP_MAX_RETRIES, 3);
    EXPECT_EQ(WIRE_LINE_RETRIES, 2);
    EXPECT_TRUE(REQUEST_ENCRYPT);
    EXPECT_EQ(LOGTO_REDIRECT_PORT, 57643);
}

TEST(WireSettings, BuildConfigIsAnImmutableValue) {
    static_assert(!std::is_copy_assignable_v<BuildConfig>);
    static_assert(std::is_const_v<std::remove_reference_t<decltype(BUILD_CONFIG.api_base_url)>>);
    BuildConfig a{"x", "y"}, b{"x", "y"}, c{"x", "z"};
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
    std::unordered_set<BuildConfig> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

TEST(WireSettings, UitarsKeySelection) {
    EXPECT_EQ(uitars_api_key(), UITARS_API_KEY);
    EXPECT_EQ(uitars_api_key_from(true, false, "  ", "", "dflt"), "dflt");
    EXPECT_EQ(uitars_api_key_from(true, false, " k ", "", "dflt"), "k");
    EXPECT_EQ(uitars_api_key_from(true, true, "", " m ", "dflt"), "m");
    EXPECT_EQ(uitars_api_key_from(true, true, "a", "m", "dflt"), "a");
}
