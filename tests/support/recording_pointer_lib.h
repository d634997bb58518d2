#pragma once

// A GUI-agent input layer that writes down every call instead of touching a
// desktop, with a fixed monitor and capture size; pauses are summed, not
// slept.

#include "app/agents/uitars/operators/pointer_lib.h"

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zephra::test {

class RecordingLib final : public agents::uitars::PointerLib {
public:
    QRect area{0, 0, 1440, 900};
    QSize capture{2880, 1800};
    std::vector<std::string> calls;
    std::string fail_on;  // a call name that throws

    std::string name() const override { return "rec"; }
    QRect monitor() override { return area; }
    QImage grab_monitor() override {
        QImage img(capture, QImage::Format_RGB888);
        img.fill(Qt::blue);
        return img;
    }
    void move_to(int x, int y, double d) override {
        log("move " + std::to_string(x) + "," + std::to_string(y) + (d > 0 ? " over " + std::to_string(d).substr(0, 3) : ""));
    }
    void mouse_down(const std::string& b) override { log("down " + b); }
    void mouse_up(const std::string& b) override { log("up " + b); }
    void key_down(const std::string& k) override { log("keydown " + k); }
    void key_up(const std::string& k) override { log("keyup " + k); }
    void hotkey(const std::vector<std::string>& keys) override {
        std::string s = "hotkey";
        for (const auto& k : keys) s += " " + k;
        log(s);
    }
    void scroll(double u) override { log("scroll " + std::to_string(static_cast<int>(u))); }
    bool has_hscroll() const override { return hscroll_ok; }
    void hscroll(double u) override { log("hscroll " + std::to_string(static_cast<int>(u))); }
    void type_text(const std::string& t, double) override { log("type " + t); }
    void sleep(double s) override {
        slept += s;
        if (on_sleep) on_sleep(s);
    }

    bool hscroll_ok = true;
    double slept = 0;
    // Sees every pause as it is made (tests interleave it with other records).
    std::function<void(double)> on_sleep;

private:
    void log(const std::string& c) {
        if (!fail_on.empty() && c.starts_with(fail_on)) throw std::runtime_error("layer failed: " + c);
        calls.push_back(c);
    }
};

}  // namespace zephra::test
