#include "app/chat/mcp_task_run.h"

#include "app/chat/chat_worker.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>

namespace zephra {

std::string mcp_task_user_content(const std::string& task, const std::string& context) {
    if (!utils::trim(context).empty()) return context + "\n\n" + task;
    return task;
}

std::string mcp_task_title(const std::string& task) {
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QString t = QString::fromStdString(task);
    t.replace(spaces, QStringLiteral(" "));
    std::string s = utils::trim(t.toStdString());
    if (utils::count_code_points(s) > 30) s = utils::cut_code_points(s, 30) + "\u2026";
    return "MCP: " + s;
}

std::string mcp_screen_png(int w, int h) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QPixmap shot = screen->grabWindow(0);
    if (shot.isNull()) return {};
    const QImage img = shot.toImage().scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    if (!img.save(&buf, "PNG")) return {};
    return png.toBase64().toStdString();
}

std::function<std::string(int, int)>& mcp_screenshot_source() {
    static std::function<std::string(int, int)> f = mcp_screen_png;
    return f;
}

std::function<void(std::function<void()>)>& mcp_after_repaint() {
    static std::function<void(std::function<void()>)> f = [](std::function<void()> then) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            then();
            return;
        }
        QMetaObject::invokeMethod(app, std::move(then), Qt::QueuedConnection);
    };
    return f;
}

Json mcp_worker_failed_record() { return mcp::_error_result("Worker failed to start"); }

McpTaskWatch::McpTaskWatch(ChatWorker* worker, mcp::TaskSlotPtr slot)
    : QObject(worker), slot_(std::move(slot)), started_(std::chrono::steady_clock::now()) {
    connect(worker, &ChatWorker::token_received, this,
            [this](const QString& chunk) { summary_ += chunk.toStdString(); });
    connect(worker, &ChatWorker::response_done, this, [this](const QString&) { finish("completed", std::nullopt); });
    connect(worker, &ChatWorker::error_occurred, this,
            [this](const QString& message) { finish("failed", message.toStdString()); });
    connect(worker, &ChatWorker::cancelled, this, [this] { finish("partial", std::string("Task was cancelled")); });
    connect(worker, &QThread::finished, this, [this, worker] {
        if (worker->stop_requested()) finish("partial", std::string("Task was cancelled"));
    });
}

McpTaskWatch::~McpTaskWatch() {
    // A worker whose signals were all cut (a stop from the chat) still
    // answers its task instead of leaving it "running" for an hour.
    if (!slot_->done()) finish("partial", std::string("Task was cancelled"));
}

void McpTaskWatch::finish(const std::string& status, const std::optional<std::string>& error) {
    if (finishing_ || slot_->done()) return;
    finishing_ = true;
    // The chat draws the turn's end in this same pass of the event loop, and
    // the worker (with this watch) may be deleted before the window has
    // repainted: what the record needs travels with the call.
    mcp_after_repaint()([slot = slot_, started = started_, status, error,
                         summary = utils::trim(utils::to_valid_utf8(summary_))] {
        if (slot->done()) return;
        Json shots = Json::array();
        try {
            const std::string data = mcp_screenshot_source()(1280, 720);
            if (!data.empty()) shots.push_back(Json{{"caption", "post-task screen state"}, {"data", data}});
        } catch (...) {
            // Best effort: the result goes out without a screenshot.
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        Json r = Json::object();
        r["status"] = status;
        r["summary"] = summary;
        r["observations"] = Json::array();
        r["screenshots"] = std::move(shots);
        r["duration"] = utils::round_half_even(secs, 2);
        r["error"] = error ? Json(*error) : Json(nullptr);
        slot->finish(std::move(r));
    });
}

}  // namespace zephra
