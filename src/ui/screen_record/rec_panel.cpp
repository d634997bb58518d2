#include "ui/screen_record/rec_panel.h"

#include "app/i18n/i18n.h"
#include "app/platform/os_facts.h"
#include "app/platform/platform.h"
#include "ui/overlays/capture_exclude.h"
#include "ui/overlays/compositor_follow.h"
#include "ui/platform_window.h"
#include "ui/style/cut_shape.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zephra::ui {

namespace {

std::function<double()>& bar_clock() {
    static std::function<double()> clock;
    return clock;
}

double wall_now() {
    if (bar_clock()) return bar_clock()();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

const char* const kDotOn = "color: #e74c3c; font-size: 13px;";
const char* const kDotOff = "color: rgba(231, 76, 60, 0); font-size: 13px;";

}  // namespace

// ---- microphone indicator -------------------------------------------------------------------

_AudioLevelIndicator::_AudioLevelIndicator(QWidget* parent) : QWidget(parent) {
    _tooltip_text = qtr("rec_bar.mic_click_to_enable");
    setFixedSize(ICON_W + 4 + SEG_COUNT * SEG_W + (SEG_COUNT - 1) * SEG_GAP, 18);
    setCursor(Qt::PointingHandCursor);
    setToolTip(_tooltip_text);
}

void _AudioLevelIndicator::request_repaint() {
    ++repaints_;
    update();
}

void _AudioLevelIndicator::set_level(double level) {
    level = std::isnan(level) ? 1.0 : std::max(0.0, std::min(1.0, level));
    if (std::fabs(level - _level) < 0.01) return;
    _level = level;
    request_repaint();
}

void _AudioLevelIndicator::set_state(const QString& state, const std::optional<QString>& error) {
    if (state == _state && !error && state != QLatin1String("error")) return;
    _state = state;
    if (state == QLatin1String("on")) {
        _tooltip_text = qtr("rec_bar.mic_click_to_disable");
    } else if (state == QLatin1String("error")) {
        if (error && !error->isEmpty() && error->toLower().contains(QLatin1String("permission")))
            _tooltip_text = qtr("rec_bar.mic_permission_denied");
        else
            _tooltip_text = qtr("rec_bar.mic_error", {{"err", error ? *error : QString()}});
    } else {
        _tooltip_text = qtr("rec_bar.mic_click_to_enable");
    }
    setToolTip(_tooltip_text);
    if (state != QLatin1String("on")) _level = 0.0;
    request_repaint();
}

void _AudioLevelIndicator::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void _AudioLevelIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const bool on = _state == QLatin1String("on");
    const bool err = _state == QLatin1String("error");
    const int cy = height() / 2;
    const int ix = 0;
    const QColor icon(on ? QStringLiteral("white") : QStringLiteral("#7d8a99"));
    p.setPen(QPen(icon, 1.4));
    p.setBrush(icon);
    p.drawRoundedRect(QRectF(ix + 4, cy - 6, 6, 9), 3, 3);
    p.drawLine(ix + 7, cy + 4, ix + 7, cy + 7);
    p.drawLine(ix + 4, cy + 7, ix + 10, cy + 7);
    if (!on) {
        p.setPen(QPen(QColor(30, 30, 36), 3.2));
        p.drawLine(ix + 1, cy - 7, ix + 13, cy + 7);
        p.setPen(QPen(QColor(err ? "#e74c3c" : "#cdd1d6"), 1.8));
        p.drawLine(ix + 1, cy - 7, ix + 13, cy + 7);
    }
    const int bx = ICON_W + 4;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < SEG_COUNT; ++i) {
        const bool lit = on && _level >= SEG_THRESHOLDS[i];
        QColor c("#454852");
        if (on && lit) c = QColor(i >= SEG_CLIP_FROM ? "#e74c3c" : "#2ecc71");
        const int h = SEG_H_BASE + i;
        p.fillRect(QRect(bx + i * (SEG_W + SEG_GAP), cy - h / 2, SEG_W, h), c);
    }
    p.end();
}

// ---- the bar -----------------------------------------------------------------------------------

void FloatingRecorderBar::set_clock_for_tests(std::function<double()> clock) { bar_clock() = std::move(clock); }

QString FloatingRecorderBar::_btn_style(const QString& bg) {
    return QStringLiteral("QPushButton { background: ") + bg +
           QStringLiteral("; color: white; border: none;border-radius: 6px; padding: 3px 8px; font-size: 11px; "
                          "}QPushButton:hover { background: white; color: ") +
           bg + QStringLiteral("; }");
}

