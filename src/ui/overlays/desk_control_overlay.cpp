#include "ui/overlays/desk_control_overlay.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

#include "app/platform/platform.h"
#include "ui/overlays/capture_exclude.h"
#include "ui/overlays/compositor_follow.h"
#include "ui/platform_window.h"

namespace zephra::ui {

const QColor DeskControlOverlay::ACCENT("#6c5ce7");

DeskControlOverlay::DeskControlOverlay() : QWidget(nullptr), anim_(this, "windowOpacity") {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                   Qt::NoDropShadowWindowHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    anim_.setDuration(FADE_MS);
    anim_.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&anim_, &QPropertyAnimation::finished, this, &DeskControlOverlay::_on_fade_finished);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::geometryChanged, this, &DeskControlOverlay::_reposition);
    compositor_check_.setInterval(COMPOSITOR_CHECK_MS);
    connect(&compositor_check_, &QTimer::timeout, this, &DeskControlOverlay::_follow_compositor);
    _reposition();
}

// With a compositing manager the whole strip shows; without one only the
// solid top edge, so that no black band covers the screen.
void DeskControlOverlay::_follow_compositor() {
    follow_compositor(*this, translucent_, [this] { setMask(QRegion(0, 0, width(), EDGE_PX)); });
}

void DeskControlOverlay::_reposition() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect g = screen->geometry();
    setGeometry(g.left(), g.top(), g.width(), HEIGHT);
    if (!translucent_) setMask(QRegion(0, 0, width(), EDGE_PX));
}

void DeskControlOverlay::showEvent(QShowEvent* event) {
    _follow_compositor();
    _reposition();
    QWidget::showEvent(event);
    PlatformWindow window(windowHandle());
    platform::harden_overlay_window(window.handle());
    compositor_check_.start();
    capture_exclude::apply(this);
    raise();
}

void DeskControlOverlay::fade_in() {
    fading_out_ = false;
    anim_.stop();
    if (isHidden()) {
        setWindowOpacity(0.0);
        _reposition();
        show();
    }
    anim_.setStartValue(windowOpacity());
    anim_.setEndValue(1.0);
    anim_.start();
}

void DeskControlOverlay::fade_out() {
    if (isHidden()) return;
    fading_out_ = true;
    anim_.stop();
    anim_.setStartValue(windowOpacity());
    anim_.setEndValue(0.0);
    anim_.start();
}

void DeskControlOverlay::_on_fade_finished() {
    if (fading_out_ && windowOpacity() <= 0.01) {
        hide();
        setWindowOpacity(1.0);
    }
    fading_out_ = false;
}

void DeskControlOverlay::hideEvent(QHideEvent* event) {
    compositor_check_.stop();
    QWidget::hideEvent(event);
}

void DeskControlOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!translucent_) {
        // Nothing blends without a manager: the edge in its full colour.
        p.fillRect(QRect(0, 0, width(), EDGE_PX), ACCENT);
        return;
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    QLinearGradient grad(0, EDGE_PX, 0, height());
    auto at = [](int alpha) {
        QColor c = ACCENT;
        c.setAlpha(alpha);
        return c;
    };
    grad.setColorAt(0.0, at(170));
    grad.setColorAt(0.18, at(95));
    grad.setColorAt(0.5, at(35));
    grad.setColorAt(1.0, at(0));
    p.fillRect(QRect(0, EDGE_PX, width(), height() - EDGE_PX), grad);
    p.fillRect(QRect(0, 0, width(), EDGE_PX), at(235));
}

}  // namespace zephra::ui
