// A whole recording on a real X server: the recorder captures the screen
// through the platform's capture backend and the input through the X Record
// extension while XTest moves, clicks and types (some of it in a suppressed
// range, as in the explanation dialog); the stop's result is saved
// the way the chat saves it, and the recording directory is read back file
// by file.
#include "app/screen_record/recorder.h"
#include "app/screen_record/recording_files.h"
#include "app/screen_record/capture/input_listener.h"
#include "app/screen_record/state.h"
#include "app/platform/platform.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "support/probe_window.h"
#include "support/temp_home.h"
#include "support/x_display.h"

// Xlib last: it defines Status and other names as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace zephra;
using namespace zephra::screen_record;
namespace fs = std::filesystem;
using test::ProbeWindow;
using test::TempDir;
using test::XDisplay;

namespace {

void run_pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double run_wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// XTest input over a connection of its own.
class RecordingRunInput {
public:
    RecordingRunInput() : dpy_(XOpenDisplay(nullptr)) {}
    ~RecordingRunInput() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    void move(int x, int y) {
        XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
        XSync(dpy_, False);
    }
    void click() {
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        XSync(dpy_, False);
        run_pause_ms(30);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        XSync(dpy_, False);
    }
    void tap(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(dpy_, sym);
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        XSync(dpy_, False);
        run_pause_ms(20);
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        XSync(dpy_, False);
        run_pause_ms(20);
    }

private:
    Display* dpy_;
};

std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// Waits (bounded) until the recorder has stored `n` frames.
bool wait_recorded_frames(DesktopRecorder& rec, long n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rec.screen().get_current_frame_number() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        run_pause_ms(20);
    }
    return true;
}

class RecordingRunX11 : public ::testing::Test {
protected:
    void SetUp() override {
        reset_recorder_hooks();
        reset_frame_digest_hooks();
        reset_input_listener_hooks();
        platform::set_impl_for_tests(nullptr);
        set_RECORDINGS_DIR(root.path().string());
        // The id the back end hands out; everything else is the real thing.
        recorder_hooks().allocate_id = [] { return std::string("00042"); };
    }
    void TearDown() override {
        set_RECORDINGS_DIR(std::nullopt);
        reset_recorder_hooks();
    }
    TempDir root{"recordings"};
};

}  // namespace

