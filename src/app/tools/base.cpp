#include "app/tools/base.h"

#include "app/platform/os_facts.h"
#include "app/utils/json_fields.h"
#include "app/diag/console.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zephra::tools {

// ---------------------------------------------------------------------------
// BlockBuffer and SharedToolState

void BlockBuffer::append(Json block) {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
}

std::vector<Json> BlockBuffer::snapshot() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

std::size_t BlockBuffer::size() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

void report_failure(const SharedToolState* state) {
    if (state && state->failed) state->failed->store(true);
}

void to_json(Json& j, const SharedToolState& s) {
    j = Json::object();
    if (s.call_id) j["call_id"] = *s.call_id;
    if (s.conv_id) j["conv_id"] = *s.conv_id;
    if (s.image_refs) {
        Json refs = Json::object();
        for (const auto& [id, url] : *s.image_refs) refs[id] = url;
        j["image_refs"] = std::move(refs);
    }
    if (s.attached_blocks_buffer) j["attached_blocks_buffer"] = s.attached_blocks_buffer->snapshot();
}

void from_json(const Json& j, SharedToolState& s) {
    s.call_id.reset();
    s.conv_id.reset();
    s.image_refs.reset();
    s.attached_blocks_buffer.reset();
    if (auto it = j.find("call_id"); it != j.end() && it->is_string()) s.call_id = it->get<std::string>();
    if (auto it = j.find("conv_id"); it != j.end() && it->is_string()) s.conv_id = it->get<std::string>();
    if (auto it = j.find("image_refs"); it != j.end() && it->is_object()) {
        auto refs = std::make_shared<std::map<std::string, std::string>>();
        for (const auto& [id, url] : it->items())
            if (url.is_string()) (*refs)[id] = url.get<std::string>();
        s.image_refs = std::move(refs);
    }
    if (auto it = j.find("attached_blocks_buffer"); it != j.end() && it->is_array()) {
        auto buf = std::make_shared<BlockBuffer>();
        for (const auto& block : *it) buf->append(block);
        s.attached_blocks_buffer = std::move(buf);
    }
}

// ---------------------------------------------------------------------------
// ToolBase

Json ToolBase::schema() const {
    Json s = Json::object();
    s["name"] = name();
    s["description"] = description();
    s["input_schema"] = input_schema();
    return s;
}

// ---------------------------------------------------------------------------
// Registry state

namespace {

const std::vector<std::string>& fixed_module_list() {
    static const std::vector<std::string> list = {
        "calculator",   "doc_remove",    "patch_doc",     "shell_run",      "grep",
        "screen_errand", "dir_listing",  "doc_open",      "name_hunt",      "content_hunt",
        "recall_index", "link_launch",   "recall_fetch",  "checklist_load", "checklist_save",
        "recall_write", "clip_ask",      "picture_look",  "page_pull",      "net_lookup",
    };
    return list;
}

// Tool classes declared by the modules compiled into this program, filled
// during static initialisation (before any thread exists) and read-only after.
std::unordered_map<std::string, std::vector<ToolRegistry::Factory>>& declared_classes() {
    static std::unordered_map<std::string, std::vector<ToolRegistry::Factory>> classes;
    return classes;
}

struct RegistryState {
    // Guards the tool table (shared by registration and lookups).
    std::mutex tools_mutex;
    std::vector<std::pair<std::string, std::shared_ptr<ToolBase>>> tools;

    // Held by the thread running the one-time load; recursive so that a
    // lookup from inside a module's loading sees the tools registered so far.
    std::recursive_mutex load_mutex;
    std::atomic<bool> tools_loaded{false};
    std::atomic<bool> load_complete{false};
    std::unordered_set<std::string> attempted_modules;  // under load_mutex
    std::optional<std::vector<std::string>> module_override;  // tests only
};

RegistryState& state() {
    static RegistryState s;
    return s;
}

void print_load_failure(const std::string& module, const std::string& message) {
    std::string line = "[ToolRegistry] failed to load app.tools." + module + ": " + message + "\n";
    diag::console_write(diag::ConsoleStream::out, line);
}

}  // namespace

const std::vector<std::string>& ToolRegistry::module_list() {
    auto& s = state();
    return s.module_override ? *s.module_override : fixed_module_list();
}

void ToolRegistry::declare_tool_class(const std::string& module, Factory factory) {
    declared_classes()[module].push_back(std::move(factory));
}

void ToolRegistry::register_tool(std::shared_ptr<ToolBase> tool) {
    if (!tool) return;
    std::string name = tool->name();
    auto& s = state();
    std::lock_guard lock(s.tools_mutex);
    for (auto& entry : s.tools) {
        if (entry.first == name) {
            entry.second = std::move(tool);
            return;
        }
    }
    s.tools.emplace_back(std::move(name), std::move(tool));
}

