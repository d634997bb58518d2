#include "ui/style/focus_mark.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPen>

namespace zephra::ui {

void paint_focus_outline(QPainter& p, const QRectF& r, double radius) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor::fromRgb(FOCUS_ACCENT), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
    p.restore();
}

void paint_focus_ring(QPainter& p, const QRectF& circle) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgb(FOCUS_ACCENT), 2.0));
    p.drawEllipse(circle.adjusted(1, 1, -1, -1));
    p.setPen(QPen(Qt::white, 1.5));
    p.drawEllipse(circle.adjusted(2.75, 2.75, -2.75, -2.75));
    p.restore();
}

KeyboardFocusShown::KeyboardFocusShown(QWidget* target) : QObject(target) { target->installEventFilter(this); }

void KeyboardFocusShown::set(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    emit changed(shown);
}

bool KeyboardFocusShown::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::FocusIn:
        switch (static_cast<QFocusEvent*>(event)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
            set(true);
            break;
        case Qt::PopupFocusReason:
        case Qt::ActiveWindowFocusReason:
            break;  // back from a menu or another window: as it was
        default:
            set(false);
        }
        break;
    case QEvent::FocusOut: {
        const Qt::FocusReason why = static_cast<QFocusEvent*>(event)->reason();
        if (why != Qt::PopupFocusReason && why != Qt::ActiveWindowFocusReason) set(false);
        break;
    }
    case QEvent::KeyPress:
        set(true);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

_FocusFrame::_FocusFrame(QAbstractScrollArea* area) : QWidget(area) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(area->rect());
    hide();
    area->installEventFilter(this);
    auto* shown = new KeyboardFocusShown(area);
    connect(shown, &KeyboardFocusShown::changed, this, [this](bool on) {
        if (on) raise();
        setVisible(on);
    });
}

bool _FocusFrame::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) setGeometry(static_cast<QWidget*>(watched)->rect());
    return QWidget::eventFilter(watched, event);
}

void _FocusFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(QPen(QColor::fromRgb(FOCUS_ACCENT), 2.0));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

void add_focus_frame(QAbstractScrollArea* area) { new _FocusFrame(area); }

}  // namespace zephra::ui
