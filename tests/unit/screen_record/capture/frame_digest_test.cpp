// Frame capture over scripted capture sources: numbering, times, pointer,
// downscaling, failures and the capture thread's life.
#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/input_listener.h"
#include "support/recording_doubles.h"

#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace zephra::screen_record;

namespace {

// Hands out a solid grey image; `empty_first` calls give nothing first,
// `images` limits how many calls give an image (then nothing again).
struct ScriptedSource : FrameSource {
    int w, h;
    std::pair<int, int> org;
    std::shared_ptr<std::atomic<int>> calls;
    int empty_first = 0;
    int images = -1;
    std::shared_ptr<std::atomic<bool>> stuck;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    ScriptedSource(int w, int h, std::pair<int, int> org = {0, 0}) : w(w), h(h), org(org) {
        calls = std::make_shared<std::atomic<int>>(0);
        pixels = std::make_shared<const std::vector<std::uint8_t>>(std::size_t(w) * h * 3, 0x80);
    }
    int width() const override { return w; }
    int height() const override { return h; }
    std::pair<int, int> origin() const override { return org; }
    FrameView capture_frame() override {
        while (stuck && *stuck) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int n = (*calls)++;
        if (n < empty_first) return {};
        if (images >= 0 && n >= empty_first + images) return {};
        return {pixels, pixels->data(), w, h};
    }
    void close() override {}
};

class FrameDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        input_listener_hooks().make_mouse_listener = [this](MouseHandlers h) {
            on_move = h.on_move;
            return std::make_unique<zephra::test::NullInputListener>();
        };
        frame_digest_hooks().pointer_position = [this] { return pointer; };
        set_display_list_source_for_tests([this] { return displays; });
    }
    void TearDown() override {
        // A stop waits for its capture thread only so long; the test ends
        // with every thread it started (a slow resize under a sanitizer
        // would otherwise still run when the process exits).
        EXPECT_TRUE(wait_for_capture_threads_for_tests(std::chrono::minutes(2)));
        reset_input_listener_hooks();
        reset_frame_digest_hooks();
        set_display_list_source_for_tests(nullptr);
    }
    void use(std::function<std::unique_ptr<FrameSource>()> make) {
        frame_digest_hooks().make_source = [make](int) { return make(); };
    }
    static void wait_frames(const FrameDigest& d, long n) {
        for (int i = 0; i < 6000 && d.get_current_frame_number() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::optional<std::pair<double, double>> pointer = std::make_pair(10.0, 20.0);
    std::function<void(double, double)> on_move;
    std::vector<MonitorGeometry> displays = {{0, 0, 64, 48}, {0, 0, 64, 48}};
};

}  // namespace

TEST_F(FrameDigestTest, FramesAreNumberedJpegsWithThePointer) {
    use([] { return std::make_unique<ScriptedSource>(64, 48); });
    FrameDigest d(50, 85);
    EXPECT_TRUE(d.stop_recording().empty());  // not recording
    const double start = 1000.0;
    d.start_recording(start);
    d.start_recording(2000.0);  // already recording: ignored
    wait_frames(d, 2);
    on_move(32, 24);
    const long seen = d.get_current_frame_number() + 2;
    wait_frames(d, seen);
    EXPECT_TRUE(d.is_running());
    const auto frames = d.stop_recording();
    EXPECT_FALSE(d.is_running());
    ASSERT_GE(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].number, long(i));
        EXPECT_GT(frames[i].time, 0.0);  // relative to the start of 1000.0
        const QImage img = QImage::fromData(frames[i].jpeg->data(), int(frames[i].jpeg->size()), "JPG");
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(img.size(), QSize(64, 48));
    }
    EXPECT_EQ(frames.front().pointer, std::make_pair(10.0 / 64, 20.0 / 48));
    EXPECT_EQ(frames.back().pointer, std::make_pair(0.5, 0.5));
    // The arrow is drawn: the tip pixel is dark, the inside bright.
    const QImage last = QImage::fromData(frames.back().jpeg->data(), int(frames.back().jpeg->size()), "JPG");
    EXPECT_LT(qGray(last.pixel(32, 40)), 0x70);  // the arrow's left edge
    EXPECT_GT(qGray(last.pixel(36, 40)), 0xC0);
}

