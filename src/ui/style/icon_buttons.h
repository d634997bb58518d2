#pragma once

// Small square buttons that paint their own glyph: a ghost button (glyph
// only, a rounded highlight under the mouse) and a filled circle with a
// white glyph. Glyph kinds: "settings", "pause", "play", "close", "filter".

#include <QColor>
#include <QPushButton>
#include <QString>

namespace zephra::ui {

class _IconButtonBase : public QPushButton {
    Q_OBJECT
public:
    _IconButtonBase(const QString& kind, int size, QWidget* parent);
    QString kind() const { return kind_; }
    // Changes the glyph; repaints only when the kind differs.
    void set_kind(const QString& kind);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    QString kind_;
};

class GhostIconButton final : public _IconButtonBase {
    Q_OBJECT
public:
    explicit GhostIconButton(const QString& kind, int size = 30, const QColor& ink = QColor("#8e8ea0"),
                             const QColor& ink_hover = QColor("#4a4a5a"), const QColor& hover_bg = QColor("#eeeef1"),
                             QWidget* parent = nullptr);
    int radius() const { return radius_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor ink_, ink_hover_, hover_bg_;
    int radius_;
};

class FilledCircleIconButton final : public _IconButtonBase {
    Q_OBJECT
public:
    explicit FilledCircleIconButton(const QString& kind, const QColor& color = QColor("#6c5ce7"), int size = 30,
                                    QWidget* parent = nullptr);
    QColor color() const { return color_; }
    // Glyph and colour together; always repaints.
    void set_state(const QString& kind, const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

// Draws the glyph `kind` of size `s` centred on `center` in `ink` (exposed
// for the buttons' tests).
void paint_icon_glyph(class QPainter& p, const QString& kind, QPointF center, double s, const QColor& ink);

}  // namespace zephra::ui
