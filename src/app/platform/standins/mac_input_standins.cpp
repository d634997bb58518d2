// Recording stand-ins of the Quartz event taps and the key translation, for
// systems without them: each tap belongs to the thread that made it, events
// posted by a test wait in that thread's queue and are handed to the tap's
// callback while the thread runs its run loop, as the system does.

#include "app/platform/mac/mac_api.h"
#include "app/platform/standins/standin_state.h"
#include "app/platform/standins/quartz_event_standin.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#if !defined(__APPLE__)
namespace zephra::platform::mac_api {

namespace {

struct Tap {
    CGEventMask mask = 0;
    EventTapCallback callback;
    bool enabled = false;
    std::thread::id owner;
    CFRunLoopRef loop = 0;
};

struct KeyChars {
    std::u16string plain, shifted, optioned;
};

struct TapState {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<CFMachPortRef, Tap> taps;
    CFMachPortRef next_tap = 1;
    // Queued deliveries per tap, and how many are being handed over now.
    std::map<CFMachPortRef, std::deque<StandinTapEvent>> queues;
    int delivering = 0;
    std::map<CFRunLoopRef, bool> stop_requested;
    std::map<std::thread::id, CFRunLoopRef> loops;
    CFRunLoopRef next_loop = 1;
    bool refuse = false;
    std::vector<std::string> calls;
    std::map<std::uint16_t, KeyChars> chars;
};

TapState& ts() {
    static TapState s;
    return s;
}

bool has_pending(const TapState& s) {
    for (const auto& [tap, q] : s.queues)
        if (!q.empty()) return true;
    return s.delivering > 0;
}

constexpr std::uint32_t kDisabledByTimeout = 0xFFFFFFFE;

}  // namespace

CFMachPortRef cg_event_tap_create_listen_only(CGEventMask mask, EventTapCallback callback) {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    s.calls.push_back("tapCreate " + std::to_string(mask));
    if (s.refuse) return 0;
    const CFMachPortRef ref = s.next_tap++;
    s.taps[ref] = Tap{mask, std::move(callback), true, std::this_thread::get_id(), 0};
    return ref;
}

void cg_event_tap_enable(CFMachPortRef tap, bool enable) {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    s.calls.push_back(std::string("tapEnable ") + (enable ? "1" : "0"));
    if (auto it = s.taps.find(tap); it != s.taps.end()) it->second.enabled = enable;
}

CFRunLoopRef cf_run_loop_get_current() {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    auto [it, added] = s.loops.emplace(std::this_thread::get_id(), 0);
    if (added) it->second = s.next_loop++;
    return it->second;
}

void cf_run_loop_add_tap(CFRunLoopRef loop, CFMachPortRef tap) {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    s.calls.push_back("addSource");
    if (auto it = s.taps.find(tap); it != s.taps.end()) it->second.loop = loop;
}

void cf_run_loop_stop(CFRunLoopRef loop) {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    s.stop_requested[loop] = true;
    s.cv.notify_all();
}

void cf_release_tap(CFMachPortRef tap) {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    s.calls.push_back("tapRelease");
    s.taps.erase(tap);
    s.queues.erase(tap);
    s.cv.notify_all();
}

MacPoint cg_event_get_location(CGEventRef event) { return event->location; }

std::int64_t cg_event_get_integer_value_field(CGEventRef event, std::uint32_t field) {
    for (const auto& [f, v] : event->fields)
        if (f == field) return v;
    return 0;
}

CGEventFlags cg_event_get_flags(CGEventRef event) { return event->flags; }

std::pair<long, long> ns_event_system_defined_fields(CGEventRef event) { return {event->subtype, event->data1}; }

std::u16string uc_key_translate(const KeyboardLayout& layout, std::uint16_t key_code, bool key_down,
                                std::uint32_t modifier_state) {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    s.calls.push_back("translate " + std::to_string(key_code) + " " + (key_down ? "down" : "up") + " " +
                      std::to_string(modifier_state) + " layout " + std::to_string(layout.keyboard_type));
    auto it = s.chars.find(key_code);
    if (it == s.chars.end()) return {};
    std::u16string out = (modifier_state & 0x08)   ? it->second.optioned
                         : (modifier_state & 0x06) ? it->second.shifted
                                                   : it->second.plain;
    if ((modifier_state & 0x10) && out.size() == 1) {
        const char16_t c = out[0];
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) out = std::u16string(1, char16_t(c & 0x1F));
    }
    return out;
}

// The tap thread's run loop: hands its queued events to its taps.
void standin_tap_run_loop(double seconds) {
    auto& s = ts();
    std::unique_lock l(s.mutex);
    const auto me = std::this_thread::get_id();
    const auto loop_it = s.loops.find(me);
    const CFRunLoopRef loop = loop_it == s.loops.end() ? 0 : loop_it->second;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::min(seconds, 0.1));
    while (true) {
        if (s.stop_requested[loop]) {
            s.stop_requested[loop] = false;
            return;
        }
        bool handed = false;
        for (auto& [ref, tap] : s.taps) {
            if (tap.owner != me) continue;
            auto& q = s.queues[ref];
            if (q.empty()) continue;
            StandinTapEvent e = q.front();
            q.pop_front();
            EventTapCallback cb = tap.callback;
            ++s.delivering;
            l.unlock();
            QuartzEvent ev;
            ev.type = e.type;
            ev.location = e.location;
            ev.fields = e.fields;
            ev.flags = e.flags;
            ev.subtype = e.subtype;
            ev.data1 = e.data1;
            cb(e.type, e.type == kDisabledByTimeout ? nullptr : &ev);
            l.lock();
            --s.delivering;
            s.cv.notify_all();
            handed = true;
            break;
        }
        if (handed) continue;
        if (s.cv.wait_until(l, until) == std::cv_status::timeout) return;
    }
}

void standin_tap_refuse(bool refuse) {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    s.refuse = refuse;
}

void standin_tap_post(const StandinTapEvent& event) {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    for (auto& [ref, tap] : s.taps)
        if (tap.enabled && event.type < 64 && (tap.mask & (CGEventMask(1) << event.type))) s.queues[ref].push_back(event);
    s.cv.notify_all();
}

void standin_tap_disable_all() {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    StandinTapEvent off;
    off.type = kDisabledByTimeout;
    for (auto& [ref, tap] : s.taps) {
        tap.enabled = false;
        s.queues[ref].push_back(off);
    }
    s.cv.notify_all();
}

bool standin_tap_drain(double timeout_seconds) {
    auto& s = ts();
    std::unique_lock l(s.mutex);
    return s.cv.wait_for(l, std::chrono::duration<double>(timeout_seconds), [&] { return !has_pending(s); });
}

int standin_live_taps() {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    return static_cast<int>(s.taps.size());
}

std::vector<std::string> standin_tap_calls() { return standins::take_locked(ts(), &TapState::calls); }

void standin_set_key_chars(std::uint16_t key_code, std::u16string plain, std::u16string shifted,
                           std::u16string optioned) {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    s.chars[key_code] = KeyChars{std::move(plain), std::move(shifted), std::move(optioned)};
}

void standin_tap_reset() {
    auto& s = ts();
    std::lock_guard l(s.mutex);
    s.refuse = false;
    s.calls.clear();
    s.chars.clear();
    for (auto& [ref, q] : s.queues) q.clear();
}

}  // namespace zephra::platform::mac_api
#endif
