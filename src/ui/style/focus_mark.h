#pragma once

// Keyboard focus, shown in the accent colour and in each control's own
// shape. Buttons that paint themselves draw their mark with the two paint
// helpers. A control that also takes the focus from a click (the
// conversation list, the message area) shows it once the keyboard is in use
// there: the user who clicked knows where the focus went.

#include <QObject>
#include <QRectF>
#include <QRgb>
#include <QWidget>

class QAbstractScrollArea;
class QPainter;

namespace zephra::ui {

inline constexpr QRgb FOCUS_ACCENT = 0xff6c5ce7;

// A rounded rectangle's mark: a 1.5 px accent line along the inside of its
// edge.
void paint_focus_outline(QPainter& p, const QRectF& r, double radius);
// A circle's mark: an accent ring on its edge with a white ring inside it,
// so it shows on any fill, the accent's own included.
void paint_focus_ring(QPainter& p, const QRectF& circle);

// Whether `target`'s focus is to be shown: it came with Tab, Backtab or a
// shortcut, or a key was pressed there since. A click or the program's own
// setFocus shows nothing until then; a popup or another window that takes
// the focus for a while leaves the answer as it was.
class KeyboardFocusShown final : public QObject {
    Q_OBJECT
public:
    explicit KeyboardFocusShown(QWidget* target);
    bool shown() const { return shown_; }

signals:
    void changed(bool shown);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set(bool shown);
    bool shown_ = false;
};

// An accent frame along the edges of a scroll area whose contents would
// paint over a border of its own, shown while its focus is (above).
class _FocusFrame final : public QWidget {
    Q_OBJECT
public:
    explicit _FocusFrame(QAbstractScrollArea* area);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

void add_focus_frame(QAbstractScrollArea* area);

}  // namespace zephra::ui
