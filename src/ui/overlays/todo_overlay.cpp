#include "ui/overlays/todo_overlay.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <utility>

#include "app/data/todos.h"
#include "app/data/user_options.h"
#include "app/i18n/i18n.h"
#include "app/platform/platform.h"
#include "app/utils/file_read.h"
#include "app/utils/json_parse.h"
#include "ui/overlays/capture_exclude.h"
#include "ui/overlays/compositor_follow.h"
#include "ui/platform_window.h"
#include "ui/style/cut_shape.h"
#include "ui/style/icon_buttons.h"

namespace zephra::ui {

namespace {

const QColor ACCENT("#6c5ce7"), GREEN("#00b894"), RED("#d63031"), GRAY("#a0a0b0");
const QColor TEXT_PRIMARY("#2d3436"), TEXT_SECONDARY("#636e72");
const QColor BG_CARD(255, 255, 255, 248), BG_ACTIVITY(247, 247, 250), BORDER(230, 230, 238);
const char* const SEPARATOR = "#ececf2";

QString zh(const char* s) { return QString::fromUtf8(s); }

QString scroll_zh(long long sx, long long sy) {
    if (sy != 0 && sx == 0) return zh("向") + (sy > 0 ? zh("下") : zh("上")) + zh("滚动 ") + QString::number(std::llabs(sy)) + zh(" 格");
    if (sx != 0 && sy == 0) return zh("向") + (sx > 0 ? zh("右") : zh("左")) + zh("滚动 ") + QString::number(std::llabs(sx)) + zh(" 格");
    return zh("滚动");
}

QString keys_zh(const QString& k) {
    QStringList parts;
    for (QString p : k.split(QLatin1Char('+'))) {
        p = p.trimmed();
        if (p.isEmpty()) continue;
        parts << p.left(1).toUpper() + p.mid(1);
    }
    return zh("按键 ") + parts.join(QLatin1Char('+'));
}

QString replace_all(const QString& text, const QRegularExpression& re, const std::function<QString(const QRegularExpressionMatch&)>& f) {
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += f(m);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

QString cut_step_line(const QString& line, int max) {
    const std::u32string cps = line.toStdU32String();
    if (static_cast<int>(cps.size()) <= max) return line;
    return QString::fromStdU32String(cps.substr(0, max - 1)) + QStringLiteral("…");
}

// The characters QTextCursor::insertText turns into a block break.
bool is_block_break(QChar ch) {
    return ch == QLatin1Char('\n') || ch == QLatin1Char('\r') || ch == QChar::ParagraphSeparator ||
           ch.unicode() == 0xfdd0 || ch.unicode() == 0xfdd1;
}

// What laying out and drawing a piece of text costs, roughly in letters:
// Qt caches no colour-bitmap glyph, so one emoji costs about 150 letters.
int draw_cost(QStringView text) {
    int cost = 0;
    for (const QChar ch : text) cost += ch.isSurrogate() ? 75 : 1;
    return cost;
}

// How far back from the bound a cut looks for a space to go after.
constexpr qsizetype SPACE_REACH = 64;

// Where a run of text without block breaks goes on in a new block, as
// indexes into `text`: each just before the piece that would take the block
// past `bound`, at a grapheme boundary (after a space when one is near),
// between code points only when one grapheme alone passes the bound. `head`
// is what the block holds already.
QList<qsizetype> continuation_cuts(const QString& head, QStringView text, int bound) {
    QList<qsizetype> cuts;
    const QString all = head + text.toString();
    const qsizetype base = head.size();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, all);
    graphemes.setPosition(base);
    qsizetype start = 0;  // where the current block starts, in `all`
    int cost = draw_cost(head);
    qsizetype after_space = -1;
    const auto cut = [&](qsizetype at) {
        cuts.append(at - base);
        start = at;
    };
    qsizetype prev = base;
    for (qsizetype next = graphemes.toNextBoundary(); next > prev; next = graphemes.toNextBoundary()) {
        const int g = draw_cost(QStringView(all).mid(prev, next - prev));
        if (cost + g > bound && prev > start) {
            const qsizetype at = after_space > start && prev - after_space <= SPACE_REACH ? after_space : prev;
            cut(at);
            cost = draw_cost(QStringView(all).mid(at, prev - at));
            after_space = -1;
        }
        if (cost + g <= bound) {
            cost += g;
        } else {
            for (qsizetype i = prev; i < next;) {
                const qsizetype n = all[i].isHighSurrogate() && i + 1 < next && all[i + 1].isLowSurrogate() ? i + 2 : i + 1;
                const int c = draw_cost(QStringView(all).mid(i, n - i));
                if (cost + c > bound && i > start) {
                    cut(i);
                    cost = 0;
                }
                cost += c;
                i = n;
            }
        }
        if (all[next - 1] == QLatin1Char(' ')) after_space = next;
        prev = next;
    }
    return cuts;
}

// Where the part of a text that the view can keep starts, for a text
// longer than the view keeps: just past its last line break within the
// part that goes, which leaves the same end result as the whole text would,
// or else at a grapheme boundary there.
qsizetype kept_from(const QString& text) {
    if (text.size() <= TodoOverlay::MAX_ACTIVITY_CHARS) return 0;
    const qsizetype goes = text.size() - TodoOverlay::MAX_ACTIVITY_CHARS;
    const qsizetype from = QStringView(text).left(goes).lastIndexOf(QLatin1Char('\n')) + 1;
    if (from > 0) return from;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(goes);
    return graphemes.isAtBoundary() ? goes : std::max<qsizetype>(0, graphemes.toPreviousBoundary());
}

// How much of the start of `text` costs no more than `budget` to draw,
// ending at a grapheme boundary (at least one grapheme).
qsizetype within_budget(const QString& text, int budget) {
    int cost = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? i + 2 : i + 1;
        cost += draw_cost(QStringView(text).mid(i, n - i));
        if (cost > budget && i > 0) break;
        i = n;
    }
    if (i >= text.size()) return text.size();
    // The rules look back to the start (flags pair up from there) and one
    // character ahead.
    const QString seen = text.left(i + 32);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, seen);
    graphemes.setPosition(i);
    if (graphemes.isAtBoundary()) return i;
    const qsizetype back = graphemes.toPreviousBoundary();
    if (back > 0) return back;
    graphemes.setPosition(i);
    const qsizetype ahead = graphemes.toNextBoundary();
    return ahead > 0 && ahead < seen.size() ? ahead : text.size();
}

