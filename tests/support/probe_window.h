#pragma once

// Starts the probe window program (tests/support/probe/) in a process of its
// own on the current DISPLAY and reads the JSON lines it writes: one per
// input event it received. The process is killed on destruction.

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace zephra::test {

class ProbeWindow final {
public:
    struct Options {
        int x = 100, y = 100, width = 400, height = 300;
        std::string color = {};   // "RRGGBB" background, empty: the style's
        bool text_field = false;  // a one-line field that takes the focus
        bool text_area = false;   // a multi-line field instead
        bool motion = false;      // also log pointer motion
    };
    explicit ProbeWindow(const Options& options);
    ~ProbeWindow();
    ProbeWindow(const ProbeWindow&) = delete;
    ProbeWindow& operator=(const ProbeWindow&) = delete;

    // Whether the "ready" line came (within 20 s of the start).
    bool ready() const { return ready_; }
    // The X window id the probe reported.
    unsigned long window_id() const { return window_; }

    // Every event line so far (after "ready"), parsed.
    std::vector<nlohmann::json> events() const;
    // Waits (bounded) for an event that `match` accepts; null when none came.
    nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& match, int timeout_ms = 5000) const;
    // Waits for the first event named `name`.
    nlohmann::json wait_for_event(const std::string& name, int timeout_ms = 5000) const;
    // The last "text" the field reported, after waiting (bounded) for it to
    // equal `expected`; the content then, whatever it is.
    std::string wait_for_text(const std::string& expected, int timeout_ms = 5000) const;

    // Full path of the probe program.
    static std::string program();

private:
    std::vector<nlohmann::json> all_lines() const;
    TempDir dir_;
    std::string out_;
    pid_t pid_ = -1;
    bool ready_ = false;
    unsigned long window_ = 0;
};

}  // namespace zephra::test
