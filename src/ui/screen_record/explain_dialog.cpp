#include "ui/screen_record/explain_dialog.h"

#include "app/i18n/i18n.h"
#include "app/platform/system_entries.h"
#include "ui/platform_window.h"
#include "ui/style/host_os.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>

#include <algorithm>

namespace zephra::ui {

namespace {

std::function<double()>& dialog_clock() {
    static std::function<double()> c;
    return c;
}

double monotonic() {
    if (dialog_clock()) return dialog_clock()();
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return double(t.nsecsElapsed()) / 1e9;
}

}  // namespace

// ---- text box -------------------------------------------------------------------------------

_AutoGrowTextEdit::_AutoGrowTextEdit(int max_lines, QWidget* parent)
    : QPlainTextEdit(parent), _max_lines(std::max(1, max_lines)) {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        if (document()->isEmpty() && !_composing) _user_typed = false;
        _recompute_height();
    });
    _recompute_height();
}

int _AutoGrowTextEdit::_laid_out_lines() const {
    int lines = 0;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        const QTextLayout* layout = b.layout();
        lines += layout && layout->lineCount() > 0 ? layout->lineCount() : 1;
    }
    // While the box is empty it shows the placeholder, wrapped as it is
    // painted: the box holds as many lines as the placeholder takes.
    if (document()->isEmpty() && !placeholderText().isEmpty()) {
        const int m = int(document()->documentMargin());
        // The viewport's width (no frame, no scroll bar while this short),
        // also before a first show has laid the viewport out.
        const qreal width = std::max(1, contentsRect().width() - 2 * m);
        QTextLayout placeholder(placeholderText(), font());
        QTextOption wrap;
        wrap.setWrapMode(QTextOption::WordWrap);
        placeholder.setTextOption(wrap);
        int placeholder_lines = 0;
        placeholder.beginLayout();
        for (QTextLine l = placeholder.createLine(); l.isValid(); l = placeholder.createLine()) {
            l.setLineWidth(width);
            ++placeholder_lines;
        }
        placeholder.endLayout();
        lines = std::max(lines, placeholder_lines);
    }
    return std::max(1, lines);
}

int _AutoGrowTextEdit::ideal_height() const {
    const int line = fontMetrics().lineSpacing();
    return std::min(_laid_out_lines() * line + 12, _max_lines * line + 12);
}

void _AutoGrowTextEdit::_recompute_height() {
    const int line = fontMetrics().lineSpacing();
    const int lines = _laid_out_lines();
    const int ideal = std::min(lines * line + 12, _max_lines * line + 12);
    setVerticalScrollBarPolicy(lines * line + 12 > _max_lines * line + 12 ? Qt::ScrollBarAsNeeded
                                                                           : Qt::ScrollBarAlwaysOff);
    if (_last_h && *_last_h == ideal) return;
    _last_h = ideal;
    setFixedHeight(ideal);
    emit height_changed(ideal);
}

void _AutoGrowTextEdit::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    _recompute_height();
}

void _AutoGrowTextEdit::reset_placeholder_state() {
    _composing = false;
    _user_typed = false;
    viewport()->update();
}

bool _AutoGrowTextEdit::placeholder_shown() const {
    return document()->isEmpty() && !_composing && !_user_typed;
}

