// A recording from the chat's record button on a real X display: real global
// input (XTest in, XRecord out), the bar, the saved directory, and the
// processing against the loopback back end until the chip is done.
#include "app/screen_record/recorder.h"
#include "app/screen_record/recording_files.h"
#include "app/screen_record/processing.h"
#include "net/backend/ovik_fixture.h"
#include "support/temp_home.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/screen_record/chat_recording.h"
#include "ui/screen_record/rec_panel.h"
#include "support/event_wait.h"
#include "support/recording_doubles.h"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QElapsedTimer>
#include <QProgressBar>
#include <QSignalSpy>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace zephra;
using namespace zephra::ui;
using namespace zephra::screen_record;
using namespace zephra::test;
namespace fs = std::filesystem;

namespace {

// A real click through XTest on a display connection of its own.
void xtest_click(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    QThread::msleep(40);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    QThread::msleep(40);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

struct ChatRecording : UploadFixture {
    TempDir root{"recordings"};
    std::unique_ptr<QWidget> window;
    ChatWidget* chat = nullptr;
    ChatRecordingControl* control = nullptr;

    void SetUp() override {
        UploadFixture::SetUp();
        ::setenv("OVIK_INLINE_IMAGES", "0", 1);
        set_RECORDINGS_DIR(root.path().string());
        // Frames from a scripted source; input from the real X server.
        frame_digest_hooks().make_source = [](int) { return std::make_unique<zephra::test::GreyFrameSource>(64, 36); };
        recorder_hooks().pause = [](double) {};
        auto& h = processing_hooks();
        h.annotate = [](const std::string& d, const Json&, const std::function<void(int, int)>& p,
                        const CancelCheck&) {
            p(1, 1);
            return d;
        };
        h.summarize = [](const std::string&) { return std::string("a short demo"); };
        h.ask = [](const Json&, const std::string&, const CancelCheck&) { return std::string("steps"); };
        fake.on("POST", "/api/v1/recording/allocate_id", {Reply::envelope({{"rec_id", "00031"}})});
        fake.on("POST", "/api/v1/video", {Reply::envelope({{"vid", "v-31"}})});
        upload_fake.on("POST", "/api/v1/file/upload", [](const Recorded& r) {
            return Reply::envelope({{"url", "https://cdn/" + r.files.at(0).filename}});
        });
        fake.start();
        upload_fake.start();
        route_uploads_to(upload_fake.url());

        window = std::make_unique<QWidget>();
        window->resize(900, 700);
        window->move(900, 300);
        chat = new ChatWidget(window.get());
        chat->resize(900, 700);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        control = chat->findChild<ChatRecordingControl*>();
        ASSERT_NE(control, nullptr);
    }
    void TearDown() override {
        if (control) wait_until([&] { return control->pending_tasks() == 0; }, 20000);
        window.reset();
        reset_processing_hooks();
        reset_recorder_hooks();
        reset_frame_digest_hooks();
        set_RECORDINGS_DIR(std::nullopt);
        ::unsetenv("OVIK_INLINE_IMAGES");
        UploadFixture::TearDown();
    }
};

}  // namespace

TEST_F(ChatRecording, RecordStopAndProcessUntilTheChipIsDone) {
    QTest::mouseClick(chat->input()->record_btn, Qt::LeftButton);
    ASSERT_NE(control->recorder(), nullptr);
    ASSERT_NE(control->bar(), nullptr);
    FloatingRecorderBar* bar = control->bar();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bar));
    ASSERT_TRUE(wait_until([&] { return control->recorder()->rec_id().has_value(); }, 5000));
    ASSERT_TRUE(wait_until([&] { return control->recorder()->screen().get_current_frame_number() >= 5; }, 5000));
    QThread::msleep(300);  // the X Record listeners are running by now
    xtest_click(300, 500);
    QThread::msleep(300);

    QTest::mouseClick(bar->stop_btn, Qt::LeftButton);
    EXPECT_EQ(control->recorder(), nullptr);

    // The directory as written at stop.
    const fs::path dir = root.path() / "rec_00031";
    const fs::path orig = dir / "original";
    ASSERT_TRUE(fs::is_regular_file(orig / "meta.json"));
    const Json meta = load_recording_meta(dir.string());
    EXPECT_EQ(meta["rec_id"], "00031");
    EXPECT_EQ(meta["fps"], 20);
    const auto frame_files = list_frames(dir.string());
    EXPECT_EQ(int(frame_files.size()), meta["frame_count"].get<int>());
    EXPECT_EQ(fs::path(frame_files.front()).filename(), "frame_0000.jpg");
    const Json actions = load_actions(dir.string());
    ASSERT_GE(actions.size(), 1u) << actions.dump();
    EXPECT_EQ(actions[0]["type"], "click");
    EXPECT_EQ(meta["action_count"], actions.size());

    // The chip processes, shows progress and ends at 100.
    auto chips = chat->attachment_bar()->attachments();
    ASSERT_EQ(chips.size(), 1);
    AttachmentChip* chip = chat->attachment_bar()->chip_for(chips[0]);
    ASSERT_NE(chip, nullptr);
    std::vector<int> shown;
    QObject::connect(chip->progress_bar(), &QProgressBar::valueChanged, [&](int v) { shown.push_back(v); });
    ASSERT_TRUE(wait_until([&] { return !chips[0]->processing; }, 20000));
    // The pipeline's steps reach the chip, which ends at 100 (then resets its bar).
    ASSERT_GE(shown.size(), 3u);
    EXPECT_NE(std::find(shown.begin(), shown.end(), 20), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), 100), shown.end());
    EXPECT_EQ(load_recording_meta(dir.string())["vid"], "v-31");
    EXPECT_GE(upload_fake.count("/api/v1/file/upload"), 1u);
    EXPECT_EQ(fake.count("/api/v1/video"), 1u);
}

