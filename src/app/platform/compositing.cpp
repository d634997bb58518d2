#include "app/platform/compositing.h"

#if !defined(__APPLE__) && !defined(_WIN32)
#include "app/platform/x11/compositor_owner.h"
#endif

namespace zephra::platform {

bool compositing_active() {
#if defined(__APPLE__) || defined(_WIN32)
    return true;
#else
    return x11::compositing_manager_running();
#endif
}

}  // namespace zephra::platform
