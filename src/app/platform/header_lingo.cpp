#include "app/platform/header_lingo.h"

#include "app/i18n/i18n.h"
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

void retranslate_zephra_app_menu() {
    // The retitling (header_lingo_mac.cpp) is part of macOS builds only.
    if constexpr (kIsMacOs) retranslate_app_menu_with([](const std::string& key) { return tr(key); });
}

}  // namespace zephra::platform::header_lingo
