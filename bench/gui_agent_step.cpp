// Client-side cost of one GUI-agent step, everything but the model server's
// thinking: the operator captures a busy 1920x1080 desktop (PNG), the loop
// fits it into 1280x720, prepares it for UI-TARS 1.5 (resize to 1288x728,
// JPEG q85) and base64-encodes it, the model client builds the request of
// the fifth step (five screenshots in the window) and its body text, the
// reply is parsed into records and the click is carried out by the operator
// on an input layer that does nothing (its pauses are not slept). Each part
// is also timed alone. Run on an X display (xvfb-run, QT_QPA_PLATFORM=xcb),
// the busy desktop is shown full screen and two more figures compare the
// operator's real X11 capture with desktop control's model-ready
// screenshot of the same screen.
#include "app/agents/uitars/model.h"
#include "app/agents/uitars/move_reader.h"
#include "app/agents/uitars/operators/pointer_driver.h"
#include "app/agents/uitars/profiles.h"
#include "app/agents/uitars/model_input.h"
#include "app/tools/desktop/desk_control.h"
#include "app/utils/heap_tuning.h"
#include "app/utils/json_text.h"

#include <benchmark/benchmark.h>

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRasterWindow>
#include <QThread>

#include <memory>
#include <string>

using namespace zephra;
using namespace zephra::agents::uitars;

namespace {

// A busy desktop: gradient wallpaper and six windows full of text.
QImage busy_desktop() {
    QImage img(1920, 1080, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 1920, 1080);
    g.setColorAt(0, QColor(30, 60, 110));
    g.setColorAt(1, QColor(210, 150, 80));
    p.fillRect(img.rect(), g);
    QFont f("DejaVu Sans", 11);
    p.setFont(f);
    for (int w = 0; w < 6; ++w) {
        const QRect r(60 + (w % 3) * 610, 60 + (w / 3) * 500, 580, 460);
        p.fillRect(r, QColor(250, 250, 250 - w * 10));
        p.fillRect(QRect(r.x(), r.y(), r.width(), 28), QColor(60, 60, 70));
        p.setPen(Qt::black);
        for (int line = 0; line < 24; ++line)
            p.drawText(r.x() + 10, r.y() + 50 + line * 17,
                       QString("Line %1 of window %2: the quick brown fox jumps over the lazy dog 0123456789").arg(line).arg(w));
    }
    return img;
}

class StillLib final : public PointerLib {
public:
    QImage desktop = busy_desktop();
    std::string name() const override { return "still"; }
    QRect monitor() override { return QRect(0, 0, 1920, 1080); }
    QImage grab_monitor() override { return desktop.convertToFormat(QImage::Format_RGB888); }
    void move_to(int, int, double) override {}
    void mouse_down(const std::string&) override {}
    void mouse_up(const std::string&) override {}
    void key_down(const std::string&) override {}
    void key_up(const std::string&) override {}
    void hotkey(const std::vector<std::string>&) override {}
    void scroll(double) override {}
    bool has_hscroll() const override { return true; }
    void hscroll(double) override {}
    void type_text(const std::string&, double) override {}
    void sleep(double) override {}
};

const std::string kReply = "Thought: Open the File menu to find Save As.\nAction: click(start_box='<|box_start|>(120,14)<|box_end|>')";

struct Fixture {
    std::shared_ptr<StillLib> lib = std::make_shared<StillLib>();
    PointerDriverOperator op{false, 500, lib};
    GUIAgentModel model{[] {
        GUIAgentModelOptions o;
        o.base_url = "http://127.0.0.1:9/v1";
        o.model_name = "ui-tars";
        return o;
    }()};
    Screenshot shot;
    PreparedImage image;
    Json turns = Json::array();

    Fixture() {
        shot = op.screenshot();
        image = preprocess_image(fit_within(shot.png, 1280, 720), "ui-tars-1.5", 85);
        for (int i = 0; i < 5; ++i) {
            turns.push_back(Json{{"from", "human"}, {"value", "<image>"}, {"image_b64", encode_base64(image.bytes)},
                                 {"image_mime", image.mime}, {"image_width", image.width}, {"image_height", image.height},
                                 {"screen_width", shot.width}, {"screen_height", shot.height}, {"scale_factor", 1.0},
                                 {"step_index", i}});
            if (i < 4) turns.push_back(Json{{"from", "gpt"}, {"value", kReply}, {"predictions", Json::array()}});
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Capture(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.op.screenshot());
}

void BM_Prepare(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        PreparedImage img = preprocess_image(fit_within(f.shot.png, 1280, 720), "ui-tars-1.5", 85);
        benchmark::DoNotOptimize(encode_base64(img.bytes));
    }
}

void BM_RequestBuild(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        Json window = slide_image_window(f.turns, 5);
        const Json messages = f.model.build_messages("Save the document as report.pdf", window, "");
        benchmark::DoNotOptimize(utils::dump_compact(f.model.request_body(messages)));
    }
}

void BM_ParseAndAct(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto recs = parse_action_vlm(kReply, f.model.profile, ScreenContext{1920, 1080}, ImageSize{1288, 728}, 1.0);
        f.op.execute(recs.at(0));
    }
}

void BM_WholeStep(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        Screenshot shot = f.op.screenshot();
        PreparedImage img = preprocess_image(fit_within(shot.png, 1280, 720), "ui-tars-1.5", 85);
        Json turns = f.turns;
        turns.back()["image_b64"] = encode_base64(img.bytes);
        Json window = slide_image_window(turns, 5);
        const Json messages = f.model.build_messages("Save the document as report.pdf", window, "");
        benchmark::DoNotOptimize(utils::dump_compact(f.model.request_body(messages)));
        auto recs = parse_action_vlm(kReply, f.model.profile, ScreenContext{1920, 1080}, ImageSize{1288, 728}, 1.0);
        f.op.execute(recs.at(0));
    }
}

bool on_x11() { return QGuiApplication::platformName() == "xcb"; }

void BM_CaptureX11(benchmark::State& state) {
    if (!on_x11()) return state.SkipWithError("needs an X display");
    PointerDriverOperator op(false, 500, make_x11_pointer_lib());
    for (auto _ : state) benchmark::DoNotOptimize(op.screenshot());
}

void BM_DeskControlScreenshot(benchmark::State& state) {
    if (!on_x11()) return state.SkipWithError("needs an X display");
    for (auto _ : state) benchmark::DoNotOptimize(tools::desk_control::capture_screenshot_base64(1280, 720));
}

class Wallpaper final : public QRasterWindow {
public:
    QImage image = busy_desktop();

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, image);
    }
};

}  // namespace

BENCHMARK(BM_CaptureX11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeskControlScreenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndAct)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    utils::keep_large_buffers_in_heap();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Wallpaper wall;
    if (on_x11()) {
        wall.setFlags(Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        wall.setGeometry(0, 0, 1920, 1080);
        wall.show();
        for (int i = 0; i < 50; ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(10);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
