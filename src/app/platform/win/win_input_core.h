#pragma once

// The Qt-free half of the Windows input carrier: user32 cursor placement,
// SendInput records for buttons, wheel and keys, Unicode typing, the
// primary screen, the monitor layout and BitBlt region grabs as packed
// pixels. SendInputCarrier (win_send_input.h) wraps it in the toolkit's
// point, rectangle and image types; the cross-built Windows program uses
// it directly.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace zephra::platform::win {

// Asks for per-monitor DPI awareness (shcore), else system-wide awareness
// (user32); both failing leaves the process as it was, silently.
void request_dpi_awareness();

namespace input_core {

struct VirtualKey {
    std::uint16_t vk = 0;
    bool extended = false;
};
// The virtual key of a key name ("enter", "pagedown", "f5", "ctrl", ...,
// or one character the keyboard layout has a key for), when there is one.
std::optional<VirtualKey> virtual_key(const std::string& name);

// The primary screen's width and height from the system metrics.
std::pair<int, int> primary_size();
// Monitor rectangles (left, top, right, bottom each) then the primary's
// size: what a changed layout changes.
std::vector<std::int32_t> layout_signature();
// Throws std::runtime_error when the position cannot be read.
std::pair<int, int> cursor();
void move_to(int x, int y);
// "left" (or "primary"), "middle", "right" (or "secondary"); throws
// std::invalid_argument for another name.
void button(const std::string& name, bool down);
// Notches: vertical positive up, horizontal positive right.
void wheel(int vertical_clicks, int horizontal_clicks);
// Throws std::invalid_argument for an unknown name (nothing sent),
// std::runtime_error when the system took no event.
void key(const std::string& name, bool down);
// Unicode key events (a line feed as Enter); false when the system took
// fewer events than were sent.
bool type_text(const std::string& utf8);
// `height` rows of `width` pixels 0xFFRRGGBB of the screen rectangle.
// Throws std::runtime_error on failure.
std::vector<std::uint32_t> grab(int x, int y, int width, int height);

}  // namespace input_core

}  // namespace zephra::platform::win