FloatingRecorderBar::FloatingRecorderBar(QWidget* parent) : QWidget(parent) {
    Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    flags |= platform::kIsMacOs ? Qt::Window : Qt::Tool;
    setWindowFlags(flags);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setWindowOpacity(0.85);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 8, 6);
    row->setSpacing(8);
    _dot = new QLabel(QString::fromUtf8("\u25CF"), this);
    _dot->setStyleSheet(QString::fromLatin1(kDotOn));
    row->addWidget(_dot);
    _label = new QLabel(QStringLiteral("REC 0:00"), this);
    _label->setStyleSheet(QStringLiteral("color: white; font-size: 12px; font-weight: bold;"));
    row->addWidget(_label, 1);
    if (RECORDING_MIC_UI_ENABLED) {
        _audio_indicator = new _AudioLevelIndicator(this);
        connect(_audio_indicator, &_AudioLevelIndicator::clicked, this, &FloatingRecorderBar::mic_clicked);
        row->addWidget(_audio_indicator);
    }
    stop_btn = new QPushButton(qtr("rec_bar.stop"), this);
    stop_btn->setCursor(Qt::PointingHandCursor);
    stop_btn->setStyleSheet(_btn_style(QStringLiteral("#27ae60")));
    connect(stop_btn, &QPushButton::clicked, this, &FloatingRecorderBar::stop_clicked);
    row->addWidget(stop_btn);
    cancel_btn = new QPushButton(QString::fromUtf8("\u2715"), this);
    cancel_btn->setCursor(Qt::PointingHandCursor);
    cancel_btn->setFixedSize(24, 24);
    cancel_btn->setStyleSheet(_btn_style(QStringLiteral("#7f8c8d")));
    connect(cancel_btn, &QPushButton::clicked, this, &FloatingRecorderBar::cancel_clicked);
    row->addWidget(cancel_btn);

    setFixedSize(220 + (_audio_indicator ? _audio_indicator->width() + 8 : 0), 44);

    _timer.setInterval(500);
    connect(&_timer, &QTimer::timeout, this, &FloatingRecorderBar::_tick);
    _blink_timer.setInterval(700);
    connect(&_blink_timer, &QTimer::timeout, this, &FloatingRecorderBar::_blink);
    compositor_check_.setInterval(COMPOSITOR_CHECK_MS);
    connect(&compositor_check_, &QTimer::timeout, this, &FloatingRecorderBar::_follow_compositor);
}

void FloatingRecorderBar::start() {
    _start_ts = wall_now();
    _auto_stop_fired = false;
    _timer.start();
    _blink_timer.start();
    _tick();
    _anchor_top_center();
    show();
    raise();
}

void FloatingRecorderBar::stop() {
    _timer.stop();
    _blink_timer.stop();
    hide();
}

void FloatingRecorderBar::update_audio_level(double level) {
    if (_audio_indicator) _audio_indicator->set_level(level);
}

void FloatingRecorderBar::set_audio_state(const QString& state, const std::optional<QString>& error) {
    if (_audio_indicator) _audio_indicator->set_state(state, error);
}

void FloatingRecorderBar::_tick() {
    if (!_start_ts) return;
    const long long elapsed = static_cast<long long>(std::trunc(wall_now() - *_start_ts));
    // Floor division, as the clock could step back a little.
    const long long minutes = elapsed >= 0 ? elapsed / 60 : -((-elapsed + 59) / 60);
    const long long seconds = elapsed - minutes * 60;
    _label->setText(QStringLiteral("REC %1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0')));
    if (!_auto_stop_fired && elapsed >= MAX_RECORDING_SECONDS) {
        _auto_stop_fired = true;
        emit auto_stopped();
        emit stop_clicked();
    }
}

void FloatingRecorderBar::_blink() {
    _dot_visible = !_dot_visible;
    _dot->setStyleSheet(QString::fromLatin1(_dot_visible ? kDotOn : kDotOff));
}

void FloatingRecorderBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!translucent_) {
        // Cut to its shape, nothing blends: the bar opaque, its outline
        // along the cut edge.
        paint_cut_rounded(p, rect(), RADIUS, QColor(30, 30, 36), QColor::fromRgb(CUT_OUTLINE));
        return;
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, width(), height()), RADIUS, RADIUS);
    p.fillPath(path, QColor(30, 30, 36, 220));
    p.end();
}

// With a compositing manager the rounded corners show what lies below;
// without one the window is cut to the rounded shape.
void FloatingRecorderBar::_follow_compositor() {
    follow_compositor(*this, translucent_, [this] { setMask(rounded_region(rect(), RADIUS)); });
}

void FloatingRecorderBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    _drag_offset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void FloatingRecorderBar::mouseMoveEvent(QMouseEvent* event) {
    if (!_drag_offset || !(event->buttons() & Qt::LeftButton)) return;
    move(event->globalPosition().toPoint() - *_drag_offset);
    event->accept();
}

void FloatingRecorderBar::mouseReleaseEvent(QMouseEvent* event) {
    _drag_offset.reset();
    event->accept();
}

void FloatingRecorderBar::showEvent(QShowEvent* event) {
    _follow_compositor();
    compositor_check_.start();
    QWidget::showEvent(event);
    _exclude_from_capture();
    // Only the macOS implementation acts.
    PlatformWindow window(windowHandle());
    platform::set_overlay_stays_visible_when_inactive(window.handle());
}

void FloatingRecorderBar::hideEvent(QHideEvent* event) {
    compositor_check_.stop();
    QWidget::hideEvent(event);
}

void FloatingRecorderBar::_exclude_from_capture() { capture_exclude::apply(this); }

void FloatingRecorderBar::_anchor_top_center() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect geo = screen->availableGeometry();
    const int x = geo.left() + (geo.width() - width()) / 2;
    move(x, geo.top() + 16);
}

}  // namespace zephra::ui
