#include "ui/style/menu_utils.h"

#include <QAction>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleFactory>

#include "app/platform/compositing.h"
#include "ui/style/cut_shape.h"
#include "ui/style/host_os.h"
#include "ui/style/styles.h"

namespace zephra::ui {

const QString MENU_SURFACE_QSS = QStringLiteral("QMenu { background: transparent; border: none; }\n");

namespace {

void set_translucent(QMenu* menu, bool on) {
    menu->setAttribute(Qt::WA_TranslucentBackground, on);
    if (!on) menu->setAttribute(Qt::WA_NoSystemBackground, false);
}

// Native menus draw an opaque square window under the rounded panel; a
// translucent frameless window lets the corners show through. On X11 the
// corners of a translucent window are only see-through while a compositing
// manager runs (black otherwise), and the choice holds for the native window
// once it is made.
void prepare_window(QMenu* menu) {
    if (!on_macos() && !on_windows()) {
        if (!menu->testAttribute(Qt::WA_WState_Created)) set_translucent(menu, platform::compositing_active());
        return;
    }
    set_translucent(menu, true);
    if (on_macos()) {
        menu->setWindowFlag(Qt::NoDropShadowWindowHint, true);
    } else {
        menu->setWindowFlag(Qt::FramelessWindowHint, true);
    }
}

// One Fusion style for every menu, alive as long as the application.
QStyle* shared_fusion_style() {
    static QStyle* style = [] {
        QStyle* s = QStyleFactory::create(QStringLiteral("Fusion"));
        if (s) s->setParent(QCoreApplication::instance());
        return s;
    }();
    return style;
}

}  // namespace

RoundedPopupMenu::RoundedPopupMenu(QWidget* parent) : QMenu(parent) { prepare_window(this); }

void RoundedPopupMenu::setVisible(bool visible) {
    if (visible && !on_macos() && !on_windows()) _follow_compositor();
    QMenu::setVisible(visible);
}

void RoundedPopupMenu::_follow_compositor() {
    const bool blend = platform::compositing_active();
    if (testAttribute(Qt::WA_TranslucentBackground) != blend) {
        // A compositing manager started or stopped since the window was
        // made: its visual is fixed, so it is made again as it shows.
        if (testAttribute(Qt::WA_WState_Created)) destroy();
        set_translucent(this, blend);
    }
    _shape_corners();
}

void RoundedPopupMenu::resizeEvent(QResizeEvent* event) {
    QMenu::resizeEvent(event);
    _shape_corners();
}

void RoundedPopupMenu::_shape_corners() {
    if (on_macos() || on_windows() || testAttribute(Qt::WA_TranslucentBackground)) {
        if (!mask().isEmpty()) clearMask();
        return;
    }
    setMask(rounded_region(rect(), MENU_RADIUS));
}

void RoundedPopupMenu::paintEvent(QPaintEvent* event) {
    {
        QPainter p(this);
        if (!testAttribute(Qt::WA_TranslucentBackground)) {
            // Masked (no translucency): the panel opaque, its border along
            // the mask's edge (an antialiased panel would leave the edge's
            // pixels unpainted and break the border round the corners).
            paint_cut_rounded(p, rect(), MENU_RADIUS, QColor(MENU_FILL_COLOR), QColor(MENU_BORDER_COLOR));
        } else {
            p.setRenderHint(QPainter::Antialiasing, true);
            const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
            QPainterPath path;
            path.addRoundedRect(r, MENU_RADIUS, MENU_RADIUS);
            p.fillPath(path, QColor(MENU_FILL_COLOR));
            p.setPen(QPen(QColor(MENU_BORDER_COLOR), 1.0));
            p.drawPath(path);
        }
    }
    QMenu::paintEvent(event);
}

QString wrapped_tooltip(const QString& text) {
    // Rich text is word-wrapped by Qt's tooltip; the paragraph makes it so.
    return QStringLiteral("<p>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

RoundedPopupMenu* popup_menu(QWidget* parent) { return new RoundedPopupMenu(parent); }

void apply_popup_menu_style(QMenu* menu, const QString& qss) {
    if (!menu) return;
    prepare_window(menu);
    // Qt's menus keep their entries' tooltips to themselves unless told;
    // told, they show only a tooltip set on an entry (never its text).
    menu->setToolTipsVisible(true);
    if (on_macos() || on_windows()) {
        // The native styles of those systems draw no menu icons.
        if (QStyle* fusion = shared_fusion_style()) menu->setStyle(fusion);
    }
    QString sheet = qss;
    if (qobject_cast<RoundedPopupMenu*>(menu)) sheet += MENU_SURFACE_QSS;
    menu->setStyleSheet(sheet);
}

void apply_popup_menu_style(QMenu* menu) { apply_popup_menu_style(menu, CONTEXT_MENU_QSS); }

void enable_menu_icons(QMenu* menu) {
    if (!menu) return;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) continue;
        action->setIconVisibleInMenu(true);
        if (QMenu* sub = action->menu()) {
            for (QAction* subaction : sub->actions())
                if (!subaction->isSeparator()) subaction->setIconVisibleInMenu(true);
        }
    }
}

void finalize_popup_menu(QMenu* menu, const QString& qss) {
    apply_popup_menu_style(menu, qss);
    enable_menu_icons(menu);
}

void finalize_popup_menu(QMenu* menu) { finalize_popup_menu(menu, CONTEXT_MENU_QSS); }

void style_popup_menu(QMenu* menu, const QString& qss) { apply_popup_menu_style(menu, qss); }

void style_popup_menu(QMenu* menu) { style_popup_menu(menu, CONTEXT_MENU_QSS); }

}  // namespace zephra::ui
