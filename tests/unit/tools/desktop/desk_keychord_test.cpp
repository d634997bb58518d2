// Native key chords (through the recording Quartz stand-in).
#include "desk_fixture.h"

#include "app/platform/mac/mac_api.h"

namespace zephra::test {
namespace {

using V = std::vector<std::string>;
namespace kc = tools::desk_keychord;
namespace mac = platform::mac_api;

class KeyChord : public DeskFixture {
protected:
    void SetUp() override {
        DeskFixture::SetUp();
        dc::set_platform_for_tests("darwin");
        mac::standin_quartz_reset();
    }
    void TearDown() override {
        mac::standin_quartz_reset();
        DeskFixture::TearDown();
    }
    // Posts and answers (result, stderr text).
    std::pair<bool, std::string> post(const V& keys) {
        testing::internal::CaptureStderr();
        const bool ok = kc::post_hotkey(keys);
        return {ok, testing::internal::GetCapturedStderr()};
    }
    static V key(const std::string& dir, int code, long long flags = 0) {
        V v{dir + " " + std::to_string(code)};
        if (flags) v.push_back("flags " + std::to_string(flags));
        v.push_back("post 0");
        v.push_back("release");
        return v;
    }
    static V cat(std::initializer_list<V> parts) {
        V out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

TEST_F(KeyChord, ModifiersWrapTheMainKeyWhichCarriesTheirFlags) {
    constexpr long long cmd = 0x100000, ctrl = 0x40000, shift = 0x20000;
    EXPECT_EQ(post({"cmd", "enter"}), std::make_pair(true, std::string()));
    EXPECT_EQ(mac::standin_quartz_calls(), cat({key("down", 55), key("down", 36, cmd), key("up", 36, cmd), key("up", 55)}));
    EXPECT_EQ(sleeps, (std::vector<double>{0.03, 0.03, 0.03, 0.03}));

    mac::standin_quartz_reset();
    EXPECT_TRUE(post({" Enter "}).first);
    EXPECT_EQ(mac::standin_quartz_calls(), cat({key("down", 36), key("up", 36)}));

    mac::standin_quartz_reset();
    EXPECT_TRUE(post({"ctrl", "shift", "tab"}).first);
    EXPECT_EQ(mac::standin_quartz_calls(), cat({key("down", 59), key("down", 56), key("down", 48, ctrl | shift),
                                                key("up", 48, ctrl | shift), key("up", 56), key("up", 59)}));

    mac::standin_quartz_reset();
    EXPECT_TRUE(post({"cmd", "command", "return"}).first);
    EXPECT_EQ(mac::standin_quartz_calls(), cat({key("down", 55), key("down", 55), key("down", 36, cmd),
                                                key("up", 36, cmd), key("up", 55), key("up", 55)}));
}

TEST_F(KeyChord, BadChordsAreRefusedWithOneLineAndNothingPosted) {
    struct Case {
        V keys;
        std::string line;
    };
    for (const Case& c : {Case{{"cmd", "c"}, "[desk_keychord] unknown key 'c'\n"},
                          Case{{""}, "[desk_keychord] unknown key ''\n"},
                          Case{{"enter", "tab"}, "[desk_keychord] multiple main keys in ['enter', 'tab']\n"},
                          Case{{"x", "enter", "tab"}, "[desk_keychord] unknown key 'x'\n"},
                          Case{{"shift"}, "[desk_keychord] no main key in ['shift']\n"},
                          Case{{}, ""}}) {
        EXPECT_EQ(post(c.keys), std::make_pair(false, c.line));
        EXPECT_TRUE(mac::standin_quartz_calls().empty());
    }
}

TEST_F(KeyChord, OffMacOSTheAnswerIsASilentNo) {
    dc::set_platform_for_tests("linux");
    EXPECT_EQ(post({"cmd", "enter"}), std::make_pair(false, std::string()));
    dc::set_platform_for_tests("win32");
    EXPECT_EQ(post({"enter"}), std::make_pair(false, std::string()));
    EXPECT_TRUE(mac::standin_quartz_calls().empty());
}

TEST_F(KeyChord, QuartzMissingIsReported) {
    mac::standin_quartz_reset("no framework");
    EXPECT_EQ(post({"enter"}), std::make_pair(false, std::string("[desk_keychord] Quartz unavailable: no framework\n")));
}

TEST_F(KeyChord, AFailureMidwayLetsGoOfWhatWasPressed) {
    mac::standin_quartz_reset("", 2);  // the main key's down event cannot be made
    const auto [ok, err] = post({"cmd", "enter"});
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "[desk_keychord] post ['cmd', 'enter'] failed: could not create a keyboard event\n");
    EXPECT_EQ(mac::standin_quartz_calls(), cat({key("down", 55), key("up", 55)}));
}

TEST_F(KeyChord, FlagsCombineTheNamedModifiers) {
    EXPECT_EQ(kc::_flags_for_modifiers({}), 0u);
    EXPECT_EQ(kc::_flags_for_modifiers({" CMD ", "alt", "enter", "ctrl", "shift"}),
              mac::kCGEventFlagMaskCommand | mac::kCGEventFlagMaskAlternate | mac::kCGEventFlagMaskControl |
                  mac::kCGEventFlagMaskShift);
}

}  // namespace
}  // namespace zephra::test
