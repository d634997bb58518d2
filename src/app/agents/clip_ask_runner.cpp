#include "app/agents/clip_ask_runner.h"
#include "app/utils/json_parse.h"

#include "app/backend/cloud_calls.h"
#include "app/tools/base.h"
#include "app/utils/file_read.h"
#include "app/utils/numfmt.h"
#include "app/utils/json_fields.h"
#include "app/utils/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zephra::agents {

namespace {

constexpr std::string_view kPackedTemplate =
    "eNpVUs1uElEU3vMUN3WjJJL4s2XhxmWfwISQgoZooUFcGZNp6zD8DUMMWApDi5VpsYUBW5QBBnkXO+fcmRWv4BkuknZ5z/3O"
    "+X7OceZtrA8cS3KsS5jX4KfmHZm8X4XCD8wXb6UDXu1ibsxnx868vYbJN860jKcVNH+JFt74TF3eWX1plwjm6ZJ7vo/tCaom"
    "jK9RzxNAIFHT3MVwaeegcoU3XU8pLO08tgxonhAp0QUCoA2IE8YGyOOl3Qg8CbG9xE7mQzoeeZdKvX2Y2I2+iUcSsfDWg9eR"
    "7a1H7K9UZVhcQG7Iez22zYREr2qCdeETN//wvELKaCrp5noRLRmNBhkgPwLDZ1m3cLCi5/2vvGasiYNBx66DnPNabaFW6AwG"
    "CboujK/5TMNCYU2ZlcGcuIMRKFOy5UyzRAydC+g0sDYUITmWKhIiKSTOZ30aYqBdUlBiKCGgc4pHvyGrusPDe/59+LMQo/Im"
    "JTLA/qfCYCF732aOZWDbhtLEk1UWi7/fSSf2MolUknlKiaTx8tBdKH6fn6E/8nmIoS7xWU449NU1R1g2bqV9zH9fr9ZSqQ4d"
    "lVYoFol6z51eUb876LtdCb6UxLmgViGvFK+rjFapOlbRa53RpbmL47tnA2YJa6PNVeBAo+2xl+nobpx5h3NKF6xz9irzmL1I"
    "JlOZ6MrD5nD8LQXC4fA9h/QOfLxT+LRCxJOx1c8/orjOVg==";

constexpr std::string_view kNaN = "\x01NaN";
constexpr std::string_view kInf = "\x01Infinity";
constexpr std::string_view kNegInf = "\x01-Infinity";

bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Rewrites what the lenient reading accepts into strict JSON: raw control
// characters inside strings become escapes, NaN and ±Infinity outside
// strings become marker strings that the parse turns back into numbers.
std::string strict_form(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 16);
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buf;
                continue;
            }
            out += c;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            continue;
        }
        const bool boundary = i == 0 || !ident_char(in[i - 1]);
        auto token = [&](std::string_view word, std::string_view marker) {
            if (!boundary || in.substr(i, word.size()) != word) return false;
            const std::size_t end = i + word.size();
            if (end < in.size() && ident_char(in[end])) return false;
            out += "\"\\u0001";
            out.append(marker.substr(1));
            out += '"';
            i = end - 1;
            return true;
        };
        if (token("NaN", kNaN) || token("Infinity", kInf) || token("-Infinity", kNegInf)) continue;
        out += c;
    }
    return out;
}

std::string vid_of(const Json& meta) { return utils::member_text(meta, "vid", {utils::Unset::falsy}); }

}  // namespace

const std::string& SYSTEM_PROMPT_TEMPLATE() {
    static const std::string text = unpack_prompt_text(kPackedTemplate);
    return text;
}

// ---- the processed record ------------------------------------------------------------------