TEST_F(FrameDigestTest, LargeCapturesAreScaledToThePixelBudget) {
    struct Case {
        int w, h, out_w, out_h;
    };
    for (const Case& c : {Case{1920, 1080, 1920, 1080}, Case{1500, 1500, 1500, 1500}, Case{2560, 1440, 2000, 1125},
                          Case{2560, 1600, 1897, 1185}, Case{3840, 2160, 2000, 1125}}) {
        EXPECT_EQ(FrameDigest::stored_size(c.w, c.h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
    }
    // One real pass through the resize.
    displays = {{0, 0, 2560, 1440}, {0, 0, 2560, 1440}};
    use([] { return std::make_unique<ScriptedSource>(2560, 1440); });
    FrameDigest d(20, 85);
    d.start_recording();
    wait_frames(d, 1);
    const auto frames = d.stop_recording();
    ASSERT_FALSE(frames.empty());
    const QImage img = QImage::fromData(frames[0].jpeg->data(), int(frames[0].jpeg->size()), "JPG");
    EXPECT_EQ(img.size(), QSize(2000, 1125));
    EXPECT_NEAR(qGray(img.pixel(1000, 100)), 0x80, 2);  // flat grey stays grey
}

TEST_F(FrameDigestTest, PointerScalesIntoCapturePixels) {
    displays = {{0, 0, 500, 400}, {0, 0, 500, 400}};
    pointer = std::make_pair(250.0, 100.0);
    use([] { return std::make_unique<ScriptedSource>(1000, 800); });
    FrameDigest d(50);
    d.start_recording();
    wait_frames(d, 1);
    const auto frames = d.stop_recording();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].pointer, std::make_pair(0.5, 0.25));

    // A pointer on a display left of the captured one: negative, not drawn.
    displays = {{-64, 0, 128, 48}, {0, 0, 64, 48}, {-64, 0, 64, 48}};
    pointer = std::make_pair(-10.0, 5.0);
    use([] { return std::make_unique<ScriptedSource>(64, 48); });
    FrameDigest d2(50);
    d2.start_recording();
    wait_frames(d2, 1);
    const auto f2 = d2.stop_recording();
    ASSERT_FALSE(f2.empty());
    EXPECT_LT(f2[0].pointer.first, 0.0);
    EXPECT_EQ(FrameDigest::get_monitor_positions().size(), 2u);
    EXPECT_EQ(FrameDigest::get_primary_monitor(), (MonitorGeometry{0, 0, 64, 48}));
}

