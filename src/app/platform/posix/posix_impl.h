#pragma once

// The fallback implementation used on every system without a dedicated one:
// window tricks are no-ops and addresses go to the usual desktop openers.

#include <string>
#include <vector>

#include "app/platform/platform.h"

namespace zephra::platform {

class PosixImpl final : public PlatformImpl {
public:
    bool open_default_browser(const std::string& url) override;
};

namespace posix_detail {

// Full path of `name` on the search path ("" when not found or not
// executable). A name containing "/" is returned as it is when executable.
std::string find_on_path(const std::string& name);

// Starts `argv` (argv[0] a full path) detached from this process: standard
// input from /dev/null, no inherited descriptors beyond 0-2, not waited for
// (a background thread reaps it). False when the system refused to start it.
bool spawn_detached(const std::vector<std::string>& argv);

// The generic launcher: the commands of the BROWSER variable (":"-separated,
// "%s" standing for the address, else the address appended), tried in turn.
// The address is always one argument of its own; no shell is involved.
bool launch_from_browser_variable(const std::string& url);

}  // namespace posix_detail

}  // namespace zephra::platform
