#include "app/tools/desktop/x11_backend.h"

#include "app/platform/x11/xtest_input.h"

#include <stdexcept>

namespace zephra::tools::desk_control {

namespace {

class X11Backend final : public InputBackend {
public:
    X11Backend() : x_(platform::x11::XTestInput::open()) {}

    std::string name() const override { return "XTest"; }
    Region primary_screen() override {
        const QRect r = x_->primary_monitor();
        return {r.x(), r.y(), r.width(), r.height()};
    }
    std::uint64_t layout_generation() override { return x_->layout_generation(); }
    QPoint pointer() override { return x_->pointer(); }
    void move_to(int x, int y) override { x_->move_to(x, y); }
    void button(const std::string& button, bool down) override {
        int n = 0;
        if (button == "left" || button == "primary") n = 1;
        else if (button == "middle") n = 2;
        else if (button == "right" || button == "secondary") n = 3;
        else throw std::invalid_argument("unknown mouse button: '" + button + "'");
        x_->button(n, down);
    }
    void wheel(int v, int h) override { x_->wheel(v, h); }
    bool key_known(const std::string& key) override { return x_->key_known(key); }
    void key(const std::string& key, bool down) override { x_->key(key, down); }
    bool type_text(const std::string& utf8) override { return x_->type_text(utf8); }
    QImage grab(const Region& r) override { return x_->grab(QRect(r.left, r.top, r.width, r.height)); }

private:
    std::unique_ptr<platform::x11::XTestInput> x_;
};

}  // namespace

std::unique_ptr<InputBackend> make_x11_backend() { return std::make_unique<X11Backend>(); }

}  // namespace zephra::tools::desk_control
