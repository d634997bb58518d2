// Attachment chips and strip, message thumbnails (local, inline, fetched on
// the pool), the image viewer and the recording player.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <QThread>

#include <QElapsedTimer>

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>

#include "app/agents/image_refs.h"
#include "support/temp_home.h"
#include "ui/chat/attachment_widgets.h"
#include "ui/chat/recording_preview.h"
#include "support/event_wait.h"

using namespace zephra::ui;
using zephra::test::TempDir;
using zephra::test::wait_until;

namespace {

AttachmentPtr att(const QString& type, const QString& path, const QString& name = "", double duration = 0,
                  bool processing = false) {
    return std::make_shared<Attachment>(Attachment{type, path, name, duration, processing});
}

QString png(const TempDir& dir, const QString& name, int w, int h, QColor c = Qt::red) {
    const QString p = QString::fromStdString((dir.path() / name.toStdString()).string());
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    EXPECT_TRUE(img.save(p));
    return p;
}

QString recording(const TempDir& dir, int frames, const char* meta) {
    const QString rec = QString::fromStdString((dir.path() / "rec_00042").string());
    QDir().mkpath(rec + "/original/frames");
    for (int i = 0; i < frames; ++i) {
        QImage img(64, 48, QImage::Format_RGB32);
        img.fill(QColor(10 * i, 0, 0));
        img.save(rec + QString("/original/frames/%1.jpg").arg(i, 6, 10, QChar('0')));
    }
    if (meta) zephra::test::write_file((rec + "/original/meta.json").toStdString(), meta);
    return rec;
}

}  // namespace

TEST(Attachment, DisplayNameFallsBackToPathThenType) {
    EXPECT_EQ(att("image", "/a/b.png", "n")->display_name(), "n");
    EXPECT_EQ(att("image", "/a/b.png")->display_name(), "b.png");
    EXPECT_EQ(att("recording", "/r/rec_00001/")->display_name(), "rec_00001");
    EXPECT_EQ(att("image", "")->display_name(), "image");
    EXPECT_EQ(*att("image", "x"), *att("image", "x"));
}

TEST(AttachmentChip, NameElidesAfter24CharactersAndSubLineByType) {
    AttachmentChip a(att("image", "/none.png", QString(25, 'n')));
    EXPECT_EQ(a.name_label()->text(), QString(22, 'n') + QString::fromUtf8("…"));
    AttachmentChip b(att("image", "/none.png", QString(24, 'n')));
    EXPECT_EQ(b.name_label()->text(), QString(24, 'n'));
    EXPECT_EQ(b.sub_label()->text(), "image");
    EXPECT_EQ(b.thumb_label()->text(), QString::fromUtf8("📷"));
    AttachmentChip r(att("recording", "/none", "", 125.9));
    EXPECT_EQ(r.sub_label()->text(), QString::fromUtf8("recording • 2:05"));
    EXPECT_EQ(r.thumb_label()->text(), QString::fromUtf8("🎬"));
    AttachmentChip r0(att("recording", "/none"));
    EXPECT_EQ(r0.sub_label()->text(), "recording");
}

TEST(AttachmentChip, EstimateIsFourTimesTheLength) {
    double now = 1000;
    AttachmentChip::set_clock_for_tests([&] { return now; });
    AttachmentChip unknown(att("recording", "/none"));
    unknown.set_processing(true);
    now += 3;
    unknown.refresh_eta();
    EXPECT_EQ(unknown.eta_label()->text(), "Elapsed 3s / ETA ~?");

    AttachmentChip chip(att("recording", "/none", "", 30));
    QSignalSpy changed(&chip, &AttachmentChip::processing_changed);
    chip.set_processing(true);
    chip.set_processing(true);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(chip.progress_bar()->isHidden());
    now += 100;
    chip.set_progress_value(140);
    EXPECT_EQ(chip.progress_bar()->value(), 100);
    EXPECT_EQ(chip.eta_label()->text(), "Elapsed 1:40 / ETA ~20s");
    now += 30;
    chip.refresh_eta();
    EXPECT_EQ(chip.eta_label()->text(), "Elapsed 2:10 / ETA ~0s");
    chip.set_processing(false);
    EXPECT_TRUE(chip.progress_bar()->isHidden());
    EXPECT_EQ(chip.progress_bar()->value(), 0);
    EXPECT_EQ(chip.eta_label()->text(), "");
    EXPECT_FALSE(chip.attachment->processing);
    AttachmentChip::set_clock_for_tests({});

    EXPECT_EQ(format_eta_seconds(2.5), "2s");
    EXPECT_EQ(format_eta_seconds(3.5), "4s");
    EXPECT_EQ(format_eta_seconds(42), "42s");
    EXPECT_EQ(format_eta_seconds(65), "1:05");
    EXPECT_EQ(format_eta_seconds(-3), "0s");
}

