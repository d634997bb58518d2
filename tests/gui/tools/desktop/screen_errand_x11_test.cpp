// screen_errand on a real X desktop: the tool drives this program's desktop
// control on a private 2560 x 1440 server (twice the model image), a probe
// window in another process logs what reaches it, and described targets are
// grounded and judged through the loopback gateway.
#include "app/agents/image_refs.h"
#include "app/agents/screen_probe.h"
#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/screen_errand.h"
#include "support/gateway_fixture.h"
#include "support/probe_window.h"
#include "support/x_display.h"

#include <QByteArray>
#include <QImage>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zephra::test {
namespace {

namespace dc = tools::desk_control;
using nlohmann::json;

// The real desk, with the pauses it was asked for and its captures written
// down on the way through.
class PauseNotingErrandDesk final : public tools::ErrandDesk {
public:
    std::shared_ptr<tools::ErrandDesk> real = tools::make_default_errand_desk();

    std::vector<std::string> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    int captures() const { return captures_; }

    std::string capture_screenshot_base64(int w, int h) override {
        ++captures_;
        return real->capture_screenshot_base64(w, h);
    }
    bool sleep(double seconds, const tools::StopCheck& stop) override {
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back(seconds_text(seconds));
        }
        return real->sleep(seconds, stop);
    }
    void ensure_imports() override { real->ensure_imports(); }
    std::pair<int, int> to_screen_xy(long long x, long long y) override { return real->to_screen_xy(x, y); }
    void click(int x, int y, const std::string& b) override { real->click(x, y, b); }
    void double_click(int x, int y, const std::string& b) override { real->double_click(x, y, b); }
    void glide(int x, int y, double s) override { real->glide(x, y, s); }
    void mouse_down(const std::string& b) override { real->mouse_down(b); }
    void mouse_up(const std::string& b) override { real->mouse_up(b); }
    void vscroll(int units) override { real->vscroll(units); }
    void hscroll(int notches) override { real->hscroll(notches); }
    void hscroll_win32(long long units) override { real->hscroll_win32(units); }
    void tap(const std::string& k) override { real->tap(k); }
    void chord(const std::vector<std::string>& keys, double interval) override { real->chord(keys, interval); }
    bool type_text(const std::string& t) override { return real->type_text(t); }
    std::vector<std::string> normalize_press_keys(const std::vector<std::string>& keys) override {
        return real->normalize_press_keys(keys);
    }
    bool post_hotkey(const std::vector<std::string>& keys, double interval) override {
        return real->post_hotkey(keys, interval);
    }
    std::string last_inject_mode() override { return real->last_inject_mode(); }
    std::string platform() override { return real->platform(); }

private:
    static std::string seconds_text(double s) {
        std::string t = std::to_string(s);
        while (t.size() > 1 && t.back() == '0') t.pop_back();
        if (t.back() == '.') t.pop_back();
        return t;
    }
    mutable std::mutex mutex_;
    std::vector<std::string> pauses_;
    std::atomic<int> captures_{0};
};

struct ErrandOnX11 : GatewayFixture {
    std::unique_ptr<XDisplay> display;
    std::unique_ptr<ProbeWindow> probe;
    std::shared_ptr<PauseNotingErrandDesk> desk;

    void SetUp() override {
        GatewayFixture::SetUp();
        ::setenv("QT_XCB_NO_XI2", "1", 1);  // the probe reads core pointer events
        ::setenv("OVIK_INLINE_IMAGES", "1", 1);
        for (const char* k : {"SCREEN_PROBE_GROUNDING_MODEL", "SCREEN_PROBE_JUDGE_MODEL", "SCREEN_PROBE_MODEL",
                              "SCREEN_PROBE_JUDGE_DUAL_IMAGE"})
            ::unsetenv(k);
        dc::reset_for_tests();
        display = std::make_unique<XDisplay>(2560, 1440);
        ASSERT_TRUE(display->ok());
        ProbeWindow::Options o;
        o.x = 0, o.y = 0, o.width = 2560, o.height = 1440, o.color = "336699";
        probe = std::make_unique<ProbeWindow>(o);
        ASSERT_TRUE(probe->ready());
        desk = std::make_shared<PauseNotingErrandDesk>();
        tools::set_errand_desk(desk);
    }
    void TearDown() override {
        tools::set_errand_desk(nullptr);
        desk.reset();
        probe.reset();
        dc::reset_for_tests();  // its X connection closes before the server goes
        display.reset();
        ::unsetenv("OVIK_INLINE_IMAGES");
        GatewayFixture::TearDown();
    }

