#pragma once

// The hand-over point between the MCP server's threads and the main window.
//
// A desktop task can run for an hour, far longer than a client holds an HTTP
// request open, so tasks are asynchronous: start() records the task, sends it
// to the GUI thread through a queued signal and returns its id at once; the
// GUI side writes the task's result into the task's slot when the turn ends;
// poll() answers "running" until then and hands the result out exactly once.
//
// Threads: start() and poll() run on server threads (several at once), the
// connection and the slot on the GUI thread. The table is read, tested and
// erased under one lock, and a slot keeps only its first result, so a result
// is never handed out twice and no reader races a writer.

#include "app/utils/json_text.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zephra::mcp {

// The age after which a task no one collected is dropped by the next start.
inline constexpr double _TASK_TTL = 3600.0;

// The answer of one task: the first result written wins; later ones are
// ignored. Shared by the task table and the GUI side.
class TaskSlot final {
public:
    // Stores `record` unless a result is there already; true when stored.
    bool finish(Json record);
    bool done() const;
    // The stored result (nothing while the task runs).
    std::optional<Json> result() const;

private:
    mutable std::mutex m_;
    std::optional<Json> result_;
};
using TaskSlotPtr = std::shared_ptr<TaskSlot>;

// The failed result record: "status" "failed", empty "summary",
// "observations" and "screenshots", "duration" 0.0 and `msg` as "error".
Json _error_result(const std::string& msg);

// The one signal source of the process; lives on the thread that made it
// first (the GUI thread in the program).
class _Dispatcher final : public QObject {
    Q_OBJECT
signals:
    void task_ready(const QString& task, const QString& context, zephra::mcp::TaskSlotPtr slot);
};

class GUITaskBridge final {
public:
    GUITaskBridge();
    GUITaskBridge(const GUITaskBridge&) = delete;
    GUITaskBridge& operator=(const GUITaskBridge&) = delete;

    // Delivers every task to `slot` of `receiver`, queued onto the
    // receiver's thread. Connecting the same slot again adds nothing.
    template <class Receiver>
    void connect_main_window(Receiver* receiver,
                             void (Receiver::*slot)(const QString&, const QString&, zephra::mcp::TaskSlotPtr)) {
        QObject::connect(&dispatcher(), &_Dispatcher::task_ready, receiver, slot,
                         static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection));
        _connected.store(true, std::memory_order_release);
    }
    bool connected() const { return _connected.load(std::memory_order_acquire); }

    // Records the task and emits it; returns the task id. Throws
    // std::runtime_error while no main window is connected.
    std::string start(const std::string& task, const std::string& context);
    // The result record (once), the running reply, or a failed record.
    Json poll(const std::string& task_id);

    _Dispatcher& dispatcher();

    // Tests: shift the clock the table reads (seconds since the epoch).
    void set_clock_for_tests(std::function<double()> now);
    std::size_t task_count_for_tests() const;

private:
    struct Entry {
        TaskSlotPtr slot;
        double start_time = 0;
    };
    void _prune();  // caller holds _tasks_lock
    double now() const;

    std::atomic<bool> _connected{false};
    mutable std::mutex _tasks_lock;
    std::map<std::string, Entry> _tasks;
    std::function<double()> now_;
};

// The process-wide bridge (made on first use).
GUITaskBridge& bridge();

// 16 lower-case hex digits from a fresh version-4 UUID (13th is "4").
std::string new_task_id();

}  // namespace zephra::mcp

Q_DECLARE_METATYPE(zephra::mcp::TaskSlotPtr)
