#include "ui/platform/time_stamp_window.h"

#include <QWindow>

#include "app/platform/clipboard_paste.h"

namespace zephra::ui {

void install_time_stamp_window() {
    platform::clipboard_paste::set_time_stamp_window([]() -> std::uintptr_t {
        // Lives as long as the application; created, never shown.
        static QWindow* stamp = nullptr;
        if (!stamp) {
            stamp = new QWindow;
            stamp->create();
        }
        return static_cast<std::uintptr_t>(stamp->winId());
    });
}

}  // namespace zephra::ui
