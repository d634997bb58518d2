// Desktop control on real X servers: a probe window in another process logs
// what reaches it, on a 2560 x 1440 screen, a 1920 x 1080 screen and a
// desktop whose primary monitor sits right of another one.
#include "app/platform/x11/xtest_input.h"
#include "app/tools/desktop/desk_control.h"
#include "support/probe_window.h"
#include "support/x_display.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>

#include <atomic>
#include <exception>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zephra::test {
namespace {

namespace dc = tools::desk_control;
using nlohmann::json;

class DeskX11 : public ::testing::Test {
protected:
    // The probe reads core pointer events (Qt would take XInput2 ones).
    void SetUp() override { ::setenv("QT_XCB_NO_XI2", "1", 1); }
    void TearDown() override { dc::reset_for_tests(); }

    // A private server of the given size; desktop control connects to it.
    void start_screen(int w, int h) {
        dc::reset_for_tests();
        display = std::make_unique<XDisplay>(w, h);
        ASSERT_TRUE(display->ok());
    }
    std::unique_ptr<ProbeWindow> probe(int x, int y, int w, int h, bool field = false) {
        ProbeWindow::Options o;
        o.x = x, o.y = y, o.width = w, o.height = h, o.color = "336699", o.text_field = field;
        auto p = std::make_unique<ProbeWindow>(o);
        EXPECT_TRUE(p->ready());
        return p;
    }
    QImage capture() {
        const std::string b64 = dc::capture_screenshot_base64(1280, 720);
        QImage im;
        EXPECT_TRUE(im.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(b64)), "PNG"));
        return im;
    }
    static dc::ActionProxy act(json j) { return dc::ActionProxy(Json::parse(j.dump())); }
    // The button presses the probe logged, as "button@root_x,root_y".
    static std::vector<std::string> presses(const ProbeWindow& p, std::size_t want) {
        p.wait_for(
            [&p, want](const json&) {
                std::size_t n = 0;
                for (const auto& e : p.events()) n += e.value("event", "") == "button_press";
                return n >= want;
            },
            5000);
        std::vector<std::string> out;
        for (const auto& e : p.events())
            if (e.value("event", "") == "button_press")
                out.push_back(std::to_string(e.value("button", 0)) + "@" + std::to_string(e.value("root_x", 0)) + "," +
                              std::to_string(e.value("root_y", 0)));
        return out;
    }
    std::unique_ptr<XDisplay> display;
};

TEST_F(DeskX11, ModelPointsLandOnTheMappedPointsOfA2560x1440Screen) {
    start_screen(2560, 1440);
    auto p = probe(0, 0, 2560, 1440);
    const QImage first = capture();
    EXPECT_EQ(first.size(), QSize(1280, 720));
    EXPECT_EQ(dc::last_shot_size(), (dc::Size{2560, 1440}));
    dc::execute_action(act({{"type", "click"}, {"x", 640}, {"y", 360}}));
    dc::execute_action(act({{"type", "click"}, {"x", 3}, {"y", 717}, {"button", "right"}}));
    dc::execute_action(act({{"type", "double_click"}, {"x", 1279}, {"y", 0}}));
    EXPECT_EQ(presses(*p, 4), (std::vector<std::string>{"1@1280,720", "3@6,1434", "1@2558,0", "1@2558,0"}));

    // The pointer now rests at the last click: the next picture shows it there.
    dc::execute_action(act({{"type", "move"}, {"x", 400}, {"y", 300}}));
    const QImage shot = capture();
    EXPECT_EQ(shot.pixel(400, 300), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(401, 310), qRgb(255, 255, 255));
    const QRgb bg = shot.pixel(900, 100);
    EXPECT_NEAR(qRed(bg), 0x33, 2);
    EXPECT_NEAR(qGreen(bg), 0x66, 2);
    EXPECT_NEAR(qBlue(bg), 0x99, 2);
}

TEST_F(DeskX11, ModelPointsLandOnTheMappedPointsOfA1920x1080Screen) {
    start_screen(1920, 1080);
    auto p = probe(0, 0, 1920, 1080);
    capture();
    for (auto [x, y] : {std::pair{1, 1}, {5, 5}, {640, 360}, {1279, 719}, {1280, 720}})
        dc::execute_action(act({{"type", "click"}, {"x", x}, {"y", y}}));
    EXPECT_EQ(presses(*p, 5),
              (std::vector<std::string>{"1@2,2", "1@8,8", "1@960,540", "1@1918,1078", "1@1918,1078"}));
}

TEST_F(DeskX11, AnOffsetPrimaryMonitorIsTheTarget) {
    start_screen(3840, 1080);
    EXPECT_EQ(dc::_resolve_monitor(), (dc::Region{0, 0, 3840, 1080}));
    // The layout changes under a running program: the monitor is read again.
    ASSERT_TRUE(display->split_monitors(1920));
    auto p = probe(1920, 0, 1920, 1080);
    EXPECT_EQ(dc::_resolve_monitor(), (dc::Region{1920, 0, 1920, 1080}));
    // Before any capture a model point still maps from model space.
    dc::execute_action(act({{"type", "click"}, {"x", 640}, {"y", 360}}));
    capture();
    EXPECT_EQ(dc::last_shot_size(), (dc::Size{1920, 1080}));
    dc::execute_action(act({{"type", "click"}, {"x", 0}, {"y", 719}}));
    EXPECT_EQ(presses(*p, 2), (std::vector<std::string>{"1@2880,540", "1@1920,1078"}));
}

