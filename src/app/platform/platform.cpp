#include "app/platform/platform.h"

#include "app/platform/posix/posix_impl.h"

namespace zephra::platform {

PlatformImpl& impl() {
    // Only the portable implementation exists for this build's systems; the
    // selection stays here so a dedicated one can be bound in its place.
    static PosixImpl instance;
    return instance;
}

bool open_default_browser(const std::string& url) {
    try {
        return impl().open_default_browser(url);
    } catch (...) {
        return false;
    }
}

}  // namespace zephra::platform
