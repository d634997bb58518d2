#pragma once

// The input-automation layer desktop control drives: pointer moves, clicks,
// drags, wheel, key taps and chords, typing, the primary screen's size and
// region grabs. It adds two rules to whatever backend carries the events:
//
//  - the corner fail-safe: an operation attempted while the pointer rests on
//    one of the four corner pixels of the primary screen throws
//    agents::DeskFailSafe instead of acting (the user's emergency stop);
//  - a pause (0.05 s once desktop control is set up) after every operation.
//
// Queries (screen, pointer position, grabs) are neither checked nor paused.
// Every operation runs on the caller's thread; the backend serialises its
// own connection.

#include <QImage>
#include <QPoint>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zephra::tools::desk_control {

// A rectangle of the desktop in pointer coordinates.
struct Region {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Region&) const = default;
};

// What carries the events. Key names are the layer's names ("enter", "ctrl",
// "a", "f5", ...); a name the backend cannot press is refused before
// anything is sent.
class InputBackend {
public:
    virtual ~InputBackend() = default;
    virtual std::string name() const = 0;
    // The primary screen (on a multi-monitor desktop its origin may be
    // anywhere in pointer coordinates).
    virtual Region primary_screen() = 0;
    // A number that changes whenever the screen layout changed (resolution,
    // monitors added, removed or moved).
    virtual std::uint64_t layout_generation() = 0;
    virtual QPoint pointer() = 0;
    virtual void move_to(int x, int y) = 0;
    // "left", "middle" or "right".
    virtual void button(const std::string& button, bool down) = 0;
    // Wheel clicks: vertical positive up, horizontal positive right.
    virtual void wheel(int vertical_clicks, int horizontal_clicks) = 0;
    virtual bool key_known(const std::string& key) = 0;
    virtual void key(const std::string& key, bool down) = 0;
    // Types the text as key events; false when some character cannot be typed.
    virtual bool type_text(const std::string& utf8) = 0;
    // The pixels of `r`, one per pointer unit (32-bit or RGB888).
    virtual QImage grab(const Region& r) = 0;
};

class Automation final {
public:
    using Sleeper = std::function<void(double seconds)>;

    explicit Automation(std::unique_ptr<InputBackend> backend);
    Automation(const Automation&) = delete;
    Automation& operator=(const Automation&) = delete;

    std::string name() const;
    InputBackend& backend() { return *backend_; }

    void set_failsafe(bool on);
    void set_pause(double seconds);
    double pause() const;
    // Tests: record or shorten the waits (pauses, glides, chord intervals).
    void set_sleeper(Sleeper sleeper);
    void sleep(double seconds) const;

    Region primary_screen();
    std::uint64_t layout_generation();
    QPoint position();
    QImage screenshot(const Region& r);

    void click(int x, int y, const std::string& button);
    void double_click(int x, int y, const std::string& button);
    // Moves the pointer in small steps over `seconds`.
    void glide(int x, int y, double seconds);
    // Presses `button` where the pointer is, glides to (x, y), releases.
    void drag_to(int x, int y, double seconds, const std::string& button);
    void mouse_down(const std::string& button);
    void mouse_up(const std::string& button);
    // Releases `button` without the fail-safe check or the pause (clean-up
    // after a failure); errors are swallowed.
    void release(const std::string& button) noexcept;
    // Vertical wheel in wheel units (120 per notch; positive up): one click
    // per notch, at least one for a non-zero amount. Clicks go out in
    // slices of 100, the fail-safe checked before each.
    void vscroll(int amount);
    // Horizontal wheel in notches (positive right), sliced the same way.
    void hscroll(int notches);
    void tap(const std::string& key);
    // Keys go down in order and come up in reverse, `interval` between
    // successive events. A failure midway releases what was pressed, in
    // reverse order, before it is reported.
    void chord(const std::vector<std::string>& keys, double interval);
    bool type_text(const std::string& utf8);

private:
    void check_failsafe();
    void wheel_in_slices(long long clicks, bool vertical);
    void glide_steps(int x, int y, double seconds);
    void after();
    void require_keys(const std::vector<std::string>& keys);

    std::unique_ptr<InputBackend> backend_;
    mutable std::mutex settings_mutex_;
    bool failsafe_ = false;
    double pause_ = 0;
    Sleeper sleeper_;
};

}  // namespace zephra::tools::desk_control
