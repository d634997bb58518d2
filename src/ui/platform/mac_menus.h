#pragma once

// The macOS menus of the main window: a Quit entry with the quit role (the
// toolkit moves it into the application menu), a Window menu with Minimize,
// Zoom, Fill, Center and Enter Full Screen acting on the window, and the
// retitling that keeps both menus and the application menu in the interface
// language: 0 ms and 200 ms after installation, 0 ms after every show of the
// window and at every language change. Built by the main window on macOS
// only; everything here also works elsewhere, which the tests use.

#include <QObject>
#include <QPointer>

#include <functional>

class QAction;
class QMainWindow;
class QMenu;

namespace zephra::ui {

class MacMenus final : public QObject {
    Q_OBJECT
public:
    // `on_quit` runs when the Quit entry is chosen.
    MacMenus(QMainWindow* window, std::function<void()> on_quit);

    QAction* quit_action() const { return quit_; }
    QMenu* window_menu() const { return window_menu_; }
    QAction* minimize_action() const { return minimize_; }
    QAction* zoom_action() const { return zoom_; }
    QAction* fill_action() const { return fill_; }
    QAction* center_action() const { return center_; }
    QAction* full_screen_action() const { return full_screen_; }

    // Retitles the application menu, the Quit entry, the Window menu and its
    // entries, and sets the three Window-menu shortcuts again.
    void retranslate();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QMainWindow> window_;
    std::function<void()> on_quit_;
    QAction* quit_ = nullptr;
    QMenu* window_menu_ = nullptr;
    QAction* minimize_ = nullptr;
    QAction* zoom_ = nullptr;
    QAction* fill_ = nullptr;
    QAction* center_ = nullptr;
    QAction* full_screen_ = nullptr;
};

}  // namespace zephra::ui
