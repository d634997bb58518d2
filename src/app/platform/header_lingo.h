#pragma once

// The macOS application menu in the interface language. The toolkit builds
// that menu with English titles ("Hide Others", "Show All", "Services", and
// Hide and Quit entries carrying the application's name); the retitling
// gives its own entry and each entry it recognises the catalog text of the
// current language. GUI thread only.

#include <functional>
#include <optional>
#include <string>

namespace zephra::platform::header_lingo {

// The catalog key for an application-menu title, or none.
std::optional<std::string> _item_key(const std::string& title);

// Retitles the running application's menu; does nothing off macOS.
void retranslate_zephra_app_menu();

// The retitling itself, with `tr` giving the catalog texts; runs on any
// system (the menus are reached through mac_api), for tests.
void retranslate_app_menu_with(const std::function<std::string(const std::string&)>& tr);

}  // namespace zephra::platform::header_lingo
