// The chat bar's text editor: pasting files and images, Enter to send,
// growing with its text, and the input method's caret.

#include "ui/chat/chat_widget_input.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHash>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSet>
#include <QSvgRenderer>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "app/i18n/i18n.h"
#include "ui/style/host_os.h"
#include "ui/style/icons.h"
#include "ui/style/styles.h"

namespace zephra::ui {

PasteAwareTextEdit::PasteAwareTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setTabChangesFocus(true);
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(PADDING / 2);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    connect(document(), &QTextDocument::contentsChanged, this, &PasteAwareTextEdit::auto_resize);
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] { notify_input_method(); });
    connect(this, &QPlainTextEdit::selectionChanged, this, [this] { notify_input_method(); });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { notify_input_method(); });
    auto_resize();
}

void PasteAwareTextEdit::setPlaceholderText(const QString& text) {
    placeholder_ = text;
    if (composing_) return;
    QPlainTextEdit::setPlaceholderText(text);
    viewport()->update();
    auto_resize();  // the placeholder may take another number of lines
}

void PasteAwareTextEdit::auto_resize() {
    const int line_h = std::max(1, fontMetrics().lineSpacing());
    int lines = 0;
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        layout->blockBoundingRect(b);  // lays the block out when needed
        const int n = b.layout() ? b.layout()->lineCount() : 0;
        lines += std::max(1, n);
    }
    lines = std::max(1, lines);
    // An empty editor shows its placeholder, which wraps like text: the
    // editor is tall enough for every line of it (at the least width the
    // column gives, the welcome placeholder takes two). The one set is
    // counted, also while a composition hides it, so the height holds still.
    const QString placeholder = placeholder_.isEmpty() ? placeholderText() : placeholder_;
    if (document()->isEmpty() && !placeholder.isEmpty() && viewport()->width() > 0) {
        // Where the editor draws it: from the document margin on, wrapped at words.
        const int margin = static_cast<int>(document()->documentMargin());
        const int width = std::max(1, viewport()->width() - margin);
        const QRect box = fontMetrics().boundingRect(QRect(0, 0, width, 1 << 20), Qt::AlignTop | Qt::TextWordWrap,
                                                     placeholder);
        lines = std::max(lines, (box.height() + line_h - 1) / line_h);
    }
    const int content = lines * line_h;
    const int min_h = line_h + PADDING;
    const int max_h = MAX_LINES * line_h + PADDING;
    const int h = std::max(min_h, std::min(content + PADDING, max_h));
    if (!last_height_ || *last_height_ != h) {
        last_height_ = h;
        setFixedHeight(h);
        emit height_changed(h);
        notify_input_method();
    }
    const Qt::ScrollBarPolicy want = content + PADDING > max_h ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    if (verticalScrollBarPolicy() != want) setVerticalScrollBarPolicy(want);
    if (want == Qt::ScrollBarAsNeeded) ensureCursorVisible();
}

void PasteAwareTextEdit::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* standard = createStandardContextMenu();
    QList<QAction*> kept;
    for (QAction* a : standard->actions()) {
        const QString t = a->text();
        if (t.endsWith(QStringLiteral("\tCtrl+X")) || t.endsWith(QStringLiteral("\tCtrl+C")) ||
            t.endsWith(QStringLiteral("\tCtrl+V"))) {
            a->setText(t.left(t.indexOf(QLatin1Char('\t'))));
            kept << a;
        }
    }
    if (kept.isEmpty()) {
        delete standard;
        return;
    }
    QMenu* menu = popup_menu(window());
    for (QAction* a : kept) menu->addAction(a);
    finalize_popup_menu(menu);
    menu->exec(event->globalPos());
    delete menu;
    delete standard;  // owns the kept actions: disposed of after the popup closed
}

void PasteAwareTextEdit::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == 0 || key == Qt::Key_unknown) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (on_macos() && mods == Qt::ControlModifier && (key == Qt::Key_Backspace || key == Qt::Key_Delete)) {
        QTextCursor c = textCursor();
        c.movePosition(key == Qt::Key_Backspace ? QTextCursor::StartOfBlock : QTextCursor::EndOfBlock,
                       QTextCursor::KeepAnchor);
        c.removeSelectedText();
        setTextCursor(c);
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        const QClipboard* cb = QGuiApplication::clipboard();
        const QMimeData* data = cb ? cb->mimeData() : nullptr;
        if (data && data->hasImage()) {
            const QImage image = cb->image();
            if (!image.isNull()) {
                if (const auto path = _save_clipboard_image_to_tmp(image)) {
                    emit image_pasted(*path);
                    event->accept();
                    return;
                }
            }
        }
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (mods & (Qt::ShiftModifier | Qt::ControlModifier)) {
            // A real paragraph break: Qt's soft line separator would not count
            // as a new line for the height.
            textCursor().insertBlock();
            event->accept();
            return;
        }
        emit submit();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void PasteAwareTextEdit::inputMethodEvent(QInputMethodEvent* event) {
    const bool now = !event->preeditString().isEmpty();
    if (now != composing_) {
        composing_ = now;
        QPlainTextEdit::setPlaceholderText(now ? QString() : placeholder_);
        viewport()->update();
    }
    QPlainTextEdit::inputMethodEvent(event);
    notify_input_method();
}

QRect PasteAwareTextEdit::caret_rect() const {
    QRect r = cursorRect();
    r.setWidth(std::max(1, r.width()));
    r.setHeight(std::max(r.height(), fontMetrics().height()));
    return r.translated(viewport()->geometry().topLeft());
}

QVariant PasteAwareTextEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
    if (query == Qt::ImCursorRectangle || query == Qt::ImAnchorRectangle) return caret_rect();
    if (query == Qt::ImInputItemClipRectangle) return viewport()->geometry();
    return QPlainTextEdit::inputMethodQuery(query);
}

void PasteAwareTextEdit::notify_input_method() const {
    if (QInputMethod* im = QGuiApplication::inputMethod()) im->update(Qt::ImQueryInput);
}

bool PasteAwareTextEdit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == filtered_window_) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::WindowStateChange:
                notify_input_method();
                break;
            default:
                break;
        }
    }
    return QPlainTextEdit::eventFilter(watched, event);
}

void PasteAwareTextEdit::focusInEvent(QFocusEvent* event) {
    QPlainTextEdit::focusInEvent(event);
    QWidget* top = window();
    if (top != filtered_window_) {
        if (filtered_window_) filtered_window_->removeEventFilter(this);
        filtered_window_ = top;
        if (top) top->installEventFilter(this);
    }
    notify_input_method();
}

void PasteAwareTextEdit::focusOutEvent(QFocusEvent* event) {
    QPlainTextEdit::focusOutEvent(event);
    if (filtered_window_) filtered_window_->removeEventFilter(this);
    filtered_window_ = nullptr;
}

void PasteAwareTextEdit::moveEvent(QMoveEvent* event) {
    QPlainTextEdit::moveEvent(event);
    notify_input_method();
}

void PasteAwareTextEdit::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    // A new width wraps the text anew: the line count may change.
    if (width() != last_width_) {
        last_width_ = width();
        auto_resize();
    }
    notify_input_method();
}

void PasteAwareTextEdit::showEvent(QShowEvent* event) {
    QPlainTextEdit::showEvent(event);
    notify_input_method();
}

}  // namespace zephra::ui