    static Reply answer(const std::string& text) {
        return Reply::stream({sse("final", {{"content_list", {{{"type", "text"}, {"text", text}}}}})});
    }
    void start_gateway() {
        fake.start();
        backend::ModelLink::get_instance(fake.url());
    }

    // Runs the tool as a turn does; its result and the progress events.
    struct Run {
        Json result;
        std::vector<Json> events;
    };
    Run run(const std::string& script, tools::StopCheck stop = {}, std::function<void(const Json&)> on_event = {}) {
        Run r;
        std::mutex m;
        tools::SharedToolState state;
        state.should_stop = std::move(stop);
        state.callback = [&](const Json& ev) {
            {
                std::lock_guard lock(m);
                r.events.push_back(ev);
            }
            if (on_event) on_event(ev);
        };
        testing::internal::CaptureStdout();
        tools::ScreenErrandTool tool;
        r.result = tool.execute(Json{{"script", script}}, &state);
        testing::internal::GetCapturedStdout();
        return r;
    }

    // The probe's presses and releases ("press 1@x,y"), after waiting for `want`
    // of them.
    std::vector<std::string> buttons(std::size_t want) const {
        auto count = [this] {
            std::size_t n = 0;
            for (const auto& e : probe->events()) n += e.value("event", "").rfind("button_", 0) == 0;
            return n;
        };
        probe->wait_for([&](const json&) { return count() >= want; }, 5000);
        std::vector<std::string> out;
        for (const auto& e : probe->events()) {
            const std::string ev = e.value("event", "");
            if (ev.rfind("button_", 0) != 0) continue;
            out.push_back((ev == "button_press" ? "press " : "release ") + std::to_string(e.value("button", 0)) + "@" +
                          std::to_string(e.value("root_x", 0)) + "," + std::to_string(e.value("root_y", 0)));
        }
        return out;
    }
    std::vector<std::string> presses(std::size_t want) const {
        std::vector<std::string> out;
        probe->wait_for(
            [&](const json&) {
                std::size_t n = 0;
                for (const auto& e : probe->events()) n += e.value("event", "") == "button_press";
                return n >= want;
            },
            5000);
        for (const auto& e : probe->events())
            if (e.value("event", "") == "button_press")
                out.push_back(std::to_string(e.value("button", 0)) + "@" + std::to_string(e.value("root_x", 0)) + "," +
                              std::to_string(e.value("root_y", 0)));
        return out;
    }
};

QImage image_of(const std::string& b64) {
    QImage im;
    im.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(b64)));
    return im;
}

// The picture behind a data URI.
QImage image_of_ref(const std::string& ref) {
    const auto comma = ref.find(',');
    if (ref.rfind("data:", 0) != 0 || comma == std::string::npos) return {};
    return image_of(ref.substr(comma + 1));
}

// The last "## " section of the text in content block `block` of a request.
std::string last_section(const Json& request, std::size_t block) {
    const std::string text = request["messages"][0]["content"][block].value("text", "");
    const auto at = text.rfind("## ");
    return at == std::string::npos ? text : text.substr(at);
}

bool probe_coloured(QRgb c) {
    return std::abs(qRed(c) - 0x33) <= 3 && std::abs(qGreen(c) - 0x66) <= 3 && std::abs(qBlue(c) - 0x99) <= 3;
}

