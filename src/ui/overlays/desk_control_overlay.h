#pragma once

// The translucent purple strip along the top edge of the primary screen,
// shown while the agent operates the desktop. It never takes input and never
// activates; it fades in and out.

#include <QColor>
#include <QPropertyAnimation>
#include <QWidget>

namespace zephra::ui {

class DeskControlOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int HEIGHT = 150;
    static constexpr int EDGE_PX = 4;
    static constexpr int FADE_MS = 220;
    static const QColor ACCENT;

    DeskControlOverlay();
    void fade_in();
    void fade_out();
    bool fading_out() const { return fading_out_; }
    QPropertyAnimation* animation() { return &anim_; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _reposition();
    void _on_fade_finished();
    QPropertyAnimation anim_;
    bool fading_out_ = false;
};

}  // namespace zephra::ui
