#pragma once

// The GUI-agent operator's input layer over a system's input carrier (the
// ones desktop control uses: user32 on Windows in pointer_lib_win.cpp,
// Quartz on macOS in pointer_lib_mac.cpp), with the operator's glides,
// chords, scroll units and typing interval on top.

#include "app/agents/uitars/operators/pointer_lib.h"
#include "app/utils/text.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace zephra::agents::uitars {

namespace carrier_detail {

inline int notches(double units) {
    const int n = std::max(1, static_cast<int>(std::nearbyint(std::abs(units) / SCROLL_UNITS_PER_NOTCH)));
    return units < 0 ? -n : n;
}

}  // namespace carrier_detail

template <typename Carrier>
class CarrierPointerLib final : public PointerLib {
public:
    explicit CarrierPointerLib(std::string name) : name_(std::move(name)) {}

    std::string name() const override { return name_; }
    QRect monitor() override { return in_.primary_monitor(); }
    QImage grab_monitor() override { return in_.grab(monitor()).convertToFormat(QImage::Format_RGB888); }

    void move_to(int x, int y, double duration) override {
        if (duration > 0) {
            // Glide in short steps from where the pointer is.
            const QPoint from = in_.pointer();
            const int steps = std::max(1, static_cast<int>(duration / 0.01));
            for (int i = 1; i < steps; ++i) {
                in_.move_to(from.x() + (x - from.x()) * i / steps, from.y() + (y - from.y()) * i / steps);
                sleep(duration / steps);
            }
        }
        in_.move_to(x, y);
    }

    void mouse_down(const std::string& button) override { in_.button(button, true); }
    void mouse_up(const std::string& button) override { in_.button(button, false); }
    void key_down(const std::string& key) override { in_.key(key, true); }
    void key_up(const std::string& key) override { in_.key(key, false); }

    void hotkey(const std::vector<std::string>& keys) override {
        for (const auto& k : keys)
            if (!in_.key_known(k)) throw std::invalid_argument("unknown key name: " + k);
        for (const auto& k : keys) in_.key(k, true);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) in_.key(*it, false);
    }

    void scroll(double units) override {
        if (units != 0) in_.wheel(carrier_detail::notches(units), 0);
    }
    bool has_hscroll() const override { return true; }
    void hscroll(double units) override {
        if (units != 0) in_.wheel(0, carrier_detail::notches(units));
    }

    void type_text(const std::string& text, double interval) override {
        for (char32_t cp : utils::decode_utf8(text)) {
            if (!in_.type_text(utils::encode_utf8(std::u32string(1, cp))))
                throw std::runtime_error("the system did not take a typed character");
            sleep(interval);
        }
    }

private:
    std::string name_;
    Carrier in_;
};

}  // namespace zephra::agents::uitars
