#pragma once

// A private X server for tests that need a particular screen: Xvfb on a free
// display number (it picks one itself), with the given screen size, waited
// for until it accepts connections. DISPLAY points at it while the object
// lives (the old value comes back afterwards); the server is killed on
// destruction. Qt in the test process stays on the display it started with:
// talk to the private one with Xlib or through other processes.

#include <string>
#include <sys/types.h>

namespace zephra::test {

class XDisplay final {
public:
    XDisplay(int width, int height, int depth = 24);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // ":N"; empty when the server could not be started.
    const std::string& name() const { return name_; }
    bool ok() const { return !name_.empty(); }

    // Splits the screen into XRandR monitors with `xrandr --setmonitor`:
    // `left` of width `left_width` from x = 0, and the primary to its right
    // over the rest of the screen (an offset primary). False when xrandr
    // failed.
    bool split_monitors(int left_width);

    // Runs a shell command with DISPLAY set to this server; its exit status.
    int run(const std::string& command) const;

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string old_display_;
    bool had_display_ = false;
    int width_ = 0, height_ = 0;
};

}  // namespace zephra::test
