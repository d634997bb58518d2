#include "app/platform/startup_steps.h"

#include <system_error>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace zephra::platform {

std::string process_title(bool dev_mode) { return dev_mode ? "Zephra [DEV]" : "Zephra"; }

bool set_process_title(const std::string& title) {
#if defined(__linux__)
    // The kernel keeps 15 bytes of it; both titles fit.
    return ::prctl(PR_SET_NAME, title.c_str(), 0, 0, 0) == 0;
#else
    (void)title;
    return false;
#endif
}

bool is_bundle_executable(const std::filesystem::path& exe) {
    const std::filesystem::path macos_dir = exe.parent_path();
    const std::filesystem::path contents = macos_dir.parent_path();
    if (macos_dir.filename() != "MacOS" || contents.filename() != "Contents") return false;
    std::error_code ec;
    return std::filesystem::is_directory(contents / "Resources", ec);
}

}  // namespace zephra::platform
