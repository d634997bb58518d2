// screen_errand on the real desktop: a script runs through desktop control
// under X, and a window of another process (xev) reports what it received.

#include <gtest/gtest.h>

#include "app/tools/desktop/screen_errand.h"
#include "app/utils/numfmt.h"

#include <QGuiApplication>
#include <QScreen>

#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace zephra;
using namespace zephra::tools;

namespace {

// xev in a 1280x720 window at the screen's top-left corner; its output is
// collected until the test reads it.
class XevProbe {
public:
    bool start() {
        proc_.setProgram("xev");
        proc_.setArguments({"-geometry", "1280x720+0+0", "-name", "errand-probe"});
        proc_.start();
        if (!proc_.waitForStarted(5000)) return false;
        return wait_for("MapNotify");
    }
    ~XevProbe() {
        proc_.kill();
        proc_.waitForFinished(2000);
    }
    // Waits until `needle` appears in the output (at most 10 s).
    bool wait_for(const QString& needle, int count = 1) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limit) {
            proc_.waitForReadyRead(100);
            out_ += QString::fromUtf8(proc_.readAllStandardOutput());
            if (out_.count(needle) >= count) return true;
        }
        return false;
    }
    const QString& output() const { return out_; }

private:
    QProcess proc_;
    QString out_;
};

std::vector<QString> matches(const QString& text, const QString& pattern) {
    std::vector<QString> out;
    auto it = QRegularExpression(pattern).globalMatch(text);
    while (it.hasNext()) out.push_back(it.next().captured(1));
    return out;
}

}  // namespace

TEST(ScreenErrandDesktop, ScriptLinesArriveInAnotherProcessAtTheMappedPoints) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    XevProbe probe;
    ASSERT_TRUE(probe.start()) << "xev did not start";
    set_errand_desk(nullptr);  // the program's own desktop control

    ScreenErrandTool tool;
    std::vector<Json> events;
    SharedToolState state;
    state.callback = [&](const Json& e) { events.push_back(e); };
    const ToolResult result =
        tool.execute({{"script", "click(left, 100, 200)\ndouble_click(640, 360)\npress(a)\nscroll(0, 2)"}}, &state);

    ASSERT_TRUE(result.is_array()) << result.dump();
    EXPECT_NE(result[0]["text"].get<std::string>().find("全部 4 步均已执行成功"), std::string::npos)
        << result[0]["text"].get<std::string>();
    EXPECT_EQ(result[1]["image_url"].get<std::string>().rfind("data:image/webp;base64,", 0), 0u);
    EXPECT_EQ(events.back()["type"], "screen_errand_finished");

    // 1 + 2 button presses for the clicks and 2 wheel notches down.
    ASSERT_TRUE(probe.wait_for("ButtonRelease", 5)) << probe.output().toStdString();
    ASSERT_TRUE(probe.wait_for("KeyRelease")) << probe.output().toStdString();
    const QString out = probe.output();
    // Model points of the 1280x720 image map onto the screen by its size.
    const QRect geo = QGuiApplication::primaryScreen()->geometry();
    auto mapped = [&](long long x, long long y) {
        return QString::number(geo.x() + utils::round_half_even_to_int(static_cast<double>(x * geo.width()) / 1280)) +
               "," + QString::number(geo.y() + utils::round_half_even_to_int(static_cast<double>(y * geo.height()) / 720));
    };
    const auto presses = matches(out, QStringLiteral("ButtonPress event[^\\n]*\\n[^\\n]*root:\\((\\d+,\\d+)\\)"));
    ASSERT_EQ(presses.size(), 5u) << out.toStdString();
    const auto buttons = matches(out, QStringLiteral("ButtonPress event[\\s\\S]*?button (\\d+)"));
    ASSERT_EQ(buttons.size(), 5u);
    EXPECT_EQ(buttons[0], "1");
    EXPECT_EQ(buttons[1], "1");
    EXPECT_EQ(buttons[2], "1");
    EXPECT_EQ(buttons[3], "5");
    EXPECT_EQ(buttons[4], "5");
    EXPECT_EQ(presses[0], mapped(100, 200));
    EXPECT_EQ(presses[1], mapped(640, 360));
    EXPECT_EQ(presses[2], mapped(640, 360));
    EXPECT_TRUE(out.contains("keysym 0x61, a")) << out.toStdString();
}