void _AutoGrowTextEdit::keyPressEvent(QKeyEvent* event) {
    if (on_macos() && event->key() == Qt::Key_Backspace && event->modifiers() == Qt::ControlModifier) {
        QTextCursor c = textCursor();
        c.movePosition(QTextCursor::StartOfLine, QTextCursor::KeepAnchor);
        c.removeSelectedText();
        return;
    }
    if (!event->isAutoRepeat()) _user_typed = true;
    if (event->key() == Qt::Key_Escape) {
        emit cancelled();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) {
            insertPlainText(QStringLiteral("\n"));
        } else {
            emit submitted();
        }
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void _AutoGrowTextEdit::inputMethodEvent(QInputMethodEvent* event) {
    _composing = !event->preeditString().isEmpty();
    if (!event->preeditString().isEmpty() || !event->commitString().isEmpty()) _user_typed = true;
    else if (document()->isEmpty()) _user_typed = false;
    QPlainTextEdit::inputMethodEvent(event);
    viewport()->update();
}

void _AutoGrowTextEdit::paintEvent(QPaintEvent* event) {
    // The box draws its own placeholder so that it disappears at the first
    // key, also while an input method composes.
    const QString saved = placeholderText();
    QPlainTextEdit::paintEvent(event);
    if (!placeholder_shown() || saved.isEmpty()) return;
    QPainter p(viewport());
    p.setRenderHint(QPainter::TextAntialiasing, true);
    QColor c = palette().color(QPalette::PlaceholderText);
    if (!c.isValid()) c = QColor(26, 26, 46, 128);
    p.setPen(c);
    p.setFont(font());
    const int m = int(document()->documentMargin());
    p.drawText(viewport()->rect().adjusted(m, m, -m, -m), Qt::AlignTop | Qt::TextWordWrap, saved);
}

void _AutoGrowTextEdit::focusOutEvent(QFocusEvent* event) {
    QPlainTextEdit::focusOutEvent(event);
    if (on_focus_out) on_focus_out();
}

// ---- send button ------------------------------------------------------------------------------

_SendButton::_SendButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setFixedSize(SIZE, SIZE);
    setCursor(Qt::PointingHandCursor);
}

void _SendButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QColor fill("#6c5ce7");
    if (!isEnabled()) fill = QColor("#d0d0d8");
    else if (isDown()) fill = QColor("#4a3db5");
    else if (underMouse()) fill = QColor("#5a4bd1");
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(rect());
    QPen pen(Qt::white, 2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    const int cx = int(width() / 2.0), cy = int(height() / 2.0);
    p.drawLine(cx, cy + 6, cx, cy - 6);
    p.drawLine(cx, cy - 6, cx - 4, cy - 1);
    p.drawLine(cx, cy - 6, cx + 4, cy - 1);
}

// ---- the dialog -------------------------------------------------------------------------------

namespace {

// One of the popup entries of the platform's macOS or Windows code, on the
// dialog's native window; nothing where that code is not part of the program.
template <class Entry>
std::function<void(QWidget*)> popup_call(Entry& entry) {
    return [&entry](QWidget* w) {
        if (!entry.present()) return;
        PlatformWindow window(w->windowHandle());
        entry(window.handle());
    };
}

}  // namespace

ExplainInputDialog::PlatformCalls& ExplainInputDialog::platform_calls() {
    static PlatformCalls calls{
        popup_call(platform::mac_entries::setup_popup_panel),
        popup_call(platform::mac_entries::bring_popup_to_front),
        popup_call(platform::win_entries::force_foreground),
        popup_call(platform::win_entries::disable_native_shadow),
    };
    return calls;
}

void ExplainInputDialog::set_clock_for_tests(std::function<double()> clock) { dialog_clock() = std::move(clock); }

