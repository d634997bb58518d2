// The entries through which portable code reaches the macOS and Windows code:
// an empty entry refuses with its name, a filled one forwards its arguments
// and answer, and in a test program (which links the other systems' code)
// every entry was filled while the program started.
#include <gtest/gtest.h>

#include "app/agents/uitars/operators/pointer_lib.h"
#include "app/platform/system_entries.h"
#include "app/tools/desktop/desk_control_p.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace zephra::platform {
namespace {

std::string joined(const std::string& program, const std::vector<std::string>& args, std::string* error) {
    std::string out = program;
    for (const auto& a : args) out += "|" + a;
    if (error) *error = "seen";
    return out;
}

TEST(SystemEntry, EmptyEntryRefusesWithItsName) {
    static constinit SystemEntry<int(int)> entry("double_it");
    EXPECT_FALSE(entry.present());
    try {
        entry(2);
        FAIL() << "an empty entry answered";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "double_it: that system's code is not part of this program");
    }
}

TEST(SystemEntry, FilledEntryForwardsArgumentsAndAnswer) {
    static constinit SystemEntry<std::string(const std::string&, const std::vector<std::string>&, std::string*)> entry(
        "joined");
    entry.install(&joined);
    ASSERT_TRUE(entry.present());
    std::string error;
    // A braced list converts to the parameter type, as at a direct call.
    EXPECT_EQ(entry("open", {"a b", "c"}, &error), "open|a b|c");
    EXPECT_EQ(error, "seen");
    entry.install(nullptr);
    EXPECT_FALSE(entry.present());
}

TEST(SystemEntry, TheTestProgramFillsEveryEntry) {
    namespace dc = tools::desk_control::detail;
    namespace ui = agents::uitars;
    const std::vector<std::pair<const char*, bool>> entries = {
        {win_entries::refresh_path_from_registry.name(), win_entries::refresh_path_from_registry.present()},
        {win_entries::set_app_user_model_id.name(), win_entries::set_app_user_model_id.present()},
        {win_entries::allow_any_foreground.name(), win_entries::allow_any_foreground.present()},
        {win_entries::force_taskbar_icon.name(), win_entries::force_taskbar_icon.present()},
        {win_entries::request_dpi_awareness.name(), win_entries::request_dpi_awareness.present()},
        {win_entries::set_cursor_pos.name(), win_entries::set_cursor_pos.present()},
        {win_entries::mouse_event.name(), win_entries::mouse_event.present()},
        {win_entries::create_detached_process.name(), win_entries::create_detached_process.present()},
        {win_entries::reg_read_hkcu_string.name(), win_entries::reg_read_hkcu_string.present()},
        {mac_entries::selected.name(), mac_entries::selected.present()},
        {mac_entries::restore_dock_activation_policy.name(), mac_entries::restore_dock_activation_policy.present()},
        {mac_entries::schedule_restore_dock_activation_policy.name(),
         mac_entries::schedule_restore_dock_activation_policy.present()},
        {mac_entries::sync_application_icon.name(), mac_entries::sync_application_icon.present()},
        {mac_entries::schedule_sync_application_icon.name(), mac_entries::schedule_sync_application_icon.present()},
        {mac_entries::make_non_activating.name(), mac_entries::make_non_activating.present()},
        {mac_entries::spawn_detached.name(), mac_entries::spawn_detached.present()},
        {dc::win_backend.name(), dc::win_backend.present()},
        {dc::mac_backend.name(), dc::mac_backend.present()},
        {dc::win_monitors.name(), dc::win_monitors.present()},
        {dc::win_hscroll.name(), dc::win_hscroll.present()},
        {dc::mac_post_hotkey.name(), dc::mac_post_hotkey.present()},
        {ui::win_pointer_lib.name(), ui::win_pointer_lib.present()},
        {ui::mac_pointer_lib.name(), ui::mac_pointer_lib.present()},
    };
    for (const auto& [name, present] : entries) EXPECT_TRUE(present) << name;
    // This system's facade did not select the macOS implementation.
    EXPECT_FALSE(mac_extras_selected());
}

}  // namespace
}  // namespace zephra::platform
