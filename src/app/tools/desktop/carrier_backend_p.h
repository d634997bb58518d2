#pragma once

// An automation backend that hands every call to a platform input carrier
// (the macOS and Windows carriers share this shape).

#include "app/tools/desktop/automation.h"

#include <QImage>
#include <QPoint>
#include <QRect>

#include <string>
#include <utility>

namespace zephra::tools::desk_control {

template <class Carrier>
class CarrierBackend final : public InputBackend {
public:
    explicit CarrierBackend(std::string name) : name_(std::move(name)) {}

    std::string name() const override { return name_; }
    Region primary_screen() override {
        const QRect r = input_.primary_monitor();
        return {r.x(), r.y(), r.width(), r.height()};
    }
    std::uint64_t layout_generation() override { return input_.layout_generation(); }
    QPoint pointer() override { return input_.pointer(); }
    void move_to(int x, int y) override { input_.move_to(x, y); }
    void button(const std::string& button, bool down) override { input_.button(button, down); }
    void wheel(int v, int h) override { input_.wheel(v, h); }
    bool key_known(const std::string& key) override { return input_.key_known(key); }
    void key(const std::string& key, bool down) override { input_.key(key, down); }
    bool type_text(const std::string& utf8) override { return input_.type_text(utf8); }
    QImage grab(const Region& r) override { return input_.grab(QRect(r.left, r.top, r.width, r.height)); }

private:
    std::string name_;
    Carrier input_;
};

}  // namespace zephra::tools::desk_control
