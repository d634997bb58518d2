#pragma once

// The GUI-agent loop and its chat adapter.
//
// GUIAgent drives one desktop task: screenshot through the operator, image
// prepared for the model family, one model request, the answer's actions
// carried out, a report per step, until the model finishes or calls the
// user, the caller stops it, an action fails or a limit is reached.
//
// UITarsAgent runs a GUIAgent as the agent of one chat turn, on a worker
// thread of its own, and shows every step as a "desk_control" tool call.

#include "app/agents/agent_base.h"
#include "app/agents/uitars/constants.h"
#include "app/agents/uitars/model.h"
#include "app/agents/uitars/operators/base.h"
#include "app/utils/json_text.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::agents {
class HistoryKeeper;
}

namespace zephra::agents::uitars {

namespace StatusEnum {
inline constexpr std::string_view INIT = "init";
inline constexpr std::string_view RUNNING = "running";
inline constexpr std::string_view END = "end";
inline constexpr std::string_view CALL_USER = "call_user";
inline constexpr std::string_view USER_STOP = "user_stop";
inline constexpr std::string_view MAX_LOOP = "max_loop";
inline constexpr std::string_view STUCK = "stuck";
inline constexpr std::string_view NO_ACTION = "no_action";
inline constexpr std::string_view ERROR_ENV = "error_env";
inline constexpr std::string_view ERROR = "error";
}  // namespace StatusEnum

// Milliseconds to let the desktop react after a step, by its last action.
int post_action_wait_ms(std::string_view action_type);
inline constexpr int _MULTI_ACTION_GAP_MS = 80;
// Action types that count as real desktop actions for the chat's indicator.
bool is_real_action(std::string_view action_type);

struct StepTimings {
    double screenshot_ms = 0;
    double preprocess_ms = 0;
    double upload_kb = 0;
    double model_ms = 0;
    double execute_ms = 0;
};

// What one completed model step reports.
struct StepReport {
    int loop = 0;
    std::optional<std::string> prediction;
    std::vector<GuiAction> parsed;
    StepTimings timings;
    Json usage;
    std::string image_bytes;
    std::string image_mime;
    std::pair<int, int> image_size{0, 0};
    std::pair<int, int> screen_size{0, 0};
    double scale_factor = 1.0;
    std::optional<std::string> finish_reason;
    std::optional<std::string> response_id;
    Json thinking_blocks = Json::array();
    Json model_kwargs;
    int stuck_cnt = 0;
    int noop_cnt = 0;
    bool is_noop = false;
    std::optional<std::string> nudge_text;
    std::vector<int> image_indices_in_context;
    bool executed = false;
    std::optional<std::string> execution_exception;
};

struct RunResult {
    std::string status;
    Json conversations = Json::array();
};

class GUIAgent final {
public:
    struct Options {
        int max_loop_count = MAX_LOOP_COUNT;
        int loop_interval_ms = 0;
        std::function<void(const StepReport&)> on_step;
        int jpeg_quality = 85;
        double image_scale = 1.0;
        std::optional<int> max_long_edge;
        std::optional<long long> max_pixels;
        std::optional<std::pair<int, int>> downscale_box;
        // Blocks for the loop's pauses (tests record them instead).
        std::function<void(double seconds)> sleep;
    };

    GUIAgent(std::shared_ptr<GUIAgentModel> model, std::shared_ptr<Operator> op, Options options);
    GUIAgent(const GUIAgent&) = delete;
    GUIAgent& operator=(const GUIAgent&) = delete;

    // Blocks for the whole task. Buttons and keys the operator holds are let
    // go when it returns, however the run ends.
    RunResult run(const std::string& instruction, const Json& history_messages = nullptr);
    // From any thread: the run ends at its next check (the top of a step, or
    // right after a model call, before that step's actions).
    void stop() { stopped_.store(true); }
    bool stopped() const { return stopped_.load(); }

    std::string status() const;
    const std::shared_ptr<GUIAgentModel> model;
    const std::shared_ptr<Operator> op;
    const Options options;
    // The turns of the current or last run (read after run returns).
    Json conversations = Json::array();

    void _append_error(const std::string& kind);

private:
    struct LoopState;
    struct StepState;

    void pause(double seconds) const;

    // The steps of one loop turn; a step that returns a status ends the run.
    std::optional<std::string_view> _limit_reached(LoopState& loop);
    std::optional<std::string_view> _run_step(const std::string& instruction, const std::string& history_text,
                                              LoopState& loop);
    bool _take_screenshot(StepState& s, LoopState& loop);
    bool _prepare_image(StepState& s, LoopState& loop) const;
    void _push_screen_turn(StepState& s, LoopState& loop);
    Json _messages_for_model(const std::string& instruction, const std::string& history_text, StepState& s);
    bool _invoke_model(const Json& messages, StepState& s, LoopState& loop) const;
    void _push_answer_turn(const StepState& s);
    static void _say_step(int step, const StepState& s, int stuck);
    void _execute_actions(StepState& s) const;
    StepReport _step_report(const StepState& s, const LoopState& loop) const;
    std::optional<std::string_view> _step_outcome(const StepState& s, LoopState& loop);

    std::atomic<bool> stopped_{false};
    mutable std::mutex status_mutex_;
    std::string status_{StatusEnum::INIT};
    void set_status(std::string_view s);
};

// Whether the loop can carry out one record.
bool _is_executable(const GuiAction& p);
// The text with every white-space character removed.
std::string _norm(const std::optional<std::string>& s);

// --- step texts -------------------------------------------------------------
std::string _instruction_from(const Json& messages, const std::optional<Json>& new_user_message);
std::string _describe_parsed(const std::vector<GuiAction>& parsed);
std::string _thought_of(const std::vector<GuiAction>& parsed);
std::string step_result_text(const StepReport& report, const std::string& description);
std::string _summary_for(const std::optional<std::string>& status, const std::optional<std::string>& terminal_content);

// --- chat adapter -----------------------------------------------------------

// How a run gets its operator (tests install a scripted one).
using OperatorMaker = std::function<std::shared_ptr<Operator>(bool show_marker)>;
std::shared_ptr<Operator> make_operator(bool show_marker);
void set_operator_maker_for_tests(OperatorMaker maker);  // empty: the desktop operator

class UITarsAgent final : public ChatAgent {
public:
    // Reads UITARS_AGENT_MODEL, UITARS_AGENT_FAMILY, UITARS_MAX_STEPS (a bad
    // number throws std::invalid_argument) and UITARS_NO_DOWNSCALE.
    explicit UITarsAgent(const std::optional<std::string>& model_name = std::nullopt);

    std::string model_name;
    std::string family;
    int max_steps = MAX_LOOP_COUNT;
    std::optional<std::pair<int, int>> downscale_box;
    std::shared_ptr<HistoryKeeper> history_keeper;
    std::optional<std::string> last_screenshot_url;
    std::optional<std::string> last_status;

    void stream_chat(const Json& messages, const EventSink& on_event, const StopCheck& should_stop = {},
                     std::shared_ptr<HistoryKeeper> history_keeper = nullptr,
                     const std::optional<Json>& new_user_message = std::nullopt) override;

    // The model client of one run (reads the per-run variables).
    std::shared_ptr<GUIAgentModel> _build_model() const;
    static std::string _upload_image(const std::string& image_bytes, const std::string& mime);
    static bool _truthy(const std::optional<std::string>& v);
    static bool _inline_screenshots();

    // How long the end of a stream waits for a busy worker.
    std::chrono::milliseconds cleanup_wait{2000};
};

}  // namespace zephra::agents::uitars
