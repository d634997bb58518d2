// Text injection on macOS through the Quartz and pasteboard stand-ins and
// stand-in "pbcopy"/"pbpaste" programs on the search path: which texts are
// typed and which pasted, the key events each makes, the injection mode, the
// verified write and the clipboard given back afterwards.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_text_inject.h"
#include "support/temp_home.h"

namespace zephra::platform::mac_text_inject {
namespace {

using namespace mac_api;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class MacTextInjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_native_reset();
        standin_quartz_reset();
        reset_hooks();
        hooks().sleep = [](double) {};
        hooks().post_hotkey = [this](const std::vector<std::string>& keys, double) {
            std::string k;
            for (const auto& s : keys) k += (k.empty() ? "" : "+") + s;
            hotkeys.push_back(k);
            return true;
        };
        clip = bin / "clipboard";
        write_program("pbcopy", "cat > '" + clip.string() + "'\n");
        write_program("pbpaste", "[ -f '" + clip.string() + "' ] && cat '" + clip.string() + "'\nexit 0\n");
        old_path = std::getenv("PATH");
        ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        reset_hooks();
    }
    void write_program(const std::string& name, const std::string& body) {
        test::write_file(bin / name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
    // The Quartz calls, as "down K"/"up K" plus the Unicode text of each
    // down event, without the bookkeeping calls.
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const auto& c : standin_quartz_calls())
            if (c.rfind("down", 0) == 0 || c.rfind("up", 0) == 0 || c.rfind("unicode", 0) == 0 ||
                c.rfind("flags", 0) == 0)
                out.push_back(c);
        return out;
    }
    int pastes() {
        int n = 0;
        for (const auto& c : standin_quartz_calls()) n += c == "down 9";
        return n;
    }
    test::TempDir bin{"bin"};
    std::filesystem::path clip;
    std::string old_path;
    std::vector<std::string> hotkeys;
};

TEST_F(MacTextInjectTest, CrLfIsTypedAsShiftEnterBetweenLines) {
    EXPECT_TRUE(paste_text_at_focus("a\r\nb"));
    EXPECT_EQ(get_last_inject_mode(), "multiline_shift");
    EXPECT_EQ(hotkeys, std::vector<std::string>{"shift+enter"});
    EXPECT_EQ(keys(), (std::vector<std::string>{"down 0", "unicode 97", "up 0", "unicode 97", "down 0",
                                                "unicode 98", "up 0", "unicode 98"}));
}

TEST_F(MacTextInjectTest, CharactersOutsideTheBasicPlaneCarryBothUnits) {
    EXPECT_TRUE(_type_via_quartz("\xF0\x9F\x98\x80\t"));  // U+1F600 then a tab
    EXPECT_EQ(keys(), (std::vector<std::string>{"down 0", "unicode 55357,56832", "up 0", "unicode 55357,56832",
                                                "down 48", "up 48"}));
}

TEST_F(MacTextInjectTest, ZeroWidthOnlyTextIsTypedAsNothing) {
    EXPECT_TRUE(paste_text_at_focus("\u200B\u200C\uFEFF\u00AD"));
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(get_last_inject_mode(), "single");
}

TEST_F(MacTextInjectTest, LongSingleLinesArePastedAndTheOldClipboardComesBack) {
    test::write_file(clip, "before");
    EXPECT_TRUE(paste_text_at_focus(std::string(799, 'x')));
    EXPECT_EQ(pastes(), 0);
    standin_quartz_reset();
    CaptureStderr();
    const std::string long_text(800, 'y');
    EXPECT_TRUE(paste_text_at_focus(long_text));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[clipboard_paste] inject (800 chars)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[clipboard_paste] clipboard write OK via pbcopy (800 chars, attempt 1)"), std::string::npos);
    EXPECT_EQ(log.find("yyyy"), std::string::npos);  // the text itself is never logged
    EXPECT_EQ(keys(), (std::vector<std::string>{"down 9", "flags 1048576", "up 9", "flags 1048576"}));
    EXPECT_EQ(test::read_file(clip), "before");
    EXPECT_EQ(get_last_inject_mode(), "single");
}

