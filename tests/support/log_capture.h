#pragma once

// Records the Qt log messages of a test (the network modules log through Qt
// logging categories). Install one per test; it restores the previous handler
// when it goes away.

#include <QtGlobal>

#include <mutex>
#include <string>
#include <vector>

namespace zephra::test {

struct LogLine {
    std::string category;  // e.g. "app.net_toolbox"
    QtMsgType level;       // QtDebugMsg, QtWarningMsg, QtCriticalMsg, ...
    std::string text;
};

class LogCapture final {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // The texts of one category, in order.
    std::vector<std::string> texts(const std::string& category) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg);
    QtMessageHandler previous_ = nullptr;
};

}  // namespace zephra::test
