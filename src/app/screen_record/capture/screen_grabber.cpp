#include "app/screen_record/capture/screen_grabber.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace zephra::screen_record {
namespace {

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::vector<MonitorGeometry>()>& source_override() {
    static std::function<std::vector<MonitorGeometry>()> f;
    return f;
}

std::vector<MonitorGeometry> x_display_list() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("cannot open the X display");
    const Window root = DefaultRootWindow(dpy);
    std::vector<MonitorGeometry> physical;
    int events = 0, errors = 0;
    if (XRRQueryExtension(dpy, &events, &errors)) {
        int n = 0;
        if (XRRMonitorInfo* mons = XRRGetMonitors(dpy, root, True, &n)) {
            for (int i = 0; i < n; ++i) {
                MonitorGeometry g{mons[i].x, mons[i].y, mons[i].width, mons[i].height};
                if (mons[i].primary) physical.insert(physical.begin(), g);
                else physical.push_back(g);
            }
            XRRFreeMonitors(mons);
        }
    }
    const int screen = DefaultScreen(dpy);
    MonitorGeometry all{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
    XCloseDisplay(dpy);
    if (physical.empty()) physical.push_back(all);
    std::vector<MonitorGeometry> list;
    list.reserve(physical.size() + 1);
    int min_x = physical[0].left, min_y = physical[0].top;
    int max_x = physical[0].left + physical[0].width, max_y = physical[0].top + physical[0].height;
    for (const auto& m : physical) {
        min_x = std::min(min_x, m.left);
        min_y = std::min(min_y, m.top);
        max_x = std::max(max_x, m.left + m.width);
        max_y = std::max(max_y, m.top + m.height);
    }
    list.push_back({min_x, min_y, max_x - min_x, max_y - min_y});
    list.insert(list.end(), physical.begin(), physical.end());
    return list;
}

}  // namespace

std::vector<MonitorGeometry> grabber_display_list() {
    std::function<std::vector<MonitorGeometry>()> f;
    {
        std::lock_guard lock(source_mutex());
        f = source_override();
    }
    return f ? f() : x_display_list();
}

std::optional<std::pair<double, double>> query_pointer_position() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    const bool ok = XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    if (!ok) return std::nullopt;
    return std::make_pair(double(rx), double(ry));
}

MonitorGeometry primary_monitor() { return grabber_display_list().at(1); }

void set_display_list_source_for_tests(std::function<std::vector<MonitorGeometry>()> source) {
    std::lock_guard lock(source_mutex());
    source_override() = std::move(source);
}

}  // namespace zephra::screen_record
