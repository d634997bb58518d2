// The Windows paths of desktop control: monitor enumeration and the
// horizontal wheel, both through user32, and the accessibility client of the
// focused-window text over UI Automation.
#include "app/platform/win/win_api.h"
#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/desk_control_p.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zephra::tools::desk_control {

namespace win = platform::win_api;

std::vector<Region> detail::enumerate_monitors_win32() {
    std::vector<Region> out;
    const bool ok = win::enum_display_monitors([&out](const win::RECT& r) {
        out.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
        return true;
    });
    if (!ok) throw std::runtime_error("monitor enumeration failed");
    return out;
}

void _hscroll_win32(long long wheel_delta) {
    if (wheel_delta == 0) return;
    // A wheel message carries its amount in 16 signed bits, so a larger
    // amount would arrive cut (and often turned round): it goes as several
    // records of at most 273 notches, in one call. The callers refuse more
    // than a million notches; beyond that the amount is cut here too.
    constexpr long long kRecordMax = 273LL * WHEEL_DELTA;
    constexpr long long kTotalMax = 1'000'000LL * WHEEL_DELTA;
    long long left = std::clamp(wheel_delta, -kTotalMax, kTotalMax);
    std::vector<win::INPUT> records;
    while (left != 0) {
        const long long part = std::clamp(left, -kRecordMax, kRecordMax);
        win::INPUT input{};
        input.type = win::INPUT_MOUSE;
        input.u.mi.dwFlags = win::MOUSEEVENTF_HWHEEL;
        input.u.mi.mouseData = static_cast<std::uint32_t>(static_cast<unsigned long long>(part) & 0xFFFFFFFFull);
        records.push_back(input);
        left -= part;
    }
    win::send_input(static_cast<std::uint32_t>(records.size()), records.data(), static_cast<int>(sizeof(win::INPUT)));
}

namespace {

// One UI Automation element seen as an accessibility element; every read
// asks the system again.
class UiaElementView final : public A11yElement {
public:
    explicit UiaElementView(win::UiaElement element) : element_(std::move(element)) {}
    std::string control_type() override { return win::uia_control_type(element_); }
    std::string name() override { return win::uia_name(element_); }
    std::vector<std::shared_ptr<A11yElement>> children() override {
        std::vector<std::shared_ptr<A11yElement>> out;
        for (win::UiaElement& child : win::uia_children(element_))
            out.push_back(std::make_shared<UiaElementView>(std::move(child)));
        return out;
    }
    std::optional<std::string> value() override { return win::uia_value(element_); }
    std::optional<std::pair<double, double>> vertical_scroll() override { return win::uia_vertical_scroll(element_); }

private:
    win::UiaElement element_;
};

class UiaClient final : public A11yClient {
public:
    std::shared_ptr<A11yElement> foreground_window() override {
        win::UiaElement window = win::uia_foreground_window();
        if (!window) return nullptr;
        return std::make_shared<UiaElementView>(std::move(window));
    }
};

}  // namespace

std::shared_ptr<A11yClient> detail::make_a11y_win32() {
    if (!win::uia_client_present()) return nullptr;
    return std::make_shared<UiaClient>();
}

namespace {

[[maybe_unused]] const bool kEntriesFilled = [] {
    detail::win_monitors.install(&detail::enumerate_monitors_win32);
    detail::win_hscroll.install(&_hscroll_win32);
    detail::win_a11y.install(&detail::make_a11y_win32);
    return true;
}();

}  // namespace

}  // namespace zephra::tools::desk_control
