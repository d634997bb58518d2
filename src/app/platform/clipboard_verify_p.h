#pragma once

// The toolkit-free part of what every system's clipboard injection shares
// (clipboard_verify.cpp); clipboard_paste_p.h adds the GUI-thread helper.

#include <optional>
#include <string>

namespace zephra::platform::clipboard_paste {

// The toolkit's clipboard text, read on the GUI thread; nothing without a GUI
// application or without text.
std::optional<std::string> _read_clipboard_toolkit();

// Whether the system clipboard (`read_system`) holds `expected` (both
// normalised); unless `system_only`, the toolkit's clipboard must agree too
// when it has text at all.
bool _clipboards_hold(const std::string& expected, std::optional<std::string> (*read_system)(), bool system_only);

// One console line for an injection of (normalised) `text`: the count of
// characters, and a short preview in developer mode only.
void _announce_inject(const std::string& text);

// Whether console lines may show a short preview of the text (developer
// mode); false when the setting cannot be read.
bool _developer_preview_allowed();

}  // namespace zephra::platform::clipboard_paste
