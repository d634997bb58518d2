// The desktop-duplication backend through the stand-in capture library: the
// output search by size, the origin in the device's pixels, grabs that bring
// nothing new, and release.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/platform/win/win_capture.h"
#include "app/platform/win/win_impl.h"

namespace zephra::platform::win {
namespace {

using namespace win_api;

StandinOutput output(int w, int h) {
    StandinOutput o;
    o.width = w;
    o.height = h;
    return o;
}

TEST(DuplicationCapture, SearchChoosesTheOutputOfTheMonitorsSize) {
    struct Case {
        const char* name;
        std::vector<RECT> monitors;
        std::vector<StandinOutput> outputs;
        std::vector<std::string> calls;
        int width, height, ox, oy;
    } cases[] = {
        {"one monitor, first try", {{0, 0, 1920, 1080}}, {output(1920, 1080)}, {"create 0"}, 1920, 1080, 0, 0},
        {"ratio 0.9 matches", {{0, 0, 2000, 1000}}, {output(1800, 1000)}, {"create 0"}, 1800, 1000, 0, 0},
        {"ratio 1.1 does not",
         {{0, 0, 2000, 1000}},
         {output(2200, 1000)},
         {"create 0", "release 0", "create 1", "create 2", "create 3", "create 4", "create 5", "create 6",
          "create 7", "create 0"},
         2200, 1000, 0, 0},
        {"primary is output 2, on the right of a two-display layout",
         {{2560, 0, 4480, 1080}, {0, 0, 2560, 1440}},
         {output(2560, 1440), output(1280, 1024), output(1920, 1080)},
         {"create 0", "release 0", "create 1", "release 1", "create 2"},
         1920, 1080, 2560, 0},
        {"same sizes: output 0 by size alone",
         {{1920, 0, 3840, 1080}, {0, 0, 1920, 1080}},
         {output(1920, 1080), output(1920, 1080)},
         {"create 0"},
         1920, 1080, 1920, 0},
        {"150 % scaling: no match, output 0 and a scaled origin",
         {{-1280, 100, 0, 820}},
         {output(1920, 1080)},
         {"create 0", "release 0", "create 1", "create 2", "create 3", "create 4", "create 5", "create 6",
          "create 7", "create 0"},
         1920, 1080, -1920, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin_set_monitors(c.monitors);
        standin_set_outputs(c.outputs);
        DuplicationCaptureBackend backend;
        EXPECT_EQ(standin_duplication_calls(), c.calls);
        EXPECT_EQ(backend.width(), c.width);
        EXPECT_EQ(backend.height(), c.height);
        EXPECT_EQ(backend.origin(), std::make_pair(c.ox, c.oy));
        EXPECT_EQ(standin_open_devices(), 1);
        backend.close();
        EXPECT_EQ(standin_open_devices(), 0);
    }
}

TEST(DuplicationCapture, OutputsThatFailOrAnswerNoneAreSkipped) {
    standin_set_monitors({{0, 0, 1280, 720}});
    StandinOutput broken;
    broken.create_fails = true;
    StandinOutput none;
    none.none = true;
    StandinOutput other = output(640, 480);
    other.release_fails = true;  // ignored
    standin_set_outputs({broken, none, other, output(1280, 720)});
    DuplicationCaptureBackend backend;
    EXPECT_EQ(standin_duplication_calls(),
              (std::vector<std::string>{"create 0", "create 1", "create 2", "release 2", "create 3"}));
    EXPECT_EQ(backend.width(), 1280);
}

TEST(DuplicationCapture, NoUsableOutputOrNoLibraryFailsTheMaking) {
    standin_set_monitors({{0, 0, 1280, 720}});
    standin_set_outputs({});
    EXPECT_THROW(DuplicationCaptureBackend{}, std::runtime_error);
    EXPECT_EQ(standin_open_devices(), 0);
    standin_set_outputs({output(1280, 720)}, "the capture library is missing");
    EXPECT_THROW(WinImpl{}.make_capture_backend(20), std::runtime_error);
    standin_set_monitors({});
    standin_set_outputs({output(1280, 720)});
    EXPECT_THROW(WinImpl{}.make_capture_backend(1), std::runtime_error);
}

TEST(DuplicationCapture, GrabsKeepTheLastFrameAndConvertToRgb) {
    standin_set_monitors({{0, 0, 3, 2}});
    StandinOutput o = output(3, 2);
    StandinOutput::Image img;
    img.width = 3;
    img.height = 2;
    img.stride = 16;  // one padding pixel per row
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const std::uint8_t v = static_cast<std::uint8_t>(y * 40 + x * 10);
            img.bytes.insert(img.bytes.end(), {v, std::uint8_t(v + 1), std::uint8_t(v + 2), 255});
        }
    StandinOutput::Image failing;
    failing.grab_fails = true;
    o.images = {img, failing};
    standin_set_outputs({o});
    auto backend = WinImpl{}.make_capture_backend(20);
    auto first = backend->capture_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 3);
    EXPECT_EQ(first->height, 2);
    ASSERT_EQ(first->rgb.size(), 18u);
    EXPECT_EQ(first->pixel(2, 1)[0], 40 + 20 + 2);  // R from byte 2
    EXPECT_EQ(first->pixel(2, 1)[2], 40 + 20);      // B from byte 0
    EXPECT_THROW(backend->capture_frame(), std::runtime_error);
    EXPECT_EQ(backend->capture_frame(), first);  // nothing new: the same frame
    backend->close();
    backend->close();
    EXPECT_EQ(standin_open_devices(), 0);
}

TEST(DuplicationCapture, FirstGrabWithNothingNewAnswersNone) {
    standin_set_monitors({{0, 0, 800, 600}});
    standin_set_outputs({output(800, 600)});
    DuplicationCaptureBackend backend;
    EXPECT_EQ(backend.capture_frame(), nullptr);
}

}  // namespace
}  // namespace zephra::platform::win
