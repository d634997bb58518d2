#include "app/agents/uitars/operators/overlay.h"

#include "app/agents/uitars/operators/pointer_driver.h"
#include "app/diag/console.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace zephra::agents::uitars {

namespace {

std::mutex& windows_mutex() {
    static std::mutex m;
    return m;
}

MarkerWindows& installed_windows() {
    static MarkerWindows w;
    return w;
}

MarkerWindows current_windows() {
    std::lock_guard lock(windows_mutex());
    return installed_windows();
}

void say_failed(const char* what) {
    diag::console_printf("[overlay] failed: %s\n", what);
}

}  // namespace

void set_marker_windows(MarkerWindows windows) {
    std::lock_guard lock(windows_mutex());
    installed_windows() = std::move(windows);
}

QRect marker_geometry(int x, int y, int size) {
    const int half = static_cast<int>(std::floor(size / 2.0));
    return QRect(x - half, y - half, size, size);
}

int markers_showing() {
    const MarkerWindows w = current_windows();
    return w.showing ? w.showing() : 0;
}

QPoint marker_window_point(int x, int y, double device_pixel_ratio) {
    // Quartz pointer coordinates are points, as Qt's are.
    if (operator_system() == platform::System::MacOS || device_pixel_ratio <= 0) return QPoint(x, y);
    return QPoint(static_cast<int>(std::nearbyint(x / device_pixel_ratio)),
                  static_cast<int>(std::nearbyint(y / device_pixel_ratio)));
}

void show_marker(int x, int y, int duration_ms, int size) {
    try {
        const MarkerWindows windows = current_windows();
        if (!windows.show) return;  // no window installed (a program without widgets)
        QCoreApplication* app = QCoreApplication::instance();
        if (!qobject_cast<QGuiApplication*>(app)) throw std::runtime_error("no GUI application");
        const bool queued = QMetaObject::invokeMethod(
            app,
            [x, y, duration_ms, size, show = windows.show] {
                try {
                    QScreen* screen = QGuiApplication::primaryScreen();
                    const QPoint at = marker_window_point(x, y, screen ? screen->devicePixelRatio() : 1.0);
                    show(marker_geometry(at.x(), at.y(), size), duration_ms, size);
                } catch (const std::exception& e) {
                    say_failed(e.what());
                }
            },
            Qt::QueuedConnection);
        if (!queued) throw std::runtime_error("could not reach the GUI thread");
    } catch (const std::exception& e) {
        say_failed(e.what());
    }
}

}  // namespace zephra::agents::uitars
