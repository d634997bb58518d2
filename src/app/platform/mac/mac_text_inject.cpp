#include "app/platform/mac/mac_text_inject.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/platform/clipboard_paste.h"
#include "app/platform/clipboard_paste_p.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_key_chord.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

namespace zephra::platform::mac_text_inject {

namespace {

using clipboard_paste::_normalize;

std::mutex g_mode_mutex;
std::string g_mode = "single";

void set_mode(const char* mode) {
    std::lock_guard l(g_mode_mutex);
    g_mode = mode;
}

Hooks& hooks_storage() {
    static Hooks h;
    return h;
}

void pause(double s) {
    if (s <= 0) return;
    if (const auto& f = hooks_storage().sleep) return f(s);
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

bool post_hotkey(const std::vector<std::string>& keys, double interval) {
    if (const auto& f = hooks_storage().post_hotkey) return f(keys, interval);
    return mac_key_chord::post_key_chord(keys, interval);
}

bool have_gui_app() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

bool write_clipboard_qt(const std::string& text) {
    if (!have_gui_app()) return false;
    return clipboard_paste::_on_gui(false, [&] {
        try {
            QGuiApplication::clipboard()->setText(QString::fromStdString(text));
            return true;
        } catch (...) {
            return false;
        }
    });
}

bool write_clipboard_appkit(const std::string& text) {
    try {
        std::string error;
        if (!mac_api::framework_bind("AppKit", &error)) throw std::runtime_error(error);
        mac_api::pasteboard_clear();
        std::vector<std::string> types;
        if (auto constant = mac_api::pasteboard_string_type()) types.push_back(*constant);
        for (const char* t : {"public.utf8-plain-text", "NSStringPboardType"})
            if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
        bool any = false;
        for (const auto& t : types) any = mac_api::pasteboard_set_string(text, t) || any;
        return any;
    } catch (const std::exception& e) {
        diag::console_error_line_of("[clipboard_paste] AppKit pasteboard write failed: ", e.what());
        return false;
    }
}

bool write_clipboard_pbcopy(const std::string& text) {
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QStringLiteral("pbcopy"), {});
    std::string why;
    if (!p.waitForStarted(5000)) {
        why = p.errorString().toStdString();
    } else {
        p.write(text.data(), static_cast<qint64>(text.size()));
        p.closeWriteChannel();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(1000);
            why = "timed out";
        } else if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            why = "exit status " + std::to_string(p.exitCode());
        }
    }
    if (why.empty()) return true;
    diag::console_error_line_of("[clipboard_paste] pbcopy failed: ", why);
    return false;
}

// The last of the writers, when the others have failed: the pasteboard's
// plain-text type alone.
bool write_clipboard_generic(const std::string& text) {
    try {
        if (!mac_api::framework_bind("AppKit", nullptr)) return false;
        mac_api::pasteboard_clear();
        return mac_api::pasteboard_set_string(text, "public.utf8-plain-text");
    } catch (...) {
        return false;
    }
}

void clear_clipboard() {
    try {
        if (mac_api::framework_bind("AppKit", nullptr)) mac_api::pasteboard_clear();
    } catch (...) {
    }
}

// What "pbpaste" gives: nothing when it fails (unreadable), no output when
// the pasteboard holds no text.
clipboard_paste::ClipboardContent read_clipboard_content() {
    using clipboard_paste::ClipboardContent;
    const auto now = _read_clipboard_system();
    if (!now) return {ClipboardContent::Kind::unreadable, {}};
    if (now->empty()) return {};
    return {ClipboardContent::Kind::text, *now};
}

struct Writer {
    const char* label;
    bool (*write)(const std::string&);
};

std::vector<Writer> writers(bool system_only) {
    // A system paste skips the toolkit's clipboard, so other applications
    // see the write at once.
    std::vector<Writer> list;
    if (!system_only && have_gui_app()) list.push_back({"Qt", &write_clipboard_qt});
    list.push_back({"AppKit", &write_clipboard_appkit});
    list.push_back({"pbcopy", &write_clipboard_pbcopy});
    list.push_back({"generic", &write_clipboard_generic});
    return list;
}

bool clipboard_matches(const std::string& expected, bool system_only) {
    return clipboard_paste::_clipboards_hold(expected, &_read_clipboard_system, system_only);
}

// Posts one key event (virtual key, optional Unicode string); throws when
// the event cannot be made.
void post_key(mac_api::CGKeyCode key, bool down, const std::u16string* unicode, mac_api::CGEventFlags flags = 0) {
    mac_api::CGEventRef ev = mac_api::cg_event_create_keyboard_event(key, down);
    if (!ev) throw std::runtime_error("the key event could not be created");
    if (unicode) mac_api::cg_event_set_unicode_string(ev, *unicode);
    if (flags) mac_api::cg_event_set_flags(ev, flags);
    mac_api::cg_event_post(_CG_HID_EVENT_TAP, ev);
    mac_api::cf_release(ev);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool inject_text_segment(const std::string& part) {
    if (part.empty()) return true;
    if (utils::count_code_points(part) < _MAC_CLIPBOARD_PASTE_MIN_LEN) return _type_via_quartz(part);
    return _paste_via_clipboard(part);
}

bool type_multiline(const std::string& text) {
    set_mode("multiline_shift");
    const auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            // Shift+Enter: a new line in the field, not a sent message.
            if (!post_hotkey({"shift", "enter"}, 0.03)) return false;
            pause(0.05);
        }
        if (!inject_text_segment(lines[i])) return false;
        if (!lines[i].empty()) pause(0.03);
    }
    return true;
}