TEST_F(ErrandOnX11, CoordinateLinesLandOnTheScaledPointsAndTheFinalScreenshotIsAGrab) {
    const Run r = run(
        "click(left, 640, 360)\n"
        "# a comment between lines\n"
        "click(right, 3, 717)\n"
        "double_click(1279, 0)\n"
        "drag(100, 100, 200, 150)\n"
        "scroll(0, 2, 320, 180)\n"
        "scroll(0, -1)\n"
        "wait()\n"
        "click(left, 400, 300)");
    EXPECT_EQ(buttons(20), (std::vector<std::string>{
                               "press 1@1280,720",  "release 1@1280,720", "press 3@6,1434",   "release 3@6,1434",
                               "press 1@2558,0",    "release 1@2558,0",   "press 1@2558,0",   "release 1@2558,0",
                               "press 1@200,200",   "release 1@400,300",  "press 5@640,360",  "release 5@640,360",
                               "press 5@640,360",   "release 5@640,360",  "press 4@640,360",  "release 4@640,360",
                               "press 1@800,600",   "release 1@800,600"}));
    // Each line that succeeded is followed by its settling pause, the fixed
    // wait by its second, and the script by the final settle.
    EXPECT_EQ(desk->pauses(), (std::vector<std::string>{"0.2", "0.2", "0.2", "0.2", "0.2", "0.2", "1", "0.2", "0.2",
                                                        "0.5"}));

    ASSERT_TRUE(r.result.is_array());
    ASSERT_EQ(r.result.size(), 2u);
    EXPECT_EQ(r.result[0]["text"],
              "screen_errand 执行完成。全部 8 步均已执行成功。\n\n执行明细：\n"
              "   1. [OK]     click(left, 640, 360)\n"
              "   2. [OK]     click(right, 3, 717)\n"
              "   3. [OK]     double_click(1279, 0)\n"
              "   4. [OK]     drag(100, 100, 200, 150)\n"
              "   5. [OK]     scroll(0, 2, 320, 180)\n"
              "   6. [OK]     scroll(0, -1)\n"
              "   7. [OK]     wait()\n"
              "   8. [OK]     click(left, 400, 300)\n\n" +
                  tools::NEXT_CALL_REMINDER);
    // The final screenshot is a model-size grab of this screen: the probe's
    // colour, and the pointer resting at the last click.
    EXPECT_EQ(r.result[1]["type"], "image_url");
    const QImage shot = image_of_ref(r.result[1]["image_url"].get<std::string>());
    ASSERT_EQ(shot.size(), QSize(1280, 720));
    EXPECT_TRUE(probe_coloured(shot.pixel(900, 100)));
    EXPECT_FALSE(probe_coloured(shot.pixel(401, 305)));
    EXPECT_EQ(desk->captures(), 1);

    std::vector<std::string> phases;
    for (const auto& e : r.events) phases.push_back(e.value("type", "") + ":" + e.value("phase", ""));
    EXPECT_EQ(phases.front(), "screen_errand_started:");
    EXPECT_EQ(phases.back(), "screen_errand_finished:");
    EXPECT_EQ(r.events.size(), 2u + 2u * 8u);
}

TEST_F(ErrandOnX11, AMalformedLineEndsTheScriptWithItsErrorAndRunsNothingAfter) {
    const Run r = run("click(left, 100, 100)\nclick(left, 10)\nclick(left, 200, 200)\nclick left 5 5");
    // A marker click after the run: every click of the script reached the
    // probe before it.
    dc::execute_action(dc::ActionProxy(Json{{"type", "click"}, {"x", 1}, {"y", 1}}));
    EXPECT_EQ(presses(2), (std::vector<std::string>{"1@200,200", "1@2,2"}));
    ASSERT_TRUE(r.result.is_array());
    EXPECT_EQ(r.result[0]["text"],
              "screen_errand 执行中断。脚本共 2 行被尝试执行，第 2 步失败，后续未执行的行已跳过。\n\n执行明细：\n"
              "   1. [OK]     click(left, 100, 100)\n"
              "   2. [FAILED] click(left, 10)   —   parse error: click expects (BUTTON, x, y); got ['left', '10']\n\n" +
                  tools::NEXT_CALL_REMINDER);
    EXPECT_EQ(desk->pauses(), (std::vector<std::string>{"0.2"}));
    EXPECT_TRUE(image_of_ref(r.result[1]["image_url"].get<std::string>()).size() == QSize(1280, 720));
}

