#pragma once

// A provider whose replies a test scripts in advance: each stream_response
// records its request and hands back the next reply (or throws the next
// error). format_tools returns the schemas unchanged and records them.

#include "app/agents/providers/base.h"

#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zephra::test {

class StepProvider final : public agents::providers::Provider {
public:
    using Response = agents::providers::ProviderResponse;
    // A step either answers or throws std::runtime_error(error).
    struct Step {
        Response response;
        std::string error;
    };

    std::vector<agents::providers::StreamRequest> calls;
    mutable std::vector<Json> formatted;

    void reply(Response r) { steps_.push_back(Step{std::move(r), {}}); }
    void fail(std::string message) { steps_.push_back(Step{{}, std::move(message)}); }
    // Makes the reply of every call after the scripted ones (none: they throw).
    std::function<Response()> when_empty;

    std::string default_model() const override { return ""; }
    bool supports_continuation() const override { return false; }
    Json format_tools(const Json& schemas, bool use_computer) const override {
        std::lock_guard lock(m_);
        formatted.push_back(Json{{"schemas", schemas}, {"use_computer", use_computer}});
        return schemas;
    }
    Response stream_response(agents::providers::StreamRequest request, const agents::providers::EventSink& sink,
                             const agents::providers::StopCheck&) override {
        Step step;
        {
            std::lock_guard lock(m_);
            calls.push_back(request);
            if (steps_.empty()) {
                if (!when_empty) throw std::runtime_error("script exhausted");
                step.response = when_empty();
            } else {
                step = std::move(steps_.front());
                steps_.pop_front();
            }
        }
        if (sink) sink(agents::providers::StreamEvent(agents::providers::StreamEvent::TEXT_DELTA, step.response.text));
        if (!step.error.empty()) throw std::runtime_error(step.error);
        return step.response;
    }
    std::string create_response(const agents::providers::OneShotRequest&) override { return ""; }

    // A reply with text and tool calls, its raw output in history form.
    static Response make(std::string text, std::vector<agents::providers::ToolCall> calls = {}) {
        Response r;
        r.text = std::move(text);
        if (!r.text.empty())
            r.raw_output.push_back(Json{{"type", "message"},
                                        {"role", "assistant"},
                                        {"content", Json::array({Json{{"type", "output_text"}, {"text", r.text}}})}});
        for (auto& c : calls)
            r.raw_output.push_back(
                Json{{"type", "function_call"}, {"call_id", c.call_id}, {"name", c.name}, {"arguments", c.arguments}});
        r.tool_calls = std::move(calls);
        return r;
    }

private:
    mutable std::mutex m_;
    mutable std::deque<Step> steps_;
};

}  // namespace zephra::test
