#include "ui/overlays/click_marker.h"

#include "app/agents/uitars/operators/overlay.h"
#include "app/agents/uitars/operators/pointer_driver.h"
#include "app/platform/system_entries.h"
#include "ui/platform_window.h"

#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <exception>

namespace zephra::ui {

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

// GUI thread.
void show_window(const QRect& geometry, int duration_ms, int size) {
    auto* w = new MarkerWindow(size);
    w->setGeometry(geometry);
    if (agents::uitars::operator_system() == platform::System::MacOS) {
        try {
            PlatformWindow window(w);
            platform::mac_entries::make_non_activating(window.handle());
        } catch (const std::exception&) {
            // Without the panel style the marker may bring this application
            // to the front; it is shown all the same.
        }
    }
    w->show();
    QTimer::singleShot(std::max(0, duration_ms), w, [w] { w->deleteLater(); });
}

}  // namespace

void install_click_markers() {
    agents::uitars::set_marker_windows({show_window, [] { return g_showing.load(); }});
}

}  // namespace zephra::ui
