#include "app/agents/uitars/operators/overlay.h"

#include "app/agents/uitars/operators/pointer_driver.h"
#include "app/platform/system_entries.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QRasterWindow>
#include <QScreen>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>

namespace zephra::agents::uitars {

namespace {

std::atomic<int> g_showing{0};

class MarkerWindow final : public QRasterWindow {
public:
    explicit MarkerWindow(int size) : size_(size) {
        setFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint |
                 Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput);
        setOpacity(0.75);
        ++g_showing;
    }
    ~MarkerWindow() override { --g_showing; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, 0, size_, size_), Qt::red);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(Qt::red);
        p.drawEllipse(QRectF(2, 2, size_ - 4, size_ - 4));
    }

private:
    int size_;
};

void say_failed(const char* what) {
    std::printf("[overlay] failed: %s\n", what);
    std::fflush(stdout);
}

}  // namespace

QRect marker_geometry(int x, int y, int size) {
    const int half = static_cast<int>(std::floor(size / 2.0));
    return QRect(x - half, y - half, size, size);
}

int markers_showing() { return g_showing.load(); }

QPoint marker_window_point(int x, int y, double device_pixel_ratio) {
    // Quartz pointer coordinates are points, as Qt's are.
    if (operator_system() == platform::System::MacOS || device_pixel_ratio <= 0) return QPoint(x, y);
    return QPoint(static_cast<int>(std::nearbyint(x / device_pixel_ratio)),
                  static_cast<int>(std::nearbyint(y / device_pixel_ratio)));
}

void show_marker(int x, int y, int duration_ms, int size) {
    try {
        QCoreApplication* app = QCoreApplication::instance();
        if (!qobject_cast<QGuiApplication*>(app)) throw std::runtime_error("no GUI application");
        const bool queued = QMetaObject::invokeMethod(
            app,
            [x, y, duration_ms, size] {
                try {
                    QScreen* screen = QGuiApplication::primaryScreen();
                    const QPoint at = marker_window_point(x, y, screen ? screen->devicePixelRatio() : 1.0);
                    auto* w = new MarkerWindow(size);
                    w->setGeometry(marker_geometry(at.x(), at.y(), size));
                    if (operator_system() == platform::System::MacOS) {
                        // Showing it must not bring this application to the
                        // front; without that style it is shown all the same.
                        try {
                            platform::mac_entries::make_non_activating(w);
                        } catch (const std::exception&) {
                        }
                    }
                    w->show();
                    QTimer::singleShot(std::max(0, duration_ms), w, [w] { w->deleteLater(); });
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
