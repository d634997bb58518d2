#include "app/diag/console.h"

#include <QString>
#include <QtGlobal>

#include <string>

namespace zephra::diag {

namespace {

// Qt's own format (QT_MESSAGE_PATTERN applies); a pattern that formats a
// message to nothing prints nothing, as Qt's default handler does. Qt
// itself aborts after a fatal message once the handler returns.
void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QString formatted = qFormatLogMessage(type, context, message);
    if (formatted.isNull()) return;
    std::string text = formatted.toStdString();
    text += '\n';
    console_write(ConsoleStream::error, text);
}

}  // namespace

void route_qt_messages() { qInstallMessageHandler(qt_message); }

}  // namespace zephra::diag
