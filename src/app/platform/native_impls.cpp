#include "app/platform/native_impls.h"

namespace zephra::platform {

std::function<std::unique_ptr<PlatformImpl>()> native_implementation_loader() {
    return nullptr;
}

}  // namespace zephra::platform
