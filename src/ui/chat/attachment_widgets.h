#pragma once

// Images and recordings in the chat column: the strip of attachment chips
// above the input bar (with the progress and time estimate of a recording
// still being processed), the clickable thumbnails of a sent message's
// attachments (remote images fetched on the global thread pool) and the
// image viewer.

#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRunnable>
#include <QScrollArea>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QHBoxLayout;
class QProgressBar;

namespace zephra::ui {

// One attachment held by the input bar before sending.
struct Attachment {
    QString type;  // "image" or "recording"
    QString path;  // the image file, or the recording directory
    QString name;
    double duration = 0.0;  // seconds
    bool processing = false;  // a recording's post-capture processing runs

    // name, else the last component of path, else type.
    QString display_name() const;
    bool operator==(const Attachment&) const = default;
};
using AttachmentPtr = std::shared_ptr<Attachment>;

// Seconds as "42s" below a minute, else "1:05" (rounded to the nearest whole
// second, halves to even).
QString format_eta_seconds(double seconds);
// The first ".jpg"/".jpeg"/".png" frame of a recording directory, in name
// order; empty when there is none. `lower_case` compares the lower-cased
// names.
QString first_recording_frame(const QString& rec_dir, bool lower_case);
// Scales to cover w x h (aspect kept) and cuts the centred w x h rectangle.
QPixmap cover_crop(const QPixmap& pix, int w, int h);

class AttachmentChip : public QFrame {
    Q_OBJECT
public:
    static constexpr int THUMB_SIZE = 36;
    explicit AttachmentChip(AttachmentPtr attachment, QWidget* parent = nullptr);

    AttachmentPtr attachment;
    void set_processing(bool active);
    void set_progress_value(int pct);

    QLabel* thumb_label() const { return thumb_; }
    QLabel* name_label() const { return name_; }
    QLabel* sub_label() const { return sub_; }
    QLabel* eta_label() const { return eta_; }
    QProgressBar* progress_bar() const { return bar_; }
    // Recomputes the estimate line (the 500 ms timer does this too).
    void refresh_eta();

    // Tests only: the monotonic clock in seconds (empty restores it).
    static void set_clock_for_tests(std::function<double()> clock);

signals:
    void removed(const zephra::ui::AttachmentPtr& attachment);
    void preview_requested(const zephra::ui::AttachmentPtr& attachment);
    void processing_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh_thumb();
    QLabel* thumb_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* sub_ = nullptr;
    QLabel* eta_ = nullptr;
    QProgressBar* bar_ = nullptr;
    std::optional<double> started_;
    QTimer eta_timer_;
};

class AttachmentBar : public QScrollArea {
    Q_OBJECT
public:
    explicit AttachmentBar(QWidget* parent = nullptr);

    AttachmentChip* add(const AttachmentPtr& att);
    QList<AttachmentPtr> attachments() const { return list_; }
    bool has_processing() const;
    void clear();
    bool is_empty() const { return list_.isEmpty(); }
    void set_side_insets(int left, std::optional<int> right = std::nullopt);
    QMargins side_insets() const;
    AttachmentChip* chip_for(const AttachmentPtr& att) const;

signals:
    void changed();
    void processing_changed();

private:
    void remove(const AttachmentPtr& att);
    void preview(const AttachmentPtr& att);
    void refresh_height();

    QWidget* row_widget_ = nullptr;
    QHBoxLayout* row_ = nullptr;
    QList<AttachmentPtr> list_;
    QList<QPointer<AttachmentChip>> chips_;
};

class ImagePreviewDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int MAX_W = 1280, MAX_H = 800, MIN_W = 360, MIN_H = 240;
    explicit ImagePreviewDialog(const QString& source, QWidget* parent = nullptr);
    // For a picture whose file is gone: the bytes themselves.
    ImagePreviewDialog(const QString& source, const QByteArray& bytes, QWidget* parent = nullptr);

    bool loaded() const { return !picture_.isNull(); }
    QLabel* image_area() const { return area_; }
    QLabel* caption() const { return caption_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void build(const QString& source, const QPixmap& picture);
    void show_scaled();
    QPixmap picture_;
    QLabel* area_ = nullptr;
    QLabel* caption_ = nullptr;
};

class _ImageFetchSignals : public QObject {
    Q_OBJECT
signals:
    void finished(const QString& url, const QByteArray& data);
    void failed(const QString& url);
};

class _ImageFetchTask : public QRunnable {
public:
    explicit _ImageFetchTask(const QString& url);
    void run() override;
    QString url;
    // Lives on the GUI thread; shared so that the thumbnail may go first.
    std::shared_ptr<_ImageFetchSignals> carrier;
};

class _ChatImageThumb : public QLabel {
    Q_OBJECT
public:
    static constexpr int THUMB_W = 120, THUMB_H = 84;
    explicit _ChatImageThumb(const std::optional<QString>& source, QWidget* parent_window = nullptr,
                             QWidget* parent = nullptr);
    std::optional<QString> source() const { return source_; }
    bool has_picture() const { return !pixmap().isNull(); }
    // The preview the thumbnail opens (tests call it without a modal loop).
    ImagePreviewDialog* make_preview() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void show_bytes(const QByteArray& bytes);
    void show_placeholder(const QString& glyph);
    std::optional<QString> source_;
    QPointer<QWidget> parent_window_;
    std::shared_ptr<_ImageFetchSignals> fetch_;
    // A local picture is kept in memory: the file may be a pasted-image file
    // that is removed once sent.
    QByteArray local_bytes_;
};

class _ChatRecordingThumb : public QLabel {
    Q_OBJECT
public:
    explicit _ChatRecordingThumb(const QString& rec_dir, QWidget* parent_window = nullptr, QWidget* parent = nullptr);
    QString rec_dir() const { return rec_dir_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString rec_dir_;
    QPointer<QWidget> parent_window_;
};

// How viewers are run; tests replace it to look at the dialog without a
// modal loop (the default runs exec()).
void set_dialog_runner_for_tests(std::function<void(QDialog*)> runner);
void run_preview_dialog(QDialog* dialog);

}  // namespace zephra::ui
