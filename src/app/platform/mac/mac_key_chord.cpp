#include "app/platform/mac/mac_key_chord.h"

#include "app/platform/mac/mac_api.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zephra::platform::mac_key_chord {

namespace mac = mac_api;

namespace {

struct KeyCode {
    const char* name;
    mac::CGKeyCode code;
};

constexpr KeyCode kVK[] = {
    {"enter", 36}, {"return", 36}, {"tab", 48},     {"space", 49},   {"delete", 51},   {"escape", 53}, {"esc", 53},
    {"command", 55}, {"cmd", 55},  {"shift", 56},   {"option", 58},  {"alt", 58},      {"control", 59}, {"ctrl", 59},
};

bool is_modifier(mac::CGKeyCode c) { return c == 55 || c == 56 || c == 58 || c == 59; }

std::optional<mac::CGKeyCode> lookup(const std::string& key) {
    for (const auto& k : kVK)
        if (key == k.name) return k.code;
    return std::nullopt;
}

std::string normal(const std::string& s) { return utils::ascii_lower(utils::trim(s)); }

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (const unsigned char c : s) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

std::string quoted(const std::vector<std::string>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + quoted(keys[i]);
    return out + "]";
}

void say(const std::string& line) {
    diag::console_error_printf("[desk_keychord] %s\n", line.c_str());
}

std::mutex g_sleeper_mutex;
std::function<void(double)> g_sleeper;

void pause_for(double seconds) {
    std::function<void(double)> s;
    {
        std::lock_guard lock(g_sleeper_mutex);
        s = g_sleeper;
    }
    if (s) return s(seconds);
    if (seconds < 0) throw std::invalid_argument("sleep length must be non-negative");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Creates, optionally flags, posts and releases one event, then pauses.
void post_one(mac::CGKeyCode code, bool down, mac::CGEventFlags flags, double interval) {
    mac::CGEventRef ev = mac::cg_event_create_keyboard_event(code, down);
    if (!ev) throw std::runtime_error("could not create a keyboard event");
    try {
        if (flags) mac::cg_event_set_flags(ev, flags);
        mac::cg_event_post(_CG_HID_EVENT_TAP, ev);
    } catch (...) {
        mac::cf_release(ev);
        throw;
    }
    mac::cf_release(ev);
    pause_for(interval);
}

}  // namespace

void set_sleeper_for_tests(std::function<void(double)> sleeper) {
    std::lock_guard lock(g_sleeper_mutex);
    g_sleeper = std::move(sleeper);
}

std::uint64_t _flags_for_modifiers(const std::vector<std::string>& keys) {
    if (std::string error; !mac::quartz_bind(&error)) throw std::runtime_error(error);
    std::uint64_t flags = 0;
    for (const auto& k : keys) {
        const std::string n = normal(k);
        if (n == "command" || n == "cmd") flags |= mac::kCGEventFlagMaskCommand;
        else if (n == "shift") flags |= mac::kCGEventFlagMaskShift;
        else if (n == "control" || n == "ctrl") flags |= mac::kCGEventFlagMaskControl;
        else if (n == "option" || n == "alt") flags |= mac::kCGEventFlagMaskAlternate;
    }
    return flags;
}

bool post_key_chord(const std::vector<std::string>& keys, double interval) {
    if (keys.empty()) return false;
    if (std::string error; !mac::quartz_bind(&error)) {
        say("Quartz unavailable: " + error);
        return false;
    }
    std::vector<mac::CGKeyCode> modifiers;
    std::optional<mac::CGKeyCode> main_key;
    for (const auto& k : keys) {
        const auto code = lookup(normal(k));
        if (!code) {
            say("unknown key " + quoted(k));
            return false;
        }
        if (is_modifier(*code)) {
            modifiers.push_back(*code);
        } else if (main_key) {
            say("multiple main keys in " + quoted(keys));
            return false;
        } else {
            main_key = *code;
        }
    }
    if (!main_key) {
        say("no main key in " + quoted(keys));
        return false;
    }
    const std::uint64_t flags = _flags_for_modifiers(keys);
    // Keys currently held, so a failure midway can let them go again.
    std::vector<std::pair<mac::CGKeyCode, mac::CGEventFlags>> held;
    try {
        for (const auto m : modifiers) {
            post_one(m, true, 0, interval);
            held.emplace_back(m, 0);
        }
        post_one(*main_key, true, flags, interval);
        held.emplace_back(*main_key, flags);
        post_one(*main_key, false, flags, interval);
        held.pop_back();
        while (!held.empty()) {
            post_one(held.back().first, false, 0, interval);
            held.pop_back();
        }
    } catch (const std::exception& e) {
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            // Best effort: every held key gets its release even when one
            // release fails, and the chord's own error is what is reported.
            try {
                post_one(it->first, false, it->second, 0);
            } catch (...) {
            }
        }
        say("post " + quoted(keys) + " failed: " + e.what());
        return false;
    }
    return true;
}

}  // namespace zephra::platform::mac_key_chord