ExplainInputDialog::ExplainInputDialog(QWidget*) : QWidget(nullptr) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAutoFillBackground(false);
    setFixedWidth(WIDTH);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 10, 10);
    row->setSpacing(8);
    _edit = new _AutoGrowTextEdit(5, this);
    _edit->setObjectName(QStringLiteral("explain_input_edit"));
    _edit->setPlaceholderText(qtr("explain.placeholder"));
    _edit->setStyleSheet(QStringLiteral("QPlainTextEdit#explain_input_edit { background: transparent; color: #1a1a2e; "
                                        "border: none; outline: none; font-size: 14px; padding: 0px; }"));
    row->addWidget(_edit, 1);
    send_btn = new _SendButton(this);
    row->addWidget(send_btn, 0, Qt::AlignBottom);

    connect(_edit, &_AutoGrowTextEdit::submitted, this, &ExplainInputDialog::_submit);
    connect(_edit, &_AutoGrowTextEdit::cancelled, this, &ExplainInputDialog::_cancel);
    connect(send_btn, &QPushButton::clicked, this, &ExplainInputDialog::_submit);
    connect(_edit, &_AutoGrowTextEdit::height_changed, this, [this](int) {
        const int before = height();
        _fit_height();
        if (isVisible() && height() != before) _reanchor_bottom_center();
    });
    _edit->on_focus_out = [this] { _on_focus_out(); };

    // The controller listens through the prompt interface.
    connect(this, &ExplainInputDialog::submitted, this, [this](const QString& text) {
        if (on_submitted) on_submitted(text.toStdString());
    });
    connect(this, &ExplainInputDialog::cancelled, this, [this] {
        if (on_cancelled) on_cancelled();
    });
    _fit_height();
}

ExplainInputDialog::~ExplainInputDialog() {
    // The box loses focus while it is torn down; that is no cancel.
    _edit->on_focus_out = nullptr;
    on_submitted = nullptr;
    on_cancelled = nullptr;
}

void ExplainInputDialog::_fit_height() { setFixedHeight(_edit->ideal_height() + 20); }

void ExplainInputDialog::show_centered() {
    _ignore_focus_out_until = monotonic() + 0.75;
    _edit->reset_placeholder_state();
    _fit_height();
    _reanchor_bottom_center();
    if (on_macos()) {
        winId();  // the native window must exist before it becomes a panel
        if (platform_calls().setup_popup_panel) platform_calls().setup_popup_panel(this);
    }
    show();
    raise();
    QTimer::singleShot(0, this, [this] { _apply_focus(); });
    QTimer::singleShot(80, this, [this] { _apply_focus(); });
    QTimer::singleShot(0, this, [this] { _edit->clear(); });
    QTimer::singleShot(0, this, [this] {
        if (on_windows() && platform_calls().disable_native_shadow) platform_calls().disable_native_shadow(this);
    });
    for (int ms : {0, 50, 150, 300}) QTimer::singleShot(ms, this, [this] { _force_foreground(); });
}

void ExplainInputDialog::_apply_focus() {
    if (!isVisible()) return;
    raise();
    if (!on_macos()) activateWindow();
    _edit->setFocus(Qt::OtherFocusReason);
}

void ExplainInputDialog::_force_foreground() {
    if (on_macos()) {
        if (platform_calls().bring_popup_to_front) platform_calls().bring_popup_to_front(this);
        _edit->setFocus(Qt::OtherFocusReason);
    } else if (on_windows()) {
        if (platform_calls().force_foreground) platform_calls().force_foreground(this);
        _edit->setFocus(Qt::OtherFocusReason);
    }
}

void ExplainInputDialog::_reanchor_bottom_center() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const int x = area.left() + (area.width() - width()) / 2;
    const int y = area.bottom() - height() - BOTTOM_MARGIN;
    move(x, y);
}

void ExplainInputDialog::_on_focus_out() {
    if (on_macos() || _done) return;
    if (monotonic() < _ignore_focus_out_until) return;
    _cancel();
}

void ExplainInputDialog::_submit() {
    if (_done) return;
    _done = true;
    const QString text = _edit->toPlainText().trimmed();
    if (!text.isEmpty()) emit submitted(text);
    else emit cancelled();
    close();
}

void ExplainInputDialog::_cancel() {
    if (_done) return;
    _done = true;
    emit cancelled();
    close();
}

void ExplainInputDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setPen(QPen(QColor("#c8ccd6"), 1));
    p.setBrush(QColor("#ffffff"));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

void install_explain_prompt_factory() {
    screen_record::set_explain_prompt_factory([]() -> screen_record::ExplainPrompt* { return new ExplainInputDialog; });
}

}  // namespace zephra::ui
