#pragma once

// The rows of the chat transcript: user and assistant message rows with the
// Markdown pipeline for assistant text, the transient "thinking" row, the
// row of tool-call chips and GUI-step lines, the copy row after a group of
// assistant rows and the centred notice row. Rows know nothing about
// conversations, workers or storage; the chat area feeds them.
//
// All rows share one grid: 20 px outer margins, 10 px between the leading
// column and the content, and on assistant-side rows a 28 px leading column
// (the avatar or an empty spacer) so that one group lines up.

#include <QFrame>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "ui/chat/reply_render/markdown_html.h"

class QVBoxLayout;
class QHBoxLayout;
class QTextDocument;

namespace zephra::ui {

inline constexpr int _ASSISTANT_AVATAR_SIZE = 28;

// ---- Markdown pipeline ------------------------------------------------------

// A zero-width space after every `every` characters of an unbroken run
// (space, tab and line feed end a run), so labels can wrap long tokens.
QString _inject_breakpoints(const QString& text, int every = 20);
// The rest of the pipeline, a reply's Markdown to HTML: reply_render/.

// Links in messages open only with these schemes; anything else (javascript:,
// file:, custom handlers) is ignored.
bool is_openable_link(const QString& url);
// Opens an openable link with the system's handler; false when refused.
bool open_message_link(const QString& url);
// Tests only: replace what opens an accepted link (empty restores it).
void set_link_opener_for_tests(std::function<void(const QString&)> opener);

// The avatar ("A" on green) or a transparent 28 x 0 spacer.
QWidget* _assistant_row_leading_widget(bool show_avatar);

// ---- small pieces -----------------------------------------------------------

// A label whose context menu holds only Copy.
class _SelectableLabel : public QLabel {
    Q_OBJECT
public:
    explicit _SelectableLabel(const QString& text = QString(), QWidget* parent = nullptr);
    // What Copy puts on the clipboard: the selection, else the plain text of
    // rich text, else the text without zero-width spaces.
    virtual QString copy_text() const;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class _CopyIconButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int COPIED_FLASH_MS = 3000;
    explicit _CopyIconButton(std::function<QString()> text_source, QWidget* parent = nullptr);
    void setActive(bool active);
    void setTextSource(std::function<QString()> text_source) { source_ = std::move(text_source); }
    bool active() const { return active_; }
    bool hovered() const { return hovered_; }
    bool copied() const { return copied_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<QString()> source_;
    bool hovered_ = false;
    bool active_ = true;
    bool copied_ = false;
    QTimer flash_;
};

class AvatarLabel : public QWidget {
    Q_OBJECT
public:
    AvatarLabel(const QString& letter, const QColor& bg, QWidget* parent = nullptr);
    QString letter;
    QColor bg_color;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class _DocumentLabel;

// ---- message rows -------------------------------------------------------------

class MessageBubble : public QFrame {
    Q_OBJECT
public:
    // How often a streaming assistant row redraws at most.
    static constexpr int STREAM_RENDER_INTERVAL_MS = 50;
    // A streamed reply at least this long gets its final render prepared on
    // the thread pool (the HTML and its parse) and laid out here in slices,
    // so that its end does not hold the window.
    static constexpr int FINAL_RENDER_OFF_THREAD_CHARS = 4000;
    // A row made with a reply at least this long (a stored conversation
    // opening) shows its opening at once and the whole the same way.
    static constexpr int OPEN_RENDER_OFF_THREAD_CHARS = 16000;

    explicit MessageBubble(const QString& role, const QString& text = QString(), bool show_avatar = false,
                           QWidget* parent = nullptr);
    ~MessageBubble() override;

    const QString role;

