#include "app/diag/version.h"

#include <zephra/build_config.h>

namespace zephra {

const std::string& app_version() {
    static const std::string v = build::kAppVersion;
    return v;
}

}  // namespace zephra
