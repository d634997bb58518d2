// Grounding and judging through the loopback gateway: the exact request, the
// reading of the stream, and the route each back-end token takes.

#include <gtest/gtest.h>

#include "app/agents/image_refs.h"
#include "app/agents/screen_probe.h"
#include "app/utils/error_kind.h"
#include "support/gateway_fixture.h"

#include <QBuffer>
#include <QImage>

#include <cstdlib>

using namespace zephra;
using namespace zephra::test;
using namespace zephra::agents::screen_probe;

namespace {

struct ScreenProbeNet : GatewayFixture {
    void SetUp() override {
        GatewayFixture::SetUp();
        for (const char* k : {"SCREEN_PROBE_GROUNDING_MODEL", "SCREEN_PROBE_JUDGE_MODEL", "SCREEN_PROBE_MODEL"})
            ::unsetenv(k);
        reset_uitars_probe();
    }
    void TearDown() override {
        reset_uitars_probe();
        agents::reset_image_ref_hooks();
        GatewayFixture::TearDown();
    }
    void reply_text(const std::string& text) {
        fake.on("POST", kStreamPath,
                {Reply::stream({sse("text_delta", text), sse("final", {{"content_list", {{{"type", "text"}, {"text", text}}}}})})});
    }
    void start() {
        fake.start();
        backend::ModelLink::get_instance(fake.url());
    }
};

}  // namespace

TEST_F(ScreenProbeNet, GroundingSendsOneInlineImageRequestAndParsesTheReply) {
    reply_text(R"({"founded": true, "x": 640, "y": 360})");
    start();
    const auto r = screen_probe_grounding("## Script being executed\nclick_desc(left, Save)", "QUJD", "Save button");
    EXPECT_EQ(r, (GroundingResult{true, 640, 360}));
    ASSERT_EQ(fake.count(kStreamPath), 1u);
    // "claude" (no setting, task model "pro") leaves model and provider to
    // the back end.
    const std::string expected =
        R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/webp","data":"QUJD"}},)"
        R"({"type":"text","text":"## Task\n## Script being executed\nclick_desc(left, Save)\n\n## Target\nSave button\n"}]}],)"
        R"("max_tokens":512,"system_prompt":)" +
        Json(GROUNDING_SYSTEM).dump() + "}";
    EXPECT_EQ(body().dump(), Json::parse(expected).dump());
}

TEST_F(ScreenProbeNet, JudgeWithBeforeImageUsesTheFiveBlockLayoutAndTheModelOfTheToken) {
    reply_text(R"({"status": "loading"})");
    start();
    EXPECT_EQ(screen_probe_judge("t", "QUFB", "dialog open", std::string(" GPT "), std::string("")), "loading");
    const Json b = body();
    EXPECT_EQ(b["model"], "gpt-5.5");
    EXPECT_EQ(b["provider"], "openai");
    const Json& content = b["messages"][0]["content"];
    ASSERT_EQ(content.size(), 5u);
    EXPECT_EQ(content[0]["text"], "BEFORE (state right before the most recent action):");
    EXPECT_EQ(content[1]["source"]["data"], "");
    EXPECT_EQ(content[2]["text"], "AFTER (current state):");
    EXPECT_EQ(content[3]["source"]["data"], "QUFB");
    EXPECT_EQ(content[4]["text"], "## Task\nt\n\n## Condition\ndialog open\n");
    EXPECT_EQ(b["system_prompt"], JUDGE_SYSTEM);
}

TEST_F(ScreenProbeNet, StreamReadingRules) {
    // Deltas without a final event: joined. A final with an empty list wins
    // over the deltas. A final that is no list is ignored.
    fake.on("POST", kStreamPath,
            {Reply::stream({"data: 7\n\n", sse("text_delta", "(10, "), sse("text_delta", "20)")}),
             Reply::stream({sse("text_delta", "(1, 2)"), sse("final", {{"content_list", Json::array()}})}),
             Reply::stream({sse("text_delta", "(3, 4)"), sse("final", {{"content_list", "x"}})})});
    start();
    EXPECT_EQ(screen_probe_grounding("t", "QQ==", "a", std::string("claude-opus-4")), (GroundingResult{true, 10, 20}));
    EXPECT_EQ(body(0)["model"], "claude-opus-4");
    EXPECT_EQ(body(0)["provider"], "anthropic");
    try {
        screen_probe_grounding("t", "QQ==", "a", std::string("claude"));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "grounding model returned empty text");
    }
    EXPECT_EQ(screen_probe_grounding("t", "QQ==", "a", std::string("claude")), (GroundingResult{true, 3, 4}));
}

TEST_F(ScreenProbeNet, ErrorEventFailsTheCall) {
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("error", {{"message", "upstream overloaded"}}), sse("text_delta", "(1, 2)")}),
             Reply::stream({sse("error", "boom")})});
    start();
    for (const char* expected : {"gateway stream error: upstream overloaded", "gateway stream error: boom"}) {
        try {
            screen_probe_judge("t", "QQ==", "c");
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), expected);
        }
    }
}

TEST_F(ScreenProbeNet, UnknownBackendIsAValueErrorNamingTheToken) {
    start();
    try {
        screen_probe_grounding("t", "QQ==", "a", std::string("chatgpt-4o"));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "screen_probe_grounding: unknown backend 'chatgpt-4o'. Use one of: uitars / anthropic / claude-* "
                     "/ openai / gpt-*.");
    }
    EXPECT_EQ(fake.count(kStreamPath), 0u);
}

TEST_F(ScreenProbeNet, UitarsRouteUploadsThenAsksTheOneShotFunctions) {
    std::vector<std::string> uploads;
    agents::image_ref_hooks().upload_file = [&](const std::string&, const std::string& name, const std::string&) {
        uploads.push_back(name);
        return "https://files.example/" + name;
    };
    std::vector<std::optional<std::string>> befores;
    uitars_probe().judge_with_raw = [&](const std::string&, const std::string& url, const std::string&,
                                        const std::optional<std::string>& before) {
        EXPECT_EQ(url, "https://files.example/screenshot.webp");
        befores.push_back(before);
        return std::make_pair(std::string("success"), std::string("Status: Success"));
    };
    // Only the grounding variable set: judging goes to UI-TARS.
    ::setenv("SCREEN_PROBE_GROUNDING_MODEL", "claude", 1);
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::white);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    const std::string b64 = png.toBase64().toStdString();
    EXPECT_EQ(screen_probe_judge("t", b64, "c", std::nullopt, b64), "success");
    EXPECT_EQ(uploads, (std::vector<std::string>{"screenshot.webp", "screenshot_before.webp"}));
    ASSERT_EQ(befores.size(), 1u);
    EXPECT_EQ(befores[0], "https://files.example/screenshot_before.webp");
    ::unsetenv("SCREEN_PROBE_GROUNDING_MODEL");
}
