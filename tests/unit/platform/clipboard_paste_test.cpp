#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <stdexcept>
#include <string>
#include <vector>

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

void put_picture(const QByteArray& bytes) {
    auto* md = new QMimeData;
    md->setData(QStringLiteral("image/png"), bytes);
    QGuiApplication::clipboard()->setMimeData(md);
}

QByteArray picture_now() {
    const QMimeData* md = QGuiApplication::clipboard()->mimeData();
    return md ? md->data(QStringLiteral("image/png")) : QByteArray();
}

// A picture and no text on the clipboard: the call clears its own text only,
// so a call that wrote nothing, or whose text was replaced meanwhile, leaves
// the clipboard as it finds it afterwards.
TEST(ClipboardPaste, PictureIsClearedOnlyWhenTheCallWroteOverIt) {
    struct Case {
        const char* name;
        std::string text;
        enum { press, fail, copy_later } key;
        bool pasted;
        QByteArray picture_after;
    };
    const Case cases[] = {
        {"zero-width text", "\u200B", Case::press, false, "picture"},
        {"a paste", "secret", Case::press, true, ""},
        {"a paste key that fails", "secret", Case::fail, false, ""},
        {"another copy after the key", "secret", Case::copy_later, true, "later picture"},
    };
    paste_hooks().served_wait_ms = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_picture("picture");
        paste_hooks().press_paste_key = [&] {
            if (c.key == Case::fail) throw std::runtime_error("no keyboard");
            if (c.key == Case::copy_later) put_picture("later picture");
        };
        testing::internal::CaptureStderr();
        EXPECT_EQ(paste_text_at_focus(c.text), c.pasted);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(_read_clipboard_system(), std::nullopt);
        EXPECT_EQ(picture_now(), c.picture_after);
    }
    reset_paste_hooks();
}

// The guard the macOS and Windows injections keep: the clean-up runs once
// on every way out of the scope, reads the written text only then, and a
// clean-up that fails goes no further (an exception leaving the scope stays
// the one that left it).
TEST(ClipboardPaste, RestoreGuardCleansUpOnEveryWayOut) {
    using Kind = ClipboardContent::Kind;
    struct RestoreCase {
        Kind before;
        bool leave_by_throw;
        bool keeper_throws;
        std::string call;
    };
    const RestoreCase cases[] = {
        {Kind::text, false, false, "write back old"},
        {Kind::text, true, false, "write back old"},
        {Kind::text, false, true, "write back old"},
        {Kind::no_text, false, false, "clear second"},
        {Kind::no_text, true, true, "clear second"},
    };
    for (const RestoreCase& c : cases) {
        std::vector<std::string> calls;
        ClipboardKeeper keeper;
        keeper.read = [] { return ClipboardContent{Kind::text, "now"}; };
        const auto record = [&](const std::string& what) {
            calls.push_back(what);
            if (c.keeper_throws) throw std::runtime_error("keeper");
        };
        keeper.write_back = [&](const std::string& t) { record("write back " + t); };
        keeper.clear_own = [&](const std::string& t) { record("clear " + t); };
        keeper.pause = [](double) {};
        const ClipboardContent before{c.before, c.before == Kind::text ? "old" : ""};
        std::string written = "first";
        std::string escaped;
        try {
            const ClipboardRestore restore(before, written, keeper);
            written = "second";
            EXPECT_TRUE(calls.empty());
            if (c.leave_by_throw) throw std::runtime_error("scope");
        } catch (const std::exception& e) {
            escaped = e.what();
        }
        EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.call;
        EXPECT_EQ(escaped, c.leave_by_throw ? "scope" : "") << c.call;
    }
}

}  // namespace
}  // namespace zephra::platform::clipboard_paste
