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

#include "app/agents/uitars/operators/base.h"
#include "app/agents/uitars/operators/pointer_lib.h"

#include <QPoint>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zephra::agents::uitars {

// Model key name -> input-layer key name (Linux and Windows names; "meta"
// is the Windows key).
const std::vector<std::pair<std::string, std::string>>& key_map();
// One key name: trimmed, lower-cased, then through the key table.
std::string _map_key(std::string_view k);
// A chord ("ctrl+c", "Ctrl + Shift + T", "alt tab") as key names in order.
std::vector<std::string> _split_hotkey(std::string_view key_str);

// Puts text at the focused control through the system's text injection;
// false when it could not. Unset: text is always typed.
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
    void _robust_click(std::int64_t x, std::int64_t y, const std::string& button = "left", int clicks = 1);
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

    std::shared_ptr<PointerLib> _lib;
    bool _show_marker;
    int _marker_duration_ms;
    bool _dpi_logged = false;
    QPoint _origin;
    std::set<std::string> _held_buttons;
    std::vector<std::string> _held_keys;
};

}  // namespace zephra::agents::uitars
