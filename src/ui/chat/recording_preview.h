#pragma once

// The recording player: a recording's frames played back one by one at the
// recording's frame rate, with Replay, Start/Stop and a frame counter.

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QTimer>

class QLabel;
class QPushButton;

namespace zephra::ui {

class RecordingPreviewDialog : public QDialog {
    Q_OBJECT
public:
    explicit RecordingPreviewDialog(const QString& rec_dir, QWidget* parent = nullptr);

    int frame_count() const { return static_cast<int>(frames_.size()); }
    int current_index() const { return index_; }
    int interval_ms() const { return interval_ms_; }
    bool playing() const { return playing_; }
    QString counter_text() const;

    void show_frame(int i);
    void start();
    void stop();
    void toggle_play();
    void replay();
    // One timer step (also driven by the timer).
    void tick();

    QPushButton* replay_button() const { return replay_btn_; }
    QPushButton* play_button() const { return play_btn_; }
    QLabel* image_area() const { return area_; }
    QLabel* counter() const { return counter_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QStringList frames_;
    int interval_ms_ = 50;
    int index_ = 0;
    bool playing_ = false;
    QTimer timer_;
    QPixmap current_;
    QLabel* area_ = nullptr;
    QLabel* counter_ = nullptr;
    QPushButton* replay_btn_ = nullptr;
    QPushButton* play_btn_ = nullptr;
};

}  // namespace zephra::ui