TEST_F(MacTextInjectTest, ShortLinesAreTypedLongOrManyArePastedInOneGo) {
    EXPECT_TRUE(paste_text_at_focus("1\n2\n3\n4\n5\n6"));
    EXPECT_EQ(hotkeys.size(), 5u);
    EXPECT_EQ(pastes(), 0);
    EXPECT_EQ(get_last_inject_mode(), "multiline_shift");
    hotkeys.clear();
    for (const std::string& text : {std::string("1\n2\n3\n4\n5\n6\n7"), std::string(200, 'a') + "\n" +
                                                                       std::string(199, 'b')}) {
        standin_quartz_reset();
        EXPECT_TRUE(paste_text_at_focus(text));
        EXPECT_EQ(pastes(), 1);
        EXPECT_TRUE(hotkeys.empty());
        EXPECT_EQ(get_last_inject_mode(), "multiline_paste");
    }
    EXPECT_TRUE(_should_paste_multiline_macos("a\n\n\n\n\n\n"));  // seven lines, the last empty
    EXPECT_FALSE(_should_paste_multiline_macos(std::string(500, 'a')));
}

TEST_F(MacTextInjectTest, UnconfirmedClipboardPastesNothingAndGivesTheOldOneBack) {
    test::write_file(clip, "mine");
    // The system clipboard never shows the write.
    write_program("pbpaste", "echo -n mine\n");
    write_program("pbcopy", "cat > /dev/null\n");
    CaptureStderr();
    EXPECT_FALSE(_paste_via_clipboard(std::string(900, 'z')));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[clipboard_paste] CLIPBOARD WRITE FAILED \u2014 will not paste. intended (900 chars)"),
              std::string::npos)
        << log;
    EXPECT_EQ(pastes(), 0);
    // The clipboard still shows the old text, so nothing needs writing back.
    EXPECT_EQ(log.find("clipboard write OK"), std::string::npos) << log;
}

TEST_F(MacTextInjectTest, ClipboardWithoutTextBeforeIsClearedAfterThePaste) {
    EXPECT_TRUE(_paste_via_clipboard("secret"));
    EXPECT_EQ(standin_native_calls().back(), "clearContents");
}

// Whether the pasteboard was cleared other than by a writer (whose clear is
// followed by its set).
bool cleared_outside_a_write(const std::vector<std::string>& calls) {
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == "clearContents" && (i + 1 == calls.size() || calls[i + 1].rfind("setString", 0) != 0))
            return true;
    return false;
}