// Inserts text at `c`, which stands at the end of a block, in the format
// `fmt`; where a block would pass the draw-cost bound the text goes on in
// a continuation block.
void insert_bounded(QTextCursor& c, const QString& text, const QTextCharFormat& fmt) {
    qsizetype done = 0;
    qsizetype line = 0;
    QString head = c.block().text();
    const auto flush_line = [&](qsizetype end) {
        const QList<qsizetype> cuts =
            continuation_cuts(head, QStringView(text).mid(line, end - line), TodoOverlay::ACTIVITY_BLOCK_COST);
        for (const qsizetype at : cuts) {
            const qsizetype to = line + at;
            if (to > done) c.insertText(text.mid(done, to - done), fmt);
            done = to;
            const int state = c.block().userState();
            c.insertBlock(c.blockFormat(), fmt);
            c.block().previous().setUserState(state);
            c.block().setUserState(TodoOverlay::CONTINUATION_BLOCK);
        }
        head.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!is_block_break(text[i])) continue;
        flush_line(i);
        line = i + 1;
    }
    flush_line(text.size());
    if (text.size() > done) c.insertText(text.mid(done), fmt);
}

// The text between two positions as it was received: the break before a
// continuation block is left out. Otherwise as QTextDocument's plain text:
// line separators as line breaks, no-break spaces as spaces.
QString received_text(const QTextDocument* doc, int from, int to) {
    QString out;
    for (QTextBlock b = doc->findBlock(from); b.isValid() && b.position() <= to; b = b.next()) {
        if (b.position() > from && b.userState() != TodoOverlay::CONTINUATION_BLOCK) out += QLatin1Char('\n');
        const int s = std::max(from, b.position()) - b.position();
        const int e = std::min(to, b.position() + b.length() - 1) - b.position();
        if (e > s) out += b.text().mid(s, e - s);
    }
    out.replace(QChar::LineSeparator, QLatin1Char('\n'));
    out.replace(QChar::Nbsp, QLatin1Char(' '));
    return out;
}

