// screen_errand's described-target lines against the loopback gateway: the
// grounding and judging requests as sent, where the pointer lands, and the
// polls of wait_desc.

#include <gtest/gtest.h>

#include "app/agents/image_refs.h"
#include "app/agents/screen_probe.h"
#include "app/tools/desktop/screen_errand.h"
#include "support/gateway_fixture.h"
#include "support/scripted_errand_desk.h"

#include <QByteArray>

#include <cstdlib>

using namespace zephra;
using namespace zephra::test;
using namespace zephra::tools;

namespace {

struct ErrandNet : GatewayFixture {
    std::shared_ptr<ScriptedDesk> desk = std::make_shared<ScriptedDesk>();

    void SetUp() override {
        GatewayFixture::SetUp();
        for (const char* k : {"SCREEN_PROBE_GROUNDING_MODEL", "SCREEN_PROBE_JUDGE_MODEL", "SCREEN_PROBE_MODEL",
                              "SCREEN_PROBE_JUDGE_DUAL_IMAGE"})
            ::unsetenv(k);
    }
    static Reply answer(const std::string& text) {
        return Reply::stream({sse("final", {{"content_list", {{{"type", "text"}, {"text", text}}}}})});
    }
    void start() {
        fake.start();
        backend::ModelLink::get_instance(fake.url());
    }
    std::unique_ptr<ScriptRunner> run(const std::string& script, std::function<bool()> stop = {}) {
        auto r = std::make_unique<ScriptRunner>(script, ProgressSink{}, std::move(stop), desk);
        r->run();
        return r;
    }
    // The model image every grounding and judging request carries.
    std::string model_image() const {
        const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(desk->png));
        return agents::encode_image_b64(std::string(raw.constData(), static_cast<std::size_t>(raw.size())));
    }
};

}  // namespace

TEST_F(ErrandNet, ClickDescGroundsThroughTheGatewayAndClicksTheMappedPoint) {
    fake.on("POST", kStreamPath, {answer(R"({"founded": true, "x": 320, "y": 100})")});
    start();
    auto r = run("click(left, 100, 200)\nclick_desc(right, \"Save\")");
    EXPECT_FALSE(r->fail_msg()) << *r->fail_msg();
    EXPECT_EQ(desk->actions(), (std::vector<std::string>{"click(200,400,left)", "click(640,200,right)"}));
    ASSERT_EQ(fake.count(kStreamPath), 1u);
    const std::string task =
        "## Script being executed\nclick(left, 100, 200)\nclick_desc(right, \"Save\")\n\n"
        "## Steps already executed in this script (most recent last)\n  1. click(left, 100, 200)";
    Json expected = Json::object();
    Json source = {{"type", "base64"}, {"media_type", "image/webp"}, {"data", model_image()}};
    Json content = Json::array({{{"type", "image"}, {"source", source}},
                                {{"type", "text"}, {"text", "## Task\n" + task + "\n\n## Target\nSave\n"}}});
    expected["messages"] = Json::array({{{"role", "user"}, {"content", content}}});
    expected["max_tokens"] = 512;
    expected["system_prompt"] = agents::screen_probe::GROUNDING_SYSTEM;
    EXPECT_EQ(fake.requests()[0].body, expected.dump());
}

TEST_F(ErrandNet, NotFoundAndOffImagePointsFailWithoutAClick) {
    fake.on("POST", kStreamPath,
            {answer(R"({"founded": false})"), answer(R"({"founded": true, "x": 5000, "y": -3})"),
             answer(R"({"founded": true, "x": 10, "y": 10})"), answer(R"({"founded": false})")});
    start();
    EXPECT_EQ(run("click_desc(left, OK)")->fail_msg(), "click_desc failed: target not found on screen: 'OK'");
    EXPECT_EQ(run("double_click_desc(it's here)")->fail_msg(),
              "grounding failed: ValueError: grounding point (5000, -3) lies outside the 1280x720 screenshot");
    EXPECT_EQ(run("drag_desc(a, b)")->fail_msg(), "drag_desc failed: TO target not found on screen: 'b'");
    EXPECT_TRUE(desk->actions().empty());
    // Both ends of a drag are grounded on one capture.
    EXPECT_EQ(desk->captures, 3);
}

TEST_F(ErrandNet, DragDescDragsBetweenTheGroundedPoints) {
    fake.on("POST", kStreamPath,
            {answer(R"({"founded": true, "x": 1, "y": 2})"), answer(R"({"founded": true, "x": 3, "y": 4})")});
    start();
    EXPECT_FALSE(run("drag_desc(file, trash)")->fail_msg());
    EXPECT_EQ(desk->actions(), (std::vector<std::string>{"glide(2,4,0.03)", "down(left)", "glide(6,8,0.03)", "up(left)"}));
}

