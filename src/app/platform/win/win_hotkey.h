#pragma once

// Global key chords on Windows ("alt+i", "ctrl+shift+f5") over a low-level
// keyboard hook of our own, on a thread that exists while any chord is
// registered. A chord fires on the key-down of its key while exactly its
// modifiers are held; its callback runs on the hook's thread and must only
// note the event. A swallowed chord key reaches no window, its key-up and
// repeats included; when Alt is held a masking key is tapped, so that
// letting Alt go does not open the focused window's menu.

#include <functional>
#include <string>

namespace zephra::platform::win {

// Throws std::runtime_error for a chord it cannot read or when the system
// refuses the hook; gives a handle for remove_hotkey.
int add_hotkey(const std::string& chord, std::function<void()> callback, bool suppress);
void remove_hotkey(int handle);

}  // namespace zephra::platform::win