// Where the arrow lands in the stored JPEG and the fraction stored with the
// frame, for the pointer's desktop position on a grey screen: the tip maps
// into capture pixels (display scale, the captured display's origin), large
// captures are scaled to the pixel budget after drawing, an arrow at the
// edge is clipped and a pointer outside the captured display is not drawn.
TEST_F(FrameDigestTest, PointerOverlayPositionTable) {
    struct Case {
        const char* name;
        std::vector<MonitorGeometry> displays;
        int cap_w, cap_h;
        std::pair<int, int> cap_origin;
        std::pair<double, double> pointer;  // desktop coordinates
        std::pair<double, double> fraction;  // stored with the frame
        bool drawn;
        std::pair<double, double> tip;  // in the stored image
        double scale;                   // stored size / capture size
    };
    const std::vector<Case> cases = {
        {"plain", {{0, 0, 200, 150}, {0, 0, 200, 150}}, 200, 150, {0, 0}, {50, 40}, {0.25, 40.0 / 150}, true,
         {50, 40}, 1.0},
        {"display scale 2", {{0, 0, 200, 150}, {0, 0, 200, 150}}, 400, 300, {0, 0}, {50, 40}, {0.25, 80.0 / 300},
         true, {100, 80}, 1.0},
        {"primary right of another display",
         {{0, 0, 600, 150}, {400, 0, 200, 150}, {0, 0, 400, 150}},
         200,
         150,
         {400, 0},
         {450, 40},
         {0.25, 40.0 / 150},
         true,
         {50, 40},
         1.0},
        {"clipped at the corner", {{0, 0, 200, 150}, {0, 0, 200, 150}}, 200, 150, {0, 0}, {190, 130},
         {0.95, 130.0 / 150}, true, {190, 130}, 1.0},
        {"on a display left of the captured one",
         {{-200, 0, 400, 150}, {0, 0, 200, 150}, {-200, 0, 200, 150}},
         200,
         150,
         {0, 0},
         {-50, 40},
         {-0.25, 40.0 / 150},
         false,
         {0, 0},
         1.0},
        {"scaled to the pixel budget", {{0, 0, 2560, 1440}, {0, 0, 2560, 1440}}, 2560, 1440, {0, 0}, {1280, 720},
         {0.5, 0.5}, true, {1000, 562.5}, 2000.0 / 2560},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        displays = c.displays;
        pointer = c.pointer;
        const int w = c.cap_w, h = c.cap_h;
        const auto org = c.cap_origin;
        use([w, h, org] { return std::make_unique<ScriptedSource>(w, h, org); });
        FrameDigest d(50);
        d.start_recording();
        wait_frames(d, 1);
        const auto frames = d.stop_recording();
        ASSERT_FALSE(frames.empty());
        EXPECT_DOUBLE_EQ(frames[0].pointer.first, c.fraction.first);
        EXPECT_DOUBLE_EQ(frames[0].pointer.second, c.fraction.second);
        const QImage img = QImage::fromData(frames[0].jpeg->data(), int(frames[0].jpeg->size()), "JPG");
        ASSERT_FALSE(img.isNull());
        const auto stored = FrameDigest::stored_size(w, h);
        ASSERT_EQ(img.size(), QSize(stored.first, stored.second));
        if (!c.drawn) {
            // The whole image is the screen's grey.
            for (int y = 0; y < img.height(); y += 3)
                for (int x = 0; x < img.width(); x += 3)
                    ASSERT_NEAR(qGray(img.pixel(x, y)), 0x80, 6) << x << "," << y;
            continue;
        }
        // Inside the arrow (right of its left edge, above the tail) the fill
        // is white; left of the tip the screen's grey shows.
        const QPoint inside(int(c.tip.first + 4 * c.scale), int(c.tip.second + 16 * c.scale));
        EXPECT_GT(qGray(img.pixel(inside)), 0xC0) << inside.x() << "," << inside.y();
        const QPoint beside(int(c.tip.first - 8 * c.scale), int(c.tip.second + 16 * c.scale));
        EXPECT_NEAR(qGray(img.pixel(beside)), 0x80, 8) << beside.x() << "," << beside.y();
        // Above the tip nothing is drawn either.
        if (c.tip.second >= 6) {
            const QPoint above(int(c.tip.first + 2 * c.scale), int(c.tip.second - 6 * c.scale));
            EXPECT_NEAR(qGray(img.pixel(above)), 0x80, 8) << above.x() << "," << above.y();
        }
    }
}

TEST_F(FrameDigestTest, MissingImagesAndRepeatedImages) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    use([calls] {
        auto s = std::make_unique<ScriptedSource>(32, 32);
        s->calls = calls;
        s->empty_first = 3;
        s->images = 1;
        return s;
    });
    FrameDigest d(100);
    d.start_recording();
    wait_frames(d, 3);
    const auto frames = d.stop_recording();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].number, 0);
    EXPECT_GE(*calls, 4 + int(frames.size()) - 1);
    // One image, stored again at every tick with the same bytes.
    EXPECT_EQ(*frames[1].jpeg, *frames[0].jpeg);
}

TEST_F(FrameDigestTest, BackendThatCannotBeMadeCapturesNothing) {
    frame_digest_hooks().make_source = [](int) -> std::unique_ptr<FrameSource> {
        throw std::runtime_error("no screen");
    };
    FrameDigest d(20);
    testing::internal::CaptureStdout();
    d.start_recording();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(d.get_current_frame_number(), 0);
    EXPECT_TRUE(d.stop_recording().empty());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[FrameDigest] capture backend init failed: no screen"), std::string::npos);
    EXPECT_NE(out.find("[FrameDigest] stopped, 0 frames"), std::string::npos);
}

