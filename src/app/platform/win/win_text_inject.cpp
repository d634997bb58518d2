#include "app/platform/win/win_text_inject.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "app/data/user_options.h"
#include "app/platform/clipboard_paste.h"
#include "app/platform/win/win_api.h"
#include "app/utils/text.h"

namespace zephra::platform::win_text_inject {

namespace {

using clipboard_paste::_normalize;
using clipboard_paste::_preview;

std::function<void(double)>& sleeper() {
    static std::function<void(double)> s;
    return s;
}

void pause(double s) {
    if (s <= 0) return;
    if (const auto& f = sleeper()) return f(s);
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

bool developer_preview() {
    try {
        return user_options::is_developer_mode();
    } catch (...) {
        return false;
    }
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The toolkit's view of the clipboard, read on the GUI thread.
std::optional<std::string> read_clipboard_qt() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return std::nullopt;
    auto read = []() -> std::optional<std::string> {
        const QMimeData* md = QGuiApplication::clipboard()->mimeData();
        if (!md || !md->hasText()) return std::nullopt;
        return md->text().toStdString();
    };
    if (QThread::currentThread() == app->thread()) return read();
    std::optional<std::string> result;
    QMetaObject::invokeMethod(app, [&] { result = read(); }, Qt::BlockingQueuedConnection);
    return result;
}

bool clipboard_matches(const std::string& expected, bool system_only) {
    const std::string want = _normalize(expected);
    const auto system = _read_clipboard_system();
    if (!system || _normalize(*system) != want) return false;
    if (system_only) return true;
    const auto qt = read_clipboard_qt();
    return !qt || _normalize(*qt) == want;
}

win_api::INPUT key(std::uint16_t vk, bool down) {
    win_api::INPUT in{};
    in.type = win_api::INPUT_KEYBOARD;
    in.u.ki.wVk = vk;
    in.u.ki.dwFlags = down ? 0 : win_api::KEYEVENTF_KEYUP;
    return in;
}

}  // namespace

void set_sleeper_for_tests(std::function<void(double)> s) { sleeper() = std::move(s); }

std::optional<std::string> _read_clipboard_system() { return win_api::clipboard_get_text(); }

bool write_clipboard_verified(const std::string& text, double timeout, bool system_only) {
    clipboard_paste::ClipboardAccess access;
    access.writers = {{"generic", [](const std::string& t) { return win_api::clipboard_set_text(t); }}};
    access.settle_s = 0.02;
    access.matches = [system_only](const std::string& t) { return clipboard_matches(t, system_only); };
    access.read_system = [] { return _read_clipboard_system(); };
    access.pause = [](double s) { pause(s); };
    return clipboard_paste::_write_clipboard_verified_with(text, timeout, access);
}

void _send_paste_hotkey() {
    const win_api::INPUT events[] = {key(win_api::VK_CONTROL, true), key('V', true), key('V', false),
                                     key(win_api::VK_CONTROL, false)};
    std::uint32_t sent = 0;
    for (std::size_t i = 0; i < std::size(events); ++i) {
        if (i) pause(0.05);
        sent += win_api::send_input(1, &events[i], static_cast<int>(sizeof(win_api::INPUT)));
    }
    if (sent == 0) throw std::runtime_error("the paste key chord could not be pressed");
}

bool paste_text_at_focus(const std::string& text_in) {
    if (text_in.empty()) return false;
    const std::string text = _normalize(text_in);
    std::cerr << "[clipboard_paste] inject (" << utils::count_code_points(text) << " chars)";
    if (developer_preview()) std::cerr << ": " << quoted(_preview(text));
    std::cerr << std::endl;

    const std::optional<std::string> remembered = _read_clipboard_system();
    struct Restore {
        const std::optional<std::string>& before;
        ~Restore() {
            try {
                if (before && !before->empty())
                    write_clipboard_verified(*before, 0.6, false);
                else
                    win_api::clipboard_empty();
            } catch (...) {
            }
        }
    } restore{remembered};
    if (!write_clipboard_verified(text, 2.0, false)) return false;
    if (!clipboard_matches(text, false) && !write_clipboard_verified(text, 0.8, false)) return false;
    _send_paste_hotkey();
    // The target reads the clipboard after the key: wait before restoring.
    pause(0.15);
    return true;
}

}  // namespace zephra::platform::win_text_inject
