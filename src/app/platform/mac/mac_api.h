#pragma once

// The few Keychain Services calls the macOS credential store uses, named in
// our own terms. On macOS they wrap the generic-password item calls of the
// Security framework (login keychain); on other systems an in-memory
// stand-in serves, so the store's logic builds and is tested everywhere.

#include <cstdint>
#include <string>
#include <vector>

namespace zephra::platform::mac_api {

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDuplicateItem = -25299;

OSStatus keychain_add_generic_password(const std::string& service, const std::string& account,
                                       const std::string& data);
OSStatus keychain_update_generic_password(const std::string& service, const std::string& account,
                                          const std::string& data);
OSStatus keychain_find_generic_password(const std::string& service, const std::string& account, std::string* data);
OSStatus keychain_delete_generic_password(const std::string& service, const std::string& account);

// Stand-in only: forget every item, and make the next call answer `status`.
void standin_reset();
void standin_fail_next(OSStatus status);

// Quartz keyboard events, for posting key chords. Events are created with
// no event source and posted at an event-tap location.
struct QuartzEvent;
using CGEventRef = QuartzEvent*;
using CGEventFlags = std::uint64_t;
using CGKeyCode = std::uint16_t;
using CGEventTapLocation = std::uint32_t;
inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x00020000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x00040000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x00080000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x00100000;

// Reaches the event functions; false with `error` set when they cannot be.
bool quartz_bind(std::string* error);
// Null when the event cannot be created.
CGEventRef cg_event_create_keyboard_event(CGKeyCode key, bool key_down);
void cg_event_set_flags(CGEventRef event, CGEventFlags flags);
void cg_event_post(CGEventTapLocation tap, CGEventRef event);
void cf_release(CGEventRef event);

// Stand-in only: the calls made ("down 55", "flags 1048576", "post 0",
// "release", ...), forgetting them; quartz_bind fails with `error` while it
// is non-empty; the n-th event creation from now fails (0: none).
std::vector<std::string> standin_quartz_calls();
void standin_quartz_reset(std::string bind_error = {}, int fail_create_nth = 0);

// Update hand-over: starts `program` (found on the path) with `args`, no
// shell, no inherited handles, without waiting. False with `error` set when
// it cannot be started.
bool spawn_detached(const std::string& program, const std::vector<std::string>& args, std::string* error);

// Stand-in only: the starts made (program, then its arguments), forgetting
// them; the next start fails with `error` when it is non-empty.
std::vector<std::vector<std::string>> standin_spawned();
void standin_fail_next_spawn(const std::string& error);

}  // namespace zephra::platform::mac_api
