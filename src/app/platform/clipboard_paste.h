#pragma once

// Puts text into whatever control has the keyboard focus, as if the user had
// pasted it. On Linux/X11 every injection is a verified clipboard write and
// Ctrl+V through XTest; the clipboard the user had before is written back
// once the target has fetched the paste (an empty one is cleared again).
//
// Called from tool threads and the GUI-agent thread; the clipboard itself is
// only touched on the GUI thread (other threads wait on a queued call, so the
// GUI thread must not be waiting on them). Two injections must not overlap.
// Nothing here logs the text or the user's clipboard: only counts, and a
// short preview in developer mode.

#include <functional>
#include <optional>
#include <string>

namespace zephra::platform::clipboard_paste {

// Injects `text` at the focused control; true when the paste was made.
bool paste_text_at_focus(const std::string& text);

// "single", "multiline_shift" or "multiline_paste": how the last injection
// was made (macOS); tells which key sends a chat message afterwards.
std::string get_last_inject_mode();

// Writes `text` to the clipboard and confirms it by reading it back, retrying
// until `timeout` seconds have passed. Empty text answers false.
bool write_clipboard_verified(const std::string& text, double timeout = 2.0, bool system_only = false);

// CR LF and CR become LF; zero-width characters are dropped.
std::string _normalize(const std::string& s);
// Line feeds shown as "\n", cut to `n` code points with "..." at the end.
std::string _preview(const std::string& s, std::size_t n = 48);

// The system clipboard's text; nothing when it holds none.
std::optional<std::string> _read_clipboard_system();

// Seams for tests.
struct PasteHooks {
    // Presses the paste chord at the focused control (Ctrl+V through XTest).
    std::function<void()> press_paste_key;
    // How long the restore waits for the target to fetch the paste.
    int served_wait_ms = 2000;
};
PasteHooks& paste_hooks();
void reset_paste_hooks();

}  // namespace zephra::platform::clipboard_paste