    // Appends a chunk. The row redraws at a bounded rate (never once per
    // chunk); finalize_markdown_render draws the exact whole text.
    void append_stream_text(const QString& text);
    void append_text(const QString& text) { append_stream_text(text); }
    // Replaces the text and shows it at once.
    void set_text(const QString& text);
    // Draws the whole text once more (Markdown rows) and ends streaming. A
    // long streamed reply keeps its streamed view until the final render,
    // prepared on the pool and laid out here, replaces it
    // (final_render_pending()).
    void finalize_markdown_render();
    bool final_render_pending() const { return final_pending_; }
    // Event-loop turns the final renders' layouts took here (tests).
    int final_layout_slices() const { return final_layout_slices_; }
    QString raw_text() const { return raw_; }
    bool markdown_enabled() const { return markdown_; }

    _SelectableLabel* body_label = nullptr;
    _CopyIconButton* copy_button = nullptr;  // user rows only

    // Counters for tests and benchmarks: full renders of the whole text and
    // partial redraws while streaming.
    int full_render_count() const { return full_renders_; }
    int stream_redraw_count() const { return stream_redraws_; }
    // Whether a streamed redraw is still waiting.
    bool redraw_pending() const { return stream_timer_.isActive(); }
    // The labels that show the text while streaming (tests).
    QList<QLabel*> stream_labels() const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void show_full();          // the whole raw text, in the row's form
    void show_plain(const QString& text);
    void render_markdown_full();
    void prepare_rich_body();
    void drop_pending_final();
    void render_final_off_thread();
    void lay_out_final(quint64 generation, const QString& html, std::unique_ptr<QTextDocument> doc);
    void final_layout_step();
    int body_inner_width() const;
    void release_held_height();
    void adopt_final(quint64 generation, const QString& html, std::unique_ptr<QTextDocument> doc, int inner_width,
                     int height);
    void stream_redraw();      // timer: redraw what streamed since the last redraw
    void end_streaming_view();
    void update_user_width();
    QWidget* ensure_stream_box();

    QString raw_;
    bool show_avatar_ = false;
    bool markdown_ = false;
    int full_renders_ = 0;
    int stream_redraws_ = 0;

    // While streaming, the text is shown in pieces: finished pieces (cut at
    // paragraph ends outside code fences, or anywhere a dense tail can be cut
    // when it has no such place) keep their drawing, only the open tail is
    // redrawn, so one redraw costs the tail's size, not the reply's.
    QTimer stream_timer_;
    QWidget* stream_box_ = nullptr;
    QVBoxLayout* stream_layout_ = nullptr;  // groups of pieces
    QVBoxLayout* stream_group_ = nullptr;   // the last group, which takes new pieces
    std::vector<_DocumentLabel*> frozen_labels_;
    _DocumentLabel* tail_label_ = nullptr;
    int frozen_upto_ = 0;  // raw_ characters drawn by the frozen pieces
    QString tail_prefix_;  // a code fence reopened at the start of the tail
    int list_carry_ = 0;   // entries of the numbered list the last frozen piece ends in
    bool streaming_ = false;

    _DocumentLabel* doc_label_ = nullptr;  // body_label of assistant rows
    // The final render prepared on the pool: a newer text or render makes a
    // result stale (generation); the carrier takes the result to this thread.
    quint64 final_generation_ = 0;
    bool final_pending_ = false;
    QString final_source_;
    std::shared_ptr<QObject> final_carrier_;
    // The document the pool parsed, laid out here a slice per event-loop turn.
    std::unique_ptr<QTextDocument> final_doc_;
    QString final_html_;
    int final_width_ = -1;
    int final_laid_upto_ = 0;
    int final_layout_slices_ = 0;
    bool final_height_held_ = false;  // the row holds the whole reply's height already
    int final_held_turns_ = 0;
    QTimer final_step_;
};

// ---- thinking row -------------------------------------------------------------

class _ThinkingShimmer : public QWidget {
    Q_OBJECT
public:
    explicit _ThinkingShimmer(QWidget* parent = nullptr);
    void stop() { timer_.stop(); }
    bool running() const { return timer_.isActive(); }
    QString text;
    double shimmer_phase = -0.25;
    double dot_phase = 0.0;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();
    QTimer timer_;
};

class ThinkingIndicator : public QFrame {
    Q_OBJECT
public:
    explicit ThinkingIndicator(bool show_avatar = true, QWidget* parent = nullptr);
    void stop();
    _ThinkingShimmer* shimmer() const { return shimmer_; }

private:
    _ThinkingShimmer* shimmer_;
};

// ---- tool rows ------------------------------------------------------------------

class _ToolChip : public QFrame {
    Q_OBJECT
public:
    static constexpr int MAX_PROGRESS_LINES = 200;
    static constexpr int MAX_RESULT_CHARS = 500;

