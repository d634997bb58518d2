#pragma once

// Shared between the desk_control source files; not part of the module's contract.

#include "app/platform/system_entries.h"
#include "app/tools/desktop/desk_control.h"

#include <memory>
#include <string>
#include <vector>

namespace zephra::tools::desk_control::detail {

// The automation layer after set-up (never null).
std::shared_ptr<Automation> automation();
// The accessibility client after set-up (null where there is none).
std::shared_ptr<A11yClient> a11y_client();
// Blocks for `seconds` (or hands the wait to the tests' sleeper).
void sleep_for(double seconds);

// Python-style text of a value: "None", "True", "640.0", "12", the text itself.
std::string value_text(const Json& v);
// Whole number of a value: integers as they are, fractions cut toward zero,
// texts holding a whole decimal number; anything else throws
// std::invalid_argument.
long long to_int(const Json& v);
// The elements of a key list as texts (a text counts as its characters).
std::vector<std::string> key_texts(const Json& keys);
// The truth of a value (null, false, 0, "", [] and {} are false).
bool truthy(const Json& v);

// The Windows monitor rectangles in enumeration order.
std::vector<Region> enumerate_monitors_win32();
// The accessibility client over UI Automation; null when the system has no
// UI Automation client to load.
std::shared_ptr<A11yClient> make_a11y_win32();

// The Windows and macOS parts of desktop control, reached only through these
// entries: win_backend.cpp, desk_control_win.cpp, mac_backend.cpp and
// desk_keychord_mac.cpp fill them where they are part of the program
// (app/platform/system_entries.h).
extern platform::SystemEntry<std::unique_ptr<InputBackend>()> win_backend;
extern platform::SystemEntry<std::unique_ptr<InputBackend>()> mac_backend;
extern platform::SystemEntry<std::vector<Region>()> win_monitors;
extern platform::SystemEntry<void(long long)> win_hscroll;
extern platform::SystemEntry<std::shared_ptr<A11yClient>()> win_a11y;
extern platform::SystemEntry<bool(const std::vector<std::string>&, double)> mac_post_hotkey;

}  // namespace zephra::tools::desk_control::detail
