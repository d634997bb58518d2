#include <gtest/gtest.h>

#include <cstdlib>

#include "app/agents/model_ids.h"
#include "app/data/paths.h"
#include "app/data/user_options.h"
#include "support/temp_home.h"

using namespace zephra::agents;

TEST(ModelIds, ValidationAndNormalisation) {
    struct Case {
        const char* id;
        bool valid;
        const char* normalised;
        bool backend_default;
    };
    const Case cases[] = {
        {"", true, "pro", true},
        {"   ", true, "pro", true},
        {"pro", true, "pro", true},
        {" pro\t", true, "pro", true},
        {"claude-sonnet-4-6", true, "pro", true},
        {" claude-sonnet-4-6 ", true, "pro", true},
        {"ui-tars-4090", false, "ui-tars-4090", false},
        {" ui-tars-A100 ", false, "ui-tars-A100", false},
        {"gpt-5.5", false, "gpt-5.5", false},
        {"Pro", false, "Pro", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(job_runner_model_is_valid(c.id), c.valid) << c.id;
        EXPECT_EQ(normalize_job_runner_model(c.id), c.normalised) << c.id;
        EXPECT_EQ(is_backend_default_model(c.id), c.backend_default) << c.id;
        EXPECT_FALSE(is_provider_only_model(c.id));
    }
}

TEST(ModelIds, ChoicesAreAFreshCopy) {
    auto first = job_runner_model_choices_for_ui(false);
    ASSERT_EQ(first, (std::vector<ModelChoice>{{"pro", "Pro"}}));
    first.clear();
    EXPECT_EQ(job_runner_model_choices_for_ui(true), (std::vector<ModelChoice>{{"pro", "Pro"}}));
}

TEST(ModelIds, InlineImagesSwitch) {
    ::unsetenv("OVIK_INLINE_IMAGES");
    EXPECT_TRUE(inline_images_enabled());
    struct Case {
        const char* value;
        bool inline_images;
    };
    const Case cases[] = {{"0", false}, {"", false},    {"no", false},  {" YES ", true},
                          {"1", true},  {"On", true},   {"true", true}, {"off", false}};
    for (const auto& c : cases) {
        ::setenv("OVIK_INLINE_IMAGES", c.value, 1);
        EXPECT_EQ(inline_images_enabled(), c.inline_images) << c.value;
    }
}

TEST(ModelIds, ScreenProbeBackend) {
    struct Case {
        const char* grounding_env;
        const char* judge_env;
        const char* any_env;
        bool grounding, judging;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false, false, "claude"},
        {nullptr, "x", nullptr, true, false, "uitars"},
        {" OpenAI ", nullptr, nullptr, true, false, "openai"},
        {nullptr, nullptr, "Claude", true, false, "claude"},
        {"g", "j", nullptr, true, true, "g"},
        {"g", "J", nullptr, false, true, "j"},
        {"  ", "J", nullptr, false, false, "j"},
        {"G", nullptr, nullptr, false, true, "uitars"},
        {"   ", nullptr, nullptr, false, false, "claude"},
    };
    for (const auto& c : cases) {
        auto set = [](const char* name, const char* v) {
            if (v)
                ::setenv(name, v, 1);
            else
                ::unsetenv(name);
        };
        set("SCREEN_PROBE_GROUNDING_MODEL", c.grounding_env);
        set("SCREEN_PROBE_JUDGE_MODEL", c.judge_env);
        set("SCREEN_PROBE_MODEL", c.any_env);
        EXPECT_EQ(configured_screen_probe_backend(c.grounding, c.judging), c.expected) << c.expected;
    }
}

TEST(ModelIds, ScreenProbeFollowsAHandWrittenTaskModel) {
    ::unsetenv("SCREEN_PROBE_GROUNDING_MODEL");
    ::unsetenv("SCREEN_PROBE_JUDGE_MODEL");
    ::unsetenv("SCREEN_PROBE_MODEL");
    const auto file = zephra::paths::SETTINGS_FILE();
    // The settings file only accepts choosable ids, so anything else is
    // written by hand and read back as "pro".
    zephra::test::write_file(file, R"({"job_runner_model": "ui-tars-A100"})");
    EXPECT_EQ(get_configured_task_model(), "pro");
    EXPECT_EQ(configured_screen_probe_backend(), "claude");
}