    _ToolChip(const QString& tool_name, const QString& tool_id, QWidget* parent = nullptr);
    QString tool_id;
    QString tool_name;

    void toggle();
    void set_input(const QString& input_json);
    void mark_running();
    void set_result(const QString& result, bool failed = false);
    void append_progress(const QString& line);

    bool expanded() const { return expanded_; }
    QWidget* header() const { return header_; }
    QWidget* detail() const { return detail_; }
    QLabel* status_glyph = nullptr;
    QLabel* name_label = nullptr;
    QLabel* status_label = nullptr;
    QLabel* arrow_label = nullptr;
    _SelectableLabel* input_label = nullptr;
    _SelectableLabel* result_label = nullptr;
    _SelectableLabel* progress_label = nullptr;
    const QStringList& progress_lines() const { return progress_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_expanded(bool expanded);
    bool expanded_ = false;
    bool dev_mode_ = false;
    QStringList progress_;
    QWidget* header_ = nullptr;
    QWidget* detail_ = nullptr;
};

class _GuiActionLine : public QFrame {
    Q_OBJECT
public:
    explicit _GuiActionLine(const QString& display_text, const QString& status = "ok", QWidget* parent = nullptr);
    void set_status(const QString& status);
    bool failed() const { return !mark_->isHidden(); }
    QLabel* text_label() const { return text_; }
    QLabel* mark_label() const { return mark_; }

private:
    QLabel* text_;
    QLabel* mark_;
};

class ToolCallWidget : public QFrame {
    Q_OBJECT
public:
    explicit ToolCallWidget(bool show_avatar = false, QWidget* parent = nullptr);

    _ToolChip* add_tool_call(const QString& tool_name, const QString& tool_id);
    _GuiActionLine* add_gui_action_line(const QString& display_text, const QString& status = "ok");
    void update_tool_input(const QString& tool_id, const QString& input_json);
    void mark_tool_running(const QString& tool_id);
    // `failed`: the call failed (the chip shows the failed mark).
    void update_tool_result(const QString& tool_id, const QString& tool_name, const QString& result,
                            bool failed = false);
    void append_tool_progress(const QString& tool_id, const QString& line);
    QString summary_text() const;

    _ToolChip* chip(const QString& tool_id) const;
    // Chips and step lines in arrival order (tests).
    QList<QWidget*> items() const;

private:
    // Insertion order of ids; a repeated id keeps its first place.
    QStringList order_;
    QMap<QString, QPointer<_ToolChip>> chips_;
    QVBoxLayout* box_ = nullptr;
};

// ---- group footer and notices -----------------------------------------------------

class AssistantGroupFooter : public QFrame {
    Q_OBJECT
public:
    explicit AssistantGroupFooter(std::function<QString()> get_text, QWidget* parent = nullptr);
    void setGetText(std::function<QString()> get_text);
    _CopyIconButton* copy_button() const { return button_; }

private:
    _CopyIconButton* button_;
};

class SystemMessage : public QFrame {
    Q_OBJECT
public:
    explicit SystemMessage(const QString& text, bool is_error = false, QWidget* parent = nullptr);
    _SelectableLabel* label() const { return label_; }

private:
    _SelectableLabel* label_;
};

}  // namespace zephra::ui
