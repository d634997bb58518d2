// The small parts of message rows: selectable labels with their Copy menu,
// the copy icon button, the avatar and the leading column of an answer row.

#include "ui/chat/message_widget.h"
#include "ui/chat/message_widget_p.h"
#include "ui/chat/reply_render/reply_html.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

#include "app/i18n/i18n.h"
#include "ui/style/menu_utils.h"
#include "ui/style/styles.h"

namespace zephra::ui {

using namespace message_text;

// ---- small pieces -------------------------------------------------------------

_SelectableLabel::_SelectableLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setAttribute(Qt::WA_MacShowFocusRect, false);
}

QString _SelectableLabel::copy_text() const {
    if (hasSelectedText()) return selectedText();
    if (textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()))) {
        OutsideTextDocument doc;
        doc.setHtml(text());
        return doc.toPlainText();
    }
    return without_zwsp(text());
}

void _SelectableLabel::contextMenuEvent(QContextMenuEvent* event) {
    const QString text = copy_text();  // fixed when the menu is built
    QMenu* menu = popup_menu(window());
    QAction* copy = menu->addAction(QIcon::fromTheme(QStringLiteral("edit-copy")), qtr("message.copy"));
    connect(copy, &QAction::triggered, menu, [text] { copy_to_clipboard(text); });
    finalize_popup_menu(menu);
    menu->exec(event->globalPos());
    menu->deleteLater();
    event->accept();
}

_CopyIconButton::_CopyIconButton(std::function<QString()> text_source, QWidget* parent)
    : QWidget(parent), source_(std::move(text_source)) {
    setFixedSize(18, 18);
    setCursor(Qt::PointingHandCursor);
    flash_.setSingleShot(true);
    connect(&flash_, &QTimer::timeout, this, [this] {
        copied_ = false;
        update();
    });
}

void _CopyIconButton::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    setCursor(active ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (!active) hovered_ = false;
    update();
}

void _CopyIconButton::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!active_) return;
    hovered_ = true;
    update();
}

void _CopyIconButton::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovered_ = false;
    update();
}

void _CopyIconButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && active_ && rect().contains(event->position().toPoint())) {
        copy_to_clipboard(source_ ? source_() : QString());
        copied_ = true;
        flash_.start(COPIED_FLASH_MS);
        update();
    }
    QWidget::mouseReleaseEvent(event);
}

void _CopyIconButton::paintEvent(QPaintEvent*) {
    if (!active_ && !copied_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor ink(hovered_ ? "#1a1a2e" : "#8e8ea0");
    if (copied_) {
        QPen pen(ink, 1.4);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        const QPointF pts[] = {{4.5, 9.5}, {7.5, 12.5}, {13.5, 5.5}};
        p.drawPolyline(pts, 3);
        return;
    }
    if (hovered_) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#eaeaef"));
        p.drawRoundedRect(QRectF(rect()), 5, 5);
    }
    p.setPen(QPen(ink, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(7.0, 3.5, 7.5, 7.5), 1.4, 1.4);
    p.drawRoundedRect(QRectF(3.5, 7.0, 7.5, 7.5), 1.4, 1.4);
}

AvatarLabel::AvatarLabel(const QString& letter_, const QColor& bg, QWidget* parent)
    : QWidget(parent), letter(letter_), bg_color(bg) {
    setFixedSize(_ASSISTANT_AVATAR_SIZE, _ASSISTANT_AVATAR_SIZE);
}

void AvatarLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(bg_color);
    p.drawEllipse(QRectF(rect()));
    QFont f = font();
    f.setPointSize(10);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, letter);
}

QWidget* _assistant_row_leading_widget(bool show_avatar) {
    if (show_avatar) return new AvatarLabel(QStringLiteral("A"), QColor("#00b894"));
    auto* spacer = new QWidget;
    spacer->setFixedSize(_ASSISTANT_AVATAR_SIZE, 0);
    spacer->setAttribute(Qt::WA_TranslucentBackground, true);
    spacer->setStyleSheet(QStringLiteral("background: transparent;"));
    return spacer;
}

}  // namespace zephra::ui
