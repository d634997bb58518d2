// The recorder's life cycle over scripted capture sources and a scripted id
// allocation: stop results, explanations, suppressed input, the id arriving
// late, failing or never, a failed start and the microphone states.
#include "app/screen_record/recorder.h"
#include "app/screen_record/recording_text.h"
#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/screen_grabber.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_impl.h"
#include "app/platform/platform.h"
#include "support/fake_backend.h"
#include "support/recording_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace zephra;
using namespace zephra::screen_record;
using zephra::test::Gate;

namespace {

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_display_list_source_for_tests([] { return std::vector<MonitorGeometry>{{0, 0, 32, 24}, {0, 0, 32, 24}}; });
        input_listener_hooks().make_mouse_listener = [this](MouseHandlers h) {
            mouse = std::move(h);  // the input monitor's listener is made last
            return std::make_unique<zephra::test::NullInputListener>();
        };
        input_listener_hooks().make_keyboard_listener = [](KeyHandlers) { return std::make_unique<zephra::test::NullInputListener>(); };
        input_listener_hooks().pin_keyboard_layout = [] {};
        frame_digest_hooks().make_source = [](int) { return std::make_unique<zephra::test::GreyFrameSource>(32, 24); };
        frame_digest_hooks().pointer_position = [] { return std::make_optional(std::make_pair(16.0, 12.0)); };
        auto& h = recorder_hooks();
        h.pause = [](double) {};
        h.allocate_id = [this] {
            if (id_gate) id_gate->wait(std::chrono::seconds(20));
            if (!alloc_error.empty()) throw std::runtime_error(alloc_error);
            return std::string("00007");
        };
    }
    void TearDown() override {
        if (id_gate) id_gate->open();
        EXPECT_TRUE(wait_for_capture_threads_for_tests(std::chrono::minutes(2)));
        reset_recorder_hooks();
        reset_input_listener_hooks();
        reset_frame_digest_hooks();
        set_display_list_source_for_tests(nullptr);
    }
    static void wait_for(const std::function<bool()>& cond) {
        for (int i = 0; i < 4000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    MouseHandlers mouse;
    std::string alloc_error;
    std::unique_ptr<Gate> id_gate;
};

}  // namespace

TEST_F(RecorderTest, StopHandsBackFramesActionsAndExplanations) {
    DesktopRecorder rec;
    const StopResult none = rec.stop_recording();  // never started: empty, at once
    EXPECT_TRUE(none.frames.empty() && none.actions.empty() && none.duration == 0.0 && !none.sound);

    std::atomic<bool> ready{false};
    rec.start_recording([&] { ready = true; });
    EXPECT_TRUE(rec.is_running());
    rec.start_recording([] { ADD_FAILURE() << "second start must be ignored"; });
    wait_for([&] { return ready.load(); });
    EXPECT_EQ(rec.rec_id(), "00007");
    wait_for([&] { return rec.screen().get_current_frame_number() >= 3; });

    const double start = *rec.start_time();
    mouse.on_click(16, 12, "Button.left", true);
    mouse.on_click(16, 12, "Button.left", false);
    rec.add_explain("  open the menu \n");
    rec.add_explain(" \t ");  // blank: ignored
    const double quiet_from = wall_now();
    mouse.on_click(1, 1, "Button.left", true);
    mouse.on_click(1, 1, "Button.left", false);
    rec.mark_suppress(quiet_from, wall_now() + 0.01);
    rec.mark_suppress(10.0, 9.0);  // reversed: ignored

    const StopResult r = rec.stop_recording();
    EXPECT_FALSE(rec.is_running());
    EXPECT_GE(r.frames.size(), 3u);
    EXPECT_GT(r.duration, 0.0);
    EXPECT_FALSE(r.sound);  // the microphone was never on
    ASSERT_EQ(r.actions.size(), 2u) << r.actions.dump();
    EXPECT_EQ(r.actions[0]["type"], "click");
    EXPECT_EQ(r.actions[1]["type"], "explain");
    EXPECT_EQ(r.actions[1]["content"], "open the menu");
    EXPECT_LE(r.actions[0]["timestamp"].get<double>(), r.actions[1]["timestamp"].get<double>());
    EXPECT_NEAR(r.actions[1]["timestamp"].get<double>(), quiet_from - start, 0.05);

    rec.add_explain("after stop");  // ignored
    EXPECT_TRUE(rec.stop_recording().actions.empty());
}

TEST_F(RecorderTest, ExplanationsAreSortedStablyAfterActionsOfTheSameTime) {
    // The sort is by "timestamp", else "timestamp_start", else 0.0.
    EXPECT_EQ(_action_sort_key(Json{{"timestamp", 1.5}, {"timestamp_start", 0.2}}), 1.5);
    EXPECT_EQ(_action_sort_key(Json{{"timestamp_start", 0.2}}), 0.2);
    EXPECT_EQ(_action_sort_key(Json::object()), 0.0);
}

TEST_F(RecorderTest, StopWaitsForAnIdThatArrivesLate) {
    id_gate = std::make_unique<Gate>();
    DesktopRecorder rec;
    rec.start_recording();
    std::thread opener([g = id_gate.get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g->open();
    });
    const StopResult r = rec.stop_recording();
    opener.join();
    EXPECT_EQ(rec.rec_id(), "00007");
    EXPECT_FALSE(rec.rec_id_is_provisional());
    EXPECT_FALSE(r.frames.empty());
}

