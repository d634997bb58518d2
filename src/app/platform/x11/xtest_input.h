#pragma once

// Synthetic input on X11 through XTest, over one display connection that
// every call shares under a mutex: pointer moves, buttons and wheel clicks
// (buttons 4/5 vertical, 6/7 horizontal, one click per notch), keys by name,
// typing of any Unicode text (characters missing from the keyboard map are
// bound to a spare key code for the moment they are typed), the primary
// monitor from XRandR, the pointer position from XFixes and region grabs
// (XShm when the server offers it, else XGetImage).
//
// Screen layout changes (RandR notifications, or a changed monitor list)
// bump layout_generation(), so a caller that caches the monitor knows when
// to read it again.

#include <QImage>
#include <QPoint>
#include <QRect>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zephra::platform::x11 {

class XTestInput final {
public:
    // Connects to $DISPLAY. Throws std::runtime_error when there is no
    // display or it lacks the XTest extension.
    static std::unique_ptr<XTestInput> open();
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    // The primary monitor (XRandR); the first monitor when none is marked
    // primary; the whole root window without RandR.
    QRect primary_monitor();
    std::uint64_t layout_generation();
    QPoint pointer();

    void move_to(int x, int y);
    // X button number (1 left, 2 middle, 3 right).
    void button(int number, bool down);
    // Clicks of the wheel: vertical positive up (button 4), negative down
    // (5); horizontal positive right (7), negative left (6).
    void wheel(int vertical_clicks, int horizontal_clicks);

    // Key names: letters, digits and other single characters, and names
    // such as "enter", "esc", "ctrl", "alt", "shift", "win", "pagedown",
    // "f5"; also X keysym names ("Return", "KP_Enter").
    bool key_known(const std::string& name);
    // Throws std::invalid_argument for an unknown name, std::runtime_error
    // when the event cannot be sent.
    void key(const std::string& name, bool down);
    // Types the text key by key; false when a character has no key sym or
    // no key code could be bound for it.
    bool type_text(const std::string& utf8);

    // Pixels of `r` in the server's 32-bit layout (Format_RGB32), or RGB888
    // converted from other depths. Throws std::runtime_error on failure.
    QImage grab(const QRect& r);

    // Tests: the n-th key event from now fails (0: none).
    void fail_key_event_for_tests(int nth);

private:
    struct Impl;
    explicit XTestInput(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

}  // namespace zephra::platform::x11
