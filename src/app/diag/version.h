#pragma once

#include <string>

namespace zephra {

// The application version "X.Y.Z" (three dot-separated whole numbers), fixed
// at build time. Sent as "Agent-Server-Version" and compared by the updater.
const std::string& app_version();

}  // namespace zephra