// The activity view: what is copied, dragged or selected is the text as
// received, continuation blocks joined to the block before them.
class ActivityView : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    QMimeData* createMimeDataFromSelection() const override {
        const QTextCursor sel = textCursor();
        const QTextDocument* doc = document();
        auto* mime = new QMimeData;
        mime->setText(received_text(doc, sel.selectionStart(), sel.selectionEnd()));
        // The rich form keeps the colours: a copy of the selection with the
        // continuation breaks taken out, when its blocks pair off with the
        // view's.
        QTextDocument copy;
        QTextCursor(&copy).insertFragment(QTextDocumentFragment(sel));
        QList<bool> joins;
        for (QTextBlock b = doc->findBlock(sel.selectionStart()); b.isValid() && b.position() <= sel.selectionEnd();
             b = b.next())
            joins.append(b.userState() == TodoOverlay::CONTINUATION_BLOCK);
        if (joins.size() == copy.blockCount()) {
            for (int i = copy.blockCount() - 1; i > 0; --i) {
                if (!joins[i]) continue;
                QTextCursor c(copy.findBlockByNumber(i));
                c.deletePreviousChar();
            }
            mime->setHtml(copy.toHtml());
        }
        return mime;
    }
};

}  // namespace

QString friendly_actions(const QString& action_desc) {
    QString t = action_desc;
    t.replace(QStringLiteral("screenshot()"), zh("查看屏幕"));
    t.replace(QStringLiteral("wait(1s)"), zh("等待"));
    t.replace(QStringLiteral("drag(...)"), zh("拖拽"));
    static const QRegularExpression scroll(QStringLiteral("scroll\\(x=([+-]?\\d+),y=([+-]?\\d+)@(\\d+),(\\d+)\\)"));
    t = replace_all(t, scroll, [](const QRegularExpressionMatch& m) {
        return scroll_zh(m.captured(1).toLongLong(), m.captured(2).toLongLong());
    });
    static const QRegularExpression dbl(QStringLiteral("\\bdouble_click\\((\\d+),(\\d+)\\)"));
    t = replace_all(t, dbl, [](const QRegularExpressionMatch&) { return zh("双击"); });
    static const QRegularExpression click(QStringLiteral("\\bclick\\((\\d+),(\\d+)\\)"));
    t = replace_all(t, click, [](const QRegularExpressionMatch&) { return zh("点击"); });
    static const QRegularExpression move(QStringLiteral("\\bmove\\((\\d+),(\\d+)\\)"));
    t = replace_all(t, move, [](const QRegularExpressionMatch&) { return zh("移动鼠标"); });
    static const QRegularExpression type(QStringLiteral("type\\(\"([^\"]*)\"\\)"));
    t = replace_all(t, type, [](const QRegularExpressionMatch& m) { return zh("输入「") + m.captured(1) + zh("」"); });
    static const QRegularExpression key(QStringLiteral("keypress\\(([^)]*)\\)"));
    t = replace_all(t, key, [](const QRegularExpressionMatch& m) { return keys_zh(m.captured(1)); });
    return t;
}

_ProgressBar::_ProgressBar(QWidget* parent) : QWidget(parent) { setFixedHeight(3); }

void _ProgressBar::set_ratio(double ratio) {
    ratio_ = std::clamp(ratio, 0.0, 1.0);
    update();
}

void _ProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double r = height() / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(235, 235, 242));
    p.drawRoundedRect(QRectF(rect()), r, r);
    if (ratio_ <= 0) return;
    const double w = ratio_ * width();
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0, ACCENT);
    g.setColorAt(1, GREEN);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(0, 0, w, height()), r, r);
}

TodoOverlay::TodoOverlay() : QWidget(nullptr), dev_mode_(user_options::is_developer_mode()) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setFixedWidth(WIDTH);
    setObjectName(QStringLiteral("todo_overlay"));

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    _build_header(v);
    _build_todo_list(v);
    _build_activity(v);
    _connect_controls();
    _refresh_todo_view();
    compositor_check_.setInterval(COMPOSITOR_CHECK_MS);
    activity_flush_.setSingleShot(true);
    connect(&activity_flush_, &QTimer::timeout, this, &TodoOverlay::_drip_activity);
    connect(&compositor_check_, &QTimer::timeout, this, &TodoOverlay::_follow_compositor);
}

// Every part is made inside the panel: with the application's style sheet
// set, a part made on its own and added later is restyled, with all it
// holds, as it moves into the panel.