bool ToolRegistry::load_module(const std::string& module) {
    auto& s = state();
    std::lock_guard load_lock(s.load_mutex);
    if (!s.attempted_modules.insert(module).second) return false;
    auto it = declared_classes().find(module);
    if (it == declared_classes().end()) {
        print_load_failure(module, "no such module in this build");
        return false;
    }
    try {
        for (const auto& factory : it->second) {
            std::shared_ptr<ToolBase> tool = factory();
            if (tool && !tool->name().empty()) register_tool(std::move(tool));
        }
    } catch (const std::exception& e) {
        print_load_failure(module, e.what());
        return false;
    } catch (...) {
        print_load_failure(module, "unknown error");
        return false;
    }
    return true;
}

void ToolRegistry::ensure_loaded() {
    auto& s = state();
    if (s.load_complete.load(std::memory_order_acquire)) return;
    if (s.tools_loaded.load(std::memory_order_acquire)) {
        // Either the load is complete, or this very thread is running it
        // (then the recursive lock below is already ours). Another thread in
        // the middle of a load still holds load_mutex: wait for it.
        std::lock_guard wait_for_load(s.load_mutex);
        return;
    }
    std::lock_guard load_lock(s.load_mutex);
    if (s.tools_loaded.load(std::memory_order_acquire)) return;
    s.tools_loaded.store(true, std::memory_order_release);
    const std::vector<std::string> modules = module_list();
    for (const auto& module : modules) load_module(module);
    s.load_complete.store(true, std::memory_order_release);
}

std::shared_ptr<ToolBase> ToolRegistry::get(const std::string& name) {
    ensure_loaded();
    auto& s = state();
    std::lock_guard lock(s.tools_mutex);
    for (const auto& entry : s.tools)
        if (entry.first == name) return entry.second;
    return nullptr;
}

std::vector<Json> ToolRegistry::all_schemas() {
    ensure_loaded();
    std::vector<std::shared_ptr<ToolBase>> tools;
    {
        auto& s = state();
        std::lock_guard lock(s.tools_mutex);
        for (const auto& entry : s.tools) tools.push_back(entry.second);
    }
    std::vector<Json> schemas;
    schemas.reserve(tools.size());
    for (const auto& tool : tools) schemas.push_back(tool->schema());
    return schemas;
}

void ToolRegistry::reset_for_tests(std::optional<std::vector<std::string>> modules) {
    auto& s = state();
    std::lock_guard load_lock(s.load_mutex);
    {
        std::lock_guard lock(s.tools_mutex);
        s.tools.clear();
    }
    s.attempted_modules.clear();
    s.tools_loaded.store(false, std::memory_order_release);
    s.load_complete.store(false, std::memory_order_release);
    s.module_override = std::move(modules);
}

// ---------------------------------------------------------------------------
// Running a call

namespace {

// Everything one call shares between the caller and the tool thread. The
// thread holds its own reference, so a call abandoned at its deadline never
// leaves the thread touching freed memory.
struct CallState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ProgressEvent> events;
    bool finished = false;
    std::optional<ToolResult> result_box;
    std::optional<std::string> error_box;
    // Set once the caller stops waiting (stop or deadline): the tool sees it
    // through its state's should_stop and ends its work early.
    std::atomic<bool> abandoned{false};
};

using CallClock = std::chrono::steady_clock;

// The tool's own copy of the caller's state: its events are queued for the
// caller's thread (and still handed to the caller's own sink), and its stop
// check also answers true once the caller abandons the call.
std::shared_ptr<SharedToolState> call_tool_state(const std::shared_ptr<CallState>& call,
                                                 const SharedToolState* shared_state) {
    auto tool_state = std::make_shared<SharedToolState>(shared_state ? *shared_state : SharedToolState{});
    ProgressSink external_cb = tool_state->callback;
    tool_state->callback = [call, external_cb](const ProgressEvent& event) {
        {
            std::lock_guard lock(call->mutex);
            call->events.push_back(event);
        }
        call->cv.notify_all();
        if (external_cb) {
            try {
                external_cb(event);
            } catch (...) {
                // The caller's own sink never disturbs the tool.
            }
        }
    };
    StopCheck caller_stop = tool_state->should_stop;
    tool_state->should_stop = [call, caller_stop] {
        return call->abandoned.load() || (caller_stop && caller_stop());
    };
    return tool_state;
}

// Runs the tool on a detached thread of its own; its value or its error
// lands in the call's boxes.
void start_call(std::shared_ptr<CallState> call, std::shared_ptr<ToolBase> tool,
                std::shared_ptr<SharedToolState> tool_state, std::shared_ptr<const Json> input) {
    std::thread([call = std::move(call), tool = std::move(tool), tool_state = std::move(tool_state),
                 input = std::move(input)] {
        std::optional<ToolResult> result;
        std::optional<std::string> error;
        try {
            result = tool->execute(*input, tool_state.get());
        } catch (const std::exception& e) {
            error = std::string("Error: ") + e.what();
        } catch (...) {
            // Not an error of the program's own kind: report no result.
        }
        {
            std::lock_guard lock(call->mutex);
            call->result_box = std::move(result);
            call->error_box = std::move(error);
            call->finished = true;
        }
        call->cv.notify_all();
    }).detach();
}

