#include "app/tools/desktop/desk_control.h"

#include "app/agents/model_ids.h"
#include "app/diag/span_clock.h"
#include "app/platform/clipboard_paste.h"
#include "app/tools/desktop/desk_control_p.h"
#include "app/tools/desktop/desk_image.h"
#include "app/tools/desktop/x11_backend.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

#include <QSysInfo>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace zephra::tools::desk_control {

namespace {

// zlib level of the screenshot PNG: most of the size win of the default
// level at a fraction of its time on screen content.
constexpr int kPngLevel = 4;

struct Seams {
    std::mutex mutex;
    std::optional<std::string> platform;
    std::function<std::unique_ptr<InputBackend>()> automation_factory;
    std::function<std::shared_ptr<A11yClient>()> a11y_factory;
    bool target_set = false;
    std::optional<int> target;
    std::function<bool(const std::string&)> injector;
    std::function<void(double)> sleeper;
};

Seams& seams() {
    static Seams s;
    return s;
}

struct ModuleState {
    std::mutex setup_mutex;  // set-up and the handles it stores
    std::shared_ptr<Automation> automation;
    std::shared_ptr<A11yClient> a11y;
    bool initialized = false;

    std::mutex state_mutex;  // sizes and the monitor region
    std::optional<Size> last_shot, last_model;
    std::optional<Region> monitor_region;
    std::uint64_t region_generation = 0;
    bool region_tracks_layout = false;
};

ModuleState& state() {
    static ModuleState s;
    return s;
}

std::optional<int> target_monitor() {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    return s.target_set ? s.target : agents::TARGET_MONITOR;
}

std::string side_text(std::optional<int> v) { return !v || *v == 0 ? std::string("native") : std::to_string(*v); }

long long clamp_coord(long long v) { return std::clamp<long long>(v, -1000000000LL, 1000000000LL); }

}  // namespace

// ---- seams ------------------------------------------------------------------------

std::string running_platform() {
    {
        auto& s = seams();
        std::lock_guard lock(s.mutex);
        if (s.platform) return *s.platform;
    }
    const QString k = QSysInfo::kernelType();
    if (k == QLatin1String("darwin")) return "darwin";
    if (k == QLatin1String("winnt")) return "win32";
    return "linux";
}

void set_platform_for_tests(std::optional<std::string> platform) {
    std::lock_guard lock(seams().mutex);
    seams().platform = std::move(platform);
}

void set_automation_factory_for_tests(std::function<std::unique_ptr<InputBackend>()> factory) {
    std::lock_guard lock(seams().mutex);
    seams().automation_factory = std::move(factory);
}

void set_a11y_factory_for_tests(std::function<std::shared_ptr<A11yClient>()> factory) {
    std::lock_guard lock(seams().mutex);
    seams().a11y_factory = std::move(factory);
}

void set_target_monitor_for_tests(std::optional<int> index) {
    std::lock_guard lock(seams().mutex);
    seams().target_set = true;
    seams().target = index;
}

void set_text_injector_for_tests(std::function<bool(const std::string&)> injector) {
    std::lock_guard lock(seams().mutex);
    seams().injector = std::move(injector);
}

void set_sleeper_for_tests(std::function<void(double)> sleeper) {
    {
        std::lock_guard lock(seams().mutex);
        seams().sleeper = sleeper;
    }
    std::lock_guard lock(state().setup_mutex);
    if (state().automation) state().automation->set_sleeper(std::move(sleeper));
}

void reset_for_tests() {
    auto& st = state();
    {
        std::lock_guard lock(st.setup_mutex);
        st.automation.reset();
        st.a11y.reset();
        st.initialized = false;
    }
    {
        std::lock_guard lock(st.state_mutex);
        st.last_shot.reset();
        st.last_model.reset();
        st.monitor_region.reset();
        st.region_generation = 0;
        st.region_tracks_layout = false;
    }
    std::lock_guard lock(seams().mutex);
    Seams& s = seams();
    s.platform.reset();
    s.automation_factory = nullptr;
    s.a11y_factory = nullptr;
    s.target_set = false;
    s.target.reset();
    s.injector = nullptr;
    s.sleeper = nullptr;
}