// Title, counter and the pause and close buttons.
void TodoOverlay::_build_header(QVBoxLayout* v) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 12, 8, 0);
    header->setSpacing(6);
    title_ = new QLabel(qtr("todo.title"), this);
    title_->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 10pt; font-weight: 700; letter-spacing: 0.3px; }")
                              .arg(TEXT_PRIMARY.name()));
    counter_ = new QLabel(this);
    counter_->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 9pt; }").arg(GRAY.name()));
    pause_btn_ = new FilledCircleIconButton(QStringLiteral("pause"), ACCENT, 24, this);
    close_btn_ = new GhostIconButton(QStringLiteral("close"), 24, GRAY, TEXT_SECONDARY, QColor("#eeeef1"), this);
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(counter_);
    header->addWidget(pause_btn_);
    header->addWidget(close_btn_);
    v->addLayout(header);
}

// The progress bar and the scrolled rows of the checklist.
void TodoOverlay::_build_todo_list(QVBoxLayout* v) {
    auto* bar_box = new QHBoxLayout;
    bar_box->setContentsMargins(14, 8, 14, 8);
    bar_ = new _ProgressBar(this);
    bar_box->addWidget(bar_);
    v->addLayout(bar_box);
    rows_area_ = new QScrollArea(this);
    rows_area_->setFrameShape(QFrame::NoFrame);
    rows_area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows_area_->setWidgetResizable(true);
    rows_area_->setMaximumHeight(TODO_MAX_H);
    auto* rows_widget = new QWidget(rows_area_->viewport());
    rows_ = new QVBoxLayout(rows_widget);
    rows_->setContentsMargins(0, 0, 0, 8);
    rows_->setSpacing(1);
    rows_area_->setWidget(rows_widget);
    // The card shows through the list (setWidget turns the fill on).
    rows_area_->viewport()->setAutoFillBackground(false);
    rows_widget->setAutoFillBackground(false);
    v->addWidget(rows_area_);
}

// A separator, the activity heading and the read-only activity log.
void TodoOverlay::_build_activity(QVBoxLayout* v) {
    auto* sep_box = new QHBoxLayout;
    sep_box->setContentsMargins(14, 0, 14, 0);
    auto* sep = new QFrame(this);
    sep->setFixedHeight(1);
    sep->setStyleSheet(QStringLiteral("QFrame { background: %1; }").arg(SEPARATOR));
    sep_box->addWidget(sep);
    v->addLayout(sep_box);
    heading_ = new QLabel(qtr("todo.activity"), this);
    heading_->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 9pt; font-weight: 700; padding: 8px 14px 4px 14px; }")
                                .arg(TEXT_SECONDARY.name()));
    v->addWidget(heading_);
    activity_ = new ActivityView(this);
    activity_->setReadOnly(true);
    // Nothing is ever undone here; the stack would keep every trimmed text.
    activity_->setUndoRedoEnabled(false);
    activity_->setFrameShape(QFrame::NoFrame);
    activity_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    activity_->setFixedHeight(ACTIVITY_H);
    activity_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    activity_->document()->setDocumentMargin(2);
    activity_->setStyleSheet(QStringLiteral(
        "QPlainTextEdit { background: rgb(247, 247, 250); color: %1; border-radius: 8px; padding: 8px 12px; "
        "margin: 0px 12px 12px 12px; font-family: \"Segoe UI\", \"Microsoft YaHei\", sans-serif; font-size: 13px; "
        "selection-background-color: #d8d2f7; }"
        "QScrollBar:vertical { width: 6px; background: transparent; }"
        "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 0.18); border-radius: 3px; min-height: 24px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(0, 0, 0, 0.30); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }")
                                 .arg(TEXT_PRIMARY.name()));
    v->addWidget(activity_);
}

// Pause and resume, close, the hiding after a finish, the language.
void TodoOverlay::_connect_controls() {
    connect(pause_btn_, &QPushButton::clicked, this, [this] {
        if (paused_) {
            emit resume_requested();
            _set_pause_button(true);
        } else {
            paused_ = true;
            emit pause_requested();
            _set_pause_button(false);
        }
    });
    connect(close_btn_, &QPushButton::clicked, this, [this] {
        dismissed_ = true;
        hide();
    });
    finish_timer_.setSingleShot(true);
    connect(&finish_timer_, &QTimer::timeout, this, [this] {
        hide();
        counter_->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 9pt; }").arg(GRAY.name()));
    });
    connect(&i18n(), &LanguageManager::language_changed, this, &TodoOverlay::_retranslate);
}

