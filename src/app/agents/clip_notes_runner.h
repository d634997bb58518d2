#pragma once

// The recording runners (annotation, summary, question answering) and the
// annotation runner itself.
//
// The runners are plain model drivers, not chat agents: no kept history, no
// desktop control, no completion check. Each holds a provider and a model id
// resolved the same way (resolve_runner_model) and sends every request as one
// stream_response whose events nobody reads (_drain_stream).
//
// ClipNotesRunner adds one "\t- Annotation: " line under Frame and Action
// lines of a recording description. The model answers with annotate_edits
// calls whose "edits" text lists "<id>: <text>" lines; each is inserted under
// the line its id names. Model output is never trusted: every malformed call
// or refused edit is written to the console and skipped.

#include "app/agents/providers/base.h"
#include "app/data/recordings.h"
#include "app/utils/json_text.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::agents {

using providers::Provider;
using providers::ProviderResponse;
using providers::StreamRequest;
using providers::ToolCall;

// ---- shared by the recording runners ---------------------------------------------------------

// Provider and model id of a runner: the model when given and not empty,
// else the configured task model (asked now); the provider when given, else
// a new one for that model id.
struct RunnerModel {
    std::shared_ptr<Provider> provider;
    std::string model;
};
RunnerModel resolve_runner_model(std::shared_ptr<Provider> provider, const std::optional<std::string>& model);

// The request every runner sends: no reasoning phase, other options at
// their defaults.
StreamRequest runner_request(std::string model, Json tools, std::string system_prompt, Json input_msgs);

// Sends one request and returns the finished reply, discarding every streamed
// event; provider errors pass through unchanged.
ProviderResponse _drain_stream(Provider& provider, StreamRequest request);

// The text of a prompt stored as Base64 of a zlib stream. Throws
// std::runtime_error when it does not decode (there is no fallback text).
std::string unpack_prompt_text(std::string_view packed);

// Lines of a text, split at every Unicode line boundary (LF, CR, CR LF, VT,
// FF, U+001C..U+001E, U+0085, U+2028, U+2029); a boundary at the very end
// makes no empty last line.
std::vector<std::string> _split_lines(std::string_view text);

// Console colours of the runners' lines.
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kBlue = "\x1b[34m";
inline constexpr std::string_view kMagenta = "\x1b[35m";
inline constexpr std::string_view kCyan = "\x1b[36m";
// One coloured console line: colour, text, reset.
void runner_line(std::string_view colour, std::string_view text);

// Seconds of a monotonic clock.
double runner_clock();

// The recording's cancel check (data/recordings.h): `_check_cancelled`
// throws RecordingCancelled when it answers true; an error of the check
// itself counts as no cancellation.
using recordings::_check_cancelled;
using recordings::CancelCheck;
using recordings::RecordingCancelled;

// ---- the annotation runner --------------------------------------------------------------------

inline constexpr int DEFAULT_CONTEXT_BACK = 10;
inline constexpr int DEFAULT_LOOK_AHEAD = 40;
inline constexpr int DEFAULT_ANNOTATE_CHUNK = 20;
inline constexpr int MAX_ITERATIONS = 50;

inline constexpr std::string_view _ANNOTATION_PREFIX = "\t- Annotation:";

// The annotation system prompt and the tool definition, decoded once.
const std::string& NOTES_SYSTEM_PROMPT();
const Json& ANNOTATE_TOOL_SCHEMA();

struct Edit {
    std::string id;
    std::string annotation;
};

// Edit lines ("#f_3: text", ASCII or full-width colon) in line order; other
// lines, and lines whose text is only white space, are no edits.
std::vector<Edit> _parse_edits_string(std::string_view s);
// Numbers of the whole-line Frame lines, in line order (repeats kept).
std::vector<long long> _list_frame_indices(std::string_view description);
// The first Frame line without an annotation line below it.
std::optional<long long> _first_unannotated_frame_idx(std::string_view description);
// Whether the first line starting "Frame #f_<n> at " has an annotation below.
bool _frame_is_annotated(std::string_view description, long long frame_idx);
// Inserts "\t- Annotation: <annotation>" under the one line the id names.
// Refused (description unchanged) for an empty, blank or malformed id or
// text, an id found on no line or on several, or a line already annotated.
std::pair<std::string, bool> _apply_annotation_by_id(std::string_view description, std::string_view ref_id,
                                                     std::string_view annotation);

using ProgressCb = std::function<void(int done, int total)>;

struct ClipNotesOptions {
    std::shared_ptr<Provider> provider;
    std::optional<std::string> model;
    int context_back = DEFAULT_CONTEXT_BACK;
    int look_ahead = DEFAULT_LOOK_AHEAD;
    int annotate_chunk = DEFAULT_ANNOTATE_CHUNK;
    int max_iterations = MAX_ITERATIONS;
};

class ClipNotesRunner final {
public:
    static constexpr std::string_view default_model = "";

    explicit ClipNotesRunner(ClipNotesOptions options = {});

    std::shared_ptr<Provider> provider;
    std::string model;
    int context_back;
    int look_ahead;
    int annotate_chunk;
    int max_iterations;

    const std::string& system_prompt() const { return NOTES_SYSTEM_PROMPT(); }
    std::vector<Json> get_tools() const { return {ANNOTATE_TOOL_SCHEMA()}; }

    // The description with annotation lines added window by window. Throws
    // std::invalid_argument when image_refs (frame id -> image reference) is
    // not an object; RecordingCancelled when cancel_check says so. A model
    // call that fails before any annotation was made throws its error; once
    // annotations exist they are kept and returned.
    std::string annotate(const std::string& description, const Json& image_refs, const ProgressCb& progress_cb = {},
                         const CancelCheck& cancel_check = {}) const;

    // Applies the annotate_edits calls of one reply; (description, edits applied).
    static std::pair<std::string, int> _apply_tool_calls(std::string_view description,
                                                         const std::vector<ToolCall>& tool_calls);

    // The user content of one pass: the instruction with the whole description,
    // then a caption and an image block per window frame that has a reference.
    static Json _build_content_blocks(const std::string& description, const Json& image_refs, long long target_start,
                                      long long target_end, long long window_start, long long window_end);
};

}  // namespace zephra::agents
