#include "ui/platform/mac_menus.h"

#include <QAction>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QWindow>

#include "app/i18n/i18n.h"
#include "app/platform/header_lingo.h"
#include "app/platform/pane_shortcuts.h"
#include "app/platform/pane_shutter.h"
#include "ui/platform_window.h"

namespace zephra::ui {

namespace ps = platform::pane_shutter;

MacMenus::MacMenus(QMainWindow* window, std::function<void()> on_quit)
    : QObject(window), window_(window), on_quit_(std::move(on_quit)) {
    quit_ = new QAction(qtr("menu.quit"), window);
    quit_->setMenuRole(QAction::QuitRole);
    connect(quit_, &QAction::triggered, this, [this] {
        if (on_quit_) on_quit_();
    });
    window->addAction(quit_);

    window_menu_ = window->menuBar()->addMenu(qtr("menu.window"));
    auto add = [this](const char* key, bool (*act)(platform::WindowHandle*)) {
        QAction* a = window_menu_->addAction(qtr(key));
        connect(a, &QAction::triggered, this, [this, act] {
            if (!window_) return;
            PlatformWindow window(window_->windowHandle());
            act(window.handle());
        });
        return a;
    };
    minimize_ = add("menu.minimize", &ps::minimize_window);
    minimize_->setShortcut(QKeySequence(QStringLiteral("Ctrl+M")));
    zoom_ = add("menu.zoom", &ps::zoom_window);
    fill_ = add("menu.fill", &ps::fill_window);
    center_ = add("menu.center", &ps::center_window);
    full_screen_ = add("menu.enter_fullscreen", &ps::enter_full_screen);
    const auto keys = platform::pane_shortcuts::window_menu_shortcuts();
    fill_->setShortcut(keys.fill);
    center_->setShortcut(keys.center);
    full_screen_->setShortcut(keys.enter_full_screen);

    connect(&i18n(), &LanguageManager::language_changed, this, [this] { retranslate(); });
    // The toolkit builds its application menu late: retitle again shortly.
    QTimer::singleShot(0, this, [this] { retranslate(); });
    QTimer::singleShot(200, this, [this] { retranslate(); });
    window->installEventFilter(this);
}

bool MacMenus::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Show) QTimer::singleShot(0, this, [this] { retranslate(); });
    return QObject::eventFilter(watched, event);
}

void MacMenus::retranslate() {
    platform::header_lingo::retranslate_zephra_app_menu();
    quit_->setText(qtr("menu.quit"));
    window_menu_->setTitle(qtr("menu.window"));
    minimize_->setText(qtr("menu.minimize"));
    zoom_->setText(qtr("menu.zoom"));
    fill_->setText(qtr("menu.fill"));
    center_->setText(qtr("menu.center"));
    full_screen_->setText(qtr("menu.enter_fullscreen"));
    const auto keys = platform::pane_shortcuts::window_menu_shortcuts();
    fill_->setShortcut(keys.fill);
    center_->setShortcut(keys.center);
    full_screen_->setShortcut(keys.enter_full_screen);
}

}  // namespace zephra::ui
