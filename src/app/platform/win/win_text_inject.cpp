#include "app/platform/win/win_text_inject.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/platform/clipboard_paste.h"
#include "app/platform/clipboard_verify_p.h"
#include "app/platform/win/win_api.h"

namespace zephra::platform::win_text_inject {

namespace {

using clipboard_paste::_normalize;

std::function<void(double)>& sleeper() {
    static std::function<void(double)> s;
    return s;
}

void pause(double s) {
    if (s <= 0) return;
    if (const auto& f = sleeper()) return f(s);
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

bool clipboard_matches(const std::string& expected, bool system_only) {
    return clipboard_paste::_clipboards_hold(expected, &_read_clipboard_system, system_only);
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

namespace {

clipboard_paste::ClipboardKeeper keeper() {
    using clipboard_paste::ClipboardContent;
    clipboard_paste::ClipboardKeeper k;
    k.read = [] {
        bool unreadable = false;
        const auto now = win_api::clipboard_get_text(&unreadable);
        if (unreadable) return ClipboardContent{ClipboardContent::Kind::unreadable, {}};
        return now ? ClipboardContent{ClipboardContent::Kind::text, *now} : ClipboardContent{};
    };
    k.write_back = [](const std::string& t) { write_clipboard_verified(t, 0.6, false); };
    k.clear_own = [](const std::string& t) {
        if (clipboard_paste::_clipboards_hold(t, &_read_clipboard_system, true)) win_api::clipboard_empty();
    };
    k.pause = [](double s) { pause(s); };
    return k;
}

}  // namespace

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
    clipboard_paste::_announce_inject(text);

    const clipboard_paste::ClipboardKeeper k = keeper();
    const clipboard_paste::ClipboardContent before = clipboard_paste::_remember_clipboard(k);
    const clipboard_paste::ClipboardRestore restore(before, text, k);
    if (!write_clipboard_verified(text, 2.0, false)) return false;
    if (!clipboard_matches(text, false) && !write_clipboard_verified(text, 0.8, false)) return false;
    _send_paste_hotkey();
    // The target reads the clipboard after the key: wait before restoring.
    pause(0.15);
    return true;
}

}  // namespace zephra::platform::win_text_inject
