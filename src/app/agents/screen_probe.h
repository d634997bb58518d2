#pragma once

// Visual grounding and judging for the scripted GUI tool: where on a
// screenshot is a described element (`screen_probe_grounding`), and is the
// screen loading, showing a condition, or settled without it
// (`screen_probe_judge`). A back-end token picks the route: the LLM gateway
// (screenshot inline, one streamed request) or the UI-TARS one-shot
// functions (screenshot uploaded first). Nothing is kept between calls and
// nothing is retried; every failure is thrown (ValueError, RuntimeError, the
// gateway client's ModelLinkError, upload errors).
//
// Console lines "[screen_probe_grounding] ..." / "[screen_probe_judge] ..."
// and the timing events "model_request_sent", "model_response_done" and
// "model_first_token" record each call.

#include "app/utils/json_text.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zephra::agents::screen_probe {

// (founded, x, y): with founded, whole pixels of the screenshot that was
// sent, neither clamped nor scaled; without, the model said the element is
// not visible and x = y = 0.
struct GroundingResult {
    bool founded = false;
    int x = 0;
    int y = 0;
    bool operator==(const GroundingResult&) const = default;
};

using StopCheck = std::function<bool()>;

extern const std::string GROUNDING_SYSTEM;
extern const std::string JUDGE_SYSTEM;
inline constexpr std::string_view DEFAULT_MEDIA_TYPE = "image/webp";

// One judge status: "loading", "success" or "fail".
GroundingResult screen_probe_grounding(const std::string& task, const std::string& screenshot_b64,
                                       const std::string& sub_task_content,
                                       const std::optional<std::string>& backend = std::nullopt,
                                       std::string_view media_type = DEFAULT_MEDIA_TYPE,
                                       const StopCheck& should_stop = {});
std::string screen_probe_judge(const std::string& task, const std::string& screenshot_b64,
                               const std::string& sub_task_content,
                               const std::optional<std::string>& backend = std::nullopt,
                               const std::optional<std::string>& screenshot_before_b64 = std::nullopt,
                               std::string_view media_type = DEFAULT_MEDIA_TYPE, const StopCheck& should_stop = {});

// --- building blocks (exposed for tests) -----------------------------------

bool _is_uitars(std::string_view backend);
// The grounding reply: the first brace-delimited object with a not-found
// "founded" or with "x" and "y"; else one coordinate pair standing in
// parentheses or brackets, or a reply that is nothing but a pair. Throws
// ValueError for an empty reply or one without a usable answer.
GroundingResult _parse_coord(const std::string& text);
// The judge reply: a "status" member of the first deciding object; else a
// loading word anywhere; else the yes and no words of the free text. Throws
// ValueError when both or neither are found (a negated yes word counts as
// both, so "not correct" never reads as success).
std::string _parse_judge(const std::string& text);

std::optional<std::string> _normalize_anthropic_model(std::string_view backend);
std::optional<std::string> _normalize_openai_model(std::string_view backend);
std::string _user_text(std::string_view task, std::string_view section_label, std::string_view body);

struct VisionCall {
    std::string model;
    std::string system;
    std::string screenshot_b64;
    std::string media_type;
    std::string user_text;
    int max_tokens = 512;
    std::optional<std::string> screenshot_before_b64;
    std::string kind;
};
// One streamed gateway request; the final text, else the joined deltas.
// Throws RuntimeError "gateway stream error: ..." for an "error" event and
// when `should_stop` ended the stream early.
std::string _gateway_vision_call(const VisionCall& call, const StopCheck& should_stop = {});

// The UI-TARS one-shot functions the UI-TARS route calls with the uploaded
// screenshots' URLs. Tests may replace them; reset restores the real ones.
struct UitarsProbe {
    std::function<std::pair<GroundingResult, std::string>(const std::string& task, const std::string& url,
                                                          const std::string& sub_task_content)>
        grounding_with_raw;
    std::function<std::pair<std::string, std::string>(const std::string& task, const std::string& url,
                                                      const std::string& sub_task_content,
                                                      const std::optional<std::string>& before_url)>
        judge_with_raw;
};
UitarsProbe& uitars_probe();
void reset_uitars_probe();

}  // namespace zephra::agents::screen_probe