TEST(AttachmentBar, HeightFollowsItsChipsAndSignalsAsDocumented) {
    AttachmentBar bar;
    QSignalSpy changed(&bar, &AttachmentBar::changed);
    QSignalSpy processing(&bar, &AttachmentBar::processing_changed);
    EXPECT_EQ(bar.height(), 0);
    bar.clear();
    EXPECT_EQ(changed.count(), 0);
    const AttachmentPtr first = att("image", "/a.png");
    bar.add(first);
    bar.add(att("image", "/b.png"));
    EXPECT_EQ(bar.height(), 56);
    AttachmentChip* chip = bar.chip_for(first);
    ASSERT_NE(chip, nullptr);
    emit chip->removed(first);
    EXPECT_EQ(bar.height(), 56);
    EXPECT_EQ(bar.attachments().size(), 1);
    emit chip->removed(first);  // not in the list any more: ignored
    EXPECT_EQ(bar.attachments().size(), 1);
    bar.clear();
    EXPECT_EQ(bar.height(), 0);
    EXPECT_TRUE(bar.is_empty());

    processing.clear();
    const AttachmentPtr rec = att("recording", "/r", "", 5, true);
    AttachmentChip* rchip = bar.add(rec);
    EXPECT_EQ(processing.count(), 1);
    EXPECT_FALSE(rchip->progress_bar()->isHidden());
    EXPECT_TRUE(bar.has_processing());
    bar.clear();
    EXPECT_EQ(processing.count(), 2);

    bar.set_side_insets(100, 101);
    EXPECT_EQ(bar.side_insets().left(), 100);
    EXPECT_EQ(bar.side_insets().right(), 101);
    bar.set_side_insets(40);
    EXPECT_EQ(bar.side_insets().right(), 40);
}

TEST(ImageThumb, LocalInlineMissingAndFetchedSources) {
    TempDir dir("thumbs");
    const QString local = png(dir, "a.png", 300, 100);
    EXPECT_TRUE(_ChatImageThumb(local).has_picture());
    EXPECT_EQ(_ChatImageThumb(QString("/nope.png")).text(), QString::fromUtf8("📷"));
    EXPECT_EQ(_ChatImageThumb(std::nullopt).text(), QString::fromUtf8("📷"));

    QImage img(4, 4, QImage::Format_RGB32);
    img.fill(Qt::green);
    const QString data_uri = "data:image/png;base64," + QString::fromLatin1(
        [&] { QByteArray b; QBuffer buf(&b); buf.open(QIODevice::WriteOnly); img.save(&buf, "PNG"); return b.toBase64(); }());
    EXPECT_TRUE(_ChatImageThumb(data_uri).has_picture());

    // A remote URL shows "…" at once and the picture when the pool fetched it;
    // a failed fetch shows the placeholder.
    const QByteArray png_bytes = [&] {
        QByteArray b;
        QBuffer buf(&b);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "PNG");
        return b;
    }();
    std::atomic<int> gets{0};
    zephra::agents::image_ref_hooks().http_get = [&](const std::string& url, double) {
        ++gets;
        if (url.find("missing") != std::string::npos) return std::make_pair(404, std::string());
        return std::make_pair(200, png_bytes.toStdString());
    };
    _ChatImageThumb remote(QString("https://img.example/pic.png"));
    EXPECT_EQ(remote.text(), QString::fromUtf8("…"));
    ASSERT_TRUE(wait_until([&] { return remote.has_picture(); }, 5000));
    _ChatImageThumb missing(QString("https://img.example/missing.png"));
    ASSERT_TRUE(wait_until([&] { return (missing.text()) == (QString::fromUtf8("📷")); }, 5000));
    // Now cached: a second thumbnail shows it at once, without a fetch.
    const int before = gets;
    _ChatImageThumb again(QString("https://img.example/pic.png"));
    EXPECT_TRUE(again.has_picture());
    EXPECT_EQ(gets, before);
    zephra::agents::reset_image_ref_hooks();
    zephra::agents::clear_image_cache();
}

