#include <gtest/gtest.h>

#include <string>

#include "app/platform/clipboard_paste.h"

namespace zephra::platform::clipboard_paste {
namespace {

TEST(ClipboardPaste, NormalizeAndPreview) {
    EXPECT_EQ(_normalize("a\r\nb\rc\n"), "a\nb\nc\n");
    EXPECT_EQ(_normalize("x\u200B\u200C\u200D\u2060\uFEFF\u00ADy"), "xy");
    EXPECT_EQ(_normalize("\u200B\u200B"), "");
    EXPECT_EQ(_preview("one\ntwo"), "one\\ntwo");
    const std::string sixty(60, 'z');
    EXPECT_EQ(_preview(sixty), std::string(45, 'z') + "...");
    EXPECT_EQ(_preview(std::string(48, 'q')), std::string(48, 'q'));
    // Counted in code points, never cut inside a character.
    std::string wide;
    for (int i = 0; i < 50; ++i) wide += "\u4E16";
    std::string cut;
    for (int i = 0; i < 45; ++i) cut += "\u4E16";
    EXPECT_EQ(_preview(wide), cut + "...");
}

TEST(ClipboardPaste, EmptyTextInjectsNothing) {
    int presses = 0;
    paste_hooks().press_paste_key = [&] { ++presses; };
    EXPECT_FALSE(paste_text_at_focus(""));
    // Only zero-width characters: nothing is left to write, so no paste.
    EXPECT_FALSE(paste_text_at_focus("\u200B\uFEFF"));
    EXPECT_EQ(presses, 0);
    EXPECT_FALSE(write_clipboard_verified(""));
    EXPECT_EQ(get_last_inject_mode(), "single");
    reset_paste_hooks();
}

// On the application's own clipboard (offscreen here): the text is written,
// the paste key pressed once, and what was there before put back.
TEST(ClipboardPaste, PasteRestoresThePreviousText) {
    ASSERT_TRUE(write_clipboard_verified("previous"));
    std::string seen_at_paste;
    paste_hooks().press_paste_key = [&] { seen_at_paste = _read_clipboard_system().value_or("<none>"); };
    paste_hooks().served_wait_ms = 0;
    EXPECT_TRUE(paste_text_at_focus("typed\r\ntext"));
    EXPECT_EQ(seen_at_paste, "typed\ntext");
    EXPECT_EQ(_read_clipboard_system(), "previous");
    reset_paste_hooks();
}

TEST(ClipboardPaste, FailedPasteKeyStillRestores) {
    ASSERT_TRUE(write_clipboard_verified("keep me"));
    paste_hooks().press_paste_key = [] { throw std::runtime_error("no keyboard"); };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(paste_text_at_focus("hidden words"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[clipboard_paste] paste failed: no keyboard"), std::string::npos) << log;
    EXPECT_EQ(log.find("hidden words"), std::string::npos) << log;
    EXPECT_EQ(_read_clipboard_system(), "keep me");
    reset_paste_hooks();
}

}  // namespace
}  // namespace zephra::platform::clipboard_paste