TEST_F(FrameDigestTest, StuckThreadNeverReachesTheNextRecording) {
    auto stuck = std::make_shared<std::atomic<bool>>(false);
    use([stuck] {
        auto s = std::make_unique<ScriptedSource>(32, 32);
        s->stuck = stuck;
        return s;
    });
    FrameDigest d(100);
    d.start_recording(1000.0);
    wait_frames(d, 2);
    *stuck = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto first = d.stop_recording();  // gives up waiting after a bounded time
    EXPECT_FALSE(first.empty());
    use([] { return std::make_unique<ScriptedSource>(16, 16); });
    d.start_recording(2000.0);
    *stuck = false;  // the old thread wakes up now, alongside the new run
    wait_frames(d, 3);
    const auto second = d.stop_recording();
    ASSERT_GE(second.size(), 3u);
    for (std::size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i].number, long(i));
        const QImage img = QImage::fromData(second[i].jpeg->data(), int(second[i].jpeg->size()), "JPG");
        EXPECT_EQ(img.width(), 16);
    }
}

TEST(CursorDrawing, ArrowShapeAndClipping) {
    RgbBuffer img{300, 300, std::vector<std::uint8_t>(300 * 300 * 3, 0x40)};
    draw_cursor(img, 100, 200);
    auto px = [&](int x, int y) { return img.rgb[(std::size_t(y) * 300 + x) * 3]; };
    EXPECT_EQ(px(100, 200), 0);        // tip: outline
    EXPECT_EQ(px(100, 234), 0);        // bottom of the left edge
    EXPECT_EQ(px(126, 222), 0);        // right wing
    EXPECT_EQ(px(104, 215), 0xFF);     // inside
    EXPECT_EQ(px(116, 230), 0xFF);     // inside the tail
    EXPECT_EQ(px(130, 200), 0x40);     // outside
    EXPECT_EQ(px(99, 210), 0x40);
    RgbBuffer small{10, 10, std::vector<std::uint8_t>(300, 0x40)};
    draw_cursor(small, 9, 9);  // clipped, no error
    EXPECT_EQ(small.rgb[(9 * 10 + 9) * 3], 0);
}

// The pointer drawn into a small copy of the area it covers and laid over
// the image gives the same pixels, and the same JPEG bytes, as drawing it
// into a copy of the whole image; the image itself is not changed.
TEST(CursorDrawing, PatchMatchesDrawingIntoTheWholeImage) {
    const int w = 200, h = 150;
    RgbBuffer img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
    for (std::size_t i = 0; i < img.rgb.size(); ++i) img.rgb[i] = std::uint8_t((i * 7919u) >> 3);
    const RgbBuffer original = img;
    struct Case {
        int x, y;
    };
    for (const Case c : {Case{0, 0}, Case{5, 5}, Case{100, 70}, Case{173, 111}, Case{174, 112}, Case{199, 149},
                         Case{190, 10}, Case{3, 130}, Case{60, 148}, Case{198, 0}}) {
        RgbBuffer drawn = original;
        draw_cursor(drawn, c.x, c.y);
        const RgbPatch patch = cursor_patch(img.rgb.data(), w, h, c.x, c.y);
        ASSERT_GT(patch.pixels.width, 0) << c.x << "," << c.y;
        EXPECT_EQ(img.rgb, original.rgb);
        RgbBuffer laid = original;
        for (int row = 0; row < patch.pixels.height; ++row) {
            std::copy_n(patch.pixels.rgb.begin() + std::ptrdiff_t(row) * patch.pixels.width * 3,
                        patch.pixels.width * 3,
                        laid.rgb.begin() + (std::ptrdiff_t(patch.top + row) * w + patch.left) * 3);
        }
        EXPECT_EQ(laid.rgb, drawn.rgb) << "pointer at " << c.x << "," << c.y;
        EXPECT_EQ(encode_jpeg(img.rgb.data(), w, h, 85, &patch), encode_jpeg(drawn, 85))
            << "pointer at " << c.x << "," << c.y;
    }
    // Without an overlay both forms encode the same bytes.
    EXPECT_EQ(encode_jpeg(img.rgb.data(), w, h, 85), encode_jpeg(img, 85));
    const RgbPatch outside{w - 2, 0, RgbBuffer{4, 4, std::vector<std::uint8_t>(48)}};
    EXPECT_THROW(encode_jpeg(img.rgb.data(), w, h, 85, &outside), std::runtime_error);
}
