// UI Automation reads of the foreground window: a window of this program
// with an edit control holding text.
#include <gtest/gtest.h>

#include "app/platform/win/win_api.h"
#include "win_fixtures.h"

namespace zephra::platform {
namespace {

using wintest::ProbeOptions;
using wintest::ProbeWindow;

TEST(UiAutomation, TheForegroundWindowsNameAndItsEditWithItsValue) {
    ProbeWindow probe(ProbeOptions{.edit = true});
    ASSERT_TRUE(probe.hwnd());
    if (!probe.activate()) GTEST_SKIP() << "this system gave the probe window no foreground";
    SetWindowTextW(FindWindowExW(probe.hwnd(), nullptr, L"EDIT", nullptr), L"first line \x4E16");
    win_api::UiaElement window;
    try {
        window = win_api::uia_foreground_window();
    } catch (const win_api::CallUnavailable& e) {
        GTEST_SKIP() << "no UI Automation client on this system: " << e.what();
    }
    ASSERT_TRUE(window);
    EXPECT_EQ(win_api::uia_name(window), "probe");
    const std::vector<win_api::UiaElement> children = win_api::uia_children(window);
    std::vector<std::string> seen;
    std::optional<std::string> edit_value;
    for (const auto& child : children) {
        const std::string type = win_api::uia_control_type(child);
        seen.push_back(type + " '" + win_api::uia_name(child) + "'");
        if (type == "Edit") edit_value = win_api::uia_value(child);
    }
    if (children.empty()) GTEST_SKIP() << "this system's UI Automation lists no children of a plain window";
    ASSERT_TRUE(edit_value) << "no edit with a value among: " << testing::PrintToString(seen);
    EXPECT_EQ(*edit_value, "first line \xE4\xB8\x96");
    // A plain window offers no Scroll pattern; reading it is no failure.
    EXPECT_NO_THROW(win_api::uia_vertical_scroll(window));
}

TEST(UiAutomation, TheClientLoadsAndEveryAnswerIsAnElementNoneOrAnExpectedError) {
    // Desktop control asks whether a client loads once, at set-up, and
    // turns every error of a read into "no text"; what it relies on of the
    // layer is that a client which loads answers with an element, with
    // none, or with one of the documented errors (never another exception).
    ASSERT_TRUE(win_api::uia_client_present()) << "uiautomationcore.dll or one of its functions is missing";
    ProbeWindow probe(ProbeOptions{.edit = true});
    ASSERT_TRUE(probe.hwnd());
    probe.activate();
    try {
        const win_api::UiaElement window = win_api::uia_foreground_window();
        if (window) {
            EXPECT_NO_THROW(win_api::uia_children(window));
        }
    } catch (const win_api::CallUnavailable& e) {
        // A client that implements nothing (Wine): the refusal names the call.
        EXPECT_NE(std::string(e.what()).find("UiaNodeFromHandle"), std::string::npos) << e.what();
        std::cout << "[ note ] this system's UI Automation answers nothing: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "an error the callers do not expect: " << e.what();
    }
}

}  // namespace
}  // namespace zephra::platform
