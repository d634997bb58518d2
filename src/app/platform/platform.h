#pragma once

// The platform facade: the one place through which the rest of the program
// reaches operating-system specifics. One implementation is selected at the
// first use and kept for the life of the process; on systems without a
// dedicated implementation the portable fallback answers.

#include <string>

namespace zephra::platform {

// The operations every implementation offers. Operations never throw to
// their callers: a failure answers false after at most one printed line.
class PlatformImpl {
public:
    virtual ~PlatformImpl() = default;

    // Opens `url` with the user's default handler (a web address in the
    // default browser). True when the request was handed to the system.
    // Callable from any thread; never waits for the browser.
    virtual bool open_default_browser(const std::string& url) = 0;
};

// The selected implementation (bound at first use).
PlatformImpl& impl();

bool open_default_browser(const std::string& url);

}  // namespace zephra::platform