void TodoOverlay::_retranslate() {
    title_->setText(qtr("todo.title"));
    heading_->setText(qtr("todo.activity"));
}

void TodoOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    if (!translucent_) {
        // Cut to the card's shape, nothing blends: the card opaque, its
        // outline along the cut edge.
        QColor border = BORDER, card = BG_CARD;
        border.setAlpha(255);
        card.setAlpha(255);
        paint_cut_rounded(p, rect(), RADIUS, card, border);
        return;
    }
    p.setPen(QPen(BORDER, 1));
    p.setBrush(BG_CARD);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), RADIUS, RADIUS);
}

// With a compositing manager the card's rounded corners show what lies
// below; without one the window is cut to the card.
void TodoOverlay::_follow_compositor() {
    follow_compositor(*this, translucent_, [this] { _shape_to_card(); });
}

void TodoOverlay::_shape_to_card() { setMask(rounded_region(rect(), RADIUS)); }

void TodoOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!translucent_) _shape_to_card();
}

void TodoOverlay::hideEvent(QHideEvent* event) {
    compositor_check_.stop();
    QWidget::hideEvent(event);
}

void TodoOverlay::showEvent(QShowEvent* event) {
    _flush_activity();
    _follow_compositor();
    compositor_check_.start();
    QWidget::showEvent(event);
    PlatformWindow window(windowHandle());
    platform::harden_overlay_window(window.handle());
    // Hardening lets mouse input through on Windows; the panel's own
    // pass-through state decides, so its buttons answer while it is off.
    platform::set_window_clickthrough(window.handle(), passthrough_);
    capture_exclude::apply(this);
}

void TodoOverlay::_set_pause_button(bool running) {
    if (running) {
        pause_btn_->set_state(QStringLiteral("pause"), ACCENT);
    } else {
        pause_btn_->set_state(QStringLiteral("play"), GREEN);
    }
}

void TodoOverlay::set_conversation(const QString& conv_id) {
    if (conv_id == conv_id_) return;
    conv_id_ = conv_id;
    _clear_activity();
    pending_tools_.clear();
    todos_ = Json::array();
    _refresh_todo_view();
    dismissed_ = false;
    paused_ = false;
}

void TodoOverlay::activate() {
    paused_ = false;
    set_passthrough(false);
    _set_pause_button(true);
    if (dismissed_) return;
    _refresh_todo_view();
    if (isHidden()) show();
    QTimer::singleShot(0, this, &TodoOverlay::_relayout);
}

void TodoOverlay::deactivate() {
    set_passthrough(false);
    if (paused_) {
        _set_pause_button(false);
        return;
    }
    hide();
}

void TodoOverlay::start_turn() {
    _clear_activity();
    pending_tools_.clear();
    pending_steps_.clear();
    dismissed_ = false;
    paused_ = false;
    _set_pause_button(true);
}

void TodoOverlay::resume_turn() {
    dismissed_ = false;
    paused_ = false;
    _set_pause_button(true);
}

void TodoOverlay::reset() { dismissed_ = false; }

void TodoOverlay::commit_activity() {
    _flush_activity();
    committed_len_ = activity_->document()->characterCount() - 1;
}

void TodoOverlay::truncate_uncommitted() {
    _flush_activity();
    QTextDocument* doc = activity_->document();
    QTextCursor c(doc);
    c.setPosition(std::min(committed_len_, doc->characterCount() - 1));
    c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    c.removeSelectedText();
    // A cut just past a continuation break leaves that break, which is none
    // of the text, at the end.
    const QTextBlock last = doc->lastBlock();
    if (last.length() == 1 && last.userState() == CONTINUATION_BLOCK) {
        c.setPosition(doc->characterCount() - 1);
        c.deletePreviousChar();
    }
    pending_tools_.clear();
    pending_steps_.clear();
    _append_line(zh("▸ (已暂停)"));
    commit_activity();
}

void TodoOverlay::update_todos(std::optional<Json> todos) {
    Json list = Json::array();
    if (todos) {
        if (todos->is_array()) list = *todos;
    } else {
        const auto path = zephra::todos::todos_path(conv_id_.isEmpty() ? std::nullopt
                                                                      : std::optional<std::string>(conv_id_.toStdString()));
        const utils::FileRead read = utils::read_whole_file(path);
        if (read.ok()) {
            try {
                const Json v = utils::parse_json_limited(read.bytes);
                if (v.is_array()) list = v;
            } catch (const std::exception&) {
            }
        }
    }
    todos_ = list;
    _refresh_todo_view();
    if (isVisible()) QTimer::singleShot(0, this, &TodoOverlay::_relayout);
}

