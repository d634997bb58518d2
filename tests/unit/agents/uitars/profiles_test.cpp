#include "app/agents/uitars/profiles.h"
#include "app/agents/uitars/prompts.h"
#include "app/utils/text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zephra::agents::uitars {
namespace {

const char* kKnown = "['ui-tars-1.0', 'ui-tars-1.5', 'northstar-fast', 'showui', 'ksyun', 'anthropic', 'mini-gui']";

std::string failure_of(std::string_view family) {
    try {
        get_profile(family);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(Profiles, TableHoldsTheSevenFamiliesInOrder) {
    const std::vector<std::string> want = {"ui-tars-1.0", "ui-tars-1.5", "northstar-fast", "showui",
                                           "ksyun",       "anthropic",   "mini-gui"};
    EXPECT_EQ(profile_families(), want);
    for (const auto& f : want) EXPECT_EQ(get_profile(f).family, f);
}

TEST(Profiles, RecordsCarryTheirFamilySettings) {
    const ModelProfile& su = get_profile("showui");
    EXPECT_TRUE(su.dict_literal_grammar);
    EXPECT_FALSE(su.expects_thought_action);
    EXPECT_EQ(su.coord_space, "normalized_01");
    EXPECT_EQ(su.max_tokens, 256);
    EXPECT_TRUE(su.action_aliases.empty());

    const ModelProfile& v15 = get_profile(ModelFamily::UI_TARS_V1_5);
    EXPECT_EQ(&v15, &get_profile("ui-tars-1.5"));
    EXPECT_TRUE(v15.client_preprocess_resize);
    EXPECT_EQ(v15.coord_space, "smart_resize_v15");
    EXPECT_EQ(v15.max_tokens, 65535);
    EXPECT_EQ(v15.temperature, 0.0);
    EXPECT_EQ(v15.top_p, 0.7);
    EXPECT_TRUE(v15.send_top_p);

    const ModelProfile& ks = get_profile("ksyun");
    const ModelProfile& an = get_profile("anthropic");
    EXPECT_EQ(ks.system_prompt, an.system_prompt);
    for (const ModelProfile* p : {&ks, &an}) {
        EXPECT_EQ(p->coord_space, "absolute_pixel");
        EXPECT_FALSE(p->send_top_p);
        EXPECT_TRUE(p->inject_screen_bounds);
    }
    EXPECT_EQ(ks.max_long_edge, 1568);
    EXPECT_EQ(ks.max_pixels, 1150000);
    EXPECT_FALSE(an.max_long_edge);
    EXPECT_FALSE(an.max_pixels);

    const ModelProfile& mg = get_profile("mini-gui");
    EXPECT_EQ(mg.stop_strings, std::vector<std::string>{"<|im_end|>"});
    EXPECT_EQ(mg.stop_token_ids, std::vector<int>{151645});
    EXPECT_TRUE(mg.single_turn_with_text_history);
}

TEST(Profiles, AliasMaps) {
    EXPECT_EQ(get_profile("northstar-fast").alias("key"), "hotkey");
    EXPECT_EQ(get_profile("northstar-fast").alias("hscroll"), "scroll");
    EXPECT_EQ(get_profile("northstar-fast").alias("terminate"), "finished");
    EXPECT_EQ(get_profile("ui-tars-1.5").alias("keypress"), "keypress");
    EXPECT_EQ(get_profile("ui-tars-1.5").alias("left_single"), "click");
    EXPECT_EQ(get_profile("ui-tars-1.5").alias("Click"), "Click");
}

TEST(Profiles, UnknownFamilyNamesTheKnownOnes) {
    EXPECT_EQ(failure_of("UI-TARS-1.5"), std::string("unknown model family: UI-TARS-1.5; known: ") + kKnown);
    EXPECT_EQ(failure_of(" ui-tars-1.5"), std::string("unknown model family:  ui-tars-1.5; known: ") + kKnown);
    EXPECT_EQ(failure_of(""), std::string("unknown model family: ; known: ") + kKnown);
}

TEST(Prompts, TextsHaveTheirLengthsAndEndings) {
    struct Case {
        const std::string& text;
        size_t chars;
        size_t lines;
    };
    const Case cases[] = {{SYSTEM_PROMPT_V1_0, 916, 24},        {SYSTEM_PROMPT_V1_5, 1318, 27},
                          {SYSTEM_PROMPT_MINI_GUI, 892, 25},    {NORTHSTAR_SYSTEM_PROMPT, 2128, 33},
                          {KSYUN_SYSTEM_PROMPT, 2264, 32},      {SHOWUI_SYSTEM_PROMPT, 1647, 22}};
    for (const auto& c : cases) {
        EXPECT_EQ(utils::count_code_points(c.text), c.chars);
        const size_t newlines = static_cast<size_t>(std::count(c.text.begin(), c.text.end(), '\n'));
        EXPECT_EQ(newlines + (c.text.back() == '\n' ? 0 : 1), c.lines);
        EXPECT_EQ(c.text.find('\r'), std::string::npos);
        EXPECT_EQ(c.text.find('\t'), std::string::npos);
    }
    for (const std::string* t : {&SYSTEM_PROMPT_V1_0, &SYSTEM_PROMPT_V1_5, &SYSTEM_PROMPT_MINI_GUI,
                                 &NORTHSTAR_SYSTEM_PROMPT, &KSYUN_SYSTEM_PROMPT})
        EXPECT_TRUE(t->ends_with("\n## User Instruction\n"));
    EXPECT_TRUE(SHOWUI_SYSTEM_PROMPT.ends_with("\nTask: "));
    EXPECT_NE(SYSTEM_PROMPT_V1_5.find("type(content='xxx') # Use escape characters \\', \\\", and \\n in content"),
              std::string::npos);
    EXPECT_NE(SYSTEM_PROMPT_MINI_GUI.find("# Use escape characters \\\\', \\\\\", and \\\\n in content"),
              std::string::npos);
    EXPECT_NE(KSYUN_SYSTEM_PROMPT.find("wait()                                                 # pause"),
              std::string::npos);
    EXPECT_NE(NORTHSTAR_SYSTEM_PROMPT.find("wait()                                                  # pause"),
              std::string::npos);
}

TEST(Prompts, SelectorPicksVersionAndLanguage) {
    EXPECT_EQ(get_system_prompt(), SYSTEM_PROMPT_V1_5);
    const std::string zh = get_system_prompt(UITarsModelVersion::V1_5, "zh");
    EXPECT_EQ(zh.size(), SYSTEM_PROMPT_V1_5.size());
    EXPECT_NE(zh.find("\n- Use Chinese in `Thought` part.\n"), std::string::npos);
    EXPECT_EQ(zh.find("Use English"), std::string::npos);
    for (const char* lang : {"ZH", "zh-CN", " zh"}) EXPECT_EQ(get_system_prompt("1.5", lang), SYSTEM_PROMPT_V1_5);
    EXPECT_EQ(get_system_prompt("2.0", "zh"), SYSTEM_PROMPT_V1_0);
    EXPECT_EQ(get_system_prompt("1.0", "en"), SYSTEM_PROMPT_V1_0);
}

}  // namespace
}  // namespace zephra::agents::uitars
