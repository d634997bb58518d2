#include "ui/chat/recording_preview.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/i18n/i18n.h"
#include "app/utils/file_read.h"
#include "app/utils/json_parse.h"
#include "app/utils/json_text.h"

namespace zephra::ui {

namespace {

// The frame files of "<dir>/original/frames" in name order (name order is
// time order).
QStringList recording_frames(const QString& rec_dir) {
    const QDir frames(rec_dir + QStringLiteral("/original/frames"));
    if (!frames.exists()) return {};
    QStringList out;
    QStringList names = frames.entryList(QDir::Files, QDir::Name);
    std::sort(names.begin(), names.end());
    for (const QString& n : names) {
        const QString lower = n.toLower();
        if (lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg")) ||
            lower.endsWith(QLatin1String(".png")))
            out << frames.filePath(n);
    }
    return out;
}

// "fps" of "<dir>/original/meta.json"; 20 when missing, zero or unreadable.
int recording_fps(const QString& rec_dir) {
    const utils::FileRead read = utils::read_whole_file((rec_dir + QStringLiteral("/original/meta.json")).toStdString());
    if (!read.ok()) return 20;
    try {
        const Json meta = utils::parse_json_limited(read.bytes);
        if (!meta.is_object() || !meta.contains("fps") || !meta["fps"].is_number()) return 20;
        const int fps = static_cast<int>(meta["fps"].get<double>());
        return fps == 0 ? 20 : fps;
    } catch (const std::exception&) {
        return 20;
    }
}

QString last_component(QString path) {
    while (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'))) path.chop(1);
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? path : path.mid(cut + 1);
}

}  // namespace

RecordingPreviewDialog::RecordingPreviewDialog(const QString& rec_dir, QWidget* parent) : QDialog(parent) {
    setWindowTitle(last_component(rec_dir));
    setModal(true);
    resize(720, 540);
    setStyleSheet(QStringLiteral(
        "QDialog { background: #111; } QLabel { background: transparent; color: white; }"
        "QPushButton { background: #2a2a32; color: white; border: 1px solid #444; border-radius: 4px; "
        "padding: 5px 12px; font-size: 12px; } QPushButton:hover { background: #3a3a44; }"));
    frames_ = recording_frames(rec_dir);
    const int fps = std::max(1, recording_fps(rec_dir));
    interval_ms_ = std::max(20, 1000 / fps);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(8, 8, 8, 8);
    v->setSpacing(6);
    area_ = new QLabel;
    area_->setAlignment(Qt::AlignCenter);
    area_->setStyleSheet(QStringLiteral("QLabel { background: #000; color: white; }"));
    area_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    area_->setMinimumSize(1, 1);
    v->addWidget(area_, 1);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    replay_btn_ = new QPushButton(qtr("rec_preview.replay"));
    play_btn_ = new QPushButton(qtr("rec_preview.start"));
    counter_ = new QLabel(QStringLiteral("0 / 0"));
    auto* close = new QPushButton(qtr("common.close"));
    controls->addWidget(replay_btn_);
    controls->addWidget(play_btn_);
    controls->addStretch(1);
    controls->addWidget(counter_);
    controls->addStretch(1);
    controls->addWidget(close);
    v->addLayout(controls);
    connect(replay_btn_, &QPushButton::clicked, this, &RecordingPreviewDialog::replay);
    connect(play_btn_, &QPushButton::clicked, this, &RecordingPreviewDialog::toggle_play);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    timer_.setInterval(interval_ms_);
    connect(&timer_, &QTimer::timeout, this, &RecordingPreviewDialog::tick);

    if (frames_.isEmpty()) {
        area_->setText(qtr("rec_preview.no_frames"));
        replay_btn_->setEnabled(false);
        play_btn_->setEnabled(false);
    } else {
        show_frame(0);
    }
}

QString RecordingPreviewDialog::counter_text() const { return counter_->text(); }

void RecordingPreviewDialog::show_frame(int i) {
    if (frames_.isEmpty()) return;
    index_ = std::clamp(i, 0, frame_count() - 1);
    QPixmap pix;
    if (pix.load(frames_[index_])) {
        current_ = pix;
        area_->setPixmap(pix.scaled(area_->size().expandedTo(QSize(1, 1)), Qt::KeepAspectRatio,
                                    Qt::SmoothTransformation));
    }
    counter_->setText(QStringLiteral("%1 / %2").arg(index_ + 1).arg(frame_count()));
}

void RecordingPreviewDialog::start() {
    if (frames_.isEmpty()) return;
    if (index_ == frame_count() - 1) index_ = 0;  // shown again by the next tick's step
    playing_ = true;
    play_btn_->setText(qtr("rec_preview.stop"));
    timer_.start();
}

void RecordingPreviewDialog::stop() {
    playing_ = false;
    play_btn_->setText(qtr("rec_preview.start"));
    timer_.stop();
}

void RecordingPreviewDialog::toggle_play() {
    if (playing_) {
        stop();
    } else {
        start();
    }
}

void RecordingPreviewDialog::replay() {
    show_frame(0);
    start();
}

void RecordingPreviewDialog::tick() {
    if (index_ >= frame_count() - 1) {
        stop();  // playback does not loop
        return;
    }
    show_frame(index_ + 1);
}

void RecordingPreviewDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (!current_.isNull())
        area_->setPixmap(current_.scaled(area_->size().expandedTo(QSize(1, 1)), Qt::KeepAspectRatio,
                                         Qt::SmoothTransformation));
}

}  // namespace zephra::ui
