#pragma once

// The input bar at the bottom of the chat column: a rounded container with
// a growing multi-line editor above a row of actions (mode switcher, record
// button, image button, round send button). The bar holds no conversation
// state: it reports what the user did through signals and the chat area
// tells it the mode, whether the mode may change, whether a recording runs,
// what the send button means and whether sending is allowed.

#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <functional>
#include <optional>

#include "ui/style/menu_utils.h"

class QSvgRenderer;

namespace zephra::ui {

// ---- icon helpers ---------------------------------------------------------------

// The glyph folder and its renderers (shared with the rest of the widgets).
QString _ICON_DIR();
QSvgRenderer* _svg_renderer(const QString& filename);
// The SVG rasterised at size and 2 x size (keeps stroke widths and
// opacities); cached per (file, size); an empty icon when the file does not
// load.
QIcon _menu_icon(const QString& filename, int size = 24);
inline constexpr const char* _MODE_CHECK_COLOR = "#17CA56";
// The green check of the active mode row, drawn once.
QPixmap _green_check_pixmap(int size = 16);
// The mode button's chevron, 12 px.
QIcon _MODE_CHEVRON_ICON();

// A picture with rounded corners (transparent outside).
QPixmap _rounded_pixmap(const QPixmap& pix, int radius = 9);
// Saves a clipboard image as a new "ovik_paste_*.png" in the temporary
// folder; nullopt for a null image or when it cannot be written.
std::optional<QString> _save_clipboard_image_to_tmp(const QImage& image);
// Whether `path` is a pasted-image file this process made and has not yet
// removed; remove_pasted_image deletes such a file (and nothing else).
bool is_pasted_image(const QString& path);
bool remove_pasted_image(const QString& path);
// Deletes every pasted-image file still on disk (at exit).
void remove_all_pasted_images();

// Whether the global input listener may run (the macOS input-monitoring
// permission); tests replace the check.
bool input_monitoring_granted();
void set_input_monitoring_check_for_tests(std::function<bool()> check);

// ---- widgets ------------------------------------------------------------------------

class SendButton final : public QPushButton {
    Q_OBJECT
public:
    explicit SendButton(QWidget* parent = nullptr);
    QString mode() const { return mode_; }
    // "send", "stop" or "continue"; anything else is ignored.
    void set_mode(const QString& mode);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString mode_ = QStringLiteral("send");
};

class PasteAwareTextEdit final : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int MAX_LINES = 5;
    static constexpr int PADDING = 8;

    explicit PasteAwareTextEdit(QWidget* parent = nullptr);
    // Remembers the text; shown unless an input method is composing.
    void setPlaceholderText(const QString& text);
    QString saved_placeholder() const { return placeholder_; }
    bool composing() const { return composing_; }
    // Recomputes the height from the laid-out lines.
    void auto_resize();
    QObject* filtered_window() const { return filtered_window_; }
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    void image_pasted(const QString& path);
    void submit();
    void height_changed(int height);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void notify_input_method() const;
    QRect caret_rect() const;

    std::optional<int> last_height_;
    bool composing_ = false;
    QString placeholder_;
    QPointer<QObject> filtered_window_;
    int last_width_ = -1;
};

class _InputPillButton final : public QPushButton {
    Q_OBJECT
public:
    explicit _InputPillButton(const QString& text = QString(), const QIcon& icon = QIcon(), int icon_size = 16,
                              QWidget* parent = nullptr);
};

class _ModeMenu final : public RoundedPopupMenu {
    Q_OBJECT
public:
    explicit _ModeMenu(QWidget* parent = nullptr);
    // Refills the rows in place: "teach" then "task", the active one checked.
    void rebuild(const QString& active_mode);
    QString active_mode() const { return active_; }

signals:
    void mode_selected(const QString& mode);

private:
    QString active_ = QStringLiteral("task");
};

class ChatLineEdit final : public QFrame {
    Q_OBJECT
public:
    static constexpr int _ACTIONS_ROW_H = 36;
    static constexpr int MIN_CONTAINER_H = 110;

    explicit ChatLineEdit(QWidget* parent = nullptr);

    QString text() const;
    void clear();
    void setFocus();
    void set_button_mode(const QString& mode);
    QString button_mode() const { return button_mode_; }
    void set_can_send(bool can_send);
    // Editor, send and image buttons follow `enabled`; the mode button also
    // needs an unlocked mode and the record button permission to record.
    // The container itself stays enabled.
    void setEnabled(bool enabled);
    void set_teach_state(bool active, bool locked);
    void set_welcome_empty(bool empty);
    void set_recording_active(bool active);
    void _on_language_changed(const QString& lang);

    bool teach_active() const { return teach_active_; }
    bool teach_locked() const { return teach_locked_; }
    bool recording_allowed() const { return recording_allowed_; }
    _ModeMenu* mode_menu() const { return mode_menu_; }

    PasteAwareTextEdit* line_edit = nullptr;
    _InputPillButton* mode_btn = nullptr;
    _InputPillButton* record_btn = nullptr;
    _InputPillButton* image_btn = nullptr;
    SendButton* send_btn = nullptr;

signals:
    void submit();
    void cancel();
    void attach_image_requested();
    void attach_recording_requested();
    void teach_toggled(bool teach);
    void image_pasted(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _sync_height();
    void _refresh_placeholder();
    void _refresh_mode_button();
    void _refresh_record_button();
    void _on_send_btn_clicked();
    void _on_mode_btn_clicked();
    void _on_mode_selected(const QString& mode);
    void _show_record_help_menu(const QPoint& pos);

    QString button_mode_ = QStringLiteral("send");
    bool teach_active_ = false;
    bool teach_locked_ = false;
    bool welcome_empty_ = false;
    bool recording_allowed_ = true;
    bool recording_look_ = false;
    bool enabled_ = true;
    _ModeMenu* mode_menu_ = nullptr;
};

}  // namespace zephra::ui