TEST_F(ErrandOnX11, DescribedTargetsAreGroundedOnTheGrabAndClickedWhereThePointMaps) {
    fake.on("POST", kStreamPath,
            {answer(R"({"founded": true, "x": 320, "y": 100})"), answer(R"({"founded": true, "x": 10, "y": 20})"),
             answer(R"({"founded": true, "x": 600, "y": 400})"), answer(R"({"founded": false})")});
    start_gateway();
    const Run r = run(
        "click(left, 100, 200)\n"
        "click_desc(right, \"Save\")\n"
        "drag_desc(file icon, trash)\n"
        "double_click_desc(missing thing)\n"
        "click(left, 5, 5)");
    dc::execute_action(dc::ActionProxy(Json{{"type", "click"}, {"x", 1}, {"y", 1}}));
    EXPECT_EQ(buttons(10), (std::vector<std::string>{"press 1@200,400", "release 1@200,400", "press 3@640,200",
                                                     "release 3@640,200", "press 1@20,40", "release 1@1200,800",
                                                     "press 1@2,2", "release 1@2,2"}));
    ASSERT_EQ(fake.count(kStreamPath), 4u);

    // The first request, byte for byte: the grab as WebP, the script so far
    // and the target.
    const Json sent = body(0);
    const std::string data = sent["messages"][0]["content"][0]["source"]["data"];
    const QImage grab = image_of(data);
    ASSERT_EQ(grab.size(), QSize(1280, 720));
    EXPECT_TRUE(probe_coloured(grab.pixel(900, 100)));
    const std::string task =
        "## Script being executed\nclick(left, 100, 200)\nclick_desc(right, \"Save\")\ndrag_desc(file icon, trash)\n"
        "double_click_desc(missing thing)\nclick(left, 5, 5)\n\n"
        "## Steps already executed in this script (most recent last)\n  1. click(left, 100, 200)";
    Json expected = Json::object();
    Json source = {{"type", "base64"}, {"media_type", "image/webp"}, {"data", data}};
    Json content = Json::array({{{"type", "image"}, {"source", source}},
                                {{"type", "text"}, {"text", "## Task\n" + task + "\n\n## Target\nSave\n"}}});
    expected["messages"] = Json::array({{{"role", "user"}, {"content", content}}});
    expected["max_tokens"] = 512;
    expected["system_prompt"] = agents::screen_probe::GROUNDING_SYSTEM;
    EXPECT_EQ(fake.requests()[0].body, expected.dump());
    // Both ends of the drag are grounded on one grab.
    EXPECT_EQ(body(1)["messages"][0]["content"][0]["source"]["data"], body(2)["messages"][0]["content"][0]["source"]["data"]);
    EXPECT_EQ(last_section(body(2), 1), "## Target\ntrash\n");

    ASSERT_TRUE(r.result.is_array());
    EXPECT_EQ(r.result[0]["text"],
              "screen_errand 执行中断。脚本共 4 行被尝试执行，第 4 步失败，后续未执行的行已跳过。\n\n执行明细：\n"
              "   1. [OK]     click(left, 100, 200)\n"
              "   2. [OK]     click_desc(right, \"Save\")\n"
              "   3. [OK]     drag_desc(file icon, trash)\n"
              "   4. [FAILED] double_click_desc(missing thing)   —   double_click_desc failed: target not found on "
              "screen: 'missing thing'\n\n" +
                  tools::NEXT_CALL_REMINDER);
}

