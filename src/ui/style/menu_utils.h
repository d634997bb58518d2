#pragma once

// Popup menus with the program's look: a menu that paints its own rounded
// white panel, and the helpers that give any menu the menu style sheets.

#include <QMenu>
#include <QString>

namespace zephra::ui {

inline constexpr int MENU_RADIUS = 10;
inline constexpr const char* MENU_BORDER_COLOR = "#e0e0e6";
inline constexpr const char* MENU_FILL_COLOR = "#ffffff";
// Makes the menu's own sheet background transparent and borderless: the
// rounded panel is painted by RoundedPopupMenu itself.
extern const QString MENU_SURFACE_QSS;

// On X11 its window is translucent while a compositing manager runs (asked
// each time it shows; a window made for the other case is made again);
// without one the corners outside the panel are cut off by a mask, so
// nothing unpainted shows there.
class RoundedPopupMenu : public QMenu {
    Q_OBJECT
public:
    explicit RoundedPopupMenu(QWidget* parent = nullptr);

    void setVisible(bool visible) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _follow_compositor();
    void _shape_corners();
};

// `text` as a tooltip that Qt wraps to a readable width (a plain-text
// tooltip shows on one line however long it is).
QString wrapped_tooltip(const QString& text);

// A new RoundedPopupMenu.
RoundedPopupMenu* popup_menu(QWidget* parent = nullptr);
// Window preparation, the Fusion style (macOS and Windows), the sheet, and
// the tooltips of its entries shown on hover.
void apply_popup_menu_style(QMenu* menu, const QString& qss);
void apply_popup_menu_style(QMenu* menu);
// Icons visible in the menu and its direct submenus (one level deep).
void enable_menu_icons(QMenu* menu);
// apply_popup_menu_style, then enable_menu_icons; call once every action
// exists, before the menu shows.
void finalize_popup_menu(QMenu* menu, const QString& qss);
void finalize_popup_menu(QMenu* menu);
// apply_popup_menu_style alone.
void style_popup_menu(QMenu* menu, const QString& qss);
void style_popup_menu(QMenu* menu);

}  // namespace zephra::ui
