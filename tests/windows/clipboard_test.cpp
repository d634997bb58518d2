// Text injection at the focused control over the real clipboard and
// SendInput: the text arrives in an edit control of this program, the
// clipboard the user had is back afterwards, and content the call did not
// write (a picture, text another thread held open) stays as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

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

// A picture as another program leaves it: bytes in a format of its own, no
// text.
UINT picture_format() {
    static const UINT format = RegisterClipboardFormatW(L"Zephra test picture");
    return format;
}

bool put_picture(const std::string& bytes) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!memory) return false;
    std::memcpy(GlobalLock(memory), bytes.data(), bytes.size());
    GlobalUnlock(memory);
    if (!OpenClipboard(nullptr)) {
        GlobalFree(memory);
        return false;
    }
    const bool ok = EmptyClipboard() && SetClipboardData(picture_format(), memory);
    CloseClipboard();
    if (!ok) GlobalFree(memory);
    return ok;
}

// The formats on the clipboard in order, and the picture's bytes.
struct Snapshot {
    std::vector<UINT> formats;
    std::string picture;
    bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* os) {
    *os << "formats {";
    for (UINT f : s.formats) *os << " " << f;
    *os << " }, picture of " << s.picture.size() << " bytes";
}

Snapshot snapshot() {
    Snapshot out;
    if (!OpenClipboard(nullptr)) return out;
    for (UINT f = EnumClipboardFormats(0); f; f = EnumClipboardFormats(f)) out.formats.push_back(f);
    if (HANDLE h = GetClipboardData(picture_format())) {
        if (const auto* p = static_cast<const char*>(GlobalLock(h))) {
            out.picture.assign(p, GlobalSize(h));
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

class ClipboardKept : public ::testing::Test {
protected:
    void TearDown() override { win_text_inject::set_sleeper_for_tests(nullptr); }
};

// A picture on the clipboard: a call that wrote nothing, or whose text
// another program replaced at once (the write never confirmed), leaves the
// picture as it was; a call that pasted over it leaves no text behind.
TEST_F(ClipboardKept, PictureStaysUnlessThePasteWroteOverIt) {
    const std::string bytes("\x89PNG picture bytes\0\x01\x02", 23);
    struct Case {
        const char* name;
        std::string text;
        bool taken_back;  // another program puts its picture back after each write
        bool pasted;
    };
    const Case cases[] = {
        {"zero-width text", "\xE2\x80\x8B", false, false},  // U+200B
        {"a write taken back", "taken back", true, false},
        {"a paste over the picture", "pasted words", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(put_picture(bytes));
        const Snapshot before = snapshot();
        ASSERT_EQ(before.picture, bytes);
        ASSERT_EQ(win_api::clipboard_get_text(), std::nullopt);
        win_text_inject::set_sleeper_for_tests([&](double) {
            if (c.taken_back && IsClipboardFormatAvailable(CF_UNICODETEXT)) put_picture(bytes);
        });
        EXPECT_EQ(win_text_inject::paste_text_at_focus(c.text), c.pasted);
        EXPECT_EQ(win_api::clipboard_get_text(), std::nullopt);
        if (c.pasted) {
            EXPECT_EQ(snapshot().picture, "");
        } else {
            EXPECT_EQ(snapshot(), before);
        }
    }
}

// A window on another thread of this program holding the clipboard open
// until let go.
class ClipboardHolder {
public:
    ClipboardHolder() {
        std::promise<bool> opened;
        auto is_open = opened.get_future();
        thread_ = std::thread([opened = std::move(opened), released = let_go_.get_future()]() mutable {
            HWND window = CreateWindowExW(0, L"STATIC", L"clipboard holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);
            const bool ok = window && OpenClipboard(window) != 0;
            opened.set_value(ok);
            released.wait();
            if (ok) CloseClipboard();
            if (window) DestroyWindow(window);
        });
        open_ = is_open.get();
    }
    ~ClipboardHolder() { let_go(); }
    ClipboardHolder(const ClipboardHolder&) = delete;
    ClipboardHolder& operator=(const ClipboardHolder&) = delete;

    bool open() const { return open_; }
    // Closes the clipboard and waits until it is closed.
    void let_go() {
        if (!thread_.joinable()) return;
        let_go_.set_value();
        thread_.join();
    }
    bool holding() const { return thread_.joinable(); }

private:
    std::promise<void> let_go_;
    std::thread thread_;
    bool open_ = false;
};

// Another thread holds the clipboard open while the call first reads it and
// lets go before the call writes: the call reads it again, and the user's
// text is back afterwards.
TEST_F(ClipboardKept, TextHeldOpenDuringTheFirstReadComesBack) {
    const std::string mine = "the user's \xE2\x82\xAC text";
    ASSERT_TRUE(win_api::clipboard_set_text(mine));
    ClipboardHolder holder;
    ASSERT_TRUE(holder.open());
    // Held open: the text is there but cannot be read, which is not "none".
    bool unreadable = false;
    EXPECT_EQ(win_api::clipboard_get_text(&unreadable), std::nullopt);
    EXPECT_TRUE(unreadable);

    win_text_inject::set_sleeper_for_tests([&](double) { holder.let_go(); });
    EXPECT_TRUE(win_text_inject::paste_text_at_focus("typed"));
    EXPECT_FALSE(holder.holding());
    EXPECT_EQ(win_api::clipboard_get_text(&unreadable), mine);
    EXPECT_FALSE(unreadable);
}

}  // namespace
}  // namespace zephra::platform
