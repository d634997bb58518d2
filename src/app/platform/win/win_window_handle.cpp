// The native handle of a toolkit window: the one place of the Windows
// implementation that needs the toolkit itself.

#include <QWindow>

#include "app/platform/win/win_impl.h"

namespace zephra::platform::win {

win_api::Hwnd _hwnd_of(QWindow* w) {
    if (!w) return 0;
    try {
        return static_cast<win_api::Hwnd>(w->winId());
    } catch (...) {
        return 0;
    }
}

}  // namespace zephra::platform::win
