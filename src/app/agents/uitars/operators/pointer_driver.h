#pragma once

// The desktop operator of the GUI-agent loop: captures the agent's monitor
// for the model and carries out action records through the input layer
// (pointer_lib.h), flashing a click marker where it acts.
//
// Coordinates of the records are pointer coordinates of the captured
// monitor (capture pixels times the screenshot's scale factor); the
// operator adds the monitor's origin, so a monitor right of or below
// another is hit where the model saw it. Every button or key it holds down
// is tracked and let go by release_held() (also on destruction).
//
// The module is set up once, at its first use, for the system it runs on:
// the key table (macOS names Control "command" and Alt "option") and, on
// Windows, a request for per-monitor DPI awareness (system-wide awareness
// when that request cannot be made), so that pointer coordinates are screen
// pixels. On Windows every click drives the user32 cursor and button events
// directly instead of the input layer.

#include "app/agents/uitars/operators/base.h"
#include "app/agents/uitars/operators/pointer_lib.h"
#include "app/platform/platform.h"

#include <QPoint>

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zephra::agents::uitars {

// The system the module acts for: this build's, unless a test pretends
// another. Setting it forgets the module's set-up, so the next use sets it
// up again for that system (key table, Windows DPI request) through the
// system-call layers, which are recording stand-ins on this system.
platform::System operator_system();
void set_operator_system_for_tests(std::optional<platform::System> system);

// Model key name -> input-layer key name, 33 entries, as set up for the
// system: on macOS "ctrl", "control", "meta" and "cmd" are "command" and
// "alt" is "option"; elsewhere "meta" is the Windows key ("winleft").
std::vector<std::pair<std::string, std::string>> key_map();
// One key name: trimmed, lower-cased, then through the key table.
std::string _map_key(std::string_view k);
// A chord ("ctrl+c", "Ctrl + Shift + T", "alt tab") as key names in order.
std::vector<std::string> _split_hotkey(std::string_view key_str);

// Puts text at the focused control through the system's text injection;
// false when it could not, and the text is then typed. Unset: the
// platform's clipboard paste (platform::clipboard_paste).
using TextPaster = std::function<bool(const std::string& text)>;
void set_text_paster(TextPaster paster);

class PointerDriverOperator final : public Operator {
public:
    explicit PointerDriverOperator(bool show_marker = true, int marker_duration_ms = 500,
                                   std::shared_ptr<PointerLib> lib = nullptr);
    ~PointerDriverOperator() override;

    Screenshot screenshot() override;
    void execute(const GuiAction& parsed) override;
    void release_held() noexcept override;

    bool show_marker() const { return _show_marker; }
    int marker_duration_ms() const { return _marker_duration_ms; }

    void _mark(std::int64_t x, std::int64_t y);
    // Moves, settles, then `clicks` press-release pairs of `button`
    // ("left", "right", "middle"); on Windows through _win32_click. A
    // fractional coordinate is truncated toward zero; one that is not a
    // finite number in the screen's range throws std::invalid_argument.
    void _robust_click(double x, double y, const std::string& button = "left", int clicks = 1);
    // SetCursorPos, then mouse_event presses and releases at the cursor; a
    // button name other than "left", "right" or "middle" clicks the left one.
    void _win32_click(double x, double y, const std::string& button = "left", int clicks = 1);
    void _paste_text(const std::string& s);

private:
    // The layer's pause after every call it makes.
    void after_call();
    void pause(double seconds);
    void move(std::int64_t x, std::int64_t y, double duration = 0.0);
    void button_down(const std::string& button);
    void button_up(const std::string& button);
    QPoint to_desktop(const ScreenPoint& p) const;
    void drag(const GuiAction& parsed);
    // The action kinds execute() hands on; a click returns false for a type
    // that is no click.
    bool _click(const GuiAction& parsed);
    void _type_text(const Json& inputs);
    void _press_or_release(const std::string& type, const Json& inputs);
    void _scroll(const GuiAction& parsed);

    std::shared_ptr<PointerLib> lib_;
    bool _show_marker;
    int _marker_duration_ms;
    bool _dpi_logged = false;
    QPoint origin_;
    std::set<std::string> held_buttons_;
    // Release flags of user32 buttons pressed and not yet released.
    std::set<std::uint32_t> held_win32_releases_;
    std::vector<std::string> held_keys_;
};

}  // namespace zephra::agents::uitars
