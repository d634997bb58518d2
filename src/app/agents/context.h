#pragma once

// Platform fragments of the agents' prompts: the desktop's shortcuts, a short
// description of the user's system, and the key actions (in the screen_errand
// script notation, `press(...)`) for the launcher, in-page search, sending a
// chat message, and for minimising but never closing the Zephra window.
//
// Each function answers for the platform the program runs on and is computed
// anew at every call; the `_for` forms take the platform explicitly.

#include <string>

namespace zephra::agents {

enum class DesktopPlatform { macos, windows, linux_desktop };

DesktopPlatform current_desktop_platform();

std::string get_platform_gui_shortcuts_prompt();
std::string get_system_info_prompt();
std::string gui_launcher_press_sequence();
std::string gui_find_in_page_press();
std::string gui_chat_send_press();
std::string gui_minimize_zephra_hint();
std::string gui_forbidden_close_hint();

std::string get_platform_gui_shortcuts_prompt_for(DesktopPlatform p);
std::string gui_launcher_press_sequence_for(DesktopPlatform p);
std::string gui_find_in_page_press_for(DesktopPlatform p);
std::string gui_chat_send_press_for(DesktopPlatform p);
std::string gui_minimize_zephra_hint_for(DesktopPlatform p);
std::string gui_forbidden_close_hint_for(DesktopPlatform p);

}  // namespace zephra::agents
