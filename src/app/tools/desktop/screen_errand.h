#pragma once

// screen_errand: the task agent's one way of operating the desktop. The model
// passes a script of GUI steps, one action a line; coordinate and keyboard
// lines run directly through desktop control, lines with a described target
// (*_desc) are grounded or judged on a fresh screenshot by screen_probe. The
// first failing line ends the script; a Stop of the turn ends it before the
// next line (or the next poll, or the next pointer action). The answer is a
// per-step report in Chinese, a fixed reminder and one screenshot of the
// final screen.
//
// Progress events, through the shared tool state's callback:
//   {"type": "screen_errand_started"}
//   {"type": "screen_errand_step", "phase": "begin", "index", "line", "is_mouse"}
//   {"type": "screen_errand_step", "phase": "end", "index", "line", "is_mouse",
//    "status": "ok"|"failed", "error": null|text}
//   {"type": "screen_errand_finished", "fail_idx", "fail_msg", "total_steps"
//    [, "stopped": true]}
// The finished event always comes, also after an unexpected error.

#include "app/tools/base.h"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::tools {

inline constexpr std::string_view SCREEN_ERRAND_TOOL_NAME = "screen_errand";
// Pause after every line that succeeded, and after a whole script that did.
inline constexpr double INTER_ACTION_SLEEP = 0.2;
inline constexpr double POST_SCRIPT_SETTLE = 0.5;
// wait_desc: one pause before the first poll, at most this many polls, and
// the pause between two polls.
inline constexpr double WAIT_DESC_PRE_CAPTURE_SLEEP = 1.0;
inline constexpr int WAIT_DESC_MAX_TRIES = 3;
inline constexpr double WAIT_DESC_INTERVAL = 0.05;
inline constexpr std::string_view DUAL_IMAGE_JUDGE_ENV = "SCREEN_PROBE_JUDGE_DUAL_IMAGE";
// Failure message of a line that a Stop of the turn cut short.
inline constexpr std::string_view STOPPED_MESSAGE = "stopped by the user";

extern const std::set<std::string> NON_DESC_ACTIONS;
extern const std::set<std::string> DESC_ACTIONS;
extern const std::set<std::string> MOUSE_ACTIONS;
extern const std::set<std::string> TRAILING_JUDGE_ACTIONS;
extern const std::set<std::string> BEFORE_CAPTURE_TRIGGER_ACTIONS;
extern const std::string NEXT_CALL_REMINDER;

// What the tool needs of desktop control and the platform: the capture, the
// mapping of model points, the input-automation layer's operations, key
// names, text injection and the macOS key-chord poster. The real one drives
// desktop control; tests install a scripted one with set_errand_desk().
class ErrandDesk {
public:
    virtual ~ErrandDesk() = default;
    // Base64 PNG of the target monitor at width x height; records the sizes
    // every later mapping uses.
    virtual std::string capture_screenshot_base64(int width, int height) = 0;
    // Loads and configures the input-automation layer once.
    virtual void ensure_imports() = 0;
    virtual std::pair<int, int> to_screen_xy(long long x, long long y) = 0;
    virtual void click(int x, int y, const std::string& button) = 0;
    virtual void double_click(int x, int y, const std::string& button) = 0;
    // Moves the pointer to (x, y) over `seconds`.
    virtual void glide(int x, int y, double seconds) = 0;
    virtual void mouse_down(const std::string& button) = 0;
    virtual void mouse_up(const std::string& button) = 0;
    // Vertical wheel in wheel units (120 a notch, positive up).
    virtual void vscroll(int wheel_units) = 0;
    // Horizontal wheel in notches (positive right), and on Windows one
    // horizontal-wheel input of `wheel_units`.
    virtual void hscroll(int notches) = 0;
    virtual void hscroll_win32(long long wheel_units) = 0;
    virtual void tap(const std::string& key) = 0;
    virtual void chord(const std::vector<std::string>& keys, double interval) = 0;
    // Injects the text at the focused control; false when nothing arrived.
    virtual bool type_text(const std::string& text) = 0;
    virtual std::vector<std::string> normalize_press_keys(const std::vector<std::string>& keys) = 0;
    // macOS: one Quartz key chord; false for an unknown key or a failure.
    virtual bool post_hotkey(const std::vector<std::string>& keys, double interval) = 0;
    // macOS: "single", "multiline_shift" or "multiline_paste".
    virtual std::string last_inject_mode() = 0;
    // "darwin", "win32" or "linux".
    virtual std::string platform() = 0;
    // Sleeps, ending early when `stop` answers true; false when it did.
    virtual bool sleep(double seconds, const StopCheck& stop) = 0;
};

