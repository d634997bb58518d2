// Text injection at the focused control over the real clipboard and
// SendInput: the text arrives in an edit control of this program, and the
// clipboard the user had is back afterwards.
#include <gtest/gtest.h>

#include "app/platform/win/win_api.h"
#include "app/platform/win/win_text_inject.h"
#include "win_fixtures.h"

namespace zephra::platform {
namespace {

using wintest::ProbeOptions;
using wintest::ProbeWindow;

const std::string kText = "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C";  // "héllo 世界"

TEST(Clipboard, UnicodeTextRoundTripsAndEmptyingLeavesNone) {
    for (const std::string& text : {kText, std::string("two\r\nlines"), std::string("\xF0\x9F\x98\x80 emoji")}) {
        ASSERT_TRUE(win_api::clipboard_set_text(text));
        EXPECT_EQ(win_api::clipboard_get_text(), text);
    }
    ASSERT_TRUE(win_api::clipboard_empty());
    EXPECT_EQ(win_api::clipboard_get_text(), std::nullopt);
}

class PasteTest : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(PasteTest, TextIsPastedIntoTheFocusedEditAndTheOldClipboardComesBack) {
    const std::optional<std::string>& before = GetParam();
    if (before)
        ASSERT_TRUE(win_api::clipboard_set_text(*before));
    else
        ASSERT_TRUE(win_api::clipboard_empty());
    ProbeWindow probe(ProbeOptions{.edit = true});
    ASSERT_TRUE(probe.hwnd());
    if (!probe.activate()) GTEST_SKIP() << "this system gave the probe window no keyboard focus";
    ASSERT_TRUE(win_text_inject::paste_text_at_focus(kText));
    EXPECT_TRUE(probe.wait_for_edit_text(kText)) << "the edit holds \"" << probe.edit_text() << "\"";
    // The old clipboard, or none when it held no text.
    EXPECT_EQ(win_api::clipboard_get_text(), before);
}

INSTANTIATE_TEST_SUITE_P(OldClipboard, PasteTest,
                         ::testing::Values(std::optional<std::string>("the user's own \xE2\x82\xAC text"),
                                           std::optional<std::string>()));

}  // namespace
}  // namespace zephra::platform
