#include "support/log_capture.h"

#include <QString>

namespace zephra::test {

namespace {
std::mutex g_mutex;
std::vector<LogLine>* g_lines = nullptr;
}  // namespace

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> l(g_mutex);
    g_lines = new std::vector<LogLine>();
    previous_ = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(previous_);
    std::lock_guard<std::mutex> l(g_mutex);
    delete g_lines;
    g_lines = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    std::lock_guard<std::mutex> l(g_mutex);
    if (!g_lines) return;
    g_lines->push_back({ctx.category ? ctx.category : "", type, msg.toStdString()});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_lines ? *g_lines : std::vector<LogLine>{};
}

std::vector<std::string> LogCapture::texts(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        if (line.category == category) out.push_back(line.text);
    return out;
}

}  // namespace zephra::test
