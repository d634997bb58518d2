#include "app/platform/native_impls.h"

#if defined(__APPLE__)
#include "app/platform/mac/mac_impl.h"
#elif defined(_WIN32)
#include "app/platform/win/win_impl.h"
#endif

namespace zephra::platform {

std::function<std::unique_ptr<PlatformImpl>()> native_implementation_loader() {
#if defined(__APPLE__)
    return [] { return std::make_unique<mac::MacImpl>(); };
#elif defined(_WIN32)
    return [] { return std::make_unique<win::WinImpl>(); };
#else
    return nullptr;
#endif
}

}  // namespace zephra::platform
