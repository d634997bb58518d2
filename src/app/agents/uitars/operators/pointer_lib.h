#pragma once

// The desktop input-automation layer under the GUI-agent operator: one
// monitor's pixels and geometry, pointer moves, separate button and key
// presses and releases, key chords, wheel scrolling and typing. Pointer
// coordinates are those of the whole desktop (a monitor's origin included).
//
// Unlike desktop control's layer it has no corner fail-safe and no global
// pause: the operator makes its own pauses, so nothing here is shared
// process-wide with other tools.

#include "app/platform/system_entries.h"

#include <QImage>
#include <QRect>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zephra::agents::uitars {

// One wheel notch is this many scroll units (the usual wheel delta).
inline constexpr double SCROLL_UNITS_PER_NOTCH = 120.0;

class PointerLib {
public:
    virtual ~PointerLib() = default;

    // Label in the operator's capture report line.
    virtual std::string name() const = 0;
    // The monitor the agent works on, in pointer coordinates.
    virtual QRect monitor() = 0;
    // That monitor's pixels (RGB); may be larger than monitor() on a
    // high-density display.
    virtual QImage grab_monitor() = 0;

    // Moves at once (duration 0) or over `duration` seconds.
    virtual void move_to(int x, int y, double duration = 0.0) = 0;
    // "left", "right" or "middle".
    virtual void mouse_down(const std::string& button) = 0;
    virtual void mouse_up(const std::string& button) = 0;
    // Key names as the operator's key table writes them ("enter", "ctrl",
    // "winleft", "pagedown", "a", "f5", ",").
    virtual void key_down(const std::string& key) = 0;
    virtual void key_up(const std::string& key) = 0;
    // Keys down in order, then up in reverse order.
    virtual void hotkey(const std::vector<std::string>& keys) = 0;
    // Signed scroll units (SCROLL_UNITS_PER_NOTCH per notch): vertical
    // positive up, horizontal positive right.
    virtual void scroll(double units) = 0;
    virtual bool has_hscroll() const = 0;
    virtual void hscroll(double units) = 0;
    // Types `text` one character after another.
    virtual void type_text(const std::string& text, double interval) = 0;

    // Blocks the caller; tests replace it to record pauses.
    virtual void sleep(double seconds);
};

// The layer a new operator gets: the user32 one when the operator module
// acts for Windows, the Quartz one for macOS, else the X11 one, unless a
// test installed a maker.
using PointerLibMaker = std::function<std::shared_ptr<PointerLib>()>;
std::shared_ptr<PointerLib> make_pointer_lib();
void set_pointer_lib_maker_for_tests(PointerLibMaker maker);  // empty: the real one

// The X11 layer (XTest input, XRandR monitor, XGetImage pixels) on a
// display connection of its own. Throws std::runtime_error when no X
// display can be opened.
std::shared_ptr<PointerLib> make_x11_pointer_lib();

// The Windows layer (SetCursorPos, SendInput, BitBlt of the primary screen)
// and the macOS one (Quartz events, the main display at one pixel per
// point; throws when Quartz cannot be reached).
std::shared_ptr<PointerLib> make_win_pointer_lib();
std::shared_ptr<PointerLib> make_mac_pointer_lib();

// The same, as entries that pointer_lib_win.cpp and pointer_lib_mac.cpp fill
// where they are part of the program (app/platform/system_entries.h).
extern platform::SystemEntry<std::shared_ptr<PointerLib>()> win_pointer_lib;
extern platform::SystemEntry<std::shared_ptr<PointerLib>()> mac_pointer_lib;

}  // namespace zephra::agents::uitars
