#include "app/tools/desktop/automation.h"

#include "app/agents/agent_base_desk.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace zephra::tools::desk_control {

Automation::Automation(std::unique_ptr<InputBackend> backend) : backend_(std::move(backend)) {
    if (!backend_) throw std::invalid_argument("automation needs a backend");
}

std::string Automation::name() const { return backend_->name(); }

void Automation::set_failsafe(bool on) {
    std::lock_guard lock(settings_mutex_);
    failsafe_ = on;
}

void Automation::set_pause(double seconds) {
    std::lock_guard lock(settings_mutex_);
    pause_ = seconds;
}

double Automation::pause() const {
    std::lock_guard lock(settings_mutex_);
    return pause_;
}

void Automation::set_sleeper(Sleeper sleeper) {
    std::lock_guard lock(settings_mutex_);
    sleeper_ = std::move(sleeper);
}

void Automation::sleep(double seconds) const {
    Sleeper s;
    {
        std::lock_guard lock(settings_mutex_);
        s = sleeper_;
    }
    if (s) return s(seconds);
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Region Automation::primary_screen() { return backend_->primary_screen(); }
std::uint64_t Automation::layout_generation() { return backend_->layout_generation(); }
QPoint Automation::position() { return backend_->pointer(); }
QImage Automation::screenshot(const Region& r) { return backend_->grab(r); }

void Automation::check_failsafe() {
    {
        std::lock_guard lock(settings_mutex_);
        if (!failsafe_) return;
    }
    const Region s = backend_->primary_screen();
    const QPoint p = backend_->pointer();
    const int right = s.left + s.width - 1, bottom = s.top + s.height - 1;
    if ((p.x() == s.left || p.x() == right) && (p.y() == s.top || p.y() == bottom)) throw agents::DeskFailSafe(name());
}

void Automation::after() { sleep(pause()); }

void Automation::click(int x, int y, const std::string& button) {
    check_failsafe();
    backend_->move_to(x, y);
    backend_->button(button, true);
    backend_->button(button, false);
    after();
}

void Automation::double_click(int x, int y, const std::string& button) {
    check_failsafe();
    backend_->move_to(x, y);
    for (int i = 0; i < 2; ++i) {
        backend_->button(button, true);
        backend_->button(button, false);
    }
    after();
}

void Automation::glide_steps(int x, int y, double seconds) {
    const QPoint from = backend_->pointer();
    // About one step per 10 ms; a short glide is still a few steps.
    const int steps = seconds > 0 ? std::max(2, static_cast<int>(std::lround(seconds / 0.01))) : 1;
    for (int i = 1; i <= steps; ++i) {
        const double f = static_cast<double>(i) / steps;
        backend_->move_to(static_cast<int>(std::lround(from.x() + (x - from.x()) * f)),
                          static_cast<int>(std::lround(from.y() + (y - from.y()) * f)));
        if (i < steps) sleep(seconds / steps);
    }
}

void Automation::glide(int x, int y, double seconds) {
    check_failsafe();
    glide_steps(x, y, seconds);
    after();
}

void Automation::drag_to(int x, int y, double seconds, const std::string& button) {
    check_failsafe();
    backend_->button(button, true);
    try {
        glide_steps(x, y, seconds);
    } catch (...) {
        backend_->button(button, false);
        throw;
    }
    backend_->button(button, false);
    after();
}

void Automation::mouse_down(const std::string& button) {
    check_failsafe();
    backend_->button(button, true);
    after();
}

void Automation::mouse_up(const std::string& button) {
    check_failsafe();
    backend_->button(button, false);
    after();
}

void Automation::release(const std::string& button) noexcept {
    try {
        backend_->button(button, false);
    } catch (...) {
    }
}

// Wheel clicks handed to the backend at a time; the fail-safe is asked
// again before each further slice, so a long scroll can be stopped.
constexpr long long kWheelSlice = 100;

void Automation::wheel_in_slices(long long clicks, bool vertical) {
    const int sign = clicks > 0 ? 1 : -1;
    long long left = clicks > 0 ? clicks : -clicks;
    for (bool first = true; left > 0; first = false) {
        if (!first) check_failsafe();
        const int n = static_cast<int>(std::min(left, kWheelSlice));
        if (vertical)
            backend_->wheel(sign * n, 0);
        else
            backend_->wheel(0, sign * n);
        left -= n;
    }
}

void Automation::vscroll(int amount) {
    check_failsafe();
    if (amount != 0) {
        int clicks = amount / 120;
        if (clicks == 0) clicks = amount > 0 ? 1 : -1;
        wheel_in_slices(clicks, true);
    }
    after();
}

void Automation::hscroll(int notches) {
    check_failsafe();
    if (notches != 0) wheel_in_slices(notches, false);
    after();
}

void Automation::require_keys(const std::vector<std::string>& keys) {
    for (const auto& k : keys)
        if (!backend_->key_known(k)) throw std::invalid_argument("unknown key name: '" + k + "'");
}

void Automation::tap(const std::string& key) {
    check_failsafe();
    require_keys({key});
    backend_->key(key, true);
    backend_->key(key, false);
    after();
}

void Automation::chord(const std::vector<std::string>& keys, double interval) {
    check_failsafe();
    require_keys(keys);
    std::vector<const std::string*> down;
    try {
        bool first = true;
        for (const auto& k : keys) {
            if (!first) sleep(interval);
            first = false;
            backend_->key(k, true);
            down.push_back(&k);
        }
        while (!down.empty()) {
            sleep(interval);
            backend_->key(*down.back(), false);
            down.pop_back();
        }
    } catch (...) {
        // Nothing stays held: release what went down, last first.
        while (!down.empty()) {
            try {
                backend_->key(*down.back(), false);
            } catch (...) {
            }
            down.pop_back();
        }
        throw;
    }
    after();
}

bool Automation::type_text(const std::string& utf8) {
    check_failsafe();
    const bool ok = backend_->type_text(utf8);
    after();
    return ok;
}

}  // namespace zephra::tools::desk_control