TEST_F(ErrandOnX11, WaitAndCheckLinesPollWithTheirCountsAndPauses) {
    fake.on("POST", kStreamPath,
            {answer(R"({"status": "loading"})"), answer(R"({"status": "loading"})"), answer(R"({"status": "success"})"),
             answer(R"({"status": "success"})"), answer(R"({"status": "loading"})"), answer(R"({"status": "loading"})"),
             answer(R"({"status": "loading"})")});
    start_gateway();
    const Run r = run(
        "click(left, 100, 100)\n"
        "wait_desc(dialog open)\n"
        "check_desc(dialog shows Save)\n"
        "click(left, 200, 200)\n"
        "wait_desc(saved)\n"
        "click(left, 300, 300)");
    dc::execute_action(dc::ActionProxy(Json{{"type", "click"}, {"x", 1}, {"y", 1}}));
    EXPECT_EQ(presses(3), (std::vector<std::string>{"1@200,200", "1@400,400", "1@2,2"}));
    // Three polls, one check, three polls.
    ASSERT_EQ(fake.count(kStreamPath), 7u);
    EXPECT_EQ(desk->pauses(), (std::vector<std::string>{"0.2", "1", "0.05", "0.05", "0.2", "0.2", "0.2", "1", "0.05",
                                                        "0.05"}));
    // Each poll judges a fresh grab against the screen from before the click
    // that led to the wait.
    const Json first = body(0)["messages"][0]["content"];
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0]["text"], "BEFORE (state right before the most recent action):");
    EXPECT_EQ(first[2]["text"], "AFTER (current state):");
    EXPECT_TRUE(probe_coloured(image_of(first[1]["source"]["data"]).pixel(900, 100)));
    EXPECT_TRUE(probe_coloured(image_of(first[3]["source"]["data"]).pixel(900, 100)));
    EXPECT_EQ(body(0)["system_prompt"], agents::screen_probe::JUDGE_SYSTEM);
    EXPECT_EQ(last_section(body(3), 4), "## Condition\ndialog shows Save\n");
    // BEFORE captures before lines 1 and 4, and one grab per judge call.
    EXPECT_EQ(desk->captures(), 2 + 7 + 1);

    ASSERT_TRUE(r.result.is_array());
    EXPECT_EQ(r.result[0]["text"],
              "screen_errand 执行中断。脚本共 5 行被尝试执行，第 5 步失败，后续未执行的行已跳过。\n\n执行明细：\n"
              "   1. [OK]     click(left, 100, 100)\n"
              "   2. [OK]     wait_desc(dialog open)\n"
              "   3. [OK]     check_desc(dialog shows Save)\n"
              "   4. [OK]     click(left, 200, 200)\n"
              "   5. [FAILED] wait_desc(saved)   —   wait_desc timed out after 3 polls; condition never became true: "
              "'saved'\n\n" +
                  tools::NEXT_CALL_REMINDER);
}

TEST_F(ErrandOnX11, StopDuringALongScriptEndsItWithinOneLine) {
    std::string script;
    for (int i = 0; i < 40; ++i) script += "click(left, " + std::to_string(10 + 25 * i) + ", 300)\n";
    std::atomic<bool> stop{false};
    std::atomic<int> begun{0};
    Run r;
    std::thread worker([&] {
        r = run(script, [&] { return stop.load(); },
                [&](const Json& ev) { begun += ev.value("phase", "") == "begin"; });
    });
    // The user presses Stop once the third click has reached the window.
    presses(3);
    const int begun_at_stop = begun.load();
    stop = true;
    worker.join();
    dc::execute_action(dc::ActionProxy(Json{{"type", "click"}, {"x", 1}, {"y", 1}}));

    const Json finished = r.events.back();
    EXPECT_EQ(finished["type"], "screen_errand_finished");
    EXPECT_EQ(finished["stopped"], true);
    const int steps = finished["total_steps"].get<int>();
    EXPECT_GE(steps, 3);
    EXPECT_LE(steps, begun_at_stop + 1);
    // Every click the window saw before the marker belongs to a line that ran.
    std::vector<std::string> want;
    for (int i = 0; i < steps; ++i) want.push_back("1@" + std::to_string(2 * (10 + 25 * i)) + ",600");
    want.push_back("1@2,2");
    EXPECT_EQ(presses(want.size()), want);
    ASSERT_TRUE(r.result.is_array());
    EXPECT_EQ(r.result[0]["text"].get<std::string>().substr(0, r.result[0]["text"].get<std::string>().find('\n')),
              "screen_errand 已被用户停止。脚本共 " + std::to_string(steps) + " 行被尝试执行，后续未执行的行已跳过。");
    EXPECT_EQ(image_of_ref(r.result[1]["image_url"].get<std::string>()).size(), QSize(1280, 720));
}

}  // namespace
}  // namespace zephra::test
