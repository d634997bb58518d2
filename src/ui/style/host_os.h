#pragma once

// Which desktop the widgets run on, asked at run time so that the widget
// code keeps one build for every system. Tests may pretend another system.

#include <optional>

namespace zephra::ui {

enum class HostOs { Mac, Windows, Other };

HostOs host_os();
inline bool on_macos() { return host_os() == HostOs::Mac; }
inline bool on_windows() { return host_os() == HostOs::Windows; }

// Tests only: answer `os` instead of the real system (nullopt restores it).
void set_host_os_for_tests(std::optional<HostOs> os);

}  // namespace zephra::ui
