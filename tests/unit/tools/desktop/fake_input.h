#pragma once

// A recording stand-in for the automation layer's carrier: a screen of a
// given region, a pointer, and a log of every event it was asked to send.

#include "app/tools/desktop/automation.h"
#include "app/tools/desktop/desk_control.h"

#include <QImage>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace zephra::test {

struct FakeScreen {
    tools::desk_control::Region screen{0, 0, 1920, 1080};
    QPoint pointer{500, 500};
    std::uint64_t generation = 0;
    std::vector<std::string> log;
    int grabs = 0;
    int screen_queries = 0;
    QColor fill{40, 90, 160};
    // Fails the matching operation ("button", "move", "key:<name>", "grab")
    // the n-th time it happens.
    std::string fail_on;
    int fail_nth = 0;
    std::string fail_message = "refused";
    bool system_error = false;
    // Runs after each wheel event is logged (a user moving the pointer meanwhile).
    std::function<void()> on_wheel;

    void maybe_fail(const std::string& what) {
        if (what != fail_on || fail_nth <= 0 || --fail_nth != 0) return;
        if (system_error) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), fail_message);
        throw std::runtime_error(fail_message);
    }
};

class FakeInput final : public tools::desk_control::InputBackend {
public:
    explicit FakeInput(std::shared_ptr<FakeScreen> s) : s_(std::move(s)) {}
    std::string name() const override { return "FakeInput"; }
    tools::desk_control::Region primary_screen() override {
        ++s_->screen_queries;
        return s_->screen;
    }
    std::uint64_t layout_generation() override { return s_->generation; }
    QPoint pointer() override { return s_->pointer; }
    void move_to(int x, int y) override {
        s_->maybe_fail("move");
        s_->pointer = {x, y};
        s_->log.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    }
    void button(const std::string& b, bool down) override {
        s_->maybe_fail("button");
        s_->log.push_back(b + (down ? " down" : " up"));
    }
    void wheel(int v, int h) override {
        s_->log.push_back("wheel " + std::to_string(v) + "," + std::to_string(h));
        if (s_->on_wheel) s_->on_wheel();
    }
    bool key_known(const std::string& k) override { return k != "nosuchkey"; }
    void key(const std::string& k, bool down) override {
        s_->maybe_fail("key:" + k);
        s_->log.push_back("key " + k + (down ? " down" : " up"));
    }
    bool type_text(const std::string& t) override {
        s_->log.push_back("type " + t);
        return true;
    }
    QImage grab(const tools::desk_control::Region& r) override {
        s_->maybe_fail("grab");
        ++s_->grabs;
        QImage img(r.width, r.height, QImage::Format_RGB32);
        img.fill(s_->fill);
        return img;
    }

private:
    std::shared_ptr<FakeScreen> s_;
};

// Pointer moves of a glide are many; the tests mostly care where it ended.
inline std::vector<std::string> without_glide_steps(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const bool move = log[i].rfind("move ", 0) == 0;
        const bool next_move = i + 1 < log.size() && log[i + 1].rfind("move ", 0) == 0;
        if (move && next_move) continue;
        out.push_back(log[i]);
    }
    return out;
}

}  // namespace zephra::test
