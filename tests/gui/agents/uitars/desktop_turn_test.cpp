// A GUI-agent run on a real X display: the operator's X11 input layer acts
// on a probe window of another process (xev, which logs every event it
// receives), with click markers shown at each point, while a fake
// OpenAI-compatible server plays the model.

#include "app/agents/uitars/agent.h"
#include "app/agents/uitars/operators/overlay.h"
#include "app/agents/uitars/operators/pointer_driver.h"
#include "support/fake_backend.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zephra::agents::uitars {
namespace {

using test::FakeBackend;
using test::Reply;

Reply completion(const std::string& content) {
    nlohmann::ordered_json choice = {{"index", 0}, {"finish_reason", "stop"}};
    choice["message"] = {{"role", "assistant"}, {"content", content}};
    nlohmann::ordered_json body;
    body["choices"] = nlohmann::ordered_json::array({choice});
    return Reply::json(200, body);
}

// xev in its own window at a fixed place; everything it prints is kept.
class Probe {
public:
    Probe() {
        proc_.setProcessChannelMode(QProcess::MergedChannels);
        // Line-buffered, so every event is read as it happens.
        proc_.start("stdbuf", {"-oL", "xev", "-geometry", "400x300+200+150", "-event", "expose", "-event", "button", "-event",
                            "keyboard", "-name", "probe"});
    }
    ~Probe() {
        proc_.kill();
        proc_.waitForFinished(2000);
    }
    // Waits (serving the GUI thread's events) until the output holds `what`.
    bool wait_for(const QString& what, int ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            proc_.waitForReadyRead(20);
            out_ += QString::fromUtf8(proc_.readAll());
            if (out_.contains(what)) return true;
            QCoreApplication::processEvents();
        }
        return false;
    }
    QString output() {
        out_ += QString::fromUtf8(proc_.readAll());
        return out_;
    }

private:
    QProcess proc_;
    QString out_;
};

bool on_x11() { return QGuiApplication::platformName() == "xcb"; }

TEST(DesktopTurn, ModelClicksAndTypesIntoTheProbeThroughTheMarkers) {
    if (!on_x11()) GTEST_SKIP() << "needs an X display (run under Xvfb with QT_QPA_PLATFORM=xcb)";
    Probe probe;
    ASSERT_TRUE(probe.wait_for("Expose event")) << probe.output().toStdString();

    FakeBackend fake;
    // ui-tars-1.0 answers in thousandths: (208, 278) of 1920x1080 is (399, 300),
    // inside the probe (200..599, 150..449).
    fake.on("POST", "/v1/chat/completions",
            {completion("Thought: press the probe\nAction: click(start_box='(208,278)')"),
             completion("Thought: type\nAction: type(content='hi')"), completion("Thought: done\nAction: finished()")});
    fake.start();

    GUIAgentModelOptions o;
    o.base_url = fake.url() + "/v1";
    o.model_name = "ui-tars";
    o.family = "ui-tars-1.0";
    auto op = std::make_shared<PointerDriverOperator>(true, 1500);
    GUIAgent::Options options;
    std::atomic<int> markers_seen{0};
    options.on_step = [&](const StepReport&) { markers_seen = std::max(markers_seen.load(), markers_showing()); };
    GUIAgent gui(std::make_shared<GUIAgentModel>(o), op, options);

    std::atomic<bool> done{false};
    RunResult result;
    std::thread runner([&] {
        result = gui.run("Click the probe and type hi");
        done = true;
    });
    while (!done) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    ASSERT_EQ(result.status, "end");
    EXPECT_GE(markers_seen.load(), 1);  // the marker was up when the click went through

    ASSERT_TRUE(probe.wait_for("ButtonRelease")) << probe.output().toStdString();
    // The text goes in as a clipboard paste: Control+V reaches the probe.
    ASSERT_TRUE(probe.wait_for("keysym 0x76, v")) << probe.output().toStdString();
    const QString out = probe.output();
    const auto press = QRegularExpression(R"(ButtonPress event.*\n.*root:\((\d+),(\d+)\),\n.*button (\d+))").match(out);
    ASSERT_TRUE(press.hasMatch()) << out.toStdString();
    EXPECT_EQ(press.captured(1), "399");
    EXPECT_EQ(press.captured(2), "300");
    EXPECT_EQ(press.captured(3), "1");
    EXPECT_TRUE(out.contains("Control_L")) << out.toStdString();
    // Nothing is left pressed: every press has its release.
    EXPECT_EQ(out.count("ButtonPress event"), out.count("ButtonRelease event"));
}

TEST(DesktopTurn, MarkerLetsClicksThroughAndGoesAway) {
    if (!on_x11()) GTEST_SKIP() << "needs an X display (run under Xvfb with QT_QPA_PLATFORM=xcb)";
    Probe probe;
    ASSERT_TRUE(probe.wait_for("Expose event")) << probe.output().toStdString();
    show_marker(300, 250, 400);
    const auto shown_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (markers_showing() == 0 && std::chrono::steady_clock::now() < shown_by) QCoreApplication::processEvents();
    ASSERT_EQ(markers_showing(), 1);
    QCoreApplication::processEvents();
    auto lib = make_x11_pointer_lib();
    lib->move_to(300, 250);
    lib->mouse_down("left");
    lib->mouse_up("left");
    ASSERT_TRUE(probe.wait_for("ButtonRelease")) << probe.output().toStdString();
    EXPECT_TRUE(probe.output().contains("root:(300,250)"));
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (markers_showing() != 0 && std::chrono::steady_clock::now() < gone_by) QCoreApplication::processEvents();
    EXPECT_EQ(markers_showing(), 0);
}

}  // namespace
}  // namespace zephra::agents::uitars
