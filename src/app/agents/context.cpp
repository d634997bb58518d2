#include "app/agents/context.h"
#include "app/platform/os_facts.h"

#include <QDir>
#include <QLocale>
#include <QSysInfo>

#include <cstdlib>

namespace zephra::agents {

DesktopPlatform current_desktop_platform() {
    switch (platform::kOsFamily) {
        case platform::OsFamily::macos: return DesktopPlatform::macos;
        case platform::OsFamily::windows: return DesktopPlatform::windows;
        case platform::OsFamily::linux_like: break;
    }
    return DesktopPlatform::linux_desktop;
}

std::string get_platform_gui_shortcuts_prompt_for(DesktopPlatform p) {
    switch (p) {
        case DesktopPlatform::macos:
            return "## 当前平台 GUI 快捷键（macOS）\n"
                   "修饰键写作 `cmd`（⌘ Command）、`option`（⌥ Option）、`ctrl`（⌃ Control）、`shift`，组合键用 `+` 连接。\n"
                   "- 全选：`press(cmd+a)`\n"
                   "- 复制 / 剪切 / 粘贴：`press(cmd+c)` / `press(cmd+x)` / `press(cmd+v)`\n"
                   "- 撤销 / 重做：`press(cmd+z)` / `press(cmd+shift+z)`\n"
                   "- 保存：`press(cmd+s)`\n"
                   "- 页内查找：`press(cmd+f)`\n"
                   "- 新建标签页 / 关闭当前标签页：`press(cmd+t)` / `press(cmd+w)`\n"
                   "- 浏览器地址栏：`press(cmd+l)`；刷新：`press(cmd+r)`\n"
                   "- 切换应用：`press(cmd+tab)`\n"
                   "- 打开 Spotlight 搜索：`press(cmd+space)`\n"
                   "- 删除光标前的字符：`press(backspace)`；取消或关闭弹窗：`press(escape)`";
        case DesktopPlatform::windows:
            return "## 当前平台 GUI 快捷键（Windows）\n"
                   "修饰键写作 `ctrl`、`alt`、`shift`、`win`（Windows 徽标键），组合键用 `+` 连接。\n"
                   "- 全选：`press(ctrl+a)`\n"
                   "- 复制 / 剪切 / 粘贴：`press(ctrl+c)` / `press(ctrl+x)` / `press(ctrl+v)`\n"
                   "- 撤销 / 重做：`press(ctrl+z)` / `press(ctrl+y)`\n"
                   "- 保存：`press(ctrl+s)`\n"
                   "- 页内查找：`press(ctrl+f)`\n"
                   "- 新建标签页 / 关闭当前标签页：`press(ctrl+t)` / `press(ctrl+w)`\n"
                   "- 浏览器地址栏：`press(ctrl+l)`；刷新：`press(f5)`\n"
                   "- 切换窗口：`press(alt+tab)`\n"
                   "- 打开开始菜单搜索：`press(win)`\n"
                   "- 显示桌面：`press(win+d)`\n"
                   "- 删除光标前的字符：`press(backspace)`；取消或关闭弹窗：`press(escape)`";
        case DesktopPlatform::linux_desktop:
            break;
    }
    return "## 当前平台 GUI 快捷键（Linux）\n"
           "修饰键写作 `ctrl`、`alt`、`shift`、`super`（Windows 徽标键），组合键用 `+` 连接。"
           "不同桌面环境（GNOME、KDE Plasma、Xfce 等）的系统级快捷键略有差异，以下为最常见的约定；"
           "终端中复制 / 粘贴通常要加 `shift`（`ctrl+shift+c` / `ctrl+shift+v`）。\n"
           "- 全选：`press(ctrl+a)`\n"
           "- 复制 / 剪切 / 粘贴：`press(ctrl+c)` / `press(ctrl+x)` / `press(ctrl+v)`\n"
           "- 撤销 / 重做：`press(ctrl+z)` / `press(ctrl+shift+z)`（部分应用为 `ctrl+y`）\n"
           "- 保存：`press(ctrl+s)`\n"
           "- 页内查找：`press(ctrl+f)`\n"
           "- 新建标签页 / 关闭当前标签页：`press(ctrl+t)` / `press(ctrl+w)`\n"
           "- 浏览器地址栏：`press(ctrl+l)`；刷新：`press(f5)`\n"
           "- 切换窗口：`press(alt+tab)`\n"
           "- 打开应用搜索（GNOME 活动概览、KDE 应用启动器）：`press(super)`\n"
           "- 删除光标前的字符：`press(backspace)`；取消或关闭弹窗：`press(escape)`";
}

std::string gui_launcher_press_sequence_for(DesktopPlatform p) {
    switch (p) {
        case DesktopPlatform::macos: return "press(cmd+space)";
        case DesktopPlatform::windows: return "press(win)";
        case DesktopPlatform::linux_desktop: break;
    }
    return "press(super)";
}

std::string gui_find_in_page_press_for(DesktopPlatform p) {
    return p == DesktopPlatform::macos ? "press(cmd+f)" : "press(ctrl+f)";
}

// Chat applications that send on Enter take the plain key on every desktop.
std::string gui_chat_send_press_for(DesktopPlatform) { return "press(enter)"; }

std::string gui_minimize_zephra_hint_for(DesktopPlatform p) {
    switch (p) {
        case DesktopPlatform::macos:
            return "用 `press(cmd+m)` 或点击窗口左上角的黄色按钮将其最小化";
        case DesktopPlatform::windows:
            return "点击窗口右上角的最小化按钮（—）将其最小化";
        case DesktopPlatform::linux_desktop: break;
    }
    return "点击窗口标题栏上的最小化按钮（—）将其最小化（按钮位置因桌面环境而异；"
           "GNOME 默认不显示该按钮，可先点击 Zephra 窗口使其获得焦点，再用 `press(super+h)` 隐藏）";
}

std::string gui_forbidden_close_hint_for(DesktopPlatform p) {
    switch (p) {
        case DesktopPlatform::macos:
            return "在 Zephra 窗口上使用 `press(cmd+w)`、`press(cmd+q)` 或菜单中的“关闭”/“退出”";
        case DesktopPlatform::windows:
            return "在 Zephra 窗口上使用 `press(alt+f4)`、`press(ctrl+w)` 或任务栏右键菜单中的“关闭窗口”";
        case DesktopPlatform::linux_desktop: break;
    }
    return "在 Zephra 窗口上使用 `press(alt+f4)`、`press(ctrl+w)`、`press(ctrl+q)` 或标题栏 / 任务栏菜单中的“关闭”";
}

std::string get_platform_gui_shortcuts_prompt() {
    return get_platform_gui_shortcuts_prompt_for(current_desktop_platform());
}
std::string gui_launcher_press_sequence() { return gui_launcher_press_sequence_for(current_desktop_platform()); }
std::string gui_find_in_page_press() { return gui_find_in_page_press_for(current_desktop_platform()); }
std::string gui_chat_send_press() { return gui_chat_send_press_for(current_desktop_platform()); }
std::string gui_minimize_zephra_hint() { return gui_minimize_zephra_hint_for(current_desktop_platform()); }
std::string gui_forbidden_close_hint() { return gui_forbidden_close_hint_for(current_desktop_platform()); }

std::string get_system_info_prompt() {
    const std::string os = QSysInfo::prettyProductName().toStdString();
    const std::string kernel =
        (QSysInfo::kernelType() + QStringLiteral(" ") + QSysInfo::kernelVersion()).toStdString();
    const std::string arch = QSysInfo::currentCpuArchitecture().toStdString();
    const std::string home = QDir::toNativeSeparators(QDir::homePath()).toStdString();
    const std::string lang = QLocale::system().name().toStdString();

    std::string text = "## 用户系统信息\n";
    text += "- 操作系统：" + os + "\n";
    text += "- 内核：" + kernel + "\n";
    text += "- CPU 架构：" + arch + "\n";
    text += "- 用户主目录：" + home + "\n";
    text += "- 系统语言区域：" + lang;
    if (current_desktop_platform() == DesktopPlatform::linux_desktop) {
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        const char* session = std::getenv("XDG_SESSION_TYPE");
        text += "\n- 桌面环境：";
        text += desktop && *desktop ? desktop : "未知";
        text += "（会话类型：";
        text += session && *session ? session : "未知";
        text += "）";
    }
    if (current_desktop_platform() != DesktopPlatform::windows) {
        const char* shell = std::getenv("SHELL");
        if (shell && *shell) text += std::string("\n- 默认 shell：") + shell;
    }
    return text;
}

}  // namespace zephra::agents
