#pragma once

// Synthetic input on macOS through Quartz events posted at the HID event
// tap: pointer moves (dragged events while a button is held), buttons with
// their click state (a press at the same point within half a second of the
// last one counts as the next click of a double or triple click), wheel
// lines, keys by virtual key code with the flags of the modifiers held, and
// text typed as keyboard events carrying the characters (a line feed as
// Return). The main display and the pointer come from Quartz, region grabs
// from a window-list image drawn at one pixel per point. Coordinates are
// global points, top-left origin.

#include <QImage>
#include <QPoint>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zephra::platform::mac {

class QuartzInputCarrier final {
public:
    // Throws std::runtime_error when Quartz cannot be reached.
    QuartzInputCarrier();
    QuartzInputCarrier(const QuartzInputCarrier&) = delete;
    QuartzInputCarrier& operator=(const QuartzInputCarrier&) = delete;

    QRect primary_monitor();
    std::uint64_t layout_generation();
    QPoint pointer();

    void move_to(int x, int y);
    // "left" (or "primary"), "middle", "right" (or "secondary"); throws
    // std::invalid_argument for another name.
    void button(const std::string& name, bool down);
    // Lines: vertical positive up, horizontal positive right.
    void wheel(int vertical_clicks, int horizontal_clicks);

    // Key names: "enter", "esc", "command", "ctrl", "option", "alt",
    // "shift", "pagedown", "f5", letters, digits and the punctuation of the
    // ANSI keyboard.
    bool key_known(const std::string& name);
    // Throws std::invalid_argument for an unknown name (nothing posted),
    // std::runtime_error when the event cannot be made.
    void key(const std::string& name, bool down);
    // False when an event could not be made (what was typed stays typed).
    bool type_text(const std::string& utf8);

    // Pixels of `r` (Format_RGB32), one per point. Throws on failure.
    QImage grab(const QRect& r);

    // The virtual key code of a key name, when there is one.
    static std::optional<std::uint16_t> key_code(const std::string& name);

    // Tests: the clock of the click state.
    using Clock = std::chrono::steady_clock;

private:
    void post_mouse(std::uint32_t type, QPoint at, std::uint32_t button, std::int64_t click_state);

    std::mutex mutex_;
    std::set<std::uint32_t> held_buttons_;  // Quartz button numbers
    std::uint64_t held_flags_ = 0;
    std::optional<std::uint32_t> last_button_;
    QPoint last_press_at_;
    Clock::time_point last_press_time_{};
    int click_count_ = 0;
    std::vector<std::int64_t> last_layout_;
    std::uint64_t generation_ = 0;
};

}  // namespace zephra::platform::mac
