// The texts the chat shows for a GUI-agent turn: the task taken from the
// chat, one line per step's actions, the step's thought and result, and the
// final answer for the way the run ended.

#include "app/agents/uitars/agent.h"
#include "app/agents/uitars/py_literal.h"
#include "app/utils/json_fields.h"
#include "app/utils/text.h"

namespace zephra::agents::uitars {

namespace {

std::string point_text(const std::optional<ScreenPoint>& p) {
    return "(" + std::to_string(p->x) + ", " + std::to_string(p->y) + ")";
}

std::string input_as_text(const Json& inputs, const char* key, const char* fallback) {
    const Json* v = utils::given_member(inputs, key, utils::Unset::absent_or_null);
    return v ? text_of(*v) : std::string(fallback);
}

std::string cut(const std::string& s, size_t n, bool ellipsis) {
    if (utils::count_code_points(s) <= n) return s;
    return utils::cut_code_points(s, n) + (ellipsis ? "\u2026" : "");
}

bool blank(const std::string& s) { return utils::trim(s).empty(); }

}  // namespace

std::string _instruction_from(const Json& messages, const std::optional<Json>& new_user_message) {
    if (new_user_message && new_user_message->is_object() && !new_user_message->empty()) {
        const Json c = new_user_message->value("content", Json(""));
        if (c.is_string() && !blank(c.get<std::string>())) return utils::trim(c.get<std::string>());
    }
    if (messages.is_array()) {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (!it->is_object() || it->value("role", "") != "user") continue;
            const Json c = it->value("content", Json(""));
            if (c.is_string() && !blank(c.get<std::string>())) return utils::trim(c.get<std::string>());
        }
    }
    return "";
}

std::string _describe_parsed(const std::vector<GuiAction>& parsed) {
    if (parsed.empty()) return "(no action)";
    static const std::vector<std::string> clicks = {"click",        "left_click",  "left_single", "double_click",
                                                    "left_double",  "right_click", "right_single", "middle_click",
                                                    "triple_click", "mouse_move",  "hover"};
    std::string out;
    for (const GuiAction& r : parsed) {
        const std::string& t = r.action_type.empty() ? std::string("?") : r.action_type;
        const Json& in = r.action_inputs;
        std::string part;
        if (std::find(clicks.begin(), clicks.end(), t) != clicks.end()) {
            part = t + (r.start_coords ? point_text(r.start_coords) : "()");
        } else if (t == "drag" || t == "left_click_drag" || t == "select") {
            part = t + "(" + (r.start_coords ? point_text(r.start_coords) : "?") + "\u2192" +
                   (r.end_coords ? point_text(r.end_coords) : "?") + ")";
        } else if (t == "type") {
            part = "type(" + quoted_form(cut(input_as_text(in, "content", ""), 30, true)) + ")";
        } else if (t == "hotkey" || t == "press" || t == "release") {
            const Json key = in.is_object() && in.contains("key") ? in.at("key") : Json("");
            part = t + "(" + (key.is_string() ? quoted_form(key.get<std::string>()) : display_form(key)) + ")";
        } else if (t == "scroll") {
            part = "scroll(" + input_as_text(in, "direction", "down") + (r.start_coords ? "@" + point_text(r.start_coords) : "") + ")";
        } else if (t == "finished") {
            const std::string c = input_as_text(in, "content", "");
            part = c.empty() ? "finished()" : "finished(" + quoted_form(cut(c, 40, true)) + ")";
        } else if (t == "call_user") {
            const std::string c = input_as_text(in, "content", "");
            part = c.empty() ? "call_user()" : "call_user(" + quoted_form(cut(c, 40, false)) + ")";
        } else if (t == "wait") {
            part = "wait()";
        } else {
            part = t + "(" + display_form(in.is_object() ? in : Json::object()) + ")";
        }
        out += (out.empty() ? "" : ", ") + part;
    }
    return out;
}

std::string _thought_of(const std::vector<GuiAction>& parsed) {
    for (const GuiAction& r : parsed)
        if (!blank(r.thought)) return utils::trim(r.thought);
    return "";
}

std::string step_result_text(const StepReport& report, const std::string& description) {
    if (report.execution_exception && !report.execution_exception->empty())
        return "\u6267\u884c\u51fa\u9519\uff1a" + *report.execution_exception;
    for (const GuiAction& r : report.parsed)
        if (r.action_type == "finished" || r.action_type == "call_user")
            return "\u6a21\u578b\u7ed3\u675f\u4e86\u672c\u6b21\u4efb\u52a1\u3002";
    if (report.is_noop) return "\uff08\u672c\u8f6e\u6a21\u578b\u6ca1\u6709\u7ed9\u51fa\u53ef\u6267\u884c\u52a8\u4f5c\uff09";
    if (report.executed)
        return "\u7b2c " + std::to_string(report.loop) + " \u6b65\uff1a\u5df2\u6267\u884c " + description +
               "\uff0c\u5df2\u622a\u56fe\u3002";
    return "\uff08\u672c\u8f6e\u672a\u6267\u884c\u52a8\u4f5c\uff09";
}

std::string _summary_for(const std::optional<std::string>& status, const std::optional<std::string>& terminal_content) {
    const std::string content = terminal_content.value_or("");
    const std::string s = status.value_or("");
    if (status && s == StatusEnum::END) return content.empty() ? "\u4efb\u52a1\u5df2\u5b8c\u6210\u3002" : content;
    if (status && s == StatusEnum::CALL_USER)
        return content.empty() ? "\u5f53\u524d\u6b65\u9aa4\u9700\u8981\u4f60\u624b\u52a8\u64cd\u4f5c\uff08\u4f8b\u5982"
                                 "\u767b\u5f55\u3001\u9a8c\u8bc1\u7801\u3001\u6388\u6743\u7b49\uff09\uff0c\u8bf7\u5904"
                                 "\u7406\u540e\u518d\u7ee7\u7eed\u3002"
                               : "\u9700\u8981\u4f60\u7684\u534f\u52a9\u624d\u80fd\u7ee7\u7eed\uff1a" + content;
    if (status && s == StatusEnum::MAX_LOOP)
        return "\u5df2\u8fbe\u5230\u6700\u5927\u6b65\u6570\u4ecd\u672a\u5b8c\u6210\u4efb\u52a1\uff0c\u5df2\u505c\u6b62\u3002";
    if (status && s == StatusEnum::STUCK)
        return "\u754c\u9762\u8fde\u7eed\u591a\u8f6e\u6ca1\u6709\u53d8\u5316\u3001\u64cd\u4f5c\u6ca1\u6709\u6548\u679c\uff0c"
               "\u5df2\u505c\u6b62\u3002";
    if (status && s == StatusEnum::NO_ACTION)
        return "\u6a21\u578b\u8fde\u7eed\u591a\u8f6e\u6ca1\u6709\u7ed9\u51fa\u53ef\u6267\u884c\u7684\u64cd\u4f5c\uff0c"
               "\u5df2\u505c\u6b62\u3002";
    if (status && s == StatusEnum::ERROR_ENV) return "\u591a\u6b21\u622a\u56fe/\u9884\u5904\u7406\u5931\u8d25\uff0c\u5df2\u505c\u6b62\u3002";
    if (status && s == StatusEnum::ERROR) return "\u6267\u884c\u8fc7\u7a0b\u4e2d\u53d1\u751f\u9519\u8bef\uff0c\u5df2\u505c\u6b62\u3002";
    return "\u5df2\u7ed3\u675f\uff08\u72b6\u6001\uff1a" + (status ? s : std::string("None")) + "\uff09\u3002";
}

}  // namespace zephra::agents::uitars
