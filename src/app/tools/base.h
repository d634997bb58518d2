#pragma once

// The tool layer's contract: every tool the model can call derives from
// ToolBase, and ToolRegistry is the process-wide table that loads the tool
// modules on first use and runs one call per thread with a deadline.
//
// A tool module registers its classes with ZEPHRA_TOOL_MODULE in its .cpp:
//
//     ZEPHRA_TOOL_MODULE(doc_open, DocOpenTool)
//
// That only records how to create the tool; the instance is created when the
// registry loads the module (first get()/all_schemas(), in the order of the
// module list), or earlier when other code calls ToolRegistry::load_module.

#include "app/utils/json_text.h"

#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zephra::tools {

using Json = ::zephra::Json;

// A tool result: a text (JSON string), a list of content blocks (JSON array)
// or nothing (JSON null, which the agent loop treats as empty text).
using ToolResult = Json;

// A progress event is an opaque JSON value handed on unchanged.
using ProgressEvent = Json;
using ProgressSink = std::function<void(const ProgressEvent&)>;
using StopCheck = std::function<bool()>;

// Seconds a caller waits for a tool that declares no timeout of its own.
inline constexpr double TOOL_TIMEOUT = 30.0;
// Longest single wait for the next progress event, in seconds.
inline constexpr double PROGRESS_POLL_INTERVAL = 0.1;

// Content blocks a tool adds for the agent's next message. Shared between the
// caller and a tool thread that may outlive its deadline, hence the lock.
class BlockBuffer final {
public:
    void append(Json block);
    std::vector<Json> snapshot() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<Json> blocks_;
};

// Per-call data the caller hands to a tool. Copied for every call; the
// shared_ptr members stay the very same objects in the copy, so what a tool
// appends to them the caller sees.
struct SharedToolState {
    std::optional<std::string> call_id;
    std::optional<std::string> conv_id;
    StopCheck should_stop;        // true once the user stopped the turn
    ProgressSink callback;        // progress sink (the registry puts in its own)
    std::shared_ptr<const std::map<std::string, std::string>> image_refs;  // frame id -> image URL
    std::shared_ptr<BlockBuffer> attached_blocks_buffer;
    // Set when the call failed (the registry's own failures: no such tool,
    // an error raised, the deadline; and whatever a tool reports through
    // report_failure). The caller makes it; null: nobody asks.
    std::shared_ptr<std::atomic<bool>> failed;
};

// Marks the call of `state` failed (nothing when the caller made no flag).
void report_failure(const SharedToolState* state);
// A failure's text, with the call marked failed: `return failed_call(state, "Error: ...");`.
inline std::string failed_call(const SharedToolState* state, std::string text) {
    report_failure(state);
    return text;
}

// The data members (the operations are not serialisable and are left alone).
void to_json(Json& j, const SharedToolState& s);
void from_json(const Json& j, SharedToolState& s);

class ToolBase {
public:
    ToolBase() = default;
    virtual ~ToolBase() = default;
    ToolBase(const ToolBase&) = delete;
    ToolBase& operator=(const ToolBase&) = delete;

    // The name the model calls; an empty name marks a class that is no tool.
    virtual std::string name() const { return {}; }
    // Read afresh whenever needed (a tool may compute it).
    virtual std::string description() const { return {}; }
    // Seconds a caller waits for one call; nullopt, zero or less: no deadline.
    virtual std::optional<double> timeout() const { return TOOL_TIMEOUT; }

    virtual Json input_schema() const = 0;
    // Runs one call. shared_state is the per-call state, or null.
    virtual ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) = 0;

    // {"name", "description", "input_schema"}, computed afresh.
    Json schema() const;
};

class ToolRegistry final {
public:
    ToolRegistry() = delete;

    using Factory = std::function<std::shared_ptr<ToolBase>()>;

    // Enters a tool under its name; a second tool of the same name replaces
    // the first and keeps its place. Loads nothing.
    static void register_tool(std::shared_ptr<ToolBase> tool);
    // Runs the one-time load, then looks the name up (null when absent).
    static std::shared_ptr<ToolBase> get(const std::string& name);
    // Runs the one-time load, then the schema of every tool in table order.
    static std::vector<Json> all_schemas();

    // Runs a call on a thread of its own. Every progress event goes to
    // on_event, in order, on the calling thread; the final value is returned.
    // should_stop is tested between waits and after each event: once it
    // answers true the call is abandoned (the tool runs on) and null returned.
    // Throws std::invalid_argument when input_data is not a JSON object.
    static ToolResult execute_iter(const std::string& name, const Json& input_data,
                                   const SharedToolState* shared_state,
                                   const ProgressSink& on_event,
                                   const StopCheck& should_stop = {});
    // The same, dropping the events (a caller's own "callback" still gets them).
    static ToolResult execute(const std::string& name, const Json& input_data,
                              const SharedToolState* shared_state = nullptr);

    // Loads one module by name unless it was loaded (or failed) before; a
    // failure prints the registry's failure line. Returns whether it loaded.
    static bool load_module(const std::string& module);

    // The fixed module list, in load order.
    static const std::vector<std::string>& module_list();

    // Called by ZEPHRA_TOOL_MODULE at program start: how to create one tool
    // class of a module. A module may declare several classes.
    static void declare_tool_class(const std::string& module, Factory factory);

    // Tests only: forget every tool and every load, optionally with another
    // module list (nullopt restores the fixed one).
    static void reset_for_tests(std::optional<std::vector<std::string>> modules = std::nullopt);

private:
    static void ensure_loaded();
};

// Truth of an argument value (utils::json_truthy): null, false, 0, "", [] and
// {} are false.
bool is_truthy(const Json& value);
// The text of an argument: "" when the value counts as false; throws
// std::invalid_argument when it counts as true but is no text.
std::string text_arg(const Json& input, const char* key);
// An absolute path by the rules of the platform the program runs on.
bool is_absolute_path(const std::string& path);
// "12" for whole numbers, else the shortest decimal text.
std::string seconds_text(double seconds);

namespace detail {
struct ToolClassRegistrar {
    ToolClassRegistrar(const char* module, ToolRegistry::Factory factory) {
        ToolRegistry::declare_tool_class(module, std::move(factory));
    }
};
}  // namespace detail

}  // namespace zephra::tools

#define ZEPHRA_TOOL_CONCAT2(a, b) a##b
#define ZEPHRA_TOOL_CONCAT(a, b) ZEPHRA_TOOL_CONCAT2(a, b)
// Declares that module `module` defines tool class `cls` (default-constructed).
#define ZEPHRA_TOOL_MODULE(module, cls)                                              \
    namespace {                                                                      \
    const ::zephra::tools::detail::ToolClassRegistrar ZEPHRA_TOOL_CONCAT(            \
        zephra_tool_registrar_, __LINE__)(#module,                                   \
                                          [] { return std::make_shared<cls>(); });   \
    }
