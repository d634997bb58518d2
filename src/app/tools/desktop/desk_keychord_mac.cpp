#include "app/tools/desktop/desk_keychord.h"

#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/desk_control_p.h"

namespace zephra::tools::desk_keychord {

bool post_hotkey(const std::vector<std::string>& keys, double interval) {
    if (desk_control::running_platform() != "darwin") return false;
    return platform::mac_key_chord::post_key_chord(keys, interval);
}

namespace {

[[maybe_unused]] const bool kEntryFilled = (desk_control::detail::mac_post_hotkey.install(&post_hotkey), true);

}  // namespace

}  // namespace zephra::tools::desk_keychord
