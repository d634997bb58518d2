#include "ui/screen_record/chat_recording.h"

#include "app/i18n/i18n.h"
#include "app/backend/cloud_calls.h"
#include "app/screen_record/explain_controller.h"
#include "app/screen_record/recorder.h"
#include "app/screen_record/recording_files.h"
#include "app/screen_record/processing.h"
#include "app/utils/file_read.h"
#include "app/utils/json_parse.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/pages/mac_permissions_page.h"
#include "ui/screen_record/explain_dialog.h"
#include "ui/screen_record/rec_panel.h"
#include "ui/style/host_os.h"
#include "app/diag/console.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>

#include <cstdio>
#include <filesystem>

namespace zephra::ui {

namespace {

std::string ss(const QString& s) { return s.toStdString(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

void console(const QString& line) {
    diag::console_printf("%s\n", line.toUtf8().constData());
}

}  // namespace

std::optional<Json> load_recording_summary(const QString& rec_dir) {
    const std::string dir = ss(rec_dir);
    const Json meta = screen_record::load_recording_meta(dir);
    if (meta.is_object() && meta.contains("vid") && meta["vid"].is_string() && !meta["vid"].get<std::string>().empty()) {
        const backend::VideoInfo v = backend::video_read(meta["vid"].get<std::string>());
        if (v.info.is_object()) return v.info;
        return std::nullopt;
    }
    const auto file = std::filesystem::path(screen_record::processed_dir(dir)) / "meta.json";
    const utils::FileRead r = utils::read_whole_file(file);
    if (r.missing()) return std::nullopt;
    if (!r.ok()) throw std::runtime_error("cannot read " + file.string() + ": " + r.error);
    Json parsed = utils::parse_json_limited(r.bytes);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

// ---- the processing task -----------------------------------------------------------------

_RecordingProcessTask::_RecordingProcessTask(QString rec_dir, std::shared_ptr<_RecordingProcessSignals> signals_,
                                             std::shared_ptr<std::atomic<bool>> cancel_flag)
    : rec_dir_(std::move(rec_dir)), signals_(std::move(signals_)), cancel_(std::move(cancel_flag)) {
    setAutoDelete(true);
}

void _RecordingProcessTask::run() {
    auto sig = signals_;
    auto flag = cancel_;
    std::string final_dir = ss(rec_dir_);
    try {
        Json result = screen_record::process_recording(
            ss(rec_dir_), [sig](int pct) { emit sig->progress(pct); }, [flag] { return flag->load(); },
            &final_dir);
        if (result.is_null()) result = Json::object();
        emit sig->finished(qs(final_dir), result);
    } catch (const screen_record::RecordingCancelled&) {
        emit sig->cancelled(rec_dir_);
    } catch (const std::exception& e) {
        emit sig->failed(rec_dir_, QString::fromUtf8(e.what()));
    } catch (...) {
        emit sig->failed(rec_dir_, QStringLiteral("unknown error"));
    }
}

// ---- the control ---------------------------------------------------------------------------------

ChatRecordingControl::ChatRecordingControl(ChatWidget* chat) : QObject(chat), chat_(chat) {
    chat_->on_attach_recording = [this] { _on_attach_recording(); };
    set_recording_meta_loader([](const QString& dir) { return load_recording_summary(dir); });
    install_explain_prompt_factory();
}

ChatRecordingControl::~ChatRecordingControl() {
    // Processing tasks may outlive the chat: they run to their end, and
    // their reports no longer reach it.
    for (const auto& s : pending_) s->disconnect(this);
    if (recorder_) {
        try {
            recorder_->stop_recording();
        } catch (...) {
        }
    }
    if (bar_) bar_->deleteLater();
}

void ChatRecordingControl::_on_attach_recording() {
    if (recorder_ && recorder_->is_running()) {
        _on_recording_stop();
        return;
    }
    if (on_macos() && !input_monitoring_granted()) {
        QMessageBox box(QMessageBox::Warning, QString::fromUtf8("缺少输入监控权限"),
                        QString::fromUtf8("屏幕录制需要 macOS「输入监控」权限。"), QMessageBox::NoButton, chat_);
        QPushButton* open = box.addButton(QString::fromUtf8("打开系统设置"), QMessageBox::AcceptRole);
        box.addButton(QString::fromUtf8("取消"), QMessageBox::RejectRole);
        box.exec();
        if (box.clickedButton() == open && permission_services().open_settings)
            permission_services().open_settings("input_monitoring");
        return;
    }
    auto recorder = std::make_unique<screen_record::DesktopRecorder>(20);
    auto* bar = new FloatingRecorderBar();
    connect(bar, &FloatingRecorderBar::stop_clicked, this, &ChatRecordingControl::_on_recording_stop);
    connect(bar, &FloatingRecorderBar::cancel_clicked, this, &ChatRecordingControl::_on_recording_cancel);
    connect(bar, &FloatingRecorderBar::auto_stopped, this, &ChatRecordingControl::_on_recording_auto_stopped);
    if constexpr (RECORDING_MIC_UI_ENABLED)
        connect(bar, &FloatingRecorderBar::mic_clicked, this, &ChatRecordingControl::_on_mic_toggle_clicked);

    QPointer<ChatRecordingControl> self(this);
    try {
        recorder->start_recording(nullptr, [self](const std::string& error) {
            // On the allocation thread: only hand the news to the GUI thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, e = qs(error)] {
                    if (self) self->_on_id_failed(e);
                },
                Qt::QueuedConnection);
        });
    } catch (const std::exception& e) {
        chat_->add_notice(qtr("chat.err_start_recording", {{"err", e.what()}}), true);
        delete bar;
        return;
    }
    recorder_ = std::move(recorder);
    bar_ = bar;
    bar->start();
    if constexpr (RECORDING_MIC_UI_ENABLED) {
        bar->set_audio_state(QStringLiteral("off"));
        audio_timer_ = new QTimer(this);
        audio_timer_->setInterval(33);
        connect(audio_timer_, &QTimer::timeout, this, &ChatRecordingControl::_refresh_audio_level);
        audio_timer_->start();
    }
    explain_ = new screen_record::ExplainController(recorder_.get(), this);
    explain_->install();
    chat_->input()->set_recording_active(true);
}

void ChatRecordingControl::_on_recording_stop() {
    if (!recorder_) return;
    std::unique_ptr<screen_record::DesktopRecorder> rec = std::move(recorder_);
    screen_record::StopResult result;
    try {
        result = rec->stop_recording();
    } catch (const std::exception& e) {
        chat_->add_notice(qtr("chat.err_stop_recording", {{"err", e.what()}}), true);
        _cleanup_recorder();
        return;
    }
    if (bar_) bar_->stop();
    if (result.frames.empty()) {
        chat_->add_notice(qtr("chat.recording_no_frames"), true);
        if (result.sound && result.sound->wav_path) screen_record::SoundDigest::_unlink_if_exists(result.sound->wav_path);
        _cleanup_recorder();
        return;
    }
    std::string dir;
    try {
        dir = screen_record::save_recording(result.frames, result.actions, result.duration, rec->fps(),
                                            rec->rec_id().value_or(""), std::nullopt, result.sound);
    } catch (const std::exception& e) {
        chat_->add_notice(qtr("chat.err_save_recording", {{"err", e.what()}}), true);
        _cleanup_recorder();
        return;
    }
    auto att = std::make_shared<Attachment>();
    att->type = QStringLiteral("recording");
    att->path = qs(dir);
    att->name = QFileInfo(att->path).fileName();
    att->duration = result.duration;
    att->processing = true;
    AttachmentChip* chip = chat_->attachment_bar()->add(att);
    _dispatch_recording_processing(att->path, chip);
    _cleanup_recorder();
}

void ChatRecordingControl::_on_recording_cancel() {
    if (!recorder_) return;
    std::unique_ptr<screen_record::DesktopRecorder> rec = std::move(recorder_);
    try {
        const auto result = rec->stop_recording();
        if (result.sound && result.sound->wav_path) screen_record::SoundDigest::_unlink_if_exists(result.sound->wav_path);
    } catch (...) {
    }
    if (bar_) bar_->stop();
    _cleanup_recorder();
}

void ChatRecordingControl::_on_recording_auto_stopped() {
    chat_->add_notice(qtr("chat.recording_auto_stopped"), false);
}

void ChatRecordingControl::_on_id_failed(const QString& error) {
    // The recording goes on; it is kept under a local id and gets its real
    // id when it is processed.
    console(QStringLiteral("[ChatWidget] recording id allocation failed: ") + error +
            QStringLiteral(" — the recording is kept under a local id"));
}

void ChatRecordingControl::_cleanup_recorder() {
    if (audio_timer_) {
        audio_timer_->stop();
        audio_timer_->deleteLater();
        audio_timer_ = nullptr;
    }
    if (explain_) {
        try {
            explain_->uninstall();
        } catch (...) {
        }
        explain_->deleteLater();
        explain_ = nullptr;
    }
    recorder_.reset();
    if (bar_) {
        bar_->deleteLater();
        bar_ = nullptr;
    }
    chat_->input()->set_recording_active(false);
}

void ChatRecordingControl::_dispatch_recording_processing(const QString& rec_dir, AttachmentChip* chip) {
    auto sig = std::make_shared<_RecordingProcessSignals>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    pending_.insert(sig);
    QPointer<AttachmentChip> c(chip);
    std::weak_ptr<_RecordingProcessSignals> weak = sig;
    auto release = [this, weak] {
        if (auto s = weak.lock()) pending_.erase(s);
    };
    connect(sig.get(), &_RecordingProcessSignals::progress, this, [c](int p) {
        if (c) c->set_progress_value(p);
    });
    connect(sig.get(), &_RecordingProcessSignals::finished, this, [c, release](const QString& dir, const Json&) {
        if (c) {
            if (c->attachment && c->attachment->path != dir) {
                // Kept under a local id until processing gave it its real one.
                c->attachment->path = dir;
                c->attachment->name = QFileInfo(dir).fileName();
                if (c->name_label()) c->name_label()->setText(c->attachment->name);
            }
            c->set_progress_value(100);
            c->set_processing(false);
        }
        release();
    });
    connect(sig.get(), &_RecordingProcessSignals::failed, this, [c, release](const QString&, const QString& error) {
        console(QStringLiteral("[ChatWidget] process_recording failed: ") + error);
        if (c) c->set_processing(false);
        release();
    });
    connect(sig.get(), &_RecordingProcessSignals::cancelled, this, [release](const QString& dir) {
        console(QStringLiteral("[ChatWidget] process_recording cancelled: ") + dir);
        release();
    });
    if (chip) {
        connect(chip, &AttachmentChip::removed, this, [flag](const AttachmentPtr&) { *flag = true; });
    }
    QThreadPool::globalInstance()->start(new _RecordingProcessTask(rec_dir, sig, flag));
}

void ChatRecordingControl::_refresh_audio_level() {
    if (!recorder_ || !bar_) return;
    if (recorder_->audio_state() == "on") bar_->update_audio_level(recorder_->current_audio_level());
}

void ChatRecordingControl::_on_mic_toggle_clicked() {
    if (!recorder_ || !bar_) return;
    if (recorder_->audio_state() == "on") {
        recorder_->stop_audio();
        bar_->set_audio_state(QStringLiteral("off"));
        return;
    }
    recorder_->clear_audio_error();
    if (recorder_->start_audio()) {
        bar_->set_audio_state(QStringLiteral("on"));
    } else {
        bar_->set_audio_state(QStringLiteral("error"), qs(recorder_->audio_error_reason().value_or("unknown")));
    }
}

}  // namespace zephra::ui
