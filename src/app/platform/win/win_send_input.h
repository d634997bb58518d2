#pragma once

// Synthetic input on Windows through user32: the cursor placed with
// SetCursorPos, buttons, wheel and keys as SendInput records (wheel in
// whole notches of 120, keys by virtual key, the extended flag where the
// key needs it), text typed as Unicode key events (a line feed as Enter),
// the primary screen from the system metrics, the cursor position, and
// region grabs copied from the screen with BitBlt. Coordinates are
// virtual-screen pixels of a DPI-aware process.
//
// A changed monitor list bumps layout_generation(), so a caller that caches
// the monitor knows when to read it again.

#include <QImage>
#include <QPoint>
#include <QRect>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/win/win_input_core.h"

namespace zephra::platform::win {

class SendInputCarrier final {
public:
    SendInputCarrier() = default;
    SendInputCarrier(const SendInputCarrier&) = delete;
    SendInputCarrier& operator=(const SendInputCarrier&) = delete;

    // (0, 0) and the primary screen's size.
    QRect primary_monitor();
    std::uint64_t layout_generation();
    // Throws std::runtime_error when the position cannot be read.
    QPoint pointer();

    void move_to(int x, int y);
    // "left" (or "primary"), "middle", "right" (or "secondary"); throws
    // std::invalid_argument for another name.
    void button(const std::string& name, bool down);
    // Notches: vertical positive up, horizontal positive right.
    void wheel(int vertical_clicks, int horizontal_clicks);

    // Key names: "enter", "esc", "ctrl", "alt", "shift", "win", "pagedown",
    // "f5", ... and single characters the keyboard layout has a key for.
    bool key_known(const std::string& name);
    // Throws std::invalid_argument for an unknown name (nothing sent),
    // std::runtime_error when the system took no event.
    void key(const std::string& name, bool down);
    // Types the text as Unicode key events; false when the system took
    // fewer events than were sent.
    bool type_text(const std::string& utf8);

    // Pixels of `r` (Format_RGB32). Throws std::runtime_error on failure.
    QImage grab(const QRect& r);

    using VirtualKey = input_core::VirtualKey;
    // The virtual key of a key name, when there is one.
    static std::optional<VirtualKey> virtual_key(const std::string& name);

private:
    std::mutex mutex_;
    std::vector<std::int32_t> last_layout_;
    std::uint64_t generation_ = 0;
};

}  // namespace zephra::platform::win