void TodoOverlay::_refresh_todo_view() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    int done = 0;
    for (const Json& e : todos_) {
        const QString status = e.is_object() && e.contains("status") && e["status"].is_string()
                                   ? QString::fromStdString(e["status"].get<std::string>())
                                   : QStringLiteral("pending");
        const QString content = e.is_object() && e.contains("content") && e["content"].is_string()
                                    ? QString::fromStdString(e["content"].get<std::string>())
                                    : QString();
        if (status == QLatin1String("completed")) ++done;
        QString icon = QStringLiteral("○");
        QColor icon_c = GRAY, text_c = TEXT_SECONDARY;
        bool bold = false, strike = false;
        if (status == QLatin1String("in_progress")) {
            icon = QStringLiteral("▸"), icon_c = ACCENT, text_c = ACCENT, bold = true;
        } else if (status == QLatin1String("completed")) {
            icon = QStringLiteral("✓"), icon_c = GREEN, strike = true;
        } else if (status == QLatin1String("cancelled")) {
            icon = QStringLiteral("—"), icon_c = RED, text_c = GRAY, strike = true;
        }
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(14, 5, 14, 5);
        h->setSpacing(10);
        auto* ic = new QLabel(icon);
        ic->setFixedWidth(14);
        ic->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 10pt; font-weight: 700; }").arg(icon_c.name()));
        auto* tx = new QLabel(content);
        tx->setTextFormat(Qt::PlainText);
        tx->setWordWrap(true);
        tx->setToolTip(Qt::convertFromPlainText(content));  // a model's text, never markup
        tx->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        tx->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 10pt; %2 %3 }")
                              .arg(text_c.name(), bold ? "font-weight: 700;" : "",
                                   strike ? "text-decoration: line-through;" : ""));
        h->addWidget(ic, 0, Qt::AlignTop);
        h->addWidget(tx, 1, Qt::AlignTop);
        rows_->addWidget(row);
    }
    const int total = static_cast<int>(todos_.size());
    counter_->setText(total ? QStringLiteral("%1/%2").arg(done).arg(total) : QString());
    counter_->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 9pt; }").arg(GRAY.name()));
    bar_->set_ratio(total ? double(done) / total : 0.0);
}

void TodoOverlay::finish() {
    counter_->setText(qtr("todo.done"));
    counter_->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 9pt; font-weight: 700; }").arg(GREEN.name()));
    bar_->set_ratio(1.0);
    finish_timer_.start(3000);
}

void TodoOverlay::set_passthrough(bool on) {
    passthrough_ = on;
    setAttribute(Qt::WA_TransparentForMouseEvents, on);
    for (QWidget* w : findChildren<QWidget*>()) w->setAttribute(Qt::WA_TransparentForMouseEvents, on);
    // The native window lets clicks through to what lies below (on X11 an
    // empty input shape).
    if (QWindow* win = windowHandle()) {
        win->setFlag(Qt::WindowTransparentForInput, on);
        PlatformWindow window(win);
        platform::set_window_clickthrough(window.handle(), on);
    }
    if (on) QApplication::processEvents();
}

// The rows' scroll area keeps the height of its content, up to TODO_MAX_H:
// Qt's scroll area takes its size hint from its content once and keeps it,
// so the panel would stay as tall as the first checklist it showed.
void TodoOverlay::_fit_rows() {
    QWidget* rows = rows_area_->widget();
    rows->ensurePolished();
    const int content = rows_->hasHeightForWidth() ? rows_->totalHeightForWidth(WIDTH) : rows_->totalSizeHint().height();
    rows_area_->setFixedHeight(std::min(content, TODO_MAX_H));
}

void TodoOverlay::_relayout() {
    _fit_rows();
    int h = sizeHint().height();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) h = std::min(h, screen->availableGeometry().height() - 2 * MARGIN);
    setFixedSize(WIDTH, h);
    if (!screen) return;
    const QRect a = screen->availableGeometry();
    move(a.right() - WIDTH - MARGIN, a.bottom() - h - MARGIN);
}

bool TodoOverlay::_stuck() const {
    const QScrollBar* sb = activity_->verticalScrollBar();
    return sb->value() >= sb->maximum() - 4;
}

