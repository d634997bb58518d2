#include "ui/chat/attachment_widgets.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/agents/image_refs.h"
#include "app/i18n/i18n.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/recording_preview.h"

namespace zephra::ui {

namespace {

std::function<double()>& chip_clock() {
    static std::function<double()> clock;
    return clock;
}

double now_seconds() {
    if (chip_clock()) return chip_clock()();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::function<void(QDialog*)>& dialog_runner() {
    static std::function<void(QDialog*)> runner;
    return runner;
}

bool is_remote(const QString& s) {
    return s.startsWith(QLatin1String("http://")) || s.startsWith(QLatin1String("https://"));
}

QString elide_name(const QString& name) {
    const std::u32string cps = name.toStdU32String();
    if (cps.size() <= 24) return name;
    return QString::fromStdU32String(cps.substr(0, 22)) + QStringLiteral("…");
}

QString last_component(QString path) {
    while (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'))) path.chop(1);
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? path : path.mid(cut + 1);
}

std::shared_ptr<_ImageFetchSignals> make_fetch_signals() {
    // Released from a pool thread: delete it on its own (GUI) thread.
    return std::shared_ptr<_ImageFetchSignals>(new _ImageFetchSignals, [](_ImageFetchSignals* s) { s->deleteLater(); });
}

}  // namespace

QString Attachment::display_name() const {
    if (!name.isEmpty()) return name;
    const QString last = last_component(path);
    if (!last.isEmpty()) return last;
    return type;
}

QString format_eta_seconds(double seconds) {
    const long long n = std::max(0LL, static_cast<long long>(std::nearbyint(seconds)));
    if (n < 60) return QString::number(n) + QLatin1Char('s');
    return QStringLiteral("%1:%2").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0'));
}

QString first_recording_frame(const QString& rec_dir, bool lower_case) {
    if (rec_dir.isEmpty() || !QFileInfo(rec_dir).isDir()) return QString();
    const QDir frames(rec_dir + QStringLiteral("/original/frames"));
    if (!frames.exists()) return QString();
    QStringList names = frames.entryList(QDir::Files, QDir::Name);
    std::sort(names.begin(), names.end());
    for (const QString& n : names) {
        const QString key = lower_case ? n.toLower() : n;
        if (key.endsWith(QLatin1String(".jpg")) || key.endsWith(QLatin1String(".jpeg")) ||
            key.endsWith(QLatin1String(".png")))
            return frames.filePath(n);
    }
    return QString();
}

QPixmap cover_crop(const QPixmap& pix, int w, int h) {
    if (pix.isNull()) return pix;
    const QPixmap scaled = pix.scaled(w, h, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const int x = std::max(0, (scaled.width() - w) / 2);
    const int y = std::max(0, (scaled.height() - h) / 2);
    return scaled.copy(x, y, w, h);
}

void set_dialog_runner_for_tests(std::function<void(QDialog*)> runner) { dialog_runner() = std::move(runner); }

void run_preview_dialog(QDialog* dialog) {
    if (dialog_runner()) {
        dialog_runner()(dialog);
        return;
    }
    dialog->setModal(true);
    dialog->exec();
    dialog->deleteLater();
}

// ---- chip -------------------------------------------------------------------------------------

void AttachmentChip::set_clock_for_tests(std::function<double()> clock) { chip_clock() = std::move(clock); }

AttachmentChip::AttachmentChip(AttachmentPtr att, QWidget* parent) : QFrame(parent), attachment(std::move(att)) {
    setObjectName(QStringLiteral("attachment_chip"));
    setFixedHeight(48);
    setAttribute(Qt::WA_Hover, true);
    setStyleSheet(QStringLiteral("QFrame#attachment_chip { background: #f0f0f5; border-radius: 8px; }"
                                 "QFrame#attachment_chip:hover { background: #e6e6ee; }"));
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(6, 6, 6, 6);
    h->setSpacing(8);

    thumb_ = new QLabel;
    thumb_->setFixedSize(THUMB_SIZE, THUMB_SIZE);
    thumb_->setAlignment(Qt::AlignCenter);
    thumb_->setCursor(Qt::PointingHandCursor);
    thumb_->setStyleSheet(QStringLiteral("QLabel { background: #ddd; border-radius: 6px; }"));
    thumb_->installEventFilter(this);
    h->addWidget(thumb_);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    name_ = new QLabel(elide_name(attachment->display_name()));
    name_->setTextFormat(Qt::PlainText);
    name_->setMaximumWidth(160);
    name_->setWordWrap(false);
    name_->setStyleSheet(QStringLiteral("QLabel { color: #333; font-size: 12px; background: transparent; }"));
    QString sub;
    if (attachment->type == QLatin1String("recording") && attachment->duration != 0.0) {
        const long long whole = static_cast<long long>(attachment->duration);
        sub = qtr("attach.recording",
                  {{"time", QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'))}});
    } else if (attachment->type == QLatin1String("image")) {
        sub = qtr("attach.image");
    } else {
        sub = attachment->type;
    }
    sub_ = new QLabel(sub);
    sub_->setTextFormat(Qt::PlainText);
    sub_->setStyleSheet(QStringLiteral("QLabel { color: #888; font-size: 10px; background: transparent; }"));
    eta_ = new QLabel;
    eta_->setStyleSheet(QStringLiteral("QLabel { color: #666; font-size: 10px; background: transparent; }"));
    eta_->hide();
    bar_ = new QProgressBar;
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setFormat(QStringLiteral("%p%"));
    bar_->setAlignment(Qt::AlignCenter);
    bar_->setFixedHeight(12);
    bar_->setMaximumWidth(160);
    bar_->setStyleSheet(QStringLiteral(
        "QProgressBar { background: #e2e2ea; border: none; border-radius: 6px; color: #1a1a1f; font-size: 9px; "
        "font-weight: 600; }"
        "QProgressBar::chunk { background: #4a90e2; border-radius: 6px; }"));
    bar_->hide();
    column->addWidget(name_);
    column->addWidget(sub_);
    column->addWidget(eta_);
    column->addWidget(bar_);
    h->addLayout(column);

    auto* close = new QPushButton(QStringLiteral("✕"));
    close->setFixedSize(18, 18);
    close->setCursor(Qt::PointingHandCursor);
    // Reached with Tab; a click removes the chip and leaves the focus where it was.
    close->setFocusPolicy(Qt::TabFocus);
    close->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: #888; "
                                        "font-size: 12px; } QPushButton:hover { color: #d33; }"
                                        "QPushButton:focus { color: #6c5ce7; border: 1px solid #6c5ce7; "
                                        "border-radius: 4px; outline: none; }"));
    connect(close, &QPushButton::clicked, this, [this] { emit removed(attachment); });
    h->addWidget(close);

    eta_timer_.setInterval(500);
    connect(&eta_timer_, &QTimer::timeout, this, &AttachmentChip::refresh_eta);
    refresh_thumb();
}

bool AttachmentChip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == thumb_ && event->type() == QEvent::MouseButtonPress) emit preview_requested(attachment);
    return QFrame::eventFilter(watched, event);
}

void AttachmentChip::refresh_thumb() {
    QPixmap pix;
    if (attachment->type == QLatin1String("image")) {
        if (pix.load(attachment->path)) pix = cover_crop(pix, THUMB_SIZE, THUMB_SIZE);
    } else if (attachment->type == QLatin1String("recording")) {
        const QString frame = first_recording_frame(attachment->path, false);
        if (!frame.isEmpty() && pix.load(frame))
            pix = pix.scaled(THUMB_SIZE, THUMB_SIZE, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    }
    if (!pix.isNull()) {
        thumb_->setPixmap(pix);
        return;
    }
    thumb_->setPixmap(QPixmap());
    thumb_->setText(attachment->type == QLatin1String("recording") ? QStringLiteral("🎬") : QStringLiteral("📷"));
}

void AttachmentChip::set_processing(bool active) {
    const bool changed = attachment->processing != active;
    attachment->processing = active;
    if (active) {
        sub_->hide();
        eta_->show();
        bar_->show();
        started_ = now_seconds();
        refresh_eta();
        eta_timer_.start();
    } else {
        eta_timer_.stop();
        started_.reset();
        bar_->hide();
        bar_->setValue(0);
        eta_->hide();
        eta_->clear();
        sub_->show();
        refresh_thumb();
    }
    if (changed) emit processing_changed();
}

void AttachmentChip::set_progress_value(int pct) {
    bar_->setValue(std::clamp(pct, 0, 100));
    refresh_eta();
}

void AttachmentChip::refresh_eta() {
    if (!started_) return;
    const double elapsed = now_seconds() - *started_;
    if (attachment->duration <= 0) {
        eta_->setText(qtr("attach.elapsed_eta_unknown", {{"elapsed", format_eta_seconds(elapsed)}}));
        return;
    }
    const double remaining = std::max(0.0, 4 * attachment->duration - elapsed);
    eta_->setText(
        qtr("attach.elapsed_eta", {{"elapsed", format_eta_seconds(elapsed)}, {"eta", format_eta_seconds(remaining)}}));
}

// ---- bar --------------------------------------------------------------------------------------

AttachmentBar::AttachmentBar(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("attachment_bar"));
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Not a Tab stop of its own (empty, it is 0 px high): Tab goes to its
    // chips' buttons.
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(QStringLiteral("QScrollArea#attachment_bar { background: transparent; }"));
    viewport()->setAutoFillBackground(false);
    // Shows the column beneath it (a child without a background of its own;
    // a translucent-background attribute here would leave its pixels
    // unpainted: stale copies of what was there before, or black).
    row_widget_ = new QWidget(viewport());  // made in place (see ChatWidget::_build_column)
    row_ = new QHBoxLayout(row_widget_);
    row_->setContentsMargins(0, 4, 0, 4);
    row_->setSpacing(6);
    row_->addStretch(1);
    setWidget(row_widget_);
    row_widget_->setAutoFillBackground(false);  // after setWidget, which turns it on
    refresh_height();
}

AttachmentChip* AttachmentBar::chip_for(const AttachmentPtr& att) const {
    for (const auto& c : chips_)
        if (c && c->attachment == att) return c;
    return nullptr;
}

AttachmentChip* AttachmentBar::add(const AttachmentPtr& att) {
    auto* chip = new AttachmentChip(att);
    connect(chip, &AttachmentChip::removed, this, &AttachmentBar::remove);
    connect(chip, &AttachmentChip::preview_requested, this, &AttachmentBar::preview);
    connect(chip, &AttachmentChip::processing_changed, this, &AttachmentBar::processing_changed);
    if (att->processing) {
        // The look only: the attachment already counts as processing.
        att->processing = false;
        const QSignalBlocker quiet(chip);
        chip->set_processing(true);
    }
    row_->insertWidget(row_->count() - 1, chip);
    chips_.append(chip);
    list_.append(att);
    refresh_height();
    emit changed();
    emit processing_changed();
    return chip;
}

bool AttachmentBar::has_processing() const {
    return std::any_of(list_.begin(), list_.end(), [](const AttachmentPtr& a) { return a->processing; });
}

void AttachmentBar::remove(const AttachmentPtr& att) {
    const qsizetype at = list_.indexOf(att);
    if (at < 0) return;
    if (AttachmentChip* chip = chip_for(att)) {
        row_->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
        chips_.removeAll(chip);
    }
    list_.removeAt(at);
    refresh_height();
    emit changed();
    emit processing_changed();
}

void AttachmentBar::clear() {
    if (list_.isEmpty() && chips_.isEmpty()) return;
    const bool had_processing = has_processing();
    while (QLayoutItem* item = row_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    row_->addStretch(1);
    chips_.clear();
    list_.clear();
    refresh_height();
    emit changed();
    if (had_processing) emit processing_changed();
}

void AttachmentBar::set_side_insets(int left, std::optional<int> right) {
    const int r = right.value_or(left);
    const QMargins m = row_->contentsMargins();
    if (m.left() == left && m.right() == r) return;
    row_->setContentsMargins(left, m.top(), r, m.bottom());
}

QMargins AttachmentBar::side_insets() const { return row_->contentsMargins(); }

void AttachmentBar::refresh_height() { setFixedHeight(list_.isEmpty() ? 0 : 56); }

void AttachmentBar::preview(const AttachmentPtr& att) {
    QDialog* dialog = nullptr;
    if (att->type == QLatin1String("image")) {
        dialog = new ImagePreviewDialog(att->path, window());
    } else if (att->type == QLatin1String("recording")) {
        dialog = new RecordingPreviewDialog(att->path, window());
    }
    if (dialog) run_preview_dialog(dialog);
}

// ---- image viewer ---------------------------------------------------------------------------------

namespace {
QPixmap load_source(const QString& source) {
    QPixmap pix;
    if (source.isEmpty()) return pix;
    if (source.startsWith(QLatin1String("data:image/")) || is_remote(source)) {
        // A URL the thumbnail fetched is answered from the shared cache.
        if (auto bytes = agents::fetch_image_bytes(source.toStdString()))
            pix.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<uint>(bytes->size()));
        return pix;
    }
    pix.load(source);
    return pix;
}
}  // namespace

ImagePreviewDialog::ImagePreviewDialog(const QString& source, QWidget* parent) : QDialog(parent) {
    build(source, load_source(source));
}

ImagePreviewDialog::ImagePreviewDialog(const QString& source, const QByteArray& bytes, QWidget* parent)
    : QDialog(parent) {
    QPixmap pix;
    pix.loadFromData(bytes);
    build(source, pix);
}

void ImagePreviewDialog::build(const QString& source, const QPixmap& picture) {
    picture_ = picture;
    QString title = last_component(source);
    const qsizetype q = title.indexOf(QLatin1Char('?'));
    if (q >= 0) title.truncate(q);
    if (source.startsWith(QLatin1String("data:"))) title.clear();
    setWindowTitle(title.isEmpty() ? qtr("attach.image") : title);
    setModal(true);
    // The dark ground is the dialog's: the picture's area and the caption
    // draw nothing of their own around the picture and the text.
    setStyleSheet(QStringLiteral(
        "QDialog { background: #1a1a1f; }"
        "QLabel { background: transparent; }"
        "QLabel#preview_caption { color: #888; font-size: 11px; }"
        "QPushButton { background: #2a2a32; color: white; border: 1px solid #444; border-radius: 4px; "
        "padding: 6px 22px; font-size: 12px; } QPushButton:hover { background: #3a3a44; }"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(8);
    area_ = new QLabel;
    area_->setAlignment(Qt::AlignCenter);
    area_->setMinimumSize(336, 160);
    area_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    v->addWidget(area_, 1);
    auto* footer = new QHBoxLayout;
    caption_ = new QLabel;
    caption_->setObjectName(QStringLiteral("preview_caption"));
    if (!picture_.isNull()) caption_->setText(QStringLiteral("%1 × %2").arg(picture_.width()).arg(picture_.height()));
    footer->addWidget(caption_);
    footer->addStretch(1);
    auto* close = new QPushButton(qtr("common.close"));
    close->setCursor(Qt::PointingHandCursor);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    footer->addWidget(close);
    v->addLayout(footer);

    if (picture_.isNull()) {
        area_->setText(qtr("attach.failed_to_load_image"));
        area_->setStyleSheet(QStringLiteral("QLabel { color: white; }"));
        resize(MIN_W, MIN_H);
        return;
    }
    const int w = picture_.width(), h = picture_.height();
    const double scale = std::min({1.0, double(MAX_W) / std::max(1, w), double(MAX_H) / std::max(1, h)});
    resize(std::max(MIN_W, static_cast<int>(w * scale) + 24), std::max(MIN_H, static_cast<int>(h * scale) + 80));
    show_scaled();
}

void ImagePreviewDialog::show_scaled() {
    if (picture_.isNull() || !area_) return;
    const QSize target(std::max(1, area_->width()), std::max(1, area_->height()));
    area_->setPixmap(picture_.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void ImagePreviewDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    show_scaled();
}

// ---- remote fetch -------------------------------------------------------------------------------------

_ImageFetchTask::_ImageFetchTask(const QString& url_) : url(url_), carrier(make_fetch_signals()) {
    setAutoDelete(true);
}

void _ImageFetchTask::run() {
    const auto bytes = agents::fetch_image_bytes(url.toStdString());
    if (bytes && !bytes->empty()) {
        emit carrier->finished(url, QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
    } else {
        emit carrier->failed(url);
    }
}

// ---- message thumbnails --------------------------------------------------------------------------------------

_ChatImageThumb::_ChatImageThumb(const std::optional<QString>& source, QWidget* parent_window, QWidget* parent)
    : QLabel(parent), source_(source), parent_window_(parent_window) {
    setFixedSize(THUMB_W, THUMB_H);
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover, true);
    setStyleSheet(QStringLiteral("QLabel { background: #f5f5f7; border: 1px solid #e0e0e6; border-radius: 10px; "
                                 "padding: 0px; color: #aaa; } QLabel:hover { border: 1.5px solid #6c5ce7; }"));
    if (!source_ || source_->isEmpty()) {
        show_placeholder(QStringLiteral("📷"));
        return;
    }
    const QString src = *source_;
    if (src.startsWith(QLatin1String("data:image/"))) {
        const auto bytes = agents::peek_image_bytes(src.toStdString());
        if (bytes) {
            show_bytes(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
        } else {
            show_placeholder(QStringLiteral("📷"));
        }
        return;
    }
    if (!is_remote(src)) {
        QFile f(src);
        if (f.open(QIODevice::ReadOnly)) {
            local_bytes_ = f.readAll();
            show_bytes(local_bytes_);
        } else {
            show_placeholder(QStringLiteral("📷"));
        }
        return;
    }
    if (const auto cached = agents::peek_image_bytes(src.toStdString())) {
        show_bytes(QByteArray(cached->data(), static_cast<qsizetype>(cached->size())));
        return;
    }
    show_placeholder(QStringLiteral("…"));
    auto* task = new _ImageFetchTask(src);
    fetch_ = task->carrier;
    connect(fetch_.get(), &_ImageFetchSignals::finished, this, [this](const QString& url, const QByteArray& data) {
        if (!source_ || url != *source_) return;
        show_bytes(data);
    });
    connect(fetch_.get(), &_ImageFetchSignals::failed, this, [this](const QString& url) {
        if (!source_ || url != *source_) return;
        show_placeholder(QStringLiteral("📷"));
    });
    QThreadPool::globalInstance()->start(task);
}

void _ChatImageThumb::show_placeholder(const QString& glyph) {
    setPixmap(QPixmap());
    setText(glyph);
}

void _ChatImageThumb::show_bytes(const QByteArray& bytes) {
    QPixmap pix;
    if (!pix.loadFromData(bytes)) {
        show_placeholder(QStringLiteral("📷"));
        return;
    }
    setText(QString());
    setPixmap(_rounded_pixmap(cover_crop(pix, THUMB_W, THUMB_H), 9));
}

ImagePreviewDialog* _ChatImageThumb::make_preview() const {
    QWidget* parent = parent_window_ ? parent_window_.data() : const_cast<_ChatImageThumb*>(this);
    if (!local_bytes_.isEmpty()) return new ImagePreviewDialog(*source_, local_bytes_, parent);
    return new ImagePreviewDialog(source_.value_or(QString()), parent);
}

void _ChatImageThumb::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && source_ && !source_->isEmpty()) run_preview_dialog(make_preview());
    QLabel::mousePressEvent(event);
}

_ChatRecordingThumb::_ChatRecordingThumb(const QString& rec_dir, QWidget* parent_window, QWidget* parent)
    : QLabel(parent), rec_dir_(rec_dir), parent_window_(parent_window) {
    setFixedSize(_ChatImageThumb::THUMB_W, _ChatImageThumb::THUMB_H);
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover, true);
    setStyleSheet(QStringLiteral("QLabel { background: #2a2a32; color: white; border: 1px solid #e0e0e6; "
                                 "border-radius: 10px; } QLabel:hover { border: 1.5px solid #6c5ce7; }"));
    const QString frame = first_recording_frame(rec_dir, true);
    QPixmap pix;
    if (!frame.isEmpty() && pix.load(frame)) {
        setPixmap(_rounded_pixmap(cover_crop(pix, _ChatImageThumb::THUMB_W, _ChatImageThumb::THUMB_H), 9));
    } else {
        setText(QStringLiteral("🎬"));
    }
}

void _ChatRecordingThumb::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !rec_dir_.isEmpty() && QFileInfo(rec_dir_).isDir()) {
        QWidget* parent = parent_window_ ? parent_window_.data() : this;
        run_preview_dialog(new RecordingPreviewDialog(rec_dir_, parent));
    }
    QLabel::mousePressEvent(event);
}

}  // namespace zephra::ui
