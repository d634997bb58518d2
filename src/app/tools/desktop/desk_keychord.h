#pragma once

// Key chords posted as native Quartz keyboard events on macOS (the posting
// itself is platform/mac/mac_key_chord.h). This is the path that Electron
// applications reliably accept; callers try it before the automation layer.

#include "app/platform/mac/mac_key_chord.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zephra::tools::desk_keychord {

using platform::mac_key_chord::_CG_HID_EVENT_TAP;

// True when the whole chord was posted. False, after at most one line on
// standard error, off macOS, for an empty list, an unknown key, no main key
// or more than one, when Quartz cannot be reached, or when posting fails
// (events already posted stay posted). `interval` seconds pass after every
// posted event.
bool post_hotkey(const std::vector<std::string>& keys, double interval = 0.03);

// The OR of the flag masks of the modifier names in `keys`.
using platform::mac_key_chord::_flags_for_modifiers;

// Tests: the pauses go here instead of sleeping.
using platform::mac_key_chord::set_sleeper_for_tests;

}  // namespace zephra::tools::desk_keychord
