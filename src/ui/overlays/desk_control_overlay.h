#pragma once

// The translucent purple strip along the top edge of the primary screen,
// shown while the agent operates the desktop. It never takes input and never
// activates; it fades in and out.
//
// Translucency needs a compositing manager: without one the X server paints
// the transparent pixels black, a band over the top of the user's screen.
// There the strip shows only its solid top edge (the rest of the window is
// cut away by its shape) and follows a manager that starts or stops while it
// is shown.

#include <QColor>
#include <QPropertyAnimation>
#include <QTimer>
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
    // Whether the whole fade is shown (a compositing manager runs), as of
    // the last look.
    bool translucent() const { return translucent_; }
    // How often a shown strip looks whether a manager started or stopped.
    static constexpr int COMPOSITOR_CHECK_MS = 1000;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _reposition();
    void _on_fade_finished();
    void _follow_compositor();
    QPropertyAnimation anim_;
    QTimer compositor_check_;
    bool fading_out_ = false;
    bool translucent_ = true;
};

}  // namespace zephra::ui
