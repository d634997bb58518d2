// The summary runner: one request without tools, a trimmed answer, and an
// empty summary (never an error) when the model call fails.
#include "app/agents/clip_digest_runner.h"
#include "app/agents/model_ids.h"
#include "app/agents/providers/factory.h"
#include "support/scripted_provider.h"

#include <gtest/gtest.h>

using namespace zephra;
using namespace zephra::agents;
using zephra::test::StepProvider;

TEST(ClipDigest, PromptIsTheStoredText) {
    EXPECT_EQ(DIGEST_SYSTEM_PROMPT(),
              "你是一个录屏总结助理。你会收到一段已经带有 \\t- Annotation: 注释行的录屏描述串。\n"
              "任务：基于这些注释（以及 Frame / Action 的元数据），写一段简洁、信息密度高的总结。\n\n"
              "要求：\n"
              "1. 总结整段录屏的目标 / 用户在做什么，再扼要描述关键步骤。\n"
              "2. 控制在 3-6 句话之内，整体不超过 200 个字。\n"
              "3. 输出和 description 同一种语言（绝大多数情况下是中文）。\n"
              "4. 直接输出总结正文，不要带\"总结：\"等前缀，不要分点列表，写成连贯的一段话。\n"
              "5. 不要复述每一帧、不要提\"#f_3\"这种引用、不要提\"Frame\"/\"Action\"字样。\n");
}

TEST(ClipDigest, BlankDescriptionsAskNothing) {
    auto p = std::make_shared<StepProvider>();
    ClipDigestRunner r(p, "m");
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.summarize(""), "");
    EXPECT_EQ(r.summarize(" \t\n\xE3\x80\x80"), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(p->calls.empty());
}

TEST(ClipDigest, OneRequestWithTheDescriptionBetweenMarkers) {
    auto p = std::make_shared<StepProvider>();
    auto resp = StepProvider::make("  用户登录后打开了报表。 \n");
    resp.usage.output_tokens = 17;
    p->reply(resp);
    ClipDigestRunner r(p, "m7");
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.summarize("\nFrame #f_1 at 1s\n"), "用户登录后打开了报表。");
    const std::string line = testing::internal::GetCapturedStdout();
    ASSERT_EQ(p->calls.size(), 1u);
    const auto& c = p->calls[0];
    EXPECT_EQ(c.model, "m7");
    EXPECT_EQ(c.tools, Json::array());
    EXPECT_FALSE(c.enable_thinking);
    EXPECT_EQ(c.system_prompt, DIGEST_SYSTEM_PROMPT());
    EXPECT_EQ(c.input_msgs,
              Json::array({Json{{"role", "user"},
                                {"content", Json::array({Json{
                                                {"type", "input_text"},
                                                {"text", "下面是一段录屏的完整描述（带注释）。请根据它写一段总结：\n\n"
                                                         "=== description ===\n\nFrame #f_1 at 1s\n\n=== end ==="}}})}}}));
    EXPECT_EQ(line.rfind("\x1b[33m[ClipDigestRunner] summary 11 chars (", 0), 0u) << line;
    EXPECT_NE(line.find("s, 17 out tok)\x1b[0m\n"), std::string::npos) << line;
}

TEST(ClipDigest, AFailedCallGivesAnEmptySummary) {
    auto p = std::make_shared<StepProvider>();
    p->fail("gateway said no");
    p->reply(StepProvider::make("   "));
    ClipDigestRunner r(p, "m");
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.summarize("Frame #f_1 at 1s"), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\x1b[31m[ClipDigestRunner] summarize failed: gateway said no\x1b[0m\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.summarize("Frame #f_1 at 1s"), "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("summary 0 chars ("), std::string::npos);
}

TEST(ClipDigest, WithoutAModelTheConfiguredTaskModelIsUsed) {
    std::vector<std::string> made;
    providers::set_provider_maker_for_tests([&](const std::string& m) {
        made.push_back(m);
        return std::make_shared<StepProvider>();
    });
    ClipDigestRunner own(nullptr, "");
    auto given = std::make_shared<StepProvider>();
    ClipDigestRunner shared(given);
    providers::set_provider_maker_for_tests({});
    EXPECT_EQ(own.model, get_configured_task_model());
    EXPECT_EQ(made, std::vector<std::string>{get_configured_task_model()});
    EXPECT_EQ(shared.provider, given);
    EXPECT_EQ(shared.model, get_configured_task_model());
}
