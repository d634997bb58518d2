#pragma once

// Text injection at the focused control on macOS. Short text is typed as
// Quartz key events carrying Unicode strings (no clipboard involved); long
// single-line text is pasted through a verified clipboard write and
// Command+V; multi-line text is typed line by line with Shift+Enter between
// lines (chat applications send on Enter), or pasted in one go when long,
// after which the chat-send key is Command+Enter. The clipboard text the
// user had is written back after a paste. One that held no text (a picture,
// a file list, nothing) is cleared only while it still holds the injected
// text, so that text (perhaps a password) does not stay there and nothing
// else is lost; a paste that wrote nothing leaves it as it was. A clipboard
// "pbpaste" cannot read is read again for a short while; one that stays
// unreadable gets nothing written back.
//
// Callers run on tool threads; two injections must not overlap. Nothing is
// logged of the text or the clipboard beyond counts, and a short preview in
// developer mode.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zephra::platform::mac_text_inject {

inline constexpr std::size_t _MAC_CLIPBOARD_PASTE_MIN_LEN = 800;
inline constexpr std::size_t _MAC_MULTILINE_PASTE_MIN_LEN = 400;
inline constexpr std::size_t _MAC_MULTILINE_PASTE_MIN_LINES = 7;
inline constexpr std::uint32_t _CG_HID_EVENT_TAP = 0;

bool paste_text_at_focus(const std::string& text);
// "single", "multiline_shift" or "multiline_paste".
std::string get_last_inject_mode();
bool write_clipboard_verified(const std::string& text, double timeout = 2.0, bool system_only = false);

// What "pbpaste" prints (empty when the pasteboard holds no text); nothing
// when it fails.
std::optional<std::string> _read_clipboard_system();
bool _type_via_quartz(const std::string& text);
bool _send_paste_hotkey();
bool _paste_via_clipboard(const std::string& text);
bool _should_paste_multiline_macos(const std::string& text);

// Seams for tests.
struct Hooks {
    // Shift+Enter between typed lines, and the last-resort paste chord.
    std::function<bool(const std::vector<std::string>& keys, double interval)> post_hotkey;
    std::function<void(double seconds)> sleep;
};
Hooks& hooks();
void reset_hooks();

}  // namespace zephra::platform::mac_text_inject