std::optional<CallClock::time_point> deadline_after(const std::optional<double>& timeout) {
    if (!timeout || *timeout <= 0) return std::nullopt;
    return CallClock::now() + std::chrono::duration_cast<CallClock::duration>(std::chrono::duration<double>(*timeout));
}

// Whether the caller asked to stop; the call is then abandoned.
bool caller_stopped(CallState& call, const StopCheck& should_stop) {
    if (!(should_stop && should_stop())) return false;
    call.abandoned = true;
    return true;
}

// Hands each event to on_event as it comes, until the tool finishes or the
// deadline passes (true, `lock` held) or the caller stops (false).
bool relay_until_done(CallState& call, std::unique_lock<std::mutex>& lock,
                      const std::optional<CallClock::time_point>& deadline, const ProgressSink& on_event,
                      const StopCheck& should_stop) {
    const auto poll =
        std::chrono::duration_cast<CallClock::duration>(std::chrono::duration<double>(PROGRESS_POLL_INTERVAL));
    for (;;) {
        // Wake at once for an event or for the end of the tool; otherwise
        // give up this wait after one poll interval.
        call.cv.wait_for(lock, poll, [&] { return !call.events.empty() || call.finished; });
        if (!call.events.empty()) {
            ProgressEvent event = std::move(call.events.front());
            call.events.pop_front();
            lock.unlock();
            if (on_event) on_event(event);
            if (caller_stopped(call, should_stop)) return false;
            lock.lock();
            continue;
        }
        if (call.finished) return true;
        if (deadline && CallClock::now() >= *deadline) return true;
        if (caller_stopped(call, should_stop)) return false;
    }
}

// What the call left when the wait ended: the events still queued and,
// when the tool finished, its value or error.
struct CallOutcome {
    std::deque<ProgressEvent> rest;
    bool finished = false;
    std::optional<ToolResult> result;
    std::optional<std::string> error;
};

CallOutcome take_outcome(CallState& call) {
    CallOutcome out;
    out.rest.swap(call.events);
    out.finished = call.finished;
    if (out.finished) {
        out.result = call.result_box;
        out.error = call.error_box;
    }
    return out;
}

}  // namespace

ToolResult ToolRegistry::execute_iter(const std::string& name, const Json& input_data,
                                      const SharedToolState* shared_state,
                                      const ProgressSink& on_event,
                                      const StopCheck& should_stop) {
    if (!input_data.is_object())
        throw std::invalid_argument("input_data must be a JSON object");

    std::shared_ptr<ToolBase> tool = get(name);
    if (!tool) {
        report_failure(shared_state);
        return ToolResult("Error: tool '" + name + "' not found");
    }

    auto call = std::make_shared<CallState>();
    auto tool_state = call_tool_state(call, shared_state);
    const std::optional<double> timeout = tool->timeout();
    start_call(call, tool, tool_state, std::make_shared<const Json>(input_data));

    std::unique_lock lock(call->mutex);
    if (!relay_until_done(*call, lock, deadline_after(timeout), on_event, should_stop)) return ToolResult();
    // Drain what is queued; a tool that finished meanwhile keeps its value.
    CallOutcome out = take_outcome(*call);
    lock.unlock();

    for (auto& event : out.rest) {
        if (on_event) on_event(event);
        if (caller_stopped(*call, should_stop)) return ToolResult();
    }

    if (!out.finished) {
        call->abandoned = true;
        report_failure(shared_state);
        return ToolResult("Error: " + name + " timed out after " + seconds_text(timeout.value_or(0)) + "s");
    }
    if (out.result && !out.error) return *out.result;
    report_failure(shared_state);
    if (out.error) return ToolResult(*out.error);
    return ToolResult("Error: no result");
}

ToolResult ToolRegistry::execute(const std::string& name, const Json& input_data,
                                 const SharedToolState* shared_state) {
    return execute_iter(name, input_data, shared_state, ProgressSink{});
}

// ---------------------------------------------------------------------------
// Helpers shared by the tools

bool is_truthy(const Json& value) { return utils::json_truthy(value); }

std::string text_arg(const Json& input, const char* key) {
    return utils::member_text(input, key, {utils::Unset::falsy, utils::NonText::error});
}

bool is_absolute_path(const std::string& path) {
    if constexpr (platform::kIsWindows) {
        auto sep = [](char c) { return c == '/' || c == '\\'; };
        if (path.size() >= 3 && path[1] == ':' && sep(path[2])) return true;
        return path.size() >= 2 && sep(path[0]) && sep(path[1]);
    }
    return !path.empty() && path[0] == '/';
}

std::string seconds_text(double seconds) {
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
        return std::to_string(static_cast<long long>(seconds));
    char buf[64];
    // Shortest text that reads back the same value.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, seconds);
        if (std::strtod(buf, nullptr) == seconds) break;
    }
    return buf;
}

}  // namespace zephra::tools