TEST(ImageViewer, StartSizeFollowsThePicture) {
    TempDir dir("viewer");
    {
        ImagePreviewDialog big(png(dir, "big.png", 4000, 3000));
        EXPECT_EQ(big.size(), QSize(1090, 880));
        EXPECT_EQ(big.caption()->text(), QString::fromUtf8("4000 × 3000"));
        EXPECT_EQ(big.windowTitle(), "big.png");
    }
    {
        ImagePreviewDialog small(png(dir, "small.png", 100, 50));
        EXPECT_EQ(small.size(), QSize(360, 240));
    }
    ImagePreviewDialog broken("/no/such/file.png?x=1");
    EXPECT_FALSE(broken.loaded());
    EXPECT_EQ(broken.size(), QSize(360, 240));
    EXPECT_EQ(broken.image_area()->text(), "(failed to load image)");
    EXPECT_EQ(broken.caption()->text(), "");
    EXPECT_EQ(broken.windowTitle(), "file.png");
}

TEST(ImageViewer, ThumbnailOpensTheViewerEvenAfterThePastedFileIsGone) {
    TempDir dir("viewer2");
    const QString path = png(dir, "pasted.png", 50, 40);
    _ChatImageThumb thumb(path);
    QFile::remove(path);
    QDialog* seen = nullptr;
    set_dialog_runner_for_tests([&](QDialog* d) { seen = d; });
    thumb.show();
    QTest::mouseClick(&thumb, Qt::LeftButton);
    ASSERT_NE(seen, nullptr);
    auto* viewer = qobject_cast<ImagePreviewDialog*>(seen);
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->loaded());
    delete seen;
    set_dialog_runner_for_tests({});
}

TEST(RecordingPlayer, IntervalFromTheFrameRate) {
    struct Case {
        const char* meta;
        int interval;
    };
    for (const Case& c : {Case{nullptr, 50}, Case{"{\"fps\": 60}", 20}, Case{"{\"fps\": 100}", 20},
                          Case{"{\"fps\": 0}", 50}, Case{"not json", 50}, Case{"{\"fps\": 10}", 100}}) {
        TempDir dir("rec");
        RecordingPreviewDialog d(recording(dir, 1, c.meta));
        EXPECT_EQ(d.interval_ms(), c.interval) << (c.meta ? c.meta : "none");
    }
}

TEST(RecordingPlayer, PlaysOnceAndReplaysFromTheStart) {
    TempDir dir("rec");
    RecordingPreviewDialog d(recording(dir, 3, nullptr));
    EXPECT_EQ(d.windowTitle(), "rec_00042");
    ASSERT_EQ(d.frame_count(), 3);
    EXPECT_EQ(d.counter_text(), "1 / 3");
    EXPECT_FALSE(d.playing());
    d.start();
    EXPECT_EQ(d.play_button()->text(), QString::fromUtf8("⏸ Stop"));
    d.tick();
    EXPECT_EQ(d.counter_text(), "2 / 3");
    d.tick();
    EXPECT_EQ(d.counter_text(), "3 / 3");
    d.tick();
    EXPECT_FALSE(d.playing());
    EXPECT_EQ(d.play_button()->text(), QString::fromUtf8("▶ Start"));
    // Start again at the last frame: frame 3 stays one tick, then frame 2.
    d.start();
    EXPECT_EQ(d.counter_text(), "3 / 3");
    d.tick();
    EXPECT_EQ(d.counter_text(), "2 / 3");
    d.replay();
    EXPECT_EQ(d.counter_text(), "1 / 3");
    EXPECT_TRUE(d.playing());
    // The real timer steps on its own.
    ASSERT_TRUE(wait_until([&] { return (d.counter_text()) == (QString("3 / 3")); }, 3000));
    ASSERT_TRUE(wait_until([&] { return !d.playing(); }, 3000));
}

TEST(RecordingPlayer, WithoutFramesNothingPlays) {
    TempDir dir("empty");
    RecordingPreviewDialog d(QString::fromStdString(dir.path().string()));
    EXPECT_EQ(d.frame_count(), 0);
    EXPECT_EQ(d.image_area()->text(), "(no frames)");
    EXPECT_FALSE(d.play_button()->isEnabled());
    EXPECT_FALSE(d.replay_button()->isEnabled());
    d.start();
    EXPECT_FALSE(d.playing());
}

TEST(RecordingThumb, FirstFrameOrPlaceholder) {
    TempDir dir("rthumb");
    _ChatRecordingThumb with_frames(recording(dir, 2, nullptr));
    EXPECT_FALSE(with_frames.pixmap().isNull());
    _ChatRecordingThumb none(QString("/no/such/rec"));
    EXPECT_EQ(none.text(), QString::fromUtf8("🎬"));
}
