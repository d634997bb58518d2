#pragma once

// Helpers of the agent turn loop, for agent_base*.cpp and its tests: the
// state of one turn, the log and console lines of the loop, and the
// normalising of tool results.

#include "app/agents/agent_base.h"
#include "app/agents/logger.h"
#include "app/diag/console.h"
#include "app/utils/json_fields.h"
#include "app/utils/json_text.h"
#include "app/utils/text.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::agents {

// Normalises one tool result into its text (texts joined by line breaks)
// and its image references, in block order.
std::pair<std::string, std::vector<std::string>> _split_tool_result(const Json& raw);

// The image reference for a screenshot (base64 PNG), with its console line.
std::string _upload_screenshot(const std::string& b64);

// Thrown inside the loop to end the turn silently where it stands.
class AgentBase::TurnAbandoned {};

struct AgentBase::Turn {
    StopCheck should_stop;
    const EventSink& sink;
    Json tools = Json::array();
    std::string system_prompt;
    ProviderResponse resp;
    int no_tool_retries = 0;
    std::map<std::string, Json> pending;
    // Desktop-control mode as last announced, and steps since a desktop call.
    bool desk_active = false;
    int steps_without_desk = 0;

    bool stop() const { return stop_requested(should_stop); }
    // Hands one event on; a stop asked meanwhile ends the turn here.
    void send(StreamEvent ev) {
        if (sink) sink(ev);
        if (stop()) throw TurnAbandoned();
    }
};

namespace agent_detail {

inline void console(const std::string& line) { diag::console_line(line); }

inline void alog(std::string_view msg, const NamedValues& fields, std::string_view level = "DEBUG") {
    logger::log(msg, level, fields);
}

inline std::string cut(std::string_view s, std::size_t n) { return utils::cut_code_points(s, n); }

inline long long n_chars(std::string_view s) { return static_cast<long long>(utils::count_code_points(s)); }

// A display value as text: the string itself, "" for null or absent.
inline std::string text_of(const Json& obj, const char* key) { return utils::member_text(obj, key); }

}  // namespace agent_detail

}  // namespace zephra::agents