void TodoOverlay::_append_raw(const QString& given, bool accent) {
    bool stuck = _stuck();
    QTextCharFormat fmt;
    fmt.setForeground(accent ? ACCENT : TEXT_PRIMARY);
    fmt.setFontWeight(accent ? QFont::DemiBold : QFont::Normal);
    // Of a text longer than the view keeps, only its end can stay.
    const QString text = given.mid(kept_from(given));
    QTextDocument* doc = activity_->document();
    QTextCursor c(doc);
    // The cursor is placed, never moved (a move lays out the block it
    // starts in), and only inside an edit block: outside one, a cursor lays
    // its block out at once after every change to keep its x position.
    c.beginEditBlock();
    c.setPosition(doc->characterCount() - 1);
    insert_bounded(c, text, fmt);
    c.endEditBlock();
    const int len = doc->characterCount() - 1;
    if (len > MAX_ACTIVITY_CHARS) {
        // Up to just past the first break at or after the cut; the break
        // before a continuation block counts as one, so the view never
        // starts inside a block.
        int drop = len - MAX_ACTIVITY_CHARS;
        const QTextBlock b = doc->findBlock(drop);
        const qsizetype in_block = b.text().indexOf(QChar::LineSeparator, drop - b.position());
        if (in_block >= 0) {
            drop = b.position() + static_cast<int>(in_block) + 1;
        } else if (b.next().isValid()) {
            drop = b.position() + b.length();
        }
        QTextCursor cut(doc);
        cut.beginEditBlock();
        cut.setPosition(drop, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        cut.endEditBlock();
        committed_len_ = std::max(0, committed_len_ - drop);
        stuck = true;
    }
    if (stuck) activity_->verticalScrollBar()->setValue(activity_->verticalScrollBar()->maximum());
}

void TodoOverlay::_append_line(const QString& line) {
    _flush_activity();
    QString text;
    if (activity_->document()->lastBlock().length() > 1) text += QLatin1Char('\n');
    text += line + QLatin1Char('\n');
    _append_raw(text, true);
}

// A streamed reply comes in many small chunks, each of which would change
// the view and lay its last block out again: they are gathered and go in
// together.
void TodoOverlay::append_activity_text(const QString& text) {
    if (text.isEmpty()) return;
    pending_activity_ += text;
    if (!activity_flush_.isActive()) activity_flush_.start(ACTIVITY_FLUSH_MS);
}

// While the view is shown, every line it scrolls to is laid out and drawn
// at once, and a colour emoji costs as much as 150 letters: each turn of
// the event loop takes in at most about one block's cost and leaves the
// rest to the next turn. Hidden, the new blocks are laid out only when
// shown, and everything goes in at once.
void TodoOverlay::_drip_activity() {
    if (!activity_->isVisible()) {
        _flush_activity();
        return;
    }
    pending_activity_.remove(0, kept_from(pending_activity_));
    const qsizetype part = within_budget(pending_activity_, ACTIVITY_BLOCK_COST);
    const QString text = pending_activity_.left(part);
    pending_activity_.remove(0, part);
    _append_raw(text, false);
    if (!pending_activity_.isEmpty()) activity_flush_.start(0);
}

void TodoOverlay::_flush_activity() {
    activity_flush_.stop();
    if (pending_activity_.isEmpty()) return;
    const QString text = std::exchange(pending_activity_, QString());
    _append_raw(text, false);
}

void TodoOverlay::_clear_activity() {
    activity_flush_.stop();
    pending_activity_.clear();
    activity_->clear();
    committed_len_ = 0;
}

QString TodoOverlay::activity_text() {
    _flush_activity();
    const QTextDocument* doc = activity_->document();
    return received_text(doc, 0, doc->characterCount() - 1);
}

int TodoOverlay::committed_len() {
    _flush_activity();
    return committed_len_;
}

QPlainTextEdit* TodoOverlay::activity_view() {
    _flush_activity();
    return activity_;
}

std::optional<TodoOverlay::Placeholder> TodoOverlay::_remember_last_block(const QString& text) {
    _flush_activity();
    QTextBlock b = activity_->document()->lastBlock();
    if (b.isValid() && b.text().isEmpty()) b = b.previous();
    if (!b.isValid()) return std::nullopt;
    QTextCursor anchor(b);
    return Placeholder{anchor, text, QString()};
}

void TodoOverlay::_rewrite(const std::optional<Placeholder>& entry, const QString& final_line) {
    _flush_activity();
    if (!entry) {
        _append_line(final_line);
        return;
    }
    QTextBlock b = entry->anchor.block();
    if (!b.isValid() || b.text() != entry->text) {
        _append_line(final_line);
        return;
    }
    const bool stuck = _stuck();
    QTextCharFormat fmt;
    fmt.setForeground(ACCENT);
    fmt.setFontWeight(QFont::DemiBold);
    QTextCursor c(b);
    c.beginEditBlock();
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    c.removeSelectedText();
    insert_bounded(c, final_line, fmt);
    c.endEditBlock();
    if (stuck) activity_->verticalScrollBar()->setValue(activity_->verticalScrollBar()->maximum());
}

void TodoOverlay::append_tool_pending(const QString& id, const QString& name) {
    const QString line = name == QLatin1String("desk_control")
                             ? QString::fromUtf8("🖥 desk_control ") + qtr("tool.streaming")
                             : QStringLiteral("▸ ") + name + QLatin1Char(' ') + qtr("tool.streaming");
    _append_line(line);
    if (auto p = _remember_last_block(line)) pending_tools_[id] = *p;
}

void TodoOverlay::finalize_tool_pending(const QString& id, const QString& name, const QString& input_json) {
    std::optional<Placeholder> entry;
    if (pending_tools_.contains(id)) entry = pending_tools_.take(id);
    QString line;
    if (name == QLatin1String("desk_control")) {
        QString actions;
        try {
            const std::string raw = input_json.toStdString();
            const Json v = raw.empty() ? Json::object() : utils::parse_json_limited(raw);
            if (v.is_object() && v.contains("actions")) {
                actions = v["actions"].is_string() ? QString::fromStdString(v["actions"].get<std::string>())
                                                   : QString::fromStdString(utils::dump_text(v["actions"]));
            }
        } catch (const std::exception&) {
            actions = input_json;
        }
        const QString friendly = friendly_actions(actions).trimmed();
        line = QString::fromUtf8("🖥 ") + (friendly.isEmpty() ? zh("(无操作)") : friendly);
    } else if (name == QLatin1String("screen_errand")) {
        line = QString::fromUtf8("🤖 screen_errand");
    } else {
        line = zh("▸ 执行 ") + name;
    }
    _rewrite(entry, line);
}

void TodoOverlay::append_screen_errand_header(const QString& id) {
    if (!pending_tools_.contains(id)) return;
    _rewrite(pending_tools_.take(id), QString::fromUtf8("🤖 screen_errand"));
}

QString TodoOverlay::_step_text(const QString& line, const QString& mark) const {
    const QString shown = cut_step_line(line, _SCREEN_ERRAND_STEP_MAX_LINE);
    return (dev_mode_ ? QStringLiteral("  · ") : QString()) + shown + QStringLiteral("   ") + mark;
}

void TodoOverlay::append_screen_errand_step_pending(const QString& id, int index, const QString& line) {
    const QString text = _step_text(line, QStringLiteral("⋯"));
    _append_line(text);
    if (auto p = _remember_last_block(text)) {
        p->line = line;
        pending_steps_[{id, index}] = *p;
    }
}

void TodoOverlay::finalize_screen_errand_step(const QString& id, int index, const QString& status, const QString&) {
    const QString mark = status == QLatin1String("ok") ? QStringLiteral("✓") : QStringLiteral("✗");
    auto it = pending_steps_.find({id, index});
    if (it == pending_steps_.end()) {
        _append_line(_step_text(QStringLiteral("?"), mark));
        return;
    }
    const Placeholder entry = it->second;
    pending_steps_.erase(it);
    _rewrite(entry, _step_text(entry.line, mark));
}

void TodoOverlay::discard_screen_errand_step(const QString& id, int index) {
    _flush_activity();
    auto it = pending_steps_.find({id, index});
    if (it == pending_steps_.end()) return;
    const Placeholder entry = it->second;
    pending_steps_.erase(it);
    QTextBlock b = entry.anchor.block();
    if (!b.isValid() || b.text() != entry.text) return;
    QTextCursor c(b);
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    if (b.next().isValid()) {
        c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    } else if (b.previous().isValid()) {
        c.setPosition(b.position() - 1);
        c.setPosition(b.position() + b.length() - 1, QTextCursor::KeepAnchor);
    }
    c.removeSelectedText();
}

}  // namespace zephra::ui