Json _read_json(const std::filesystem::path& path) {
    try {
        const utils::FileRead file = utils::read_whole_file(path);
        if (!file.ok() || !utils::is_valid_utf8(file.bytes)) return Json::object();
        Json::parser_callback_t markers = [](int, Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::value && parsed.is_string()) {
                const auto& s = parsed.get_ref<const std::string&>();
                if (s == kNaN)
                    parsed = std::numeric_limits<double>::quiet_NaN();
                else if (s == kInf)
                    parsed = std::numeric_limits<double>::infinity();
                else if (s == kNegInf)
                    parsed = -std::numeric_limits<double>::infinity();
            }
            return true;
        };
        Json value = utils::parse_json_limited(strict_form(file.bytes), markers);
        return value.is_object() ? value : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

Json load_processed_meta(const std::string& rec_dir) {
    const std::filesystem::path dir(rec_dir);
    std::string vid = vid_of(_read_json(dir / "original" / "meta.json"));
    if (vid.empty()) vid = vid_of(_read_json(dir / "processed" / "info.json"));
    if (!vid.empty()) return backend::video_read(vid).info;
    const auto local = dir / "processed" / "meta.json";
    std::error_code ec;
    if (std::filesystem::is_regular_file(local, ec)) return _read_json(local);
    throw ProcessedMetaNotFound("no processed video info for recording dir: " + rec_dir);
}

std::string build_recording_attachment_message(std::string_view rec_id, std::string_view summary,
                                               std::string_view operation_description, double duration) {
    std::string rid = utils::trim(rec_id);
    if (rid.rfind("rec_", 0) == 0) rid.erase(0, 4);
    const std::string sum = utils::trim(summary);
    const std::string op = utils::trim(operation_description);

    std::string head = "用户附上了一段录屏，rec_id 是 " + rid;
    if (duration > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", duration);
        head += "，总时长约 ";
        head += buf;
        head += " 秒";
    }
    std::string out = head + "。";
    out += "\n你可以通过 clip_ask_tool(rec_id=\"" + rid +
           "\", question=...) 来询问关于这段录屏的任何问题——它会在内部调用一个独立的视频问答 agent 看图回答。";
    if (!sum.empty())
        out += "\n这段录屏的简介：" + sum;
    else
        out += "\n（这段录屏暂无简介。）";
    if (!op.empty())
        out += "\n下面是这段录屏的结构化操作描述（概述 / 初始状态 / 操作步骤 / 相关示教视频）：\n=== operation_description ===\n" +
               op + "\n=== end ===";
    return out;
}

// ---- question answering ------------------------------------------------------------------

Json QAEvent::to_json() const {
    Json j = Json::object();
    j["type"] = type;
    j["name"] = name;
    j["call_id"] = call_id;
    j["arguments"] = arguments;
    j["result"] = result;
    j["text"] = text;
    return j;
}

namespace {

std::string text_member(const Json& record, const char* key) {
    return utils::member_text(record, key, {utils::Unset::falsy});
}

double duration_member(const Json& record) {
    const auto it = record.find("duration");
    if (it == record.end() || !utils::json_truthy(*it)) return 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return 1.0;
    if (it->is_string()) {
        const std::string s = utils::trim(it->get_ref<const std::string&>());
        try {
            std::size_t used = 0;
            const double v = std::stod(s, &used);
            if (used == s.size()) return v;
        } catch (const std::exception&) {
        }
    }
    throw std::invalid_argument("ClipAskRunner: duration is not a number: " + utils::dump_text(*it));
}

QAEvent qa_event(std::string type, std::string name = {}, std::string call_id = {}, std::string arguments = {},
                 std::string result = {}, std::string text = {}) {
    QAEvent e;
    e.type = std::move(type);
    e.name = std::move(name);
    e.call_id = std::move(call_id);
    e.arguments = std::move(arguments);
    e.result = std::move(result);
    e.text = std::move(text);
    return e;
}

void send_event(const QACallback& callback, QAEvent event) {
    if (!callback) return;
    try {
        callback(event);
    } catch (...) {
        // a failing listener never changes the answer
    }
}

}  // namespace

ClipAskRunner::ClipAskRunner(ClipAskOptions options) {
    if (!options.processed_meta && !options.rec_dir)
        throw std::invalid_argument("ClipAskRunner: must provide processed_meta or rec_dir");
    Json record = options.processed_meta ? std::move(*options.processed_meta) : load_processed_meta(*options.rec_dir);
    if (!record.is_object()) record = Json::object();
    const auto rid = record.find("rec_id");
    rec_id = rid == record.end() ? "?" : (rid->is_string() ? rid->get<std::string>() : utils::dump_text(*rid));
    duration = duration_member(record);
    description = text_member(record, "description");
    summary = text_member(record, "summary");
    operation_description = text_member(record, "operation_description");
    if (const auto refs = record.find("image_refs"); refs != record.end() && refs->is_object())
        for (const auto& [id, url] : refs->items())
            if (url.is_string()) image_refs.emplace(id, url.get<std::string>());
    processed_meta = std::move(record);
    RunnerModel rm = resolve_runner_model(std::move(options.provider), options.model);
    provider = std::move(rm.provider);
    model = std::move(rm.model);
    max_iterations = options.max_iterations;
}

std::string ClipAskRunner::system_prompt() const {
    std::string prompt = SYSTEM_PROMPT_TEMPLATE();
    static constexpr std::string_view kPlaceholder = "{description}";
    if (const auto at = prompt.find(kPlaceholder); at != std::string::npos)
        prompt.replace(at, kPlaceholder.size(), description);
    if (duration != 0.0) prompt += "\n（这段录屏总时长约 " + utils::format_fixed(duration, 1) + " 秒。）";
    if (!operation_description.empty())
        prompt += "\n下面是这段录屏的结构化操作描述（概述 / 初始状态 / 操作步骤 / 相关示教视频）：\n=== operation_description ===\n" +
                  operation_description + "\n=== end ===";
    return prompt;
}

std::vector<Json> ClipAskRunner::get_tools() const {
    std::vector<Json> out;
    for (std::string_view name : _SUB_TOOL_NAMES)
        if (auto tool = tools::ToolRegistry::get(std::string(name))) out.push_back(tool->schema());
    return out;
}

std::string ClipAskRunner::ask(std::string_view question, const QACallback& callback,
                               const CancelCheck& cancel_check) const {
    const std::string q = utils::trim(question);
    if (q.empty()) return {};
    const std::string tag = "[ClipAskRunner " + rec_id + "] ";

    Json schemas = Json::array();
    for (const Json& s : get_tools()) schemas.push_back(s);
    const Json tool_list = provider->format_tools(schemas, false);

    Json input = Json::array();
    input.push_back(Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", q}}})}});
    const double run_start = runner_clock();

    auto fail = [&](const std::string& message) -> std::string {
        runner_line(kRed, message);
        send_event(callback, qa_event("final", {}, {}, {}, {}, message));
        throw ClipAskFailed(message);
    };

    for (int it = 0; it < max_iterations; ++it) {
        _check_cancelled(cancel_check);
        const double call_start = runner_clock();
        ProviderResponse response;
        try {
            response = _drain_stream(*provider, runner_request(model, tool_list, system_prompt(), input));
        } catch (const std::exception& e) {
            return fail(std::string("[ClipAskRunner] LLM call failed: ") + e.what());
        }
        const double elapsed = runner_clock() - call_start;
        runner_line(kYellow, tag + "iter " + std::to_string(it) + " \xE2\x80\x94 LLM " + utils::format_fixed(elapsed, 2) +
                                 "s | text " + std::to_string(utils::count_code_points(response.text)) +
                                 " chars | tool_calls " + std::to_string(response.tool_calls.size()));
        const std::string text = utils::trim(response.text);
        if (!text.empty()) send_event(callback, qa_event("text_delta", {}, {}, {}, {}, text));
        if (response.raw_output.is_array())
            for (const Json& item : response.raw_output) input.push_back(item);
        if (response.tool_calls.empty()) {
            send_event(callback, qa_event("final", {}, {}, {}, {}, text));
            runner_line(kYellow, tag + "done after " + std::to_string(it + 1) + " LLM calls, total " +
                                     utils::format_fixed(runner_clock() - run_start, 2) + "s");
            return text;
        }

        auto blocks = std::make_shared<tools::BlockBuffer>();
        tools::SharedToolState state;
        state.image_refs = std::make_shared<const std::map<std::string, std::string>>(image_refs);
        state.attached_blocks_buffer = blocks;

        for (const ToolCall& call : response.tool_calls) {
            const std::string args_text = call.arguments.empty() ? "{}" : call.arguments;
            send_event(callback, qa_event("tool_call", call.name, call.call_id, args_text));
            Json tool_input = Json::object();
            try {
                tool_input = utils::parse_json_limited(args_text);
            } catch (const std::exception&) {
                tool_input = Json::object();  // the tool answers with its own error
            }
            std::string result;
            const bool known = std::find(std::begin(_SUB_TOOL_NAMES), std::end(_SUB_TOOL_NAMES), call.name) !=
                               std::end(_SUB_TOOL_NAMES);
            if (!known) {
                result = "Error: unknown tool '" + call.name + "'";
            } else if (!tool_input.is_object()) {
                // The model can correct this; it must not end the question.
                result = "Error: tool arguments must be a JSON object";
            } else {
                const Json raw = tools::ToolRegistry::execute(call.name, tool_input, &state);
                result = raw.is_string() ? raw.get<std::string>() : raw.is_null() ? std::string() : utils::dump_text(raw);
            }
            send_event(callback, qa_event("tool_result", call.name, call.call_id, {}, result));
            input.push_back(Json{{"type", "function_call_output"}, {"call_id", call.call_id}, {"output", result}});
        }
        const auto attached = blocks->snapshot();
        if (!attached.empty()) input.push_back(Json{{"role", "user"}, {"content", Json(attached)}});
    }
    return fail("[ClipAskRunner] reached max_iterations=" + std::to_string(max_iterations) + " without a final answer.");
}

}  // namespace zephra::agents
