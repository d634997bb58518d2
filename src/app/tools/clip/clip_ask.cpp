#include "app/tools/clip/clip_ask.h"

#include "app/agents/clip_ask_runner.h"
#include "app/data/recordings.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace zephra::tools {

namespace {

std::mutex g_mutex;
std::optional<std::string> g_recordings_dir;
std::shared_ptr<agents::providers::Provider> g_default_provider;

std::string strip_rec_prefix(std::string rid) {
    if (rid.rfind("rec_", 0) == 0) rid.erase(0, 4);
    return rid;
}

}  // namespace

std::optional<std::string> recordings_dir_override() {
    std::lock_guard lock(g_mutex);
    return g_recordings_dir;
}

void set_recordings_dir_override(std::optional<std::string> dir) {
    std::lock_guard lock(g_mutex);
    g_recordings_dir = std::move(dir);
}

std::shared_ptr<agents::providers::Provider> ClipAskTool::default_provider() {
    std::lock_guard lock(g_mutex);
    return g_default_provider;
}

void ClipAskTool::set_default_provider(std::shared_ptr<agents::providers::Provider> provider) {
    std::lock_guard lock(g_mutex);
    g_default_provider = std::move(provider);
}

std::string resolve_rec_dir(const std::string& rec_id, const std::optional<std::string>& base) {
    const std::string rid = strip_rec_prefix(utils::trim(rec_id));
    const std::optional<std::string> root = base && !base->empty() ? base : recordings_dir_override();
    return recordings::recording_dir(rid, root && !root->empty() ? root : std::nullopt);
}

std::optional<std::string> valid_rec_id(const std::string& rec_id) {
    const std::string rid = strip_rec_prefix(utils::trim(rec_id));
    if (rid.empty() || !std::all_of(rid.begin(), rid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return rid;
}

std::string ClipAskTool::description() const {
    return "Ask a question about a screen recording the user attached. An internal clip-ask sub-agent looks at the "
           "recording's annotated description and (when needed) specific keyframes, then answers in plain text. Use "
           "this whenever the user's question depends on what happened in an attached recording.\n"
           "- ``rec_id``: the recording id, a 5-digit string like '00046'.\n"
           "- ``question``: a self-contained question. The sub-agent only sees this string + the recording, not the "
           "parent conversation.";
}

Json ClipAskTool::input_schema() const {
    Json rec = Json::object();
    rec["type"] = "string";
    rec["description"] = "Recording id \xE2\x80\x94 exactly 5 digits, e.g. '00046'. Do NOT include any 'rec_' prefix.";
    rec["pattern"] = "^\\d{5}$";
    Json question = Json::object();
    question["type"] = "string";
    question["description"] =
        "Self-contained question about the recording. The sub-agent does NOT see the parent conversation, so include "
        "any context the question relies on.";
    Json props = Json::object();
    props["rec_id"] = std::move(rec);
    props["question"] = std::move(question);
    Json s = Json::object();
    s["type"] = "object";
    s["required"] = Json::array({"rec_id", "question"});
    s["properties"] = std::move(props);
    return s;
}

ToolResult ClipAskTool::execute(const Json& input_data, SharedToolState* shared_state) {
    if (!input_data.is_object()) return failed_call(shared_state, ToolResult("Error: tool arguments must be a JSON object"));
    const std::string rec_id = utils::trim(text_arg(input_data, "rec_id"));
    const std::string question = utils::trim(text_arg(input_data, "question"));
    if (rec_id.empty()) return failed_call(shared_state, ToolResult("Error: rec_id is required."));
    if (question.empty()) return failed_call(shared_state, ToolResult("Error: question is required."));

    // The id becomes a directory name: only digits, so that it never leaves
    // the recordings folder.
    if (!valid_rec_id(rec_id))
        return failed_call(shared_state, ToolResult("Error: invalid rec_id " + utils::quoted_text(rec_id) +
                          ": expected the recording's digits, e.g. '00046'."));
    const std::string rec_dir = resolve_rec_dir(rec_id);
    std::error_code ec;
    if (!std::filesystem::is_directory(rec_dir, ec))
        return failed_call(shared_state, ToolResult("Error: recording dir not found for rec_id=" + utils::quoted_text(rec_id) +
                          " (looked up: " + rec_dir + ")"));

    Json processed;
    try {
        processed = agents::load_processed_meta(rec_dir);
    } catch (const agents::ProcessedMetaNotFound&) {
        return failed_call(shared_state, ToolResult("Error: recording " + utils::quoted_text(rec_id) +
                          " hasn't finished processing yet. Try again once the recording chip's progress bar completes."));
    } catch (const std::exception& e) {
        return failed_call(shared_state, ToolResult("Error: could not load processed info for recording " + utils::quoted_text(rec_id) + ": " +
                          e.what()));
    }

    std::unique_ptr<agents::ClipAskRunner> runner;
    try {
        agents::ClipAskOptions options;
        options.processed_meta = std::move(processed);
        options.provider = default_provider();
        runner = std::make_unique<agents::ClipAskRunner>(std::move(options));
    } catch (const std::exception& e) {
        return ToolResult(std::string("Error: failed to initialise ClipAskRunner: ") + e.what());
    }

    const ProgressSink sink = shared_state ? shared_state->callback : ProgressSink{};
    const agents::QACallback forward = [sink](const agents::QAEvent& event) {
        if (!sink) return;
        try {
            sink(event.to_json());
        } catch (...) {
            // the chat's trouble never ends the question
        }
    };
    try {
        return ToolResult(runner->ask(question, forward));
    } catch (const std::exception& e) {
        return ToolResult(std::string("Error: clip ask failed: ") + e.what());
    }
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(clip_ask, zephra::tools::ClipAskTool)
