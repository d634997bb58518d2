#pragma once

// The explanation box of a recording: a white rounded field near the bottom
// of the screen that grows with its text (while empty, with its wrapped
// placeholder) up to five lines. Enter sends, Shift/Control+Enter breaks the
// line, Escape (or, outside macOS, losing focus) cancels. It ends with
// exactly one of submitted(text) or cancelled() and closes itself.

#include "app/screen_record/explain_controller.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace zephra::ui {

class _AutoGrowTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit _AutoGrowTextEdit(int max_lines = 5, QWidget* parent = nullptr);

    int ideal_height() const;
    void reset_placeholder_state();
    bool placeholder_shown() const;
    int last_height() const { return _last_h.value_or(-1); }

signals:
    void submitted();
    void cancelled();
    void height_changed(int height);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

public:
    std::function<void()> on_focus_out;

private:
    int _laid_out_lines() const;
    void _recompute_height();

    int _max_lines;
    std::optional<int> _last_h;
    bool _composing = false;
    bool _user_typed = false;
};

class _SendButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int SIZE = 28;
    explicit _SendButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ExplainInputDialog : public QWidget, public screen_record::ExplainPrompt {
    Q_OBJECT
public:
    static constexpr int WIDTH = 560;
    static constexpr int BOTTOM_MARGIN = 48;

    explicit ExplainInputDialog(QWidget* parent = nullptr);
    ~ExplainInputDialog() override;

    // ExplainPrompt
    void show_centered() override;
    void close_prompt() override { close(); }
    void dispose() override { deleteLater(); }
    std::pair<int, int> position() const override { return {x(), y()}; }
    bool is_visible() const override { return isVisible(); }

    _AutoGrowTextEdit* edit() const { return _edit; }
    _SendButton* send_btn = nullptr;
    bool done() const { return _done; }

    void _submit();
    void _cancel();
    void _reanchor_bottom_center();

    // Platform touches (macOS panel and front ordering, Windows foreground
    // and shadow): the platform's own calls; tests may replace them.
    struct PlatformCalls {
        std::function<void(QWidget*)> setup_popup_panel;
        std::function<void(QWidget*)> bring_popup_to_front;
        std::function<void(QWidget*)> force_foreground;
        std::function<void(QWidget*)> disable_native_shadow;
    };
    static PlatformCalls& platform_calls();
    // Tests only: the monotonic clock in seconds.
    static void set_clock_for_tests(std::function<double()> clock);

signals:
    void submitted(const QString& text);
    void cancelled();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _fit_height();
    void _apply_focus();
    void _force_foreground();
    void _on_focus_out();

    _AutoGrowTextEdit* _edit = nullptr;
    bool _done = false;
    double _ignore_focus_out_until = 0.0;
};

// Makes the controller's prompts out of ExplainInputDialog.
void install_explain_prompt_factory();

}  // namespace zephra::ui
