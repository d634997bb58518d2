#pragma once

// Small operating-system facts and acts of the program's start-up that do
// not belong to one system's layer: the process title, and whether the
// program runs from a macOS application bundle. (The Windows-only steps are
// in win/win_startup.h.)

#include <filesystem>
#include <string>

namespace zephra::platform {

// "Zephra [DEV]" in dev mode, else "Zephra".
std::string process_title(bool dev_mode);
// Names the process `title` where the system has a way to (the name `ps`
// and `top` show on Linux); false when it has none or refused.
bool set_process_title(const std::string& title);

// Whether `exe` runs from a macOS application bundle: it lies in
// "Contents/MacOS/" and the bundle has its "Contents/Resources" folder.
bool is_bundle_executable(const std::filesystem::path& exe);

}  // namespace zephra::platform
