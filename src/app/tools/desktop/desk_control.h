#pragma once

// Desktop control: how the agents see and drive the desktop. Screenshots of
// the target monitor scaled into model space, model points mapped back to
// the screen, pointer, keyboard, wheel and typing actions, the focused
// window's text, and one-line action descriptions.
//
// Module state is process-wide: the automation layer (loaded on first use,
// never at load time), the sizes of the latest capture (which every mapping
// of a model point uses, whoever captured) and the target monitor's region
// (read again when the screen layout changes). Set-up runs under one lock,
// the state under another; the state lock may be held while set-up runs,
// never the other way round. Nothing here owns a thread.

#include "app/agents/agent_base_desk.h"
#include "app/tools/desktop/automation.h"
#include "app/utils/json_text.h"

#include <QImage>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zephra::tools::desk_control {

using agents::ActionProxy;

// Deepest level walked for the focused window's text, and its cap in characters.
inline constexpr int A11Y_MAX_DEPTH = 20;
inline constexpr int A11Y_MAX_CHARS = 40000;
// Wheel units per scroll notch.
inline constexpr int WHEEL_DELTA = 120;

// A missing screen-recording or accessibility permission, with the system's
// error nested as its cause.
class PermissionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* SCREEN_PERMISSION_MESSAGE =
    "屏幕录制权限缺失。请在 系统设置 → 隐私与安全 → 屏幕录制 中授权 Zephra。";
inline constexpr const char* ACCESSIBILITY_PERMISSION_MESSAGE =
    "辅助功能权限缺失。请在 系统设置 → 隐私与安全 → 辅助功能 中授权 Zephra。";

using Size = std::pair<int, int>;

// ---- set-up and target monitor ---------------------------------------------

// Loads the automation layer once (fail-safe on, 0.05 s pause). A failure
// reaches the caller and the next call tries again.
void _ensure_imports();
// The automation layer, or null before set-up.
std::shared_ptr<Automation> _automation();
// (left, top, width, height) of the target monitor; cached until the screen
// layout changes.
Region _resolve_monitor();

// ---- capture ------------------------------------------------------------------

// Base64 PNG of the target monitor resized to width x height (none, 0 or a
// negative value keeps that side's grabbed size), pointer painted in. Records
// the grabbed and the returned size for the mapping.
std::string capture_screenshot_base64(std::optional<int> downscale_width, std::optional<int> downscale_height);
std::optional<Size> last_shot_size();
std::optional<Size> last_model_size();

// ---- coordinates ----------------------------------------------------------------

// A model point to an absolute screen point (scaled by the latest capture,
// offset to the monitor, kept inside it and off its corner pixels).
std::pair<int, int> _to_screen_xy(long long x, long long y);
std::pair<int, int> _safe_xy(long long x, long long y);

// ---- pointer arrow -------------------------------------------------------------

void _draw_cursor(QImage& img, long long x, long long y);

// ---- keys and typing ---------------------------------------------------------------

std::string _map_key(const std::string& key);
std::vector<std::string> normalize_press_keys(const std::vector<std::string>& raw_keys);
// Injects the text at the focused control through the platform's paste,
// typing it key by key when the paste fails; false when nothing was
// injected (an empty text included).
bool _type_text(const std::string& text);

// ---- actions ---------------------------------------------------------------------

void execute_action(const ActionProxy& action);
void _dispatch_action(const ActionProxy& action);
void _dispatch_action_inner(const ActionProxy& action, const Json& action_type);
// In order, 0.1 s between actions; the first failure stops the run.
void execute_actions(const std::vector<ActionProxy>& actions);
// The first element whose "type" is "computer_call"; `output` must be a list.
std::optional<Json> first_computer_call(const Json& output);

// ---- focused-window text ----------------------------------------------------------

// One element of an accessibility tree. Every call may throw.
class A11yElement {
public:
    virtual ~A11yElement() = default;
    virtual std::string control_type() = 0;
    virtual std::string name() = 0;
    virtual std::vector<std::shared_ptr<A11yElement>> children() = 0;
    // The Value pattern's value; none when the element offers no such pattern.
    virtual std::optional<std::string> value() = 0;
    // (vertical scroll percent, vertical view size); none without a Scroll pattern.
    virtual std::optional<std::pair<double, double>> vertical_scroll() = 0;
};

class A11yClient {
public:
    virtual ~A11yClient() = default;
    // The foreground window's element, or null.
    virtual std::shared_ptr<A11yElement> foreground_window() = 0;
};

std::optional<std::string> get_focused_window_text();
void _walk_control(A11yElement& control, std::vector<std::string>& lines, int depth);
std::string _get_scroll_hint(A11yElement& control);

// ---- descriptions --------------------------------------------------------------------

std::string describe_actions(const std::vector<ActionProxy>& actions);

// ---- horizontal wheel on Windows ------------------------------------------------------

void _hscroll_win32(long long wheel_delta);

// ---- the turn loop's view ------------------------------------------------------------------

// The desktop control the agents' computer-call branch uses.
std::shared_ptr<agents::DeskControl> make_desk_control();

// ---- seams -------------------------------------------------------------------------------

// "darwin", "win32" or "linux"; tests may pretend another system.
std::string running_platform();
void set_platform_for_tests(std::optional<std::string> platform);
// What set-up loads (the real X11 layer by default) and the accessibility
// client (by default UI Automation on Windows, none elsewhere).
void set_automation_factory_for_tests(std::function<std::unique_ptr<InputBackend>()> factory);
void set_a11y_factory_for_tests(std::function<std::shared_ptr<A11yClient>()> factory);
// The monitor index to target (none: the primary screen).
void set_target_monitor_for_tests(std::optional<int> index);
// The paste step of _type_text (default: the platform's paste).
void set_text_injector_for_tests(std::function<bool(const std::string&)> injector);
// Waits of the actions (pauses, glides, chord intervals) go here when set.
void set_sleeper_for_tests(std::function<void(double)> sleeper);
// Forgets all module state (set-up, sizes, region).
void reset_for_tests();

}  // namespace zephra::tools::desk_control