bool paste_multiline(const std::string& text) {
    set_mode("multiline_paste");
    return _paste_via_clipboard(text);
}

}  // namespace

Hooks& hooks() { return hooks_storage(); }

void reset_hooks() { hooks_storage() = Hooks{}; }

std::string get_last_inject_mode() {
    std::lock_guard l(g_mode_mutex);
    return g_mode;
}

std::optional<std::string> _read_clipboard_system() {
    QProcess p;
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(QStringLiteral("pbpaste"), {});
    if (!p.waitForStarted(5000)) return std::nullopt;
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(1000);
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    const QByteArray out = p.readAllStandardOutput();
    return utils::to_valid_utf8(std::string_view(out.constData(), static_cast<std::size_t>(out.size())));
}

bool write_clipboard_verified(const std::string& text, double timeout, bool system_only) {
    clipboard_paste::ClipboardAccess access;
    for (const Writer& w : writers(system_only)) access.writers.push_back({w.label, w.write});
    access.settle_s = 0.04;
    access.matches = [system_only](const std::string& t) { return clipboard_matches(t, system_only); };
    access.read_system = [] { return _read_clipboard_system(); };
    access.pause = [](double s) { pause(s); };
    return clipboard_paste::_write_clipboard_verified_with(text, timeout, access);
}

bool _type_via_quartz(const std::string& text) {
    std::string error;
    if (!mac_api::quartz_bind(&error)) {
        diag::console_error_line_of("[clipboard_paste] Quartz unavailable: ", error);
        return false;
    }
    try {
        for (char32_t c : utils::decode_utf8(text)) {
            if (c == U'\n' || c == U'\t') {
                const mac_api::CGKeyCode key = c == U'\n' ? 36 : 48;  // Return, Tab
                post_key(key, true, nullptr);
                post_key(key, false, nullptr);
                continue;
            }
            const std::u16string units = utils::utf16_units(c);
            post_key(0, true, &units);
            post_key(0, false, &units);
            pause(0.002);
        }
        return true;
    } catch (const std::exception& e) {
        diag::console_error_line_of("[clipboard_paste] Quartz type failed: ", e.what());
        return false;
    }
}

bool _send_paste_hotkey() {
    std::string error;
    if (!mac_api::quartz_bind(&error)) {
        diag::console_error_line_of("[clipboard_paste] Quartz paste hotkey unavailable: ", error);
    } else {
        try {
            for (bool down : {true, false}) {
                post_key(9, down, nullptr, mac_api::kCGEventFlagMaskCommand);  // V with Command
                pause(0.02);
            }
            return true;
        } catch (const std::exception& e) {
            diag::console_error_line_of("[clipboard_paste] Quartz paste hotkey failed: ", e.what());
        }
    }
    // The desktop automation's chord is the last resort; its failure is the
    // caller's error.
    if (!post_hotkey({"command", "v"}, 0.05)) throw std::runtime_error("the paste key chord could not be pressed");
    return true;
}

bool _paste_via_clipboard(const std::string& text) {
    clipboard_paste::ClipboardKeeper keeper;
    keeper.read = &read_clipboard_content;
    keeper.write_back = [](const std::string& t) { write_clipboard_verified(t, 0.6, true); };
    keeper.clear_own = [](const std::string& t) {
        if (clipboard_matches(t, true)) clear_clipboard();
    };
    keeper.pause = [](double s) { pause(s); };
    const clipboard_paste::ClipboardContent before = clipboard_paste::_remember_clipboard(keeper);
    const clipboard_paste::ClipboardRestore restore(before, text, keeper);
    if (!write_clipboard_verified(text, 2.0, true)) return false;
    if (!clipboard_matches(text, true) && !write_clipboard_verified(text, 0.8, true)) return false;
    pause(0.12);
    _send_paste_hotkey();
    // The target reads the clipboard after the key: wait before restoring.
    pause(0.28);
    return true;
}

bool _should_paste_multiline_macos(const std::string& text) {
    if (text.find('\n') == std::string::npos) return false;
    return utils::count_code_points(text) >= _MAC_MULTILINE_PASTE_MIN_LEN ||
           split_lines(text).size() >= _MAC_MULTILINE_PASTE_MIN_LINES;
}

bool paste_text_at_focus(const std::string& text_in) {
    if (text_in.empty()) return false;
    const std::string text = _normalize(text_in);
    clipboard_paste::_announce_inject(text);
    if (has_line_break(text)) return _should_paste_multiline_macos(text) ? paste_multiline(text) : type_multiline(text);
    set_mode("single");
    if (utils::count_code_points(text) >= _MAC_CLIPBOARD_PASTE_MIN_LEN)
        return _paste_via_clipboard(text) || _type_via_quartz(text);
    return _type_via_quartz(text);
}

}  // namespace zephra::platform::mac_text_inject
