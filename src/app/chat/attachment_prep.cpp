#include "app/chat/attachment_prep.h"

#include "app/agents/image_refs.h"
#include "app/diag/console.h"
#include "app/i18n/i18n.h"
#include "app/utils/text.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>

namespace zephra {

namespace {

std::string ss(const QString& s) { return s.toStdString(); }

RecordingMetaLoader& meta_loader() {
    static RecordingMetaLoader loader;
    return loader;
}

Json image_record(const AttachmentSnapshot& a) {
    QFile f(a.path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(ss(f.errorString()));
    const QByteArray bytes = f.readAll();
    QString name = QFileInfo(a.path).fileName();
    if (name.isEmpty()) name = QStringLiteral("image.webp");
    const std::string ref = agents::image_ref_from_bytes(std::string_view(bytes.constData(), bytes.size()), ss(name));
    return Json{{"type", "image"}, {"url", ref}, {"name", ss(a.display_name)}};
}

Json recording_record(const AttachmentSnapshot& a) {
    const QString id = recording_id_from_dir(a.path);
    std::string summary, op;
    double duration = a.duration;
    if (meta_loader()) {
        try {
            if (auto meta = meta_loader()(a.path)) {
                auto text_of = [&](const char* k) {
                    return meta->contains(k) && (*meta)[k].is_string() ? utils::trim((*meta)[k].get<std::string>())
                                                                       : std::string();
                };
                summary = text_of("summary");
                op = text_of("operation_description");
                if (meta->contains("duration") && (*meta)["duration"].is_number() &&
                    (*meta)["duration"].get<double>() != 0.0)
                    duration = (*meta)["duration"].get<double>();
            }
        } catch (const std::exception& e) {
            // The record keeps what the attachment knows of itself.
            diag::console_line("[ChatWidget] could not load recording meta for " + ss(id) + ": " + e.what());
        }
    }
    return Json{{"type", "recording"},         {"rec_id", ss(id)},
                {"path", ss(a.path)},          {"summary", summary},
                {"operation_description", op}, {"duration", duration},
                {"name", ss(a.display_name)}};
}

}  // namespace

void set_recording_meta_loader(RecordingMetaLoader loader) { meta_loader() = std::move(loader); }

QString recording_id_from_dir(const QString& path) {
    QString p = path;
    while (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))) p.chop(1);
    const qsizetype cut = std::max(p.lastIndexOf(QLatin1Char('/')), p.lastIndexOf(QLatin1Char('\\')));
    const QString last = cut < 0 ? p : p.mid(cut + 1);
    return last.startsWith(QLatin1String("rec_")) ? last.mid(4) : last;
}

Json attachment_description(const AttachmentSnapshot& a) {
    return Json{{"type", ss(a.type)}, {"path", ss(a.path)}, {"name", ss(a.display_name)}};
}

_AttachmentUploadTask::_AttachmentUploadTask(QList<AttachmentSnapshot> attachments,
                                             std::shared_ptr<_UploadSignals> carrier)
    : attachments_(std::move(attachments)), carrier_(std::move(carrier)) {
    setAutoDelete(true);
}

void _AttachmentUploadTask::run() {
    Json records = Json::array();
    for (const AttachmentSnapshot& a : attachments_) {
        try {
            if (a.type == QLatin1String("image")) {
                records.push_back(image_record(a));
            } else if (a.type == QLatin1String("recording")) {
                records.push_back(recording_record(a));
            }
        } catch (const std::exception& e) {
            emit carrier_->failed(qtr("chat.err_attachment_upload", {{"name", a.display_name}, {"err", e.what()}}));
            return;
        }
    }
    emit carrier_->all_done(records);
}

}  // namespace zephra
