#pragma once

// Key chords posted as native Quartz keyboard events: the modifiers go down
// in order, the one main key goes down and up carrying the modifiers' flags,
// the modifiers come up in reverse order. This is the path that Electron
// applications reliably accept. Written against mac_api.h (stand-ins off
// macOS); the desktop tools reach it through tools::desk_keychord, the text
// injection directly.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zephra::platform::mac_key_chord {

// The Quartz event-tap location every event is posted at (the HID tap).
inline constexpr std::uint32_t _CG_HID_EVENT_TAP = 0;

// True when the whole chord was posted. False, after at most one
// "[desk_keychord]" line on standard error, for an empty list, an unknown
// key, no main key or more than one, when Quartz cannot be reached, or when
// posting fails (events already posted stay posted). `interval` seconds pass
// after every posted event.
bool post_key_chord(const std::vector<std::string>& keys, double interval = 0.03);

// The OR of the flag masks of the modifier names in `keys`.
std::uint64_t _flags_for_modifiers(const std::vector<std::string>& keys);

// Tests: the pauses go here instead of sleeping.
void set_sleeper_for_tests(std::function<void(double)> sleeper);

}  // namespace zephra::platform::mac_key_chord