TEST_F(RecorderTest, AFailedAllocationKeepsTheRecordingUnderALocalId) {
    alloc_error = "HTTP 503";
    std::atomic<bool> failed_called{false};
    std::thread::id callback_thread;
    DesktopRecorder rec;
    rec.start_recording(nullptr, [&](const std::string& e) {
        EXPECT_EQ(e, "HTTP 503");
        callback_thread = std::this_thread::get_id();
        failed_called = true;
    });
    wait_for([&] { return failed_called.load(); });
    EXPECT_NE(callback_thread, std::this_thread::get_id());
    wait_for([&] { return rec.screen().get_current_frame_number() >= 2; });
    const StopResult r = rec.stop_recording();
    EXPECT_FALSE(rec.is_running());
    EXPECT_FALSE(rec.screen().is_running());
    EXPECT_FALSE(rec.events().input_monitor.is_monitoring());
    ASSERT_TRUE(rec.rec_id());
    EXPECT_TRUE(rec.rec_id()->starts_with("local_")) << *rec.rec_id();
    EXPECT_TRUE(rec.rec_id_is_provisional());
    EXPECT_FALSE(r.frames.empty());  // nothing thrown away
}

TEST_F(RecorderTest, AnIdThatNeverComesTimesOutIntoALocalId) {
    id_gate = std::make_unique<Gate>();
    recorder_hooks().alloc_wait_seconds = 0.2;
    DesktopRecorder rec;
    rec.start_recording();
    rec.stop_recording();
    EXPECT_TRUE(rec.rec_id_is_provisional());
    EXPECT_FALSE(rec.screen().is_running());
    id_gate->open();  // the late id does not replace the local one
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(rec.rec_id()->starts_with("local_"));
}

TEST_F(RecorderTest, AFailedStartStopsWhatItStarted) {
    alloc_error = "offline";
    std::atomic<bool> callback{false};
    // The allocation has failed well before the start does: its report must
    // still not reach the caller of a start that failed.
    recorder_hooks().start_input = [](InputDigest&, double) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        throw std::runtime_error("no input");
    };
    DesktopRecorder rec;
    EXPECT_THROW(rec.start_recording(nullptr, [&](const std::string&) { callback = true; }), std::runtime_error);
    EXPECT_FALSE(rec.is_running());
    EXPECT_FALSE(rec.screen().is_running());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(callback.load());  // no report into a recording that never was
    EXPECT_TRUE(rec.stop_recording().frames.empty());
}

TEST_F(RecorderTest, MicrophoneStates) {
    id_gate = std::make_unique<Gate>();
    DesktopRecorder rec;
    EXPECT_FALSE(rec.start_audio());  // not recording
    rec.start_recording();
    EXPECT_FALSE(rec.start_audio());  // no id yet: no sound source
    EXPECT_EQ(rec.audio_error_reason(), std::nullopt);
    EXPECT_EQ(rec.audio_state(), "off");
    EXPECT_EQ(rec.current_audio_level(), 0.0);
    id_gate->open();
    wait_for([&] { return rec.rec_id().has_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder_hooks().ensure_microphone_access = [] { return false; };
    EXPECT_FALSE(rec.start_audio());
    EXPECT_EQ(rec.audio_error_reason(), "permission_denied");
    EXPECT_EQ(rec.audio_state(), "error");
    rec.clear_audio_error();
    EXPECT_EQ(rec.audio_state(), "off");
    rec.stop_audio();  // not capturing: nothing happens
    EXPECT_EQ(rec.audio_state(), "off");
    rec.stop_recording();
}

// The recorder asks the platform for the microphone: on macOS the user is
// asked (and answered for) when nothing was decided yet; a decided status
// answers at once.
TEST(RecorderMicrophoneRequest, IsThePlatformsRequest) {
    namespace mac_api = platform::mac_api;
    reset_recorder_hooks();
    EXPECT_TRUE(recorder_hooks().ensure_microphone_access());  // this system grants it
    struct Case {
        const char* name;
        long status;  // authorizationStatusForMediaType: 0 undecided, 2 denied, 3 granted
        std::optional<bool> answer;
        bool granted;
        bool asked;
    } cases[] = {
        {"granted before", 3, std::nullopt, true, false},
        {"denied before", 2, std::nullopt, false, false},
        {"undecided, the user allows", 0, true, true, true},
        {"undecided, the user refuses", 0, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mac_api::standin_native_reset();
        mac_api::standin_answer("authorizationStatusForMediaType", c.status);
        mac_api::standin_microphone_answer(c.answer, c.answer.value_or(false) ? 3 : 2);
        platform::set_impl_for_tests(platform::select_implementation(
            platform::System::MacOS, [] { return std::make_unique<platform::mac::MacImpl>(); }));
        EXPECT_EQ(recorder_hooks().ensure_microphone_access(), c.granted);
        const auto calls = mac_api::standin_native_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "requestAccessForMediaType"), c.asked ? 1 : 0);
    }
    platform::set_impl_for_tests(nullptr);
    mac_api::standin_native_reset();
}
