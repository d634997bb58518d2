#pragma once

// Recording from the chat: the record button starts a recorder with its
// floating bar and explanation hotkey; stop saves the recording, puts its
// chip into the attachment strip and processes it on the thread pool while
// the chip shows the progress; cancel discards it. One recording at a time;
// several recordings may be processed at once.

#include "app/screen_record/explain_controller.h"
#include "app/utils/json_text.h"
#include "ui/chat/attachment_widgets.h"
#include "ui/screen_record/rec_panel.h"

#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>
#include <set>

namespace zephra::screen_record {
class DesktopRecorder;
}  // namespace zephra::screen_record

namespace zephra::ui {

class ChatWidget;

class _RecordingProcessSignals : public QObject {
    Q_OBJECT
signals:
    void progress(int percent);
    // The directory the recording ends up in (a recording kept under a
    // local id is renamed once it has its real id) and the record.
    void finished(const QString& rec_dir, const zephra::Json& processed);
    void failed(const QString& rec_dir, const QString& error);
    void cancelled(const QString& rec_dir);
};

class _RecordingProcessTask : public QRunnable {
public:
    _RecordingProcessTask(QString rec_dir, std::shared_ptr<_RecordingProcessSignals> signals_,
                          std::shared_ptr<std::atomic<bool>> cancel_flag);
    void run() override;
    void cancel() { *cancel_ = true; }
    bool is_cancelled() const { return *cancel_; }

private:
    QString rec_dir_;
    std::shared_ptr<_RecordingProcessSignals> signals_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

class ChatRecordingControl : public QObject {
    Q_OBJECT
public:
    explicit ChatRecordingControl(ChatWidget* chat);
    ~ChatRecordingControl() override;

    void _on_attach_recording();
    void _on_recording_stop();
    void _on_recording_cancel();
    void _on_recording_auto_stopped();
    void _on_id_failed(const QString& error);
    void _cleanup_recorder();
    void _dispatch_recording_processing(const QString& rec_dir, AttachmentChip* chip);
    void _refresh_audio_level();
    void _on_mic_toggle_clicked();

    screen_record::DesktopRecorder* recorder() const { return recorder_.get(); }
    FloatingRecorderBar* bar() const { return bar_; }
    screen_record::ExplainController* explain_controller() const { return explain_; }
    int pending_tasks() const { return static_cast<int>(pending_.size()); }

private:
    ChatWidget* chat_;
    std::unique_ptr<screen_record::DesktopRecorder> recorder_;
    QPointer<FloatingRecorderBar> bar_;
    QPointer<screen_record::ExplainController> explain_;
    QTimer* audio_timer_ = nullptr;
    std::set<std::shared_ptr<_RecordingProcessSignals>> pending_;
};

// Reads what the chat needs of a processed recording for its attachment
// record: the back-end record when "original/meta.json" names one, else
// "processed/meta.json". Installed by ChatRecordingControl.
std::optional<Json> load_recording_summary(const QString& rec_dir);

}  // namespace zephra::ui