TEST_F(ErrandNet, WaitDescPollsThreeTimesWithItsPauses) {
    fake.on("POST", kStreamPath, {answer(R"({"status": "loading"})")});
    start();
    auto r = run("wait_desc(page loaded)\nclick(left, 1, 1)");
    EXPECT_EQ(r->fail_msg(), "wait_desc timed out after 3 polls; condition never became true: 'page loaded'");
    EXPECT_EQ(fake.count(kStreamPath), 3u);
    EXPECT_EQ(desk->captures, 3);
    EXPECT_EQ(desk->sleeps(), (std::vector<std::string>{"sleep(1)", "sleep(0.05)", "sleep(0.05)"}));
    // The first line of a script is judged without a BEFORE screenshot.
    EXPECT_EQ(body(0)["messages"][0]["content"].size(), 2u);
}

TEST_F(ErrandNet, WaitDescAbortsOnFailSucceedsOnSuccessAndKeepsTheLastError) {
    fake.on("POST", kStreamPath,
            {answer(R"({"status": "fail"})"), answer(R"({"status": "loading"})"), answer(R"({"status": "success"})"),
             Reply::stream({sse("error", "overloaded")}), answer(R"({"status": "loading"})"),
             answer(R"({"status": "loading"})")});
    start();
    EXPECT_EQ(run("wait_desc(x)")->fail_msg(),
              "wait_desc aborted: judge reports the screen is stable and does not satisfy the condition (likely a "
              "prior action was wrong): 'x'");
    EXPECT_FALSE(run("wait_desc(y)\nwait()")->fail_msg());
    EXPECT_EQ(run("wait_desc(z)")->fail_msg(),
              "wait_desc timed out after 3 polls ('z'); last judge error: RuntimeError: gateway stream error: overloaded");
}

TEST_F(ErrandNet, DualImageJudgeSendsTheScreenBeforeTheLastAction) {
    fake.on("POST", kStreamPath, {answer(R"({"status": "success"})")});
    start();
    EXPECT_FALSE(run("click(left, 1, 2)\nwait_desc(dialog open)\nclick(left, 3, 4)")->fail_msg());
    const Json content = body(0)["messages"][0]["content"];
    ASSERT_EQ(content.size(), 5u);
    EXPECT_EQ(content[1]["source"]["data"], model_image());
    // One BEFORE capture before line 1 plus one capture for the poll.
    EXPECT_EQ(desk->captures, 2);
    ::setenv("SCREEN_PROBE_JUDGE_DUAL_IMAGE", "off", 1);
    EXPECT_FALSE(run("click(left, 1, 2)\nwait_desc(dialog open)\nclick(left, 3, 4)")->fail_msg());
    EXPECT_EQ(body(1)["messages"][0]["content"].size(), 2u);
}

TEST_F(ErrandNet, CheckDescVerdicts) {
    fake.on("POST", kStreamPath, {answer(R"({"status": "loading"})"), answer(R"({"status": "fail"})"), answer("??")});
    start();
    EXPECT_EQ(run("check_desc(ready)\nwait()")->fail_msg(),
              "check_desc failed: screen is still loading, condition not yet satisfied: 'ready'");
    EXPECT_EQ(run("check_desc(ready)\nwait()")->fail_msg(), "check_desc failed: condition not satisfied: 'ready'");
    EXPECT_EQ(run("check_desc(ready)\nwait()")->fail_msg(),
              "judge failed: ValueError: could not parse judge status from reply: '\?\?'");
}

TEST_F(ErrandNet, AJudgeReplyWithBothAYesAndANoWordIsAnError) {
    const std::string reply = "The condition is not satisfied";
    const std::string error = "ValueError: could not parse judge status from reply: '" + reply + "'";
    fake.on("POST", kStreamPath,
            {answer(reply), answer(reply), answer(R"({"status": "loading"})"), answer(R"({"status": "loading"})")});
    start();
    // check_desc reports the judge's error, not a verdict.
    EXPECT_EQ(run("check_desc(Saved)")->fail_msg(), "judge failed: " + error);
    // In wait_desc the failed poll counts as loading and its error is kept.
    EXPECT_EQ(run("wait_desc(Saved)")->fail_msg(),
              "wait_desc timed out after 3 polls ('Saved'); last judge error: " + error);
    EXPECT_EQ(fake.count(kStreamPath), 4u);
}

TEST_F(ErrandNet, StopWhileTheModelAnswersClicksNothing) {
    Reply slow = answer(R"({"founded": true, "x": 10, "y": 10})");
    slow.delay = std::chrono::milliseconds(300);
    fake.on("POST", kStreamPath, {slow});
    start();
    bool stop = false;
    desk->on_call = [&](const std::string& c) {
        if (c == "capture") stop = true;  // the user presses Stop while the model is asked
    };
    auto r = run("click_desc(left, OK)\nclick(left, 1, 1)", [&] { return stop; });
    EXPECT_TRUE(r->stopped());
    EXPECT_EQ(r->fail_msg(), "stopped by the user");
    EXPECT_TRUE(desk->actions().empty());
}