std::shared_ptr<ErrandDesk> errand_desk();
// Installs `desk` (null restores the default one).
void set_errand_desk(std::shared_ptr<ErrandDesk> desk);
// The default: desktop control of this program.
std::shared_ptr<ErrandDesk> make_default_errand_desk();

// ---- line grammar and direct actions --------------------------------------

// Splits at the line boundaries of Python's str.splitlines.
std::vector<std::string> _split_lines(std::string_view script);
// The lines the runner attempts, trimmed, in order (blank lines and "#"
// comments left out); the chat draws its step lines from the same list.
std::vector<std::string> _action_lines(std::string_view script);
// Argument pieces at top-level commas, quotes and brackets respected.
std::vector<std::string> _parse_args(std::string_view raw);
std::string _strip_quotes(std::string_view s);
std::string _decode_type_literal(std::string_view s);
// Carries out one of the seven direct actions. ValueError for arguments that
// cannot be used, RuntimeError for an injection or send key that failed;
// failures of desktop control pass through.
void _exec_action(const std::string& name, const std::string& raw_args, ErrandDesk& desk,
                  const StopCheck& stop = {});
std::string _capture_screen_b64(ErrandDesk& desk);

// ---- the script ---------------------------------------------------------------

std::string _strip_trailing_judge_actions(const std::string& script);
std::string _format_result(const std::vector<std::string>& executed_steps, std::optional<int> fail_idx,
                           const std::optional<std::string>& fail_msg, bool stopped = false);
bool _dual_image_judge_enabled();
std::set<int> _compute_capture_before_indices(const std::string& script);

class ScriptRunner final {
public:
    ScriptRunner(std::string script, ProgressSink callback, StopCheck stop = {},
                 std::shared_ptr<ErrandDesk> desk = nullptr);

    void run();

    const std::vector<std::string>& executed_steps() const { return executed_steps_; }
    std::optional<int> fail_idx() const { return fail_idx_; }
    const std::optional<std::string>& fail_msg() const { return fail_msg_; }
    bool stopped() const { return stopped_; }
    const std::set<int>& capture_before_indices() const { return capture_before_indices_; }

    // Exposed for tests.
    std::string _task_for_sub_call() const;
    std::optional<std::string> _get_before_b64();
    std::optional<std::string> _exec_desc(const std::string& name, const std::string& raw_args);

private:
    void _emit(Json event);
    void _fail(const std::string& msg);
    void _finish_emit();
    // The steps of run(). A line whose begin event went out and whose end
    // event did not is the open line: (index, is a mouse action).
    using OpenLine = std::optional<std::pair<int, bool>>;
    void _emit_started();
    bool _run_lines(OpenLine& open_line);
    bool _run_line(const std::string& line, OpenLine& open_line);
    void _capture_before();
    std::optional<std::string> _dispatch_action(const std::string& name, const std::string& raw_args);
    void _end_after_error(const std::exception& e, OpenLine& open_line);
    std::optional<std::string> _exec_non_desc(const std::string& name, const std::string& raw_args);
    bool stop_requested() const;
    std::optional<std::string> ground_and_point(const std::string& name, const std::string& task,
                                                const std::vector<std::string>& descs, const std::string& button);
    std::optional<std::string> wait_desc(const std::string& task, const std::string& desc);
    std::optional<std::string> check_desc(const std::string& task, const std::string& desc);

    std::string script_;
    ProgressSink callback_;
    StopCheck stop_;
    std::shared_ptr<ErrandDesk> desk_;
    std::vector<std::string> executed_steps_;
    std::optional<int> fail_idx_;
    std::optional<std::string> fail_msg_;
    bool stopped_ = false;
    bool dual_image_judge_ = false;
    std::set<int> capture_before_indices_;
    std::optional<std::string> before_b64_;
    std::optional<std::string> before_webp_b64_;
};

class ScreenErrandTool final : public ToolBase {
public:
    std::string name() const override { return std::string(SCREEN_ERRAND_TOOL_NAME); }
    std::string description() const override;
    std::optional<double> timeout() const override { return std::nullopt; }
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

// The fixed part of the description (before the screen-size line).
const std::string& screen_errand_base_description();

}  // namespace zephra::tools
