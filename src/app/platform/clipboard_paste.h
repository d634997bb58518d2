#pragma once

// Puts text into whatever control has the keyboard focus, as if the user had
// pasted it. On Linux/X11 every injection is a verified clipboard write and
// Ctrl+V through XTest; the clipboard text the user had before is written
// back once the target has fetched the paste. A clipboard that held no text
// (or could not be read) is cleared only while it still holds the text this
// call wrote, so the injected text (perhaps a password) does not stay there
// and nobody else's clipboard (a picture, a file list) is wiped: a call that
// wrote nothing leaves the clipboard as it was.
//
// Called from tool threads and the GUI-agent thread; the clipboard itself is
// only touched on the GUI thread (other threads wait on a queued call, so the
// GUI thread must not be waiting on them). Two injections must not overlap.
// Nothing here logs the text or the user's clipboard: only counts, and a
// short preview in developer mode.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zephra::platform::clipboard_paste {

// Injects `text` at the focused control; true when the paste was made.
bool paste_text_at_focus(const std::string& text);

// X11: the maker of a never-shown toolkit window whose property changes bring
// the toolkit's idea of the server time up to date before each clipboard
// claim (x11/paste_key.h). Installed by the window layer at start-up; called
// once on the GUI thread, answering the native window id.
void set_time_stamp_window(std::function<std::uintptr_t()> make);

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

// The system clipboard's text; nothing when it holds none, or when it cannot
// be read (the injection tells the two apart through its own reads).
std::optional<std::string> _read_clipboard_system();

// How one system's clipboard is written and checked, for the retry loop every
// system shares.
struct ClipboardAccess {
    struct Writer {
        const char* label;  // named in the console line
        std::function<bool(const std::string&)> write;
    };
    std::vector<Writer> writers;                               // tried in order, each pass
    double settle_s = 0.02;                                    // wait after a write before checking
    std::function<bool(const std::string&)> matches;           // the clipboard holds this text now
    std::function<std::optional<std::string>()> read_system;   // for the failure line
    std::function<void(double)> pause;                         // seconds
};
// Passes over `access.writers` until one write reads back equal or `timeout`
// seconds have passed (the deadline is looked at before a pass only; passes
// back off 0.05 s per attempt, at most 0.25 s). One console line either way:
// counts only, a short preview in developer mode. Empty text answers false.
bool _write_clipboard_verified_with(const std::string& text, double timeout, const ClipboardAccess& access);

// What one read of the clipboard found: text, no text (nothing, or only
// other formats such as a picture), or nothing known because the clipboard
// could not be read (another program holding it open, a failed command).
struct ClipboardContent {
    enum class Kind { text, no_text, unreadable };
    Kind kind = Kind::no_text;
    std::string text;  // with Kind::text
};

// How one system's clipboard is remembered before an injection and put
// right after it, for the clean-up every system shares.
struct ClipboardKeeper {
    std::function<ClipboardContent()> read;
    // Writes the remembered text back (a verified write).
    std::function<void(const std::string&)> write_back;
    // Clears the clipboard when it still holds `text` written by this
    // process (on X11: this process still owns the selection with that
    // text), and only then.
    std::function<void(const std::string&)> clear_own;
    std::function<void(double)> pause;  // seconds
};
// Reads the clipboard before an injection; a clipboard that cannot be read
// is tried again for a short, bounded time (0.05 s apart, 0.5 s in all).
ClipboardContent _remember_clipboard(const ClipboardKeeper& keeper);
// Puts the clipboard right after an injection that wrote `written` (empty:
// the call wrote nothing). Remembered text is written back unless the
// clipboard still holds exactly that text. Otherwise (no text before, or
// unreadable) only the call's own text is cleared; anything else stays. When
// the earlier content was never read and the call wrote, one console line
// says it could not be kept.
void _restore_clipboard(const ClipboardContent& before, const std::string& written, const ClipboardKeeper& keeper);

// Calls _restore_clipboard(before, written, keeper) when it goes out of
// scope, on every way out of an injection (a refused write, an early
// return, an exception); a failure of the restore itself is swallowed. It
// holds references, read only then: the three must outlive it (declare it
// after them).
class ClipboardRestore final {
public:
    ClipboardRestore(const ClipboardContent& before, const std::string& written, const ClipboardKeeper& keeper)
        : before_(before), written_(written), keeper_(keeper) {}
    ~ClipboardRestore();
    ClipboardRestore(const ClipboardRestore&) = delete;
    ClipboardRestore& operator=(const ClipboardRestore&) = delete;

private:
    const ClipboardContent& before_;
    const std::string& written_;
    const ClipboardKeeper& keeper_;
};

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
