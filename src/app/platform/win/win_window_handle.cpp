// The native handle of a window handed in, in a file of its own: the Windows
// test program without the toolkit hands its own native windows in their
// place and puts its own reading here.

#include "app/platform/win/win_impl.h"

namespace zephra::platform::win {

win_api::Hwnd _hwnd_of(WindowHandle* w) {
    if (!w) return 0;
    try {
        return static_cast<win_api::Hwnd>(w->native_id());
    } catch (...) {
        return 0;
    }
}

}  // namespace zephra::platform::win
