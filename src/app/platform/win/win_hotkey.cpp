#include "app/platform/win/win_hotkey.h"

#include "app/platform/win/win_api.h"
#include "app/platform/win/win_input_hook.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace zephra::platform::win {

namespace {

enum Mod : unsigned { kCtrl = 1, kAlt = 2, kShift = 4, kWin = 8 };

// A key that no layout maps: tapped to keep a lone Alt release from
// activating a menu.
constexpr std::uint16_t kMaskKey = 0xE8;

struct Chord {
    unsigned mods = 0;
    std::uint32_t vk = 0;
};

std::string lower_trimmed(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t");
    std::size_t b = s.find_last_not_of(" \t");
    std::string out = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

Chord parse_chord(const std::string& text) {
    Chord chord;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t plus = text.find('+', start);
        const std::string part = lower_trimmed(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        start = plus == std::string::npos ? text.size() + 1 : plus + 1;
        if (part == "ctrl" || part == "control") {
            chord.mods |= kCtrl;
        } else if (part == "alt") {
            chord.mods |= kAlt;
        } else if (part == "shift") {
            chord.mods |= kShift;
        } else if (part == "win" || part == "windows") {
            chord.mods |= kWin;
        } else {
            std::uint32_t vk = 0;
            if (part.size() == 1 && part[0] >= 'a' && part[0] <= 'z') vk = std::uint32_t(part[0] - 'a' + 'A');
            else if (part.size() == 1 && part[0] >= '0' && part[0] <= '9') vk = std::uint32_t(part[0]);
            else if (part == "space") vk = 0x20;
            else if (part == "enter") vk = 0x0D;
            else if (part == "tab") vk = 0x09;
            else if (part == "esc" || part == "escape") vk = 0x1B;
            else if (part.size() >= 2 && part.size() <= 3 && part[0] == 'f' &&
                     part.find_first_not_of("0123456789", 1) == std::string::npos) {
                const int n = std::stoi(part.substr(1));
                if (n >= 1 && n <= 24) vk = std::uint32_t(0x70 + n - 1);
            }
            if (!vk || chord.vk) throw std::runtime_error("cannot read the hotkey \"" + text + "\"");
            chord.vk = vk;
        }
    }
    if (!chord.vk) throw std::runtime_error("the hotkey \"" + text + "\" names no key");
    return chord;
}

unsigned held_mods() {
    auto down = [](int vk) { return (win_api::get_async_key_state(vk) & 0x8000) != 0; };
    unsigned m = 0;
    if (down(0x11)) m |= kCtrl;
    if (down(0x12)) m |= kAlt;
    if (down(0x10)) m |= kShift;
    if (down(0x5B) || down(0x5C)) m |= kWin;
    return m;
}

struct Entry {
    Chord chord;
    std::function<void()> callback;
    bool suppress;
};

struct Registry {
    std::mutex mutex;
    std::map<int, Entry> entries;
    int next = 1;
    std::unique_ptr<LowLevelHookThread> hook;
    // Chord keys swallowed on their way down, swallowed on the way up too.
    std::set<std::uint32_t> swallowing;
};

Registry& reg() {
    static Registry r;
    return r;
}

bool on_key(std::uint32_t message, const void* info) {
    const auto& k = *static_cast<const win_api::KBDLLHOOKSTRUCT*>(info);
    const bool down = message == win_api::WM_KEYDOWN || message == win_api::WM_SYSKEYDOWN;
    auto& r = reg();
    std::vector<std::function<void()>> fire;
    bool swallow = false;
    {
        std::lock_guard lock(r.mutex);
        if (!down) {
            return r.swallowing.erase(k.vkCode) > 0;
        }
        const unsigned mods = held_mods();
        for (const auto& [handle, e] : r.entries) {
            if (e.chord.vk != k.vkCode || e.chord.mods != mods) continue;
            fire.push_back(e.callback);
            swallow = swallow || e.suppress;
        }
        if (fire.empty() && r.swallowing.count(k.vkCode)) return true;  // a repeat
        if (swallow) r.swallowing.insert(k.vkCode);
    }
    for (auto& f : fire) {
        try {
            f();
        } catch (...) {
        }
    }
    if (swallow && (held_mods() & kAlt)) {
        win_api::INPUT taps[2]{};
        for (int i = 0; i < 2; ++i) {
            taps[i].type = win_api::INPUT_KEYBOARD;
            taps[i].u.ki.wVk = kMaskKey;
            taps[i].u.ki.dwFlags = i == 1 ? win_api::KEYEVENTF_KEYUP : 0;
        }
        win_api::send_input(2, taps, sizeof(win_api::INPUT));
    }
    return swallow;
}

}  // namespace

int add_hotkey(const std::string& chord_text, std::function<void()> callback, bool suppress) {
    const Chord chord = parse_chord(chord_text);
    auto& r = reg();
    std::unique_lock lock(r.mutex);
    if (!r.hook) {
        auto hook = std::make_unique<LowLevelHookThread>(win_api::WH_KEYBOARD_LL, on_key);
        lock.unlock();  // the hook's thread takes the lock for every key
        std::string error;
        if (!hook->start(&error)) throw std::runtime_error("global hotkey hook: " + error);
        lock.lock();
        if (!r.hook) r.hook = std::move(hook);
    }
    const int handle = r.next++;
    r.entries[handle] = Entry{chord, std::move(callback), suppress};
    return handle;
}

void remove_hotkey(int handle) {
    auto& r = reg();
    std::unique_ptr<LowLevelHookThread> ending;
    {
        std::lock_guard lock(r.mutex);
        r.entries.erase(handle);
        if (r.entries.empty()) {
            ending = std::move(r.hook);
            r.swallowing.clear();
        }
    }
    if (ending) ending->stop();  // outside the lock: the hook's thread may be waiting for it
}

}  // namespace zephra::platform::win
