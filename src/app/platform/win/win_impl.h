#pragma once

// The Windows implementation of the platform facade: overlays are kept out
// of screen captures through their display affinity, hardened with the
// extended styles of a passive panel (no activation, no taskbar button,
// mouse input passing through) and square, borderless frames; click-through
// is the transparent style bit. Every permission reads "granted", the
// native mouse operations post nothing, URLs open through the shell.
// Every system call goes through win_api, so the logic runs on any system.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/granted_impl.h"
#include "app/platform/platform.h"
#include "app/platform/win/win_api.h"

namespace zephra::platform::win {

inline constexpr std::int32_t _GWL_EXSTYLE = -20;
inline constexpr std::int32_t _WS_EX_TRANSPARENT = 0x20;
inline constexpr std::int32_t _WS_EX_LAYERED = 0x80000;
inline constexpr std::int32_t _WS_EX_NOACTIVATE = 0x8000000;
inline constexpr std::int32_t _WS_EX_TOOLWINDOW = 0x80;
inline constexpr std::uint32_t _WDA_NONE = 0;
inline constexpr std::uint32_t _WDA_EXCLUDEFROMCAPTURE = 0x11;
inline constexpr std::uint32_t _DWMWA_WINDOW_CORNER_PREFERENCE = 33;
inline constexpr std::int32_t _DWMWCP_DONOTROUND = 1;
inline constexpr std::uint32_t _DWMWA_BORDER_COLOR = 34;
inline constexpr std::uint32_t _DWMWA_COLOR_NONE = 0xFFFFFFFE;
inline constexpr std::uint32_t _SWP_NOSIZE = 0x1;
inline constexpr std::uint32_t _SWP_NOMOVE = 0x2;
inline constexpr std::uint32_t _SWP_NOZORDER = 0x4;
inline constexpr std::uint32_t _SWP_NOACTIVATE = 0x10;
inline constexpr std::uint32_t _SWP_FRAMECHANGED = 0x20;

// The window's native handle (creating the native window when there is none
// yet); 0 for a null window or when it cannot be read.
win_api::Hwnd _hwnd_of(WindowHandle* w);

// `url` written so that the command interpreter hands it to its start
// command unchanged: every character the interpreter treats specially
// (& | < > ^ % ( ) ") is preceded by its escape character.
std::string escape_for_interpreter(const std::string& url);

class WinImpl final : public GrantedPlatformImpl {
public:
    const char* name() const override { return "_windows"; }
    bool set_window_capture_excluded(WindowHandle* w, bool excluded) override;
    void harden_overlay_window(WindowHandle* w) override;
    bool set_window_clickthrough(WindowHandle* w, bool on) override;
    bool open_default_browser(const std::string& url) override;
    // A desktop-duplication backend; `fps` is not used (the caller's polling
    // sets the rate). Throws when no output can be duplicated.
    std::unique_ptr<CaptureBackend> make_capture_backend(int fps) override;
};

}  // namespace zephra::platform::win
