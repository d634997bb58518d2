// Retitling the entries of the macOS application menu through AppKit.

#include "app/platform/header_lingo.h"
#include "app/platform/mac/mac_api.h"

namespace zephra::platform::header_lingo {

void retranslate_app_menu_with(const std::function<std::string(const std::string&)>& tr) {
    std::string error;
    if (!mac_api::framework_bind("AppKit", &error)) return;
    const mac_api::NSMenuRef main_menu = mac_api::app_main_menu();
    if (!main_menu) return;
    const auto top = mac_api::menu_items(main_menu);
    if (top.empty()) return;
    const mac_api::NSMenuRef app_menu = mac_api::item_submenu(top.front());
    if (!app_menu) return;
    mac_api::item_set_title(top.front(), tr("menu.app"));
    for (const mac_api::NSMenuItemRef item : mac_api::menu_items(app_menu)) {
        const std::string t = mac_api::item_title(item).value_or("");
        const auto key = _item_key(t);
        if (!key) continue;
        // A Services entry with blanks around its title is the system's own
        // variant: left as it is.
        if (*key == "menu.services" && t != "Services" && t != "服务") continue;
        mac_api::item_set_title(item, tr(*key));
    }
}

}  // namespace zephra::platform::header_lingo
