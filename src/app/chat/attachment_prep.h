#pragma once

// Turns the attachments of a send into their display records, on a thread of
// Qt's pool: an image is read and becomes an image reference (uploaded or
// inlined, as image_ref_from_bytes decides), a recording directory becomes
// its id, path and processed information. Any failure stops the whole
// preparation with one message; the records reach the GUI thread through a
// carrier living there.

#include "app/chat/chat_worker.h"  // the Json metatype of the signals
#include "app/utils/json_text.h"

#include <QList>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace zephra {

// What a send hands over of one attachment.
struct AttachmentSnapshot {
    QString type;          // "image" or "recording"; others give no record
    QString path;          // the image file, or the recording directory
    QString display_name;  // its name, else the last path component, else the type
    double duration = 0.0;  // seconds (recordings)
};

class _UploadSignals : public QObject {
    Q_OBJECT
signals:
    void all_done(const zephra::Json& records);
    void failed(const QString& message);
};

class _AttachmentUploadTask : public QRunnable {
public:
    _AttachmentUploadTask(QList<AttachmentSnapshot> attachments, std::shared_ptr<_UploadSignals> carrier);
    void run() override;

private:
    QList<AttachmentSnapshot> attachments_;
    std::shared_ptr<_UploadSignals> carrier_;
};

// The recording id of a directory: its last component without "rec_".
QString recording_id_from_dir(const QString& path);
// How a recording's processed information is read (summary, operation
// description, duration); the recorder installs the real one. Throws to
// report a failure; nullopt when the recording has no processed record.
using RecordingMetaLoader = std::function<std::optional<Json>(const QString& rec_dir)>;
void set_recording_meta_loader(RecordingMetaLoader loader);

// The record the column draws at once for an attachment being sent
// ({"type", "path", "name"}).
Json attachment_description(const AttachmentSnapshot& a);

}  // namespace zephra
