#include "app/platform/header_lingo.h"

#include "app/i18n/i18n.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/os_facts.h"
#include "app/utils/text.h"

namespace zephra::platform::header_lingo {

namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<std::string> _item_key(const std::string& title) {
    const std::string t = utils::trim(title);
    if (t.empty()) return std::nullopt;
    if (starts_with(t, "No Services")) return std::nullopt;
    if (t == "Services" || ends_with(t, "Settings...") || t.find("服务") != std::string::npos) {
        if (t == "Services" || t == "服务") return "menu.services";
        return std::nullopt;
    }
    // Before the "Hide " rule, which would claim it.
    if (t == "Hide Others" || t == "隐藏其他") return "menu.hide_others";
    if (t == "Show All" || t == "显示全部") return "menu.show_all";
    if (starts_with(t, "Hide ")) return "menu.hide";
    if (starts_with(t, "Quit ")) return "menu.quit";
    return std::nullopt;
}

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

void retranslate_zephra_app_menu() {
    if constexpr (!kIsMacOs) return;
    retranslate_app_menu_with([](const std::string& key) { return tr(key); });
}

}  // namespace zephra::platform::header_lingo
