// Recording stand-ins of the low-level hooks, the message loop and the key
// translation, for systems without them: every hook belongs to the thread
// that installed it and runs there while that thread waits for messages; a
// fed event goes through the hook chain as the system passes it.

#include "app/platform/standins/standin_state.h"
#include "app/platform/win/win_api.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#if !defined(_WIN32)
namespace zephra::platform::win_api {

namespace {

struct Hook {
    int id = 0;
    LowLevelProc proc;
    std::uint32_t thread = 0;
};

// One event handed to one hook, waiting for its answer.
struct Delivery {
    Hhook hook = 0;
    std::uint32_t message = 0;
    KBDLLHOOKSTRUCT key{};
    MSLLHOOKSTRUCT mouse{};
    bool done = false;
    bool swallowed = false;
};

struct KeyChars {
    std::u16string plain, shifted;
};

struct HookState {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<Hhook, Hook> hooks;  // ordered: newest last
    Hhook next_hook = 1;
    std::map<std::thread::id, std::uint32_t> thread_ids;
    std::uint32_t next_thread_id = 100;
    std::set<std::uint32_t> queues;
    std::set<std::uint32_t> quit;
    std::map<std::uint32_t, std::deque<Delivery*>> pending;
    bool refuse = false;
    std::vector<std::string> log;
    std::set<int> down;
    std::set<int> toggled;
    std::map<std::uint32_t, KeyChars> chars;
};

HookState& hs() {
    static HookState s;
    return s;
}

std::uint32_t thread_id_locked(HookState& s) {
    auto [it, added] = s.thread_ids.emplace(std::this_thread::get_id(), 0);
    if (added) it->second = s.next_thread_id++;
    return it->second;
}

void track_key(HookState& s, std::uint32_t message, std::uint32_t vk) {
    const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
    auto set = [&](int k) {
        if (down)
            s.down.insert(k);
        else
            s.down.erase(k);
    };
    set(int(vk));
    // The side-neutral codes follow either side.
    auto neutral = [&](int generic, int left, int right) {
        if (s.down.count(left) || s.down.count(right))
            s.down.insert(generic);
        else
            s.down.erase(generic);
    };
    neutral(0x10, 0xA0, 0xA1);
    neutral(0x11, 0xA2, 0xA3);
    neutral(0x12, 0xA4, 0xA5);
    if (down && vk == 0x14) {
        if (s.toggled.count(0x14))
            s.toggled.erase(0x14);
        else
            s.toggled.insert(0x14);
    }
}

void feed(int hook_id, std::uint32_t message, const KBDLLHOOKSTRUCT* key, const MSLLHOOKSTRUCT* mouse) {
    auto& s = hs();
    std::unique_lock l(s.mutex);
    std::vector<Hhook> chain;
    for (auto it = s.hooks.rbegin(); it != s.hooks.rend(); ++it)
        if (it->second.id == hook_id) chain.push_back(it->first);
    bool swallowed = false;
    for (Hhook h : chain) {
        auto it = s.hooks.find(h);
        if (it == s.hooks.end()) continue;
        Delivery d;
        d.hook = h;
        d.message = message;
        if (key) d.key = *key;
        if (mouse) d.mouse = *mouse;
        s.pending[it->second.thread].push_back(&d);
        s.cv.notify_all();
        if (!s.cv.wait_for(l, std::chrono::seconds(5), [&] { return d.done; })) {
            // A hook that never answers is passed over, as the system does.
            auto& q = s.pending[it->second.thread];
            auto qi = std::find(q.begin(), q.end(), &d);
            if (qi != q.end()) {
                q.erase(qi);
                continue;
            }
            s.cv.wait(l, [&] { return d.done; });
        }
        if (d.swallowed) {
            swallowed = true;
            break;
        }
    }
    const std::uint32_t what = key ? key->vkCode : std::uint32_t(mouse->pt.x);
    s.log.push_back(std::string(swallowed ? "swallow " : "pass ") + std::to_string(message) + " " +
                    std::to_string(what));
    if (key) track_key(s, message, key->vkCode);
}

}  // namespace

Hhook set_low_level_hook(int hook_id, LowLevelProc proc) {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    if (s.refuse) return 0;
    const Hhook h = s.next_hook++;
    s.hooks[h] = Hook{hook_id, std::move(proc), thread_id_locked(s)};
    return h;
}

bool unhook(Hhook hook) {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    const bool found = s.hooks.erase(hook) > 0;
    s.cv.notify_all();
    return found;
}

std::uint32_t current_thread_id() {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    return thread_id_locked(s);
}

void ensure_message_queue() {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    s.queues.insert(thread_id_locked(s));
}

int get_message() {
    auto& s = hs();
    std::unique_lock l(s.mutex);
    const std::uint32_t me = thread_id_locked(s);
    s.queues.insert(me);
    while (true) {
        if (s.quit.erase(me)) return 0;
        auto& q = s.pending[me];
        if (!q.empty()) {
            Delivery* d = q.front();
            q.pop_front();
            auto it = s.hooks.find(d->hook);
            LowLevelProc proc = it == s.hooks.end() ? LowLevelProc{} : it->second.proc;
            const bool keyboard = it != s.hooks.end() && it->second.id == WH_KEYBOARD_LL;
            l.unlock();
            bool swallow = false;
            if (proc)
                swallow = proc(d->message, keyboard ? static_cast<const void*>(&d->key) : static_cast<const void*>(&d->mouse));
            l.lock();
            d->swallowed = swallow;
            d->done = true;
            s.cv.notify_all();
            continue;
        }
        s.cv.wait(l);
    }
}

bool post_quit_to_thread(std::uint32_t thread_id) {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    if (!s.queues.count(thread_id)) return false;
    s.quit.insert(thread_id);
    s.cv.notify_all();
    return true;
}

std::int16_t get_async_key_state(int vk) {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    return s.down.count(vk) ? std::int16_t(0x8000) : std::int16_t(0);
}

std::int16_t get_key_state(int vk) {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    std::int16_t v = s.down.count(vk) ? std::int16_t(0x8000) : std::int16_t(0);
    if (s.toggled.count(vk)) v = std::int16_t(v | 1);
    return v;
}

std::uintptr_t foreground_keyboard_layout() { return 0x04090409; }

int to_unicode_ex(std::uint32_t vk, std::uint32_t, const std::uint8_t key_state[256], std::u16string* out,
                  std::uint32_t, std::uintptr_t) {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    out->clear();
    auto it = s.chars.find(vk);
    if (it == s.chars.end()) return 0;
    const bool shift = key_state[0x10] & 0x80;
    const bool caps = key_state[0x14] & 0x01;
    const bool ctrl = key_state[0x11] & 0x80;
    const bool alt = key_state[0x12] & 0x80;
    if (ctrl && alt) return 0;
    std::u16string text = it->second.plain;
    const bool letter = text.size() == 1 && text[0] >= u'a' && text[0] <= u'z';
    if (shift != (caps && letter)) text = it->second.shifted;
    if (ctrl) {
        if (!letter) return 0;
        text = std::u16string(1, char16_t(it->second.plain[0] & 0x1F));
    }
    *out = text;
    return static_cast<int>(text.size());
}

void standin_refuse_hooks(bool refuse) {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    s.refuse = refuse;
}

void standin_feed_key(std::uint32_t message, const KBDLLHOOKSTRUCT& info) { feed(WH_KEYBOARD_LL, message, &info, nullptr); }

void standin_feed_mouse(std::uint32_t message, const MSLLHOOKSTRUCT& info) { feed(WH_MOUSE_LL, message, nullptr, &info); }

std::vector<std::string> standin_hook_log() { return standins::take_locked(hs(), &HookState::log); }

int standin_live_hooks() {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    return static_cast<int>(s.hooks.size());
}

void standin_set_key_chars(std::uint32_t vk, std::u16string plain, std::u16string shifted) {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    s.chars[vk] = KeyChars{std::move(plain), std::move(shifted)};
}

void standin_set_key_toggled(int vk, bool toggled) {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    if (toggled)
        s.toggled.insert(vk);
    else
        s.toggled.erase(vk);
}

void standin_hooks_reset() {
    auto& s = hs();
    std::lock_guard l(s.mutex);
    s.refuse = false;
    s.log.clear();
    s.down.clear();
    s.toggled.clear();
    s.chars.clear();
}

}  // namespace zephra::platform::win_api
#endif
