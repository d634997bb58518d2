#include "app/mcp/bridge.h"

#include "app/utils/numfmt.h"

#include <QCoreApplication>
#include <QUuid>

#include <stdexcept>
#include <vector>

namespace zephra::mcp {

bool TaskSlot::finish(Json record) {
    std::lock_guard lock(m_);
    if (result_) return false;
    result_ = std::move(record);
    return true;
}

bool TaskSlot::done() const {
    std::lock_guard lock(m_);
    return result_.has_value();
}

std::optional<Json> TaskSlot::result() const {
    std::lock_guard lock(m_);
    return result_;
}

Json _error_result(const std::string& msg) {
    Json r = Json::object();
    r["status"] = "failed";
    r["summary"] = "";
    r["observations"] = Json::array();
    r["screenshots"] = Json::array();
    r["duration"] = 0.0;
    r["error"] = msg;
    return r;
}

std::string new_task_id() {
    const QString hex = QUuid::createUuid().toString(QUuid::Id128);
    return hex.left(16).toLower().toStdString();
}

GUITaskBridge::GUITaskBridge() {
    static const int registered = qRegisterMetaType<TaskSlotPtr>("zephra::mcp::TaskSlotPtr");
    (void)registered;
    dispatcher();
}

_Dispatcher& GUITaskBridge::dispatcher() {
    // Made with the first bridge, on the thread that first needs it; the
    // program does that on the GUI thread before the server runs.
    static _Dispatcher* d = [] {
        auto* obj = new _Dispatcher;
        if (auto* app = QCoreApplication::instance()) obj->moveToThread(app->thread());
        return obj;
    }();
    return *d;
}

double GUITaskBridge::now() const {
    if (now_) return now_();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void GUITaskBridge::set_clock_for_tests(std::function<double()> clock) { now_ = std::move(clock); }

std::size_t GUITaskBridge::task_count_for_tests() const {
    std::lock_guard lock(_tasks_lock);
    return _tasks.size();
}

void GUITaskBridge::_prune() {
    const double t = now();
    for (auto it = _tasks.begin(); it != _tasks.end();) {
        if (t - it->second.start_time > _TASK_TTL)
            it = _tasks.erase(it);
        else
            ++it;
    }
}

std::string GUITaskBridge::start(const std::string& task, const std::string& context) {
    if (!connected()) throw std::runtime_error("Zephra is not running. Please open the app, log in, then retry.");
    const std::string id = new_task_id();
    auto slot = std::make_shared<TaskSlot>();
    {
        std::lock_guard lock(_tasks_lock);
        _prune();
        _tasks[id] = Entry{slot, now()};
    }
    emit dispatcher().task_ready(QString::fromStdString(task), QString::fromStdString(context), slot);
    return id;
}

Json GUITaskBridge::poll(const std::string& task_id) {
    std::optional<Json> result;
    double started = 0;
    {
        // Look-up, test and removal in one step: of many pollers of one
        // finished task exactly one gets its result.
        std::lock_guard lock(_tasks_lock);
        auto it = _tasks.find(task_id);
        if (it == _tasks.end())
            return _error_result("Unknown task_id '" + task_id + "' \u2014 it may have already been collected");
        started = it->second.start_time;
        result = it->second.slot->result();
        if (result) _tasks.erase(it);
    }
    if (result) return std::move(*result);
    Json r = Json::object();
    r["status"] = "running";
    r["task_id"] = task_id;
    r["elapsed_seconds"] = utils::round_half_even(now() - started, 1);
    r["message"] = "Task is still running. Call get_task_result(task_id) again in 15\u201330 s.";
    return r;
}

GUITaskBridge& bridge() {
    static GUITaskBridge* b = new GUITaskBridge;
    return *b;
}

}  // namespace zephra::mcp