// ---- set-up -----------------------------------------------------------------------

void _ensure_imports() {
    auto& st = state();
    std::lock_guard lock(st.setup_mutex);
    if (st.initialized) return;
    std::function<std::unique_ptr<InputBackend>()> make_backend;
    std::function<std::shared_ptr<A11yClient>()> make_a11y;
    std::function<void(double)> sleeper;
    {
        std::lock_guard seams_lock(seams().mutex);
        make_backend = seams().automation_factory;
        make_a11y = seams().a11y_factory;
        sleeper = seams().sleeper;
    }
    // Images and the clipboard come with the program (Qt); the automation
    // layer is what has to be reached.
    // The system's carrier: user32 on Windows, Quartz on macOS, X11 elsewhere.
    const std::string system = running_platform();
    if (!make_backend) {
        if (system == "win32")
            make_backend = [] { return detail::win_backend(); };
        else if (system == "darwin")
            make_backend = [] { return detail::mac_backend(); };
        else
            make_backend = make_x11_backend;
    }
    auto automation = std::make_shared<Automation>(make_backend());
    st.automation = automation;
    // The accessibility client: UI Automation on Windows (none when it
    // cannot be loaded); no other system has one, so the focused-window text
    // stays empty there.
    if (!make_a11y && system == "win32" && detail::win_a11y.present()) make_a11y = [] { return detail::win_a11y(); };
    st.a11y = make_a11y ? make_a11y() : nullptr;
    automation->set_failsafe(true);
    automation->set_pause(0.05);
    if (sleeper) automation->set_sleeper(std::move(sleeper));
    st.initialized = true;
}

std::shared_ptr<Automation> _automation() {
    std::lock_guard lock(state().setup_mutex);
    return state().automation;
}

