#include "app/platform/clipboard_paste.h"
#include "app/platform/clipboard_paste_p.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <QThread>

#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/data/user_options.h"
#include "app/platform/mac/mac_text_inject.h"
#include "app/platform/os_facts.h"
#include "app/platform/win/win_text_inject.h"
#include "app/platform/x11/paste_key.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

namespace zephra::platform::clipboard_paste {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mode_mutex;
std::string g_last_inject_mode = "single";

PasteHooks& hooks_storage() {
    static PasteHooks h;
    return h;
}

bool on_gui_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Waits `ms`; on the GUI thread the event loop keeps running meanwhile, so
// the clipboard this application owns can still be served.
void pause_ms(int ms) {
    if (ms <= 0) return;
    if (!on_gui_thread()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

QClipboard* clipboard() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr; }


// The generic clipboard of this system: the application's own clipboard,
// owned on the GUI thread.
bool write_clipboard_generic(const std::string& text) {
    return _on_gui(false, [&] {
        QClipboard* cb = clipboard();
        if (!cb) return false;
        x11::refresh_server_time();
        cb->setText(QString::fromStdString(text));
        return true;
    });
}

// Clears the clipboard when this process still owns it holding `text`. Owning
// is what matters: clearing on X11 gives the selection up to nobody, which
// would wipe another client's selection. (A toolkit whose clipboard lies
// within this process, the offscreen one, owns nothing: its text alone
// tells.)
void clear_own_clipboard(const std::string& text) {
    _on_gui(false, [&] {
        QClipboard* cb = clipboard();
        if (!cb) return false;
        const bool shared = QGuiApplication::platformName() == QLatin1String("xcb");
        if (shared && !cb->ownsClipboard()) return false;
        const QMimeData* md = cb->mimeData();
        if (!md || !md->hasText() || _normalize(md->text().toStdString()) != _normalize(text)) return false;
        cb->clear();
        return true;
    });
}

struct Writer {
    const char* label;
    bool (*write)(const std::string&);
};

const Writer kGenericWriter{"generic", &write_clipboard_generic};

bool clipboard_matches(const std::string& expected, bool /*system_only*/) {
    // The system clipboard and the toolkit's are one and the same here.
    const auto now = _read_clipboard_system();
    return now && _normalize(*now) == _normalize(expected);
}

}  // namespace

PasteHooks& paste_hooks() { return hooks_storage(); }

void set_time_stamp_window(std::function<std::uintptr_t()> make) { x11::set_time_stamp_window(std::move(make)); }

void reset_paste_hooks() { hooks_storage() = PasteHooks{}; }

bool _developer_preview_allowed() {
    try {
        return user_options::is_developer_mode();
    } catch (...) {
        return false;
    }
}

std::string get_last_inject_mode() {
    if constexpr (kIsMacOs) return mac_text_inject::get_last_inject_mode();
    std::lock_guard lock(g_mode_mutex);
    return g_last_inject_mode;
}

std::optional<std::string> _read_clipboard_system() {
    if constexpr (kIsMacOs) return mac_text_inject::_read_clipboard_system();
    if constexpr (kIsWindows) return win_text_inject::_read_clipboard_system();
    // The system clipboard and the toolkit's are one and the same here.
    return _read_clipboard_toolkit();
}

std::optional<std::string> _read_clipboard_toolkit() {
    return _on_gui(std::optional<std::string>{}, []() -> std::optional<std::string> {
        QClipboard* cb = clipboard();
        if (!cb) return std::nullopt;
        const QMimeData* md = cb->mimeData();
        if (!md || !md->hasText()) return std::nullopt;
        return md->text().toStdString();
    });
}

bool write_clipboard_verified(const std::string& text, double timeout, bool system_only) {
    if constexpr (kIsMacOs) return mac_text_inject::write_clipboard_verified(text, timeout, system_only);
    if constexpr (kIsWindows) return win_text_inject::write_clipboard_verified(text, timeout, system_only);
    ClipboardAccess access;
    access.writers = {{kGenericWriter.label, kGenericWriter.write}};
    access.settle_s = 0.02;
    access.matches = [system_only](const std::string& t) { return clipboard_matches(t, system_only); };
    access.read_system = [] { return _read_clipboard_system(); };
    access.pause = [](double s) { pause_ms(static_cast<int>(s * 1000 + 0.5)); };
    return _write_clipboard_verified_with(text, timeout, access);
}

namespace {

void press_paste_key() {
    if (const auto& f = hooks_storage().press_paste_key) {
        f();
        return;
    }
    x11::press_ctrl_v(50);
}

ClipboardKeeper keeper() {
    ClipboardKeeper k;
    // Text or none: the toolkit gives no sign of a clipboard it could not read.
    k.read = [] {
        const auto now = _read_clipboard_system();
        return now ? ClipboardContent{ClipboardContent::Kind::text, *now} : ClipboardContent{};
    };
    k.write_back = [](const std::string& t) { write_clipboard_verified(t, 0.6, false); };
    k.clear_own = &clear_own_clipboard;
    k.pause = [](double s) { pause_ms(static_cast<int>(s * 1000 + 0.5)); };
    return k;
}

// Writes the text, presses the paste key, waits until the target has
// fetched it (bounded), then puts back what the clipboard held before; a
// clipboard that held no text is cleared while it still holds this text,
// rather than left with it.
bool paste_via_clipboard(const std::string& text) {
    const ClipboardKeeper k = keeper();
    const ClipboardContent before = _remember_clipboard(k);
    bool ok = false;
    try {
        if (write_clipboard_verified(text, 2.0, false) &&
            (clipboard_matches(text, false) || write_clipboard_verified(text, 0.8, false))) {
            const long fetched_before = x11::clipboard_fetch_count();
            press_paste_key();
            const auto start = Clock::now();
            pause_ms(150);
            if (fetched_before >= 0) {
                const auto limit = start + std::chrono::milliseconds(hooks_storage().served_wait_ms);
                while (x11::clipboard_fetch_count() <= fetched_before && Clock::now() < limit) pause_ms(10);
                // The request seen is handled by the GUI thread right after;
                // one round through its queue makes sure it was answered.
                _on_gui(true, [] { return true; });
            }
            ok = true;
        }
    } catch (const std::exception& e) {
        diag::console_error_line_of("[clipboard_paste] paste failed: ", e.what());
        ok = false;
    }
    _restore_clipboard(before, text, k);
    return ok;
}

}  // namespace

bool paste_text_at_focus(const std::string& text_in) {
    if constexpr (kIsMacOs) return mac_text_inject::paste_text_at_focus(text_in);
    if constexpr (kIsWindows) return win_text_inject::paste_text_at_focus(text_in);
    if (text_in.empty()) return false;
    const std::string text = _normalize(text_in);
    _announce_inject(text);
    return paste_via_clipboard(text);
}

}  // namespace zephra::platform::clipboard_paste
