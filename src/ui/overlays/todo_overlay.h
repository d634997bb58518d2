#pragma once

// The floating checklist and activity panel at the bottom-right corner of
// the primary screen while the agent operates the desktop: the
// conversation's checklist with a progress bar and a done/total counter, and
// a transcript of the current turn (streamed text, one line per tool call and
// per GUI-script step, rewritten in place when the step ends).
//
// The rounded card lies on a translucent window. Without a compositing
// manager (X11) the X server would paint the window's transparent corners
// black: there the window is cut to the card's shape and the card drawn
// opaque, and a shown panel follows a manager that starts or stops.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QMap>
#include <QPersistentModelIndex>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTimer>
#include <QWidget>

#include <map>
#include <optional>
#include <utility>

#include "app/utils/json_text.h"

class QVBoxLayout;
class QScrollArea;

namespace zephra::ui {

class FilledCircleIconButton;
class GhostIconButton;

// One-line action descriptions turned into short Chinese phrases.
QString friendly_actions(const QString& action_desc);

class _ProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit _ProgressBar(QWidget* parent = nullptr);
    void set_ratio(double ratio);
    double ratio() const { return ratio_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double ratio_ = 0.0;
};

class TodoOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int MARGIN = 20;
    static constexpr int WIDTH = 360;
    static constexpr int TODO_MAX_H = 210;
    static constexpr int ACTIVITY_H = 200;
    static constexpr int MAX_ACTIVITY_CHARS = 20000;
    // Streamed text reaches the activity view at most this often, in one
    // insert.
    static constexpr int ACTIVITY_FLUSH_MS = 50;
    // Bound on the draw cost of one block of the activity view (a UTF-16
    // unit counts 1, each half of a surrogate pair 75): Qt lays a growing
    // block out again on every change, and a colour emoji costs about as
    // much as 150 letters. At the bound one block takes a few ms.
    static constexpr int ACTIVITY_BLOCK_COST = 2500;
    // User state of a block that only carries on the text of the block
    // before it past the bound: the break before it is none of the text.
    static constexpr int CONTINUATION_BLOCK = 1;
    static constexpr int _SCREEN_ERRAND_STEP_MAX_LINE = 90;
    static constexpr int RADIUS = 12;
    // How often a shown panel looks whether a manager started or stopped.
    static constexpr int COMPOSITOR_CHECK_MS = 1000;

    TodoOverlay();

    void set_conversation(const QString& conv_id);
    void activate();
    void deactivate();
    void start_turn();
    void resume_turn();
    void reset();
    void commit_activity();
    void truncate_uncommitted();
    void update_todos(std::optional<Json> todos = std::nullopt);
    void finish();
    void set_passthrough(bool on);
    void append_activity_text(const QString& text);
    void append_tool_pending(const QString& id, const QString& name);
    void finalize_tool_pending(const QString& id, const QString& name, const QString& input_json);
    void append_screen_errand_header(const QString& id);
    void append_screen_errand_step_pending(const QString& id, int index, const QString& line);
    void finalize_screen_errand_step(const QString& id, int index, const QString& status = "ok",
                                     const QString& error = QString());
    void discard_screen_errand_step(const QString& id, int index);

    // State for tests. The activity accessors first put pending streamed
    // text into the view; the text is the one received, without the breaks
    // of continuation blocks.
    QString activity_text();
    int committed_len();
    bool dismissed() const { return dismissed_; }
    bool paused() const { return paused_; }
    bool passthrough() const { return passthrough_; }
    QString counter_text() const { return counter_->text(); }
    double progress() const { return bar_->ratio(); }
    const Json& todos() const { return todos_; }
    QString conv_id() const { return conv_id_; }
    FilledCircleIconButton* pause_button() const { return pause_btn_; }
    GhostIconButton* close_button() const { return close_btn_; }
    QPlainTextEdit* activity_view();
    // Whether the card is drawn on a see-through window (a compositing
    // manager runs), as of the last look; otherwise the window is cut to
    // the card's shape.
    bool translucent() const { return translucent_; }

signals:
    void pause_requested();
    void resume_requested();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Placeholder {
        QTextCursor anchor;  // follows the placeholder's block through edits
        QString text;
        QString line;
    };
    void _build_header(QVBoxLayout* v);
    void _build_todo_list(QVBoxLayout* v);
    void _build_activity(QVBoxLayout* v);
    void _connect_controls();
    void _refresh_todo_view();
    void _relayout();
    void _fit_rows();
    void _follow_compositor();
    void _shape_to_card();
    void _append_raw(const QString& text, bool accent);
    void _flush_activity();
    void _drip_activity();
    void _clear_activity();
    void _append_line(const QString& line);
    std::optional<Placeholder> _remember_last_block(const QString& text);
    void _rewrite(const std::optional<Placeholder>& entry, const QString& final_line);
    bool _stuck() const;
    void _set_pause_button(bool running);
    void _retranslate();
    QString _step_text(const QString& line, const QString& mark) const;

    QString conv_id_;
    Json todos_ = Json::array();
    bool dismissed_ = false;
    bool paused_ = false;
    bool passthrough_ = false;
    int committed_len_ = 0;
    QMap<QString, Placeholder> pending_tools_;
    std::map<std::pair<QString, int>, Placeholder> pending_steps_;
    bool dev_mode_ = false;
    bool translucent_ = true;

    QLabel* title_ = nullptr;
    QLabel* counter_ = nullptr;
    QLabel* heading_ = nullptr;
    FilledCircleIconButton* pause_btn_ = nullptr;
    GhostIconButton* close_btn_ = nullptr;
    _ProgressBar* bar_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QScrollArea* rows_area_ = nullptr;
    QPlainTextEdit* activity_ = nullptr;
    QString pending_activity_;  // streamed text not yet in the view
    QTimer activity_flush_;
    QTimer finish_timer_;
    QTimer compositor_check_;
};

}  // namespace zephra::ui