TEST_F(DeskX11, ScrollsArriveAsOneButtonClickPerNotch) {
    start_screen(1920, 1080);
    auto p = probe(0, 0, 1920, 1080);
    capture();
    dc::execute_action(act({{"type", "scroll"}, {"x", 640}, {"y", 360}, {"scroll_y", 3}}));
    dc::execute_action(act({{"type", "scroll"}, {"x", 640}, {"y", 360}, {"scroll_y", -1}, {"scroll_x", -2}}));
    EXPECT_EQ(presses(*p, 6), (std::vector<std::string>{"5@960,540", "5@960,540", "5@960,540", "4@960,540",
                                                         "6@960,540", "6@960,540"}));
}

std::vector<std::string> keys_of(const ProbeWindow& p, std::size_t want) {
    p.wait_for(
        [&p, want](const json&) {
            std::size_t n = 0;
            for (const auto& e : p.events()) n += e.value("event", "").rfind("key_", 0) == 0;
            return n >= want;
        },
        5000);
    std::vector<std::string> out;
    for (const auto& e : p.events()) {
        const std::string ev = e.value("event", "");
        if (ev == "key_press") out.push_back("+" + e.value("keysym", ""));
        if (ev == "key_release") out.push_back("-" + e.value("keysym", ""));
    }
    return out;
}

TEST_F(DeskX11, ChordsArriveInOrderAndAreReleasedInReverse) {
    start_screen(1280, 1024);
    auto p = probe(0, 0, 800, 600, /*field=*/true);
    dc::execute_action(act({{"type", "keypress"}, {"keys", {"CTRL", "alt", "t"}}}));
    EXPECT_EQ(keys_of(*p, 6), (std::vector<std::string>{"+Control_L", "+Alt_L", "+t", "-t", "-Alt_L", "-Control_L"}));
}

// The real X layer, with a key event that fails on request.
class FailingKeys final : public dc::InputBackend {
public:
    FailingKeys() : x(platform::x11::XTestInput::open()) {}
    std::unique_ptr<platform::x11::XTestInput> x;
    std::string name() const override { return "XTest"; }
    dc::Region primary_screen() override {
        const QRect r = x->primary_monitor();
        return {r.x(), r.y(), r.width(), r.height()};
    }
    std::uint64_t layout_generation() override { return x->layout_generation(); }
    QPoint pointer() override { return x->pointer(); }
    void move_to(int px, int py) override { x->move_to(px, py); }
    void button(const std::string&, bool down) override { x->button(1, down); }
    void wheel(int v, int h) override { x->wheel(v, h); }
    bool key_known(const std::string& k) override { return x->key_known(k); }
    void key(const std::string& k, bool down) override { x->key(k, down); }
    bool type_text(const std::string& t) override { return x->type_text(t); }
    QImage grab(const dc::Region& r) override { return x->grab(QRect(r.left, r.top, r.width, r.height)); }
};

TEST_F(DeskX11, AChordFailingMidwayLeavesNoKeyDown) {
    start_screen(1280, 1024);
    auto p = probe(0, 0, 800, 600, /*field=*/true);
    FailingKeys* keys = nullptr;
    dc::set_automation_factory_for_tests([&keys]() -> std::unique_ptr<dc::InputBackend> {
        auto b = std::make_unique<FailingKeys>();
        keys = b.get();
        return b;
    });
    dc::_ensure_imports();
    ASSERT_NE(keys, nullptr);
    keys->x->fail_key_event_for_tests(3);  // the third key goes nowhere
    EXPECT_THROW(dc::execute_action(act({{"type", "keypress"}, {"keys", {"ctrl", "alt", "t"}}})), std::runtime_error);
    EXPECT_EQ(keys_of(*p, 4), (std::vector<std::string>{"+Control_L", "+Alt_L", "-Alt_L", "-Control_L"}));
}

// Typing pastes through this process's clipboard, so it runs on the display
// the test's GUI thread serves, from a worker thread as in a turn.
TEST_F(DeskX11, TypedTextArrivesWhole) {
    auto p = probe(0, 0, 800, 600, /*field=*/true);
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            dc::execute_action(act({{"type", "type"}, {"text", "héllo 世界"}}));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    ASSERT_FALSE(failure);
    for (int i = 0; i < 100; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(p->wait_for_text("héllo 世界"), "héllo 世界");
}

// Key by key through XTest (the path taken when no paste can be made):
// characters missing from the keyboard map are bound for the moment.
TEST_F(DeskX11, TypedTextArrivesWholeKeyByKey) {
    start_screen(1280, 1024);
    auto p = probe(0, 0, 800, 600, /*field=*/true);
    dc::set_text_injector_for_tests([](const std::string&) { return false; });
    EXPECT_TRUE(dc::_type_text("héllo 世界"));
    EXPECT_EQ(p->wait_for_text("héllo 世界"), "héllo 世界");
}

}  // namespace
}  // namespace zephra::test