// A pasteboard without text (a picture): only the call's own text is cleared
// again; what the call did not write stays.
TEST_F(MacTextInjectTest, PasteboardWithoutTextKeepsWhatTheCallDidNotWrite) {
    struct Case {
        const char* name;
        std::string text;
        bool write_lost;            // "pbcopy" loses its input
        bool copied_after_the_key;  // another program copies meanwhile
        bool pasted;
        bool cleared;
    };
    const Case cases[] = {
        {"nothing to write", "", false, false, false, false},
        {"an unconfirmed write", std::string(900, 'z'), true, false, false, false},
        {"a paste over the picture", "secret", false, false, true, true},
        {"a later copy by another program", "secret", false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_native_reset();
        standin_quartz_reset();
        std::filesystem::remove(clip);
        write_program("pbcopy", c.write_lost ? "cat > /dev/null\n" : "cat > '" + clip.string() + "'\n");
        hooks().sleep = [&](double) {
            if (c.copied_after_the_key && pastes() > 0) test::write_file(clip, "copied by another program");
        };
        CaptureStderr();
        EXPECT_EQ(_paste_via_clipboard(c.text), c.pasted);
        const std::string log = GetCapturedStderr();
        const auto calls = standin_native_calls();
        EXPECT_EQ(cleared_outside_a_write(calls), c.cleared);
        if (c.cleared) {
            EXPECT_EQ(calls.back(), "clearContents");
        }
        if (c.text.empty()) {
            EXPECT_TRUE(calls.empty());
        }
        EXPECT_EQ(log.find("could not be read"), std::string::npos) << log;
    }
}

// "pbpaste" failing at the start is run again (0.05 s apart) until it
// answers; the text it then gives is written back after the paste.
TEST_F(MacTextInjectTest, PasteboardUnreadableAtTheStartIsReadAgain) {
    const auto fails = bin / "fails";
    write_program("pbpaste", "n=$(cat '" + fails.string() + "')\nif [ \"$n\" -gt 0 ]; then echo $((n - 1)) > '" +
                                 fails.string() + "'; exit 1; fi\n[ -f '" + clip.string() + "' ] && cat '" +
                                 clip.string() + "'\nexit 0\n");
    std::vector<double> pauses;
    hooks().sleep = [&](double s) {
        if (!std::filesystem::exists(clip) || test::read_file(clip) == "before") pauses.push_back(s);
    };
    test::write_file(clip, "before");
    test::write_file(fails, "2\n");
    CaptureStderr();
    EXPECT_TRUE(_paste_via_clipboard(std::string(900, 'x')));
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(pastes(), 1);
    ASSERT_GE(pauses.size(), 2u);
    EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 2), std::vector<double>(2, 0.05));
    EXPECT_EQ(test::read_file(clip), "before");
    EXPECT_EQ(log.find("could not be read"), std::string::npos) << log;

    // Failing all along (0.5 s of tries): nothing is written back, the
    // call's own text is cleared, and one line says the earlier content is
    // gone. Here "pbpaste" answers again once the text is written.
    test::write_file(fails, "1000\n");
    const std::string text(900, 'y');
    hooks().sleep = [&](double) {
        if (test::read_file(clip) == text) test::write_file(fails, "0\n");
    };
    standin_native_reset();
    CaptureStderr();
    EXPECT_TRUE(_paste_via_clipboard(text));
    const std::string log2 = GetCapturedStderr();
    EXPECT_NE(log2.find("[clipboard_paste] the clipboard could not be read before the paste; its earlier content "
                        "could not be kept\n"),
              std::string::npos)
        << log2;
    // One verified write: the text's, none giving anything back.
    std::size_t writes = 0;
    for (std::size_t at = log2.find("clipboard write OK"); at != std::string::npos;
         at = log2.find("clipboard write OK", at + 1))
        ++writes;
    EXPECT_EQ(writes, 1u) << log2;
    EXPECT_EQ(standin_native_calls().back(), "clearContents");
}

TEST_F(MacTextInjectTest, PasteKeyFallsBackToTheAutomationChord) {
    standin_quartz_reset("Quartz missing");
    CaptureStderr();
    EXPECT_TRUE(_send_paste_hotkey());
    EXPECT_EQ(GetCapturedStderr(), "[clipboard_paste] Quartz paste hotkey unavailable: Quartz missing\n");
    EXPECT_EQ(hotkeys, std::vector<std::string>{"command+v"});
    hooks().post_hotkey = [](const std::vector<std::string>&, double) { return false; };
    EXPECT_THROW(_send_paste_hotkey(), std::runtime_error);
}

TEST_F(MacTextInjectTest, AppKitWriterTriesEveryStringType) {
    standin_pasteboard_script(std::string("public.utf8-plain-text"), {"public.utf8-plain-text"});
    write_program("pbpaste", "echo -n other\n");
    write_program("pbcopy", "exit 1\n");
    CaptureStderr();
    EXPECT_FALSE(write_clipboard_verified("abc", 0.05, true));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[clipboard_paste] pbcopy failed: exit status 1"), std::string::npos) << log;
    const auto calls = standin_native_calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "clearContents");
    EXPECT_EQ(calls[1], "setString public.utf8-plain-text");
    EXPECT_EQ(calls[2], "setString NSStringPboardType");
}

}  // namespace
}  // namespace zephra::platform::mac_text_inject
