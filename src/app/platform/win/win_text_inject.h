#pragma once

// Text injection at the focused control on Windows: a verified write of the
// text to the clipboard, Control+V as synthetic key input, then the
// clipboard text the user had written back. A clipboard that held no text
// (a picture, a file list, nothing) is emptied only while it still holds the
// injected text, so that text (perhaps a password) does not stay there and
// nothing else is lost; a call that wrote nothing leaves the clipboard as it
// was. A clipboard another program holds open is read again for a short
// while; one that stays unreadable gets nothing written back. Nothing is
// logged of the text or the clipboard beyond counts, and a short preview in
// developer mode. Callers run on tool threads; two injections must not
// overlap.

#include <functional>
#include <optional>
#include <string>

namespace zephra::platform::win_text_inject {

bool paste_text_at_focus(const std::string& text);
bool write_clipboard_verified(const std::string& text, double timeout = 2.0, bool system_only = false);
std::optional<std::string> _read_clipboard_system();
// Control+V: control down, V down, V up, control up, 0.05 s apart. Throws
// when the system takes none of the events.
void _send_paste_hotkey();

// Tests: the pauses (the retries of an unreadable clipboard among them) go
// here instead of sleeping.
void set_sleeper_for_tests(std::function<void(double)> sleeper);

}  // namespace zephra::platform::win_text_inject
