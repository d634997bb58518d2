#pragma once

// Scripted model access, test tools, a test agent and a desktop-control
// double for the agent turn loop tests.

#include "app/agents/agent_base.h"
#include "app/agents/agent_base_desk.h"
#include "app/agents/history_keeper.h"
#include "app/tools/base.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zephra::test {

namespace providers = agents::providers;
using agents::StreamEvent;
using providers::ProviderResponse;
using providers::StreamRequest;

// One scripted model reply: the events to stream, then the reply or a failure.
struct Scripted {
    std::vector<StreamEvent> events;
    ProviderResponse resp;
    std::optional<std::string> error;
};

inline Json assistant_item(const std::string& text) {
    return Json{{"type", "message"},
                {"role", "assistant"},
                {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}};
}

inline Json call_item(const std::string& id, const std::string& name, const std::string& args) {
    return Json{{"type", "function_call"}, {"name", name}, {"arguments", args}, {"call_id", id}};
}

// A reply with text (streamed in two deltas) and the given function calls.
inline Scripted reply(const std::string& text, std::vector<providers::ToolCall> calls = {},
                      bool stream_calls = false) {
    Scripted s;
    s.resp.id = "resp";
    s.resp.text = text;
    if (!text.empty()) {
        const auto half = text.size() / 2;
        s.events.emplace_back(StreamEvent::TEXT_DELTA, text.substr(0, half));
        s.events.emplace_back(StreamEvent::TEXT_DELTA, text.substr(half));
        s.resp.raw_output.push_back(assistant_item(text));
    }
    for (const auto& c : calls) {
        s.resp.raw_output.push_back(call_item(c.call_id, c.name, c.arguments));
        if (stream_calls) {
            s.events.emplace_back(StreamEvent::TOOL_USE_START, Json{{"name", c.name}, {"id", c.call_id}});
            s.events.emplace_back(StreamEvent::TOOL_USE_DONE,
                                  Json{{"id", c.call_id}, {"name", c.name}, {"input_json", c.arguments}});
            s.resp.streamed_tool_use_start_ids.insert(c.call_id);
            s.resp.streamed_tool_use_done_ids.insert(c.call_id);
        }
    }
    s.resp.tool_calls = std::move(calls);
    s.resp.usage.input_tokens = 10;
    s.resp.usage.output_tokens = 2;
    return s;
}

inline Scripted failure(const std::string& text) {
    Scripted s;
    s.error = text;
    return s;
}

class ScriptedProvider final : public providers::Provider {
public:
    std::deque<Scripted> script;
    // Used once the script is exhausted (call index from 0).
    std::function<Scripted(int)> generator;
    std::vector<StreamRequest> requests;  // what each call was asked
    bool keep_requests = true;
    std::atomic<int> calls{0};
    std::function<void(int)> on_call;  // runs at the start of each call
    bool continuation = false;
    std::vector<providers::OneShotRequest> one_shots;
    std::deque<std::string> one_shot_replies;

    std::string default_model() const override { return "scripted"; }
    bool supports_continuation() const override { return continuation; }
    Json format_tools(const Json& schemas, bool use_computer) const override {
        Json out = Json::array();
        if (use_computer) out.push_back(Json{{"type", "computer"}});
        for (const auto& s : schemas) out.push_back(Json{{"type", "function"}, {"name", s.value("name", "")}});
        return out;
    }
    ProviderResponse stream_response(StreamRequest request, const providers::EventSink& on_event,
                                     const providers::StopCheck& should_stop) override {
        const int index = calls++;
        if (on_call) on_call(index);
        if (keep_requests) requests.push_back(request);
        Scripted s;
        if (!script.empty()) {
            s = std::move(script.front());
            script.pop_front();
        } else if (generator) {
            s = generator(index);
        } else {
            throw std::runtime_error("script exhausted");
        }
        for (const auto& e : s.events) {
            on_event(e);
            if (should_stop && should_stop()) throw providers::ProviderStopped();
        }
        if (s.error) throw std::runtime_error(*s.error);
        return s.resp;
    }
    std::string create_response(const providers::OneShotRequest& request) override {
        one_shots.push_back(request);
        if (one_shot_replies.empty()) throw std::runtime_error("no verdict scripted");
        std::string r = one_shot_replies.front();
        one_shot_replies.pop_front();
        return r;
    }
};

class TestAgent final : public agents::AgentBase {
public:
    explicit TestAgent(std::shared_ptr<providers::Provider> p, bool computer = false)
        : AgentBase(std::move(p), std::string("pro")), computer_(computer) {}
    std::vector<Json> tools;
    std::atomic<int> prompt_reads{0};
    std::string prompt = "system prompt";
    std::string system_prompt() override {
        ++prompt_reads;
        return prompt;
    }
    std::vector<Json> get_tools() override { return tools; }
    bool use_computer() const override { return computer_; }

private:
    bool computer_;
};

// A tool that runs a test-supplied function.
class FnTool final : public tools::ToolBase {
public:
    using Fn = std::function<tools::ToolResult(const Json&, tools::SharedToolState*)>;
    FnTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "test tool"; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    tools::ToolResult execute(const Json& input, tools::SharedToolState* state) override { return fn_(input, state); }

private:
    std::string name_;
    Fn fn_;
};

// Records what the turn loop asks of the desktop.
class FakeDesk : public agents::DeskControl {
public:
    std::vector<std::string> log;  // "exec click", "pause 0.1", "capture"
    std::string fail_type;         // an action of this type fails as unsupported
    std::string capture_b64;       // PNG base64 handed back

    std::string capture_screenshot_base64(std::optional<int> w, std::optional<int> h) override {
        log.push_back("capture " + std::to_string(w.value_or(0)) + "x" + std::to_string(h.value_or(0)));
        return capture_b64;
    }
    std::string describe_actions(const std::vector<agents::ActionProxy>& actions) override {
        std::string out;
        for (const auto& a : actions) out += (out.empty() ? "" : "; ") + a.type();
        return out.empty() ? "(no actions)" : out;
    }
    void execute_action(const agents::ActionProxy& action) override {
        log.push_back("exec " + action.type());
        if (action.type() == fail_type) throw std::runtime_error("Unsupported action type: " + action.type());
    }
    std::optional<std::string> get_focused_window_text() override { return std::nullopt; }
    void pause(double seconds) override {
        char buf[32];
        std::snprintf(buf, sizeof buf, "pause %g", seconds);
        log.push_back(buf);
    }
};

// Collects a turn's events.
struct EventLog {
    std::vector<StreamEvent> events;
    agents::EventSink sink() {
        return [this](const StreamEvent& e) { events.push_back(e); };
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(providers::to_string(e.type));
        return out;
    }
    std::vector<StreamEvent> of(StreamEvent::Kind k) const {
        std::vector<StreamEvent> out;
        for (const auto& e : events)
            if (e.type == k) out.push_back(e);
        return out;
    }
};

// A small PNG (w x h, opaque gray) as bytes.
std::string make_png(int w, int h, bool alpha = false);

}  // namespace zephra::test
