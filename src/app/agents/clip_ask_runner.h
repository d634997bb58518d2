#pragma once

// Question answering about one processed recording, and the link between a
// finished recording and the agents.
//
// ClipAskRunner puts the recording's annotated description into its system
// prompt and answers one question per ask() in a short conversation of its
// own, in which the model may look at single keyframes through the
// picture_look tool. Progress goes out as QAEvent records so that the chat
// can show the sub-conversation inside the parent tool call.
//
// load_processed_meta finds a recording directory's processed record (the
// back-end video record it points at, else the older local copy), and
// build_recording_attachment_message renders the note put in front of a user
// message that carries a recording.

#include "app/agents/clip_notes_runner.h"
#include "app/utils/json_text.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::agents {

// ---- the processed record ------------------------------------------------------------------

// No processed information exists for a recording directory (not processed
// yet); callers tell it apart from every other failure.
class ProcessedMetaNotFound final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The JSON object of a small file, read leniently (raw control characters in
// strings, NaN and ±Infinity accepted); {} for anything unreadable.
Json _read_json(const std::filesystem::path& path);

// The processed record of a recording directory: the back-end record named by
// "vid" of original/meta.json (else of processed/info.json), else the local
// copy processed/meta.json. Throws ProcessedMetaNotFound when there is none;
// back-end errors pass through. Blocks on the network when a "vid" exists.
Json load_processed_meta(const std::string& rec_dir);

// The note naming the recording (a leading "rec_" dropped from the trimmed
// id), its length when known (> 0 seconds), how to ask clip_ask_tool about
// it, its summary (or that it has none) and its operation description when
// there is one. Lines joined by "\n", none at the end.
std::string build_recording_attachment_message(std::string_view rec_id, std::string_view summary,
                                               std::string_view operation_description = "",
                                               double duration = 0.0);

// ---- question answering ------------------------------------------------------------------

inline constexpr int MAX_QA_ITERATIONS = 30;
// The tools a question's model may call.
inline constexpr std::string_view _SUB_TOOL_NAMES[] = {"picture_look"};

// The system prompt template (one "{description}" placeholder), decoded once.
const std::string& SYSTEM_PROMPT_TEMPLATE();

// One progress event of a question: "tool_call", "tool_result", "text_delta"
// or "final".
struct QAEvent {
    std::string type;
    std::string name;
    std::string call_id;
    std::string arguments;
    std::string result;
    std::string text;

    // {"type", "name", "call_id", "arguments", "result", "text"}: the form
    // tool progress events travel in.
    Json to_json() const;
};
using QACallback = std::function<void(const QAEvent&)>;

// A question that got no answer: the model call failed or the call limit was
// reached. The message is the one the "final" event carried.
class ClipAskFailed final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ClipAskOptions {
    std::optional<Json> processed_meta;
    std::optional<std::string> rec_dir;
    std::shared_ptr<Provider> provider;
    std::optional<std::string> model;
    int max_iterations = MAX_QA_ITERATIONS;
};

class ClipAskRunner final {
public:
    static constexpr std::string_view default_model = "";

    // Needs processed_meta or rec_dir (std::invalid_argument otherwise); a
    // given record wins over the directory. Loading errors pass through.
    explicit ClipAskRunner(ClipAskOptions options);

    std::string rec_id;
    double duration = 0.0;
    std::string description;
    std::string summary;
    std::string operation_description;
    std::map<std::string, std::string> image_refs;
    Json processed_meta;
    std::shared_ptr<Provider> provider;
    std::string model;
    int max_iterations = MAX_QA_ITERATIONS;

    std::string system_prompt() const;
    // The schemas of the sub-tools the tool registry knows.
    std::vector<Json> get_tools() const;

    // The trimmed answer ("" at once for a blank question). Throws
    // ClipAskFailed when the model call fails or no answer came within
    // max_iterations calls (after the "final" event with the message), and
    // RecordingCancelled when cancel_check says so before a model call.
    std::string ask(std::string_view question, const QACallback& callback = {},
                    const CancelCheck& cancel_check = {}) const;
};

}  // namespace zephra::agents
