#include "ui/style/icon_buttons.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "ui/style/focus_mark.h"
#include "ui/style/icons.h"

namespace zephra::ui {

namespace {

using Painter = std::function<void(QPainter&, QPointF, double, const QColor&)>;

void paint_settings(QPainter& p, QPointF c, double s, const QColor& ink) {
    QSvgRenderer* svg = svg_renderer(QStringLiteral("settings.svg"));
    if (!svg || !svg->isValid()) return;
    const double ratio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    const int px = std::max(1, static_cast<int>(std::lround(s * ratio)));
    QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(ratio);
    img.fill(Qt::transparent);
    {
        QPainter ip(&img);
        ip.setRenderHint(QPainter::Antialiasing, true);
        svg->render(&ip, QRectF(0, 0, s, s));
        // Keep the drawing's shape only, in the ink.
        ip.setCompositionMode(QPainter::CompositionMode_SourceIn);
        ip.fillRect(QRectF(0, 0, s, s), ink);
    }
    p.drawImage(QPointF(c.x() - s / 2, c.y() - s / 2), img);
}

void paint_pause(QPainter& p, QPointF c, double s, const QColor& ink) {
    const double bar = 0.3 * s, gap = 0.22 * s, r = 0.4 * bar;
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRoundedRect(QRectF(c.x() - gap / 2 - bar, c.y() - s / 2, bar, s), r, r);
    p.drawRoundedRect(QRectF(c.x() + gap / 2, c.y() - s / 2, bar, s), r, r);
}

void paint_play(QPainter& p, QPointF c, double s, const QColor& ink) {
    const double w = 0.86 * s, x0 = c.x() - w / 2 + 0.08 * s;
    QPainterPath path;
    path.moveTo(x0, c.y() - s / 2);
    path.lineTo(x0, c.y() + s / 2);
    path.lineTo(x0 + w, c.y());
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(path);
}

void paint_close(QPainter& p, QPointF c, double s, const QColor& ink) {
    QPen pen(ink, std::max(1.4, 0.16 * s));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const double l = std::round(c.x() - s / 2), r = std::round(c.x() + s / 2);
    const double t = std::round(c.y() - s / 2), b = std::round(c.y() + s / 2);
    p.drawLine(QPointF(l, t), QPointF(r, b));
    p.drawLine(QPointF(r, t), QPointF(l, b));
}

void paint_filter(QPainter& p, QPointF c, double s, const QColor& ink) {
    QPen pen(ink, std::max(1.3, 0.12 * s));
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const double top = c.y() - s / 2, bottom = c.y() + s / 2, neck = top + 0.42 * s;
    QPainterPath path;
    path.moveTo(c.x() - s / 2, top);
    path.lineTo(c.x() + s / 2, top);
    path.lineTo(c.x() + 0.15 * s, neck);
    path.lineTo(c.x() + 0.15 * s, bottom);
    path.lineTo(c.x() - 0.15 * s, bottom);
    path.lineTo(c.x() - 0.15 * s, neck);
    path.closeSubpath();
    p.drawPath(path);
}

const std::map<QString, Painter>& painters() {
    static const std::map<QString, Painter> table = {
        {QStringLiteral("settings"), paint_settings}, {QStringLiteral("pause"), paint_pause},
        {QStringLiteral("play"), paint_play},         {QStringLiteral("close"), paint_close},
        {QStringLiteral("filter"), paint_filter},
    };
    return table;
}

}  // namespace

void paint_icon_glyph(QPainter& p, const QString& kind, QPointF center, double s, const QColor& ink) {
    auto it = painters().find(kind);
    if (it == painters().end()) return;  // unknown kinds draw nothing
    p.save();
    it->second(p, center, s, ink);
    p.restore();
}

_IconButtonBase::_IconButtonBase(const QString& kind, int size, QWidget* parent) : QPushButton(parent), kind_(kind) {
    setFlat(true);
    setFixedSize(size, size);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab; a click leaves the focus where it was, so the focus
    // mark shows only to a keyboard user.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover, true);
    setMouseTracking(true);
}

void _IconButtonBase::set_kind(const QString& kind) {
    if (kind == kind_) return;
    kind_ = kind;
    update();
}

void _IconButtonBase::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    update();
}

void _IconButtonBase::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    update();
}

GhostIconButton::GhostIconButton(const QString& kind, int size, const QColor& ink, const QColor& ink_hover,
                                 const QColor& hover_bg, QWidget* parent)
    : _IconButtonBase(kind, size, parent), ink_(ink), ink_hover_(ink_hover), hover_bg_(hover_bg), radius_(size / 4 + 2) {}

void GhostIconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const bool hot = underMouse() || isDown();
    if (hot) {
        const QColor bg = isDown() ? hover_bg_.darker(110) : hover_bg_;
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }
    const double s = width() * (kind_ == QLatin1String("settings") ? 0.6 : 0.5);
    paint_icon_glyph(p, kind_, QRectF(rect()).center(), s, hot ? ink_hover_ : ink_);
    if (hasFocus()) paint_focus_outline(p, QRectF(rect()), radius_);
}

FilledCircleIconButton::FilledCircleIconButton(const QString& kind, const QColor& color, int size, QWidget* parent)
    : _IconButtonBase(kind, size, parent), color_(color) {}

void FilledCircleIconButton::set_state(const QString& kind, const QColor& color) {
    kind_ = kind;
    color_ = color;
    update();
}

void FilledCircleIconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QColor fill = color_;
    if (!isEnabled()) {
        fill = QColor("#d0d0d8");
    } else if (isDown()) {
        fill = color_.darker(118);
    } else if (underMouse()) {
        fill = color_.darker(108);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(rect()));
    const double s = width() * (kind_ == QLatin1String("settings") ? 0.6 : 0.42);
    paint_icon_glyph(p, kind_, QRectF(rect()).center(), s, Qt::white);
    if (hasFocus()) paint_focus_ring(p, QRectF(rect()));
}

}  // namespace zephra::ui