namespace detail {

constinit platform::SystemEntry<std::unique_ptr<InputBackend>()> win_backend("make_win_backend");
constinit platform::SystemEntry<std::unique_ptr<InputBackend>()> mac_backend("make_mac_backend");
constinit platform::SystemEntry<std::vector<Region>()> win_monitors("enumerate_monitors_win32");
constinit platform::SystemEntry<void(long long)> win_hscroll("_hscroll_win32");
constinit platform::SystemEntry<std::shared_ptr<A11yClient>()> win_a11y("make_a11y_win32");
constinit platform::SystemEntry<bool(const std::vector<std::string>&, double)> mac_post_hotkey("post_hotkey");

std::shared_ptr<Automation> automation() {
    _ensure_imports();
    std::lock_guard lock(state().setup_mutex);
    return state().automation;
}

std::shared_ptr<A11yClient> a11y_client() {
    std::lock_guard lock(state().setup_mutex);
    return state().a11y;
}

void sleep_for(double seconds) {
    std::function<void(double)> s;
    {
        std::lock_guard lock(seams().mutex);
        s = seams().sleeper;
    }
    if (s) return s(seconds);
    if (seconds < 0) throw std::invalid_argument("sleep length must be non-negative");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace detail

Region _resolve_monitor() {
    auto& st = state();
    std::lock_guard lock(st.state_mutex);
    if (st.monitor_region) {
        // Kept until the screen layout changes (resolution, monitors).
        if (!st.region_tracks_layout) return *st.monitor_region;
        if (detail::automation()->layout_generation() == st.region_generation) return *st.monitor_region;
    }
    const std::optional<int> target = target_monitor();
    auto primary = [&st] {
        auto a = detail::automation();
        st.region_generation = a->layout_generation();
        st.region_tracks_layout = true;
        return a->primary_screen();
    };
    Region region;
    if (!target || running_platform() != "win32") {
        region = primary();
    } else {
        const std::vector<Region> rects = detail::win_monitors();
        if (*target >= 0 && *target < static_cast<int>(rects.size())) {
            region = rects[*target];
            st.region_tracks_layout = false;
        } else {
            region = primary();
        }
        diag::console_printf("[Monitor] Using monitor %d: (%d, %d, %d, %d)\n", *target, region.left, region.top, region.width,
                    region.height);
    }
    st.monitor_region = region;
    return region;
}

// ---- capture ------------------------------------------------------------------------

std::optional<Size> last_shot_size() {
    std::lock_guard lock(state().state_mutex);
    return state().last_shot;
}

std::optional<Size> last_model_size() {
    std::lock_guard lock(state().state_mutex);
    return state().last_model;
}

std::string capture_screenshot_base64(std::optional<int> downscale_width, std::optional<int> downscale_height) {
    span_clock().log("screenshot_start", {{"target", side_text(downscale_width) + "x" + side_text(downscale_height)}});
    try {
        _ensure_imports();
        const auto a = detail::automation();
        const Region r = _resolve_monitor();
        QImage img = a->screenshot(r);
        const Size shot{img.width(), img.height()};
        {
            std::lock_guard lock(state().state_mutex);
            state().last_shot = shot;
        }
        const QPoint p = a->position();
        long long cx = static_cast<long long>(p.x()) - r.left, cy = static_cast<long long>(p.y()) - r.top;
        const int tw = downscale_width && *downscale_width > 0 ? *downscale_width : shot.first;
        const int th = downscale_height && *downscale_height > 0 ? *downscale_height : shot.second;
        if (tw != shot.first || th != shot.second) {
            const double sx = static_cast<double>(tw) / shot.first, sy = static_cast<double>(th) / shot.second;
            img = desk_image::resize_lanczos3(img, tw, th);
            cx = static_cast<long long>(std::nearbyint(static_cast<double>(cx) * sx));
            cy = static_cast<long long>(std::nearbyint(static_cast<double>(cy) * sy));
        }
        {
            std::lock_guard lock(state().state_mutex);
            state().last_model = Size{tw, th};
        }
        _draw_cursor(img, cx, cy);
        const std::string png = desk_image::encode_png(img, kPngLevel);
        std::string b64 = desk_image::base64_encode(png);
        span_clock().log("screenshot_end", {{"size", std::to_string(img.width()) + "x" + std::to_string(img.height())},
                                            {"bytes_kb", static_cast<long long>(png.size() / 1024)}});
        return b64;
    } catch (const std::system_error& e) {
        const std::string m = utils::ascii_lower(e.what());
        if (m.find("authoriz") != std::string::npos || m.find("permission") != std::string::npos ||
            (m.find("screen") != std::string::npos && m.find("record") != std::string::npos))
            std::throw_with_nested(PermissionError(SCREEN_PERMISSION_MESSAGE));
        throw;
    }
}

// ---- coordinates -------------------------------------------------------------------

std::pair<int, int> _safe_xy(long long x, long long y) {
    _ensure_imports();
    const Region r = _resolve_monitor();
    const long long l = r.left, t = r.top, w = r.width, h = r.height;
    x = std::max(l, std::min(x, l + w - 1));
    y = std::max(t, std::min(y, t + h - 1));
    const bool corner = (x == l || x == l + w - 1) && (y == t || y == t + h - 1);
    if (corner) {
        x = std::max(l + 1, std::min(x, l + w - 2));
        y = std::max(t + 1, std::min(y, t + h - 2));
    }
    return {static_cast<int>(x), static_cast<int>(y)};
}

std::pair<int, int> _to_screen_xy(long long x, long long y) {
    const Region r = _resolve_monitor();
    std::optional<Size> shot, model;
    {
        std::lock_guard lock(state().state_mutex);
        shot = state().last_shot;
        model = state().last_model;
    }
    if (!shot || !model) {
        // No capture yet: the model still thinks in the model-space size,
        // so map from that against the monitor rather than 1:1.
        shot = Size{r.width, r.height};
        model = Size{agents::DOWNSCALE_WIDTH.value_or(r.width), agents::DOWNSCALE_HEIGHT.value_or(r.height)};
    }
    x = clamp_coord(x);
    y = clamp_coord(y);
    if (model->first <= 0 || model->second <= 0) return _safe_xy(x + r.left, y + r.top);
    const double qx = static_cast<double>(x * shot->first) / model->first;
    const double qy = static_cast<double>(y * shot->second) / model->second;
    return _safe_xy(static_cast<long long>(std::nearbyint(qx)) + r.left,
                    static_cast<long long>(std::nearbyint(qy)) + r.top);
}

// ---- pointer arrow -------------------------------------------------------------------

void _draw_cursor(QImage& img, long long x, long long y) {
    x = std::clamp<long long>(x, -100000, 1000000);
    y = std::clamp<long long>(y, -100000, 1000000);
    desk_image::draw_pointer_arrow(img, static_cast<int>(x), static_cast<int>(y));
}

// ---- keys and typing -------------------------------------------------------------------

std::string _map_key(const std::string& key) {
    struct Alias {
        const char* alias;
        const char* mac;
        const char* other;
    };
    static constexpr Alias kAliases[] = {
        {"space", "space", "space"},       {"enter", "enter", "enter"},     {"return", "enter", "enter"},
        {"tab", "tab", "tab"},             {"esc", "esc", "esc"},           {"escape", "esc", "esc"},
        {"backspace", "backspace", "backspace"}, {"delete", "delete", "delete"}, {"up", "up", "up"},
        {"down", "down", "down"},          {"left", "left", "left"},        {"right", "right", "right"},
        {"arrowup", "up", "up"},           {"arrowdown", "down", "down"},   {"arrowleft", "left", "left"},
        {"arrowright", "right", "right"},  {"ctrl", "command", "ctrl"},     {"control", "command", "ctrl"},
        {"alt", "option", "alt"},          {"shift", "shift", "shift"},     {"meta", "command", "win"},
        {"cmd", "command", "win"},         {"command", "command", "win"},   {"super", "command", "win"},
        {"win", "win", "win"},             {"start", "command", "win"},
    };
    const std::string k = utils::ascii_lower(utils::trim(key));
    const bool mac = running_platform() == "darwin";
    for (const auto& a : kAliases)
        if (k == a.alias) return mac ? a.mac : a.other;
    return k;
}

std::vector<std::string> normalize_press_keys(const std::vector<std::string>& raw_keys) {
    std::vector<std::string> kept;
    for (const auto& k : raw_keys) {
        std::string t = utils::trim(k);
        if (!t.empty()) kept.push_back(std::move(t));
    }
    if (kept.empty()) return {};
    if (kept.size() == 1) {
        const std::string k = utils::ascii_lower(kept[0]);
        if (running_platform() == "darwin" && (k == "win" || k == "start" || k == "super")) return {"command", "space"};
        if (k == "send" || k == "chat_send") return {"enter"};
    }
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (const auto& k : kept) out.push_back(_map_key(k));
    return out;
}

bool _type_text(const std::string& text) {
    _ensure_imports();
    std::function<bool(const std::string&)> injector;
    {
        std::lock_guard lock(seams().mutex);
        injector = seams().injector;
    }
    if (text.empty()) return false;
    // Pasted at the focus; typed key by key when the paste cannot be made.
    const bool pasted = injector ? injector(text) : platform::clipboard_paste::paste_text_at_focus(text);
    if (pasted) return true;
    return detail::automation()->type_text(text);
}

// ---- the turn loop's view -------------------------------------------------------------

namespace {

class DeskControlService final : public agents::DeskControl {
public:
    std::string capture_screenshot_base64(std::optional<int> width, std::optional<int> height) override {
        return desk_control::capture_screenshot_base64(width, height);
    }
    std::string describe_actions(const std::vector<ActionProxy>& actions) override {
        return desk_control::describe_actions(actions);
    }
    void execute_action(const ActionProxy& action) override { desk_control::execute_action(action); }
    std::optional<std::string> get_focused_window_text() override { return desk_control::get_focused_window_text(); }
    void pause(double seconds) override { detail::sleep_for(seconds); }
};

}  // namespace

std::shared_ptr<agents::DeskControl> make_desk_control() { return std::make_shared<DeskControlService>(); }

}  // namespace zephra::tools::desk_control
