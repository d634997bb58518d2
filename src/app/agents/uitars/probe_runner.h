#pragma once

// One-shot grounding and judging through the self-hosted UI-TARS endpoint:
// the back end of screen_probe when it is set to UI-TARS. Each call fetches
// the screenshot(s) behind the given image references, sends them inline in
// one chat-completions request (15 s time-out, one retry, the key from the
// build settings) and parses the reply. Screenshots go only to an https
// endpoint or to one on this machine. Nothing is kept between calls; every
// failure is thrown (ValueError for replies and screenshots that cannot be
// used, RuntimeError for a refused endpoint, the model client's errors).

#include "app/agents/screen_probe.h"
#include "app/utils/json_text.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zephra::agents::uitars {

class GUIAgentModel;
using screen_probe::GroundingResult;

extern const std::string GROUNDING_SYSTEM_PROMPT;
extern const std::string JUDGE_SYSTEM_PROMPT;

// (founded, x, y) in the pixels of the screenshot as fetched, and the
// model's reply (trimmed).
std::pair<GroundingResult, std::string> screen_probe_grounding_with_raw(const std::string& task,
                                                                        const std::string& screenshot_url,
                                                                        const std::string& sub_task_content);
GroundingResult screen_probe_grounding(const std::string& task, const std::string& screenshot_url,
                                       const std::string& sub_task_content);
// ("loading" | "success" | "fail", the model's reply). With a before
// screenshot the model sees BEFORE then AFTER.
std::pair<std::string, std::string> screen_probe_judge_with_raw(
    const std::string& task, const std::string& screenshot_url, const std::string& sub_task_content,
    const std::optional<std::string>& screenshot_before_url = std::nullopt);
std::string screen_probe_judge(const std::string& task, const std::string& screenshot_url,
                               const std::string& sub_task_content,
                               const std::optional<std::string>& screenshot_before_url = std::nullopt);

// ---- building blocks (exposed for tests) ------------------------------------

// A pair of numbers inside the reply's click line, else the first "(x, y)"
// anywhere; none otherwise. Numbers on the grid of the image as sent.
std::optional<std::pair<double, double>> _parse_xy_from_prediction(const std::string& text);
// The pair inside the click line only (the part of the above that reads
// the model's action, not its prose).
std::optional<std::pair<double, double>> _parse_xy_from_click_line(const std::string& text);
bool _is_not_found(const std::string& text);
// "loading", "success", "fail", or none (no status line, no loading word,
// and both or neither of the yes and no words).
std::optional<std::string> _parse_judge(const std::string& text);

std::string _build_system(const std::string& system_prompt, const std::string& task);
std::string _fetch_screenshot_bytes(const std::string& url);

struct PreprocessedShot {
    std::string b64;
    std::string mime;
    int width = 0;   // as sent
    int height = 0;
    int orig_width = 0;  // as received
    int orig_height = 0;
};
PreprocessedShot _preprocess_screenshot(const std::string& screenshot_bytes);
// UITARS_IMAGE_SCALE, read afresh: 0.5 when unset or not a number.
double _image_scale();

struct RequestBundle {
    Json messages;
    int rw = 0, rh = 0, ow = 0, oh = 0;
};
RequestBundle _build_messages(const std::string& system_prompt, const std::string& task,
                              const std::string& screenshot_url, const std::string& sub_task_content,
                              const std::optional<std::string>& screenshot_before_url = std::nullopt);

// A model client for one request: the default UI-TARS server (without
// trailing "/"), the build's API key, the one-shot model name, time-out and
// retry limit, and the four one-shot stop strings. Throws RuntimeError when
// the server is neither https nor on this machine.
std::unique_ptr<GUIAgentModel> _make_model(int max_tokens);

// Tests: the one-shot request time-out in seconds instead of the build's
// (none restores the build's).
void set_one_shot_timeout_for_tests(std::optional<double> seconds);

// Whether screenshots may be sent to `base_url`: https, or http to a
// loopback host.
bool _endpoint_may_receive_screenshots(const std::string& base_url);

}  // namespace zephra::agents::uitars
