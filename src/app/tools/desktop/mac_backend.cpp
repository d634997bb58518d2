#include "app/tools/desktop/mac_backend.h"

#include "app/platform/mac/mac_quartz_input.h"

namespace zephra::tools::desk_control {

namespace {

class MacBackend final : public InputBackend {
public:
    std::string name() const override { return "Quartz"; }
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
    platform::mac::QuartzInputCarrier input_;
};

}  // namespace

std::unique_ptr<InputBackend> make_mac_backend() { return std::make_unique<MacBackend>(); }

}  // namespace zephra::tools::desk_control
