// This program has no toolkit and no settings: the toolkit's clipboard is
// absent (the system's is the only one) and console lines show no preview.

#include "app/platform/clipboard_verify_p.h"

namespace zephra::platform::clipboard_paste {

std::optional<std::string> _read_clipboard_toolkit() { return std::nullopt; }

bool _developer_preview_allowed() { return false; }

}  // namespace zephra::platform::clipboard_paste

// Without the toolkit there are no toolkit windows: this program hands its
// own native windows to the Windows implementation in their place, the
// native handle standing where a WindowHandle pointer would.
#include "app/platform/win/win_impl.h"

namespace zephra::platform::win {

win_api::Hwnd _hwnd_of(WindowHandle* w) { return reinterpret_cast<win_api::Hwnd>(w); }

}  // namespace zephra::platform::win