TEST_F(RecordingRunX11, ARecordingWritesItsDirectoryWithRealFramesAndInput) {
    const int W = 1280, H = 800;
    XDisplay display(W, H);
    ASSERT_TRUE(display.ok());
    ProbeWindow dark({.x = 0, .y = 0, .width = W, .height = H, .color = "202020"});
    ASSERT_TRUE(dark.ready());
    RecordingRunInput x;
    ASSERT_TRUE(x.ok());
    x.move(160, 100);

    DesktopRecorder rec(10, 85);
    std::atomic<bool> id_ready{false};
    rec.start_recording([&] { id_ready = true; });
    ASSERT_TRUE(rec.is_running());
    ASSERT_TRUE(wait_recorded_frames(rec, 3));

    x.move(320, 200);
    run_pause_ms(100);
    x.click();
    run_pause_ms(700);
    x.tap(XK_h);
    x.tap(XK_i);
    run_pause_ms(300);
    // Typed into one of our own dialogs: the range is suppressed.
    const double suppressed_from = run_wall_now();
    x.tap(XK_z);
    x.tap(XK_z);
    run_pause_ms(200);  // the dialog closes a moment after the last key
    rec.mark_suppress(suppressed_from, run_wall_now());
    run_pause_ms(100);
    rec.add_explain("why this matters");
    x.move(960, 600);
    ASSERT_TRUE(wait_recorded_frames(rec, rec.screen().get_current_frame_number() + 3));

    const StopResult result = rec.stop_recording();
    EXPECT_FALSE(rec.is_running());
    EXPECT_TRUE(id_ready);
    ASSERT_EQ(rec.rec_id(), std::optional<std::string>("00042"));
    EXPECT_FALSE(rec.rec_id_is_provisional());
    EXPECT_FALSE(result.sound.has_value());  // the microphone was never switched on
    const std::size_t n = result.frames.size();
    ASSERT_GE(n, 6u);

    // The actions of the script, in time order, relative to the start.
    ASSERT_EQ(result.actions.size(), 3u) << result.actions.dump(1);
    const Json& click = result.actions[0];
    EXPECT_EQ(click, (Json{{"type", "click"},
                           {"position", {320.0 / W, 200.0 / H}},
                           {"button", "Button.left"},
                           {"timestamp", click["timestamp"]}}));
    const Json& typed = result.actions[1];
    EXPECT_EQ(typed, (Json{{"type", "type"}, {"text", "hi"}, {"timestamp", typed["timestamp"]}}));
    const Json& explain = result.actions[2];
    EXPECT_EQ(explain, (Json{{"type", "explain"}, {"content", "why this matters"}, {"timestamp", explain["timestamp"]}}));
    EXPECT_GT(click["timestamp"].get<double>(), 0.0);
    EXPECT_LT(click["timestamp"].get<double>(), typed["timestamp"].get<double>());
    EXPECT_LE(typed["timestamp"].get<double>(), explain["timestamp"].get<double>());
    EXPECT_LE(explain["timestamp"].get<double>(), result.duration);

    // Saved as the chat saves it.
    const std::string dir = save_recording(result.frames, result.actions, result.duration, rec.fps(), "00042");
    ASSERT_EQ(dir, (root.path() / "rec_00042").string());
    EXPECT_EQ(entries_of(root.path()), std::set<std::string>{"rec_00042"});
    EXPECT_EQ(entries_of(dir), std::set<std::string>{"original"});
    const fs::path orig = original_dir(dir);
    EXPECT_EQ(entries_of(orig), (std::set<std::string>{"actions.json", "frames", "meta.json"}));

    // Frames: frame_0000.jpg upwards without a gap, nothing else.
    std::set<std::string> expected_frames;
    for (std::size_t i = 0; i < n; ++i) expected_frames.insert(frame_file_name(long(i)));
    EXPECT_EQ(entries_of(orig / "frames"), expected_frames);
    EXPECT_EQ(*expected_frames.begin(), "frame_0000.jpg");

    EXPECT_EQ(Json::parse(test::read_file(orig / "actions.json")), result.actions);

    const Json meta = Json::parse(test::read_file(orig / "meta.json"));
    EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"rec_id", "started_at", "duration", "fps", "frame_count",
                                                        "action_count", "frames"}));
    EXPECT_EQ(meta["rec_id"], "00042");
    EXPECT_EQ(meta["fps"], 10);
    EXPECT_EQ(meta["frame_count"], n);
    EXPECT_EQ(meta["action_count"], 3);
    EXPECT_NEAR(meta["duration"].get<double>(), result.duration, 0.0005);
    ASSERT_EQ(meta["frames"].size(), n);

    // Every frame: its record, a JPEG of the screen's size, and the arrow
    // drawn where its record says the pointer was.
    std::set<std::pair<int, int>> pointer_spots;
    double previous = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Json& record = meta["frames"][i];
        EXPECT_EQ(keys_of(record), (std::vector<std::string>{"id", "timestamp", "mouse"}));
        EXPECT_EQ(record["id"], i);
        const double t = record["timestamp"].get<double>();
        EXPECT_GE(t, previous);
        previous = t;
        const std::string bytes = test::read_file(orig / "frames" / frame_file_name(long(i)));
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);  // JPEG start-of-image marker
        EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
        const QImage img = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()), "JPG");
        ASSERT_EQ(img.size(), QSize(W, H));
        const int px = int(std::lround(record["mouse"][0].get<double>() * W));
        const int py = int(std::lround(record["mouse"][1].get<double>() * H));
        pointer_spots.insert({px, py});
        EXPECT_GT(qGray(img.pixel(px + 4, py + 16)), 0xC0) << "inside the arrow at " << px << "," << py;
        EXPECT_LT(qGray(img.pixel(px - 10, py + 16)), 0x50) << "beside the arrow at " << px << "," << py;
        EXPECT_LT(qGray(img.pixel(px + 40, py + 16)), 0x50) << "right of the arrow at " << px << "," << py;
    }
    // The pointer's real places during the recording, first and last.
    EXPECT_EQ(meta["frames"][0]["mouse"], Json::array({160.0 / W, 100.0 / H}));
    EXPECT_TRUE(pointer_spots.count({320, 200}));
    EXPECT_EQ(meta["frames"][n - 1]["mouse"], Json::array({960.0 / W, 600.0 / H}));
    for (const auto& spot : pointer_spots)
        EXPECT_TRUE(spot == std::make_pair(160, 100) || spot == std::make_pair(320, 200) ||
                    spot == std::make_pair(960, 600))
            << spot.first << "," << spot.second;
}
