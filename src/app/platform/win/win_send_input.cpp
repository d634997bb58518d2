#include "app/platform/win/win_send_input.h"

#include <cstring>
#include <stdexcept>

namespace zephra::platform::win {

std::optional<SendInputCarrier::VirtualKey> SendInputCarrier::virtual_key(const std::string& name) {
    return input_core::virtual_key(name);
}

QRect SendInputCarrier::primary_monitor() {
    const auto [w, h] = input_core::primary_size();
    return QRect(0, 0, w, h);
}

std::uint64_t SendInputCarrier::layout_generation() {
    std::vector<std::int32_t> layout = input_core::layout_signature();
    std::lock_guard lock(mutex_);
    if (layout != last_layout_) {
        if (!last_layout_.empty()) ++generation_;
        last_layout_ = std::move(layout);
    }
    return generation_;
}

QPoint SendInputCarrier::pointer() {
    const auto [x, y] = input_core::cursor();
    return QPoint(x, y);
}

void SendInputCarrier::move_to(int x, int y) { input_core::move_to(x, y); }

void SendInputCarrier::button(const std::string& name, bool down) { input_core::button(name, down); }

void SendInputCarrier::wheel(int vertical_clicks, int horizontal_clicks) {
    input_core::wheel(vertical_clicks, horizontal_clicks);
}

bool SendInputCarrier::key_known(const std::string& name) { return virtual_key(name).has_value(); }

void SendInputCarrier::key(const std::string& name, bool down) { input_core::key(name, down); }

bool SendInputCarrier::type_text(const std::string& utf8) { return input_core::type_text(utf8); }

QImage SendInputCarrier::grab(const QRect& r) {
    const std::vector<std::uint32_t> pixels = input_core::grab(r.x(), r.y(), r.width(), r.height());
    QImage out(r.width(), r.height(), QImage::Format_RGB32);
    for (int y = 0; y < r.height(); ++y)
        std::memcpy(out.scanLine(y), pixels.data() + static_cast<std::size_t>(y) * r.width(),
                    static_cast<std::size_t>(r.width()) * 4);
    return out;
}

}  // namespace zephra::platform::win
