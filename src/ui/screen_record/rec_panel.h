#pragma once

// The floating bar shown while a teach-mode recording runs (blinking dot,
// elapsed time, stop and cancel, an optional microphone toggle with level
// meter) and the microphone indicator itself. The bar never touches the
// recorder: its owner wires the signals to the recording's life cycle.

#include <QColor>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace zephra::ui {

// Build switch: the microphone controls are present but not wired.
inline constexpr bool RECORDING_MIC_UI_ENABLED = false;
// Elapsed whole seconds at which the bar ends the recording by itself.
inline constexpr int MAX_RECORDING_SECONDS = 600;

class _AudioLevelIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int SEG_COUNT = 5;
    static constexpr double SEG_THRESHOLDS[SEG_COUNT] = {0.1, 0.25, 0.45, 0.65, 0.85};
    static constexpr int SEG_CLIP_FROM = 4;
    static constexpr int SEG_W = 4;
    static constexpr int SEG_GAP = 2;
    static constexpr int SEG_H_BASE = 10;
    static constexpr int ICON_W = 14;

    explicit _AudioLevelIndicator(QWidget* parent = nullptr);

    void set_level(double level);
    void set_state(const QString& state, const std::optional<QString>& error = std::nullopt);

    double level() const { return _level; }
    QString state() const { return _state; }
    QString tooltip_text() const { return _tooltip_text; }
    int repaints_requested() const { return repaints_; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void request_repaint();
    double _level = 0.0;
    QString _state = QStringLiteral("off");
    QString _tooltip_text;
    int repaints_ = 0;
};

class FloatingRecorderBar : public QWidget {
    Q_OBJECT
public:
    explicit FloatingRecorderBar(QWidget* parent = nullptr);

    void start();
    void stop();
    void update_audio_level(double level);
    void set_audio_state(const QString& state, const std::optional<QString>& error = std::nullopt);
    static QString _btn_style(const QString& bg);

    QPushButton* stop_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
    QLabel* dot() const { return _dot; }
    QLabel* label() const { return _label; }
    _AudioLevelIndicator* audio_indicator() const { return _audio_indicator; }
    // How often a shown bar asks whether a compositing manager runs.
    static constexpr int COMPOSITOR_CHECK_MS = 1000;
    static constexpr int RADIUS = 12;
    // The one-pixel edge of the bar cut to its shape (no compositor).
    static constexpr QRgb CUT_OUTLINE = 0xff4a4a54;
    // False while no compositor runs: the window is cut to its rounded
    // shape and drawn opaque.
    bool translucent() const { return translucent_; }
    QTimer* tick_timer() { return &_timer; }
    QTimer* blink_timer() { return &_blink_timer; }
    bool dot_visible() const { return _dot_visible; }

    void _tick();
    void _blink();

    // Tests only: the wall clock in seconds (empty restores it).
    static void set_clock_for_tests(std::function<double()> clock);

signals:
    void stop_clicked();
    void cancel_clicked();
    void auto_stopped();
    void mic_clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void _exclude_from_capture();
    void _follow_compositor();
    void _anchor_top_center();

    std::optional<double> _start_ts;
    std::optional<QPoint> _drag_offset;
    bool _auto_stop_fired = false;
    QLabel* _dot = nullptr;
    QLabel* _label = nullptr;
    _AudioLevelIndicator* _audio_indicator = nullptr;
    QTimer _timer;
    QTimer _blink_timer;
    bool _dot_visible = true;
    QTimer compositor_check_;
    bool translucent_ = true;
};

}  // namespace zephra::ui