TEST_F(ChatRecording, CancelDiscardsTheRecording) {
    QTest::mouseClick(chat->input()->record_btn, Qt::LeftButton);
    ASSERT_NE(control->bar(), nullptr);
    ASSERT_TRUE(wait_until([&] { return control->recorder()->screen().get_current_frame_number() >= 2; }, 5000));
    QTest::mouseClick(control->bar()->cancel_btn, Qt::LeftButton);
    EXPECT_EQ(control->recorder(), nullptr);
    EXPECT_TRUE(chat->attachment_bar()->is_empty());
    QThread::msleep(200);
    EXPECT_FALSE(fs::exists(root.path() / "rec_00031" / "original" / "meta.json"));
}

TEST_F(ChatRecording, RemovingTheChipCancelsItsProcessing) {
    // Slow uploads keep the processing busy while the chip goes.
    upload_fake.on("POST", "/api/v1/file/upload", [](const Recorded& r) {
        Reply reply = Reply::envelope({{"url", "https://cdn/" + r.files.at(0).filename}});
        reply.delay = std::chrono::milliseconds(500);
        return reply;
    });
    QTest::mouseClick(chat->input()->record_btn, Qt::LeftButton);
    ASSERT_NE(control->bar(), nullptr);
    ASSERT_TRUE(wait_until([&] { return control->recorder()->rec_id().has_value(); }, 5000));
    ASSERT_TRUE(wait_until([&] { return control->recorder()->screen().get_current_frame_number() >= 3; }, 5000));
    QTest::mouseClick(control->bar()->stop_btn, Qt::LeftButton);
    auto atts = chat->attachment_bar()->attachments();
    ASSERT_EQ(atts.size(), 1);
    AttachmentChip* chip = chat->attachment_bar()->chip_for(atts[0]);
    ASSERT_NE(chip, nullptr);
    QPushButton* close = nullptr;
    for (auto* b : chip->findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8("✕")) close = b;
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_TRUE(chat->attachment_bar()->is_empty());
    ASSERT_TRUE(wait_until([&] { return control->pending_tasks() == 0; }, 20000));
    EXPECT_EQ(fake.count("/api/v1/video"), 0u);  // nothing stored
}
