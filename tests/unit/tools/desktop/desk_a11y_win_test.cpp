// The focused-window text on Windows: desktop control reads the foreground
// window through the UI Automation calls of win_api, answered here by the
// stand-in's scripted tree.
#include "desk_fixture.h"

#include "app/platform/win/win_api.h"

namespace zephra::test {
namespace {

namespace win = platform::win_api;
using Uia = win::StandinUiaNode;

Uia element(std::string type, std::string name, std::optional<std::string> value = std::nullopt) {
    Uia n;
    n.control_type = std::move(type);
    n.name = std::move(name);
    n.value = std::move(value);
    return n;
}

class WindowsFocusedText : public DeskFixture {
protected:
    void SetUp() override {
        DeskFixture::SetUp();
        win::standin_uia_reset();
        dc::set_platform_for_tests("win32");
    }
    void TearDown() override {
        win::standin_uia_reset();
        DeskFixture::TearDown();
    }
    // What the agents' computer-call branch reads.
    static std::optional<std::string> agent_reads() { return dc::make_desk_control()->get_focused_window_text(); }
};

TEST_F(WindowsFocusedText, AnEditsValueAndADocumentsScrollStateReachTheAgent) {
    Uia window = element("Window", "Notes - Editor");
    Uia doc = element("Document", "Page", " chapter one ");
    doc.scroll = std::pair{25.0, 40.0};
    doc.children = {element("Text", "Heading")};
    Uia bar = element("ToolBar", "");
    bar.children = {element("Edit", "Search", "find me"), element("Button", "Go")};
    window.children = {bar, doc};
    win::standin_set_uia(window);
    const std::string want = "[Window] Notes - Editor\n"
                             "  (Edit) Search = find me\n"
                             "  (Button) Go\n"
                             "(Document) Page = chapter one\n"
                             "  [scrollable: showing 40% of content, scrolled 25%]\n"
                             "  (Text) Heading";
    EXPECT_EQ(agent_reads(), want);
    // Every call reads the tree again.
    window.children.pop_back();
    win::standin_set_uia(window);
    EXPECT_EQ(dc::get_focused_window_text(), "[Window] Notes - Editor\n"
                                             "  (Edit) Search = find me\n"
                                             "  (Button) Go");
}

TEST_F(WindowsFocusedText, NothingWithoutAForegroundWindowOrWhenTheWindowDoesNotAnswer) {
    win::standin_set_uia(std::nullopt);
    EXPECT_EQ(agent_reads(), std::nullopt);
    Uia window = element("Window", "Gone");
    window.children = {element("Edit", "Body", "text")};
    window.fails = true;
    win::standin_set_uia(window);
    EXPECT_EQ(agent_reads(), std::nullopt);
}

TEST_F(WindowsFocusedText, AnElementThatFailsIsLeftOutWithItsSubtree) {
    Uia window = element("Window", "W");
    Uia broken = element("Pane", "Broken");
    broken.children = {element("Button", "Hidden")};
    broken.fails = true;
    window.children = {element("Edit", "", "typed"), broken, element("Button", "OK")};
    win::standin_set_uia(window);
    EXPECT_EQ(agent_reads(), "[Window] W\n(Edit) = typed\n(Button) OK");
}

TEST_F(WindowsFocusedText, NoClientAtSetUpMeansNoTextForTheProcess) {
    // No UI Automation client when desktop control is set up: nothing, and
    // a client appearing later is not picked up.
    EXPECT_EQ(agent_reads(), std::nullopt);
    win::standin_set_uia(element("Window", "Late"));
    EXPECT_EQ(agent_reads(), std::nullopt);
}

TEST_F(WindowsFocusedText, ALostClientGivesNothing) {
    win::standin_set_uia(element("Window", "Here"));
    EXPECT_EQ(agent_reads(), "[Window] Here");
    win::standin_uia_reset();  // every request now throws CallUnavailable
    EXPECT_EQ(agent_reads(), std::nullopt);
}

TEST_F(WindowsFocusedText, OtherSystemsDoNotAskUiAutomation) {
    win::standin_set_uia(element("Window", "Scripted"));
    for (const char* system : {"linux", "darwin"}) {
        dc::reset_for_tests();
        DeskFixture::SetUp();
        dc::set_platform_for_tests(system);
        EXPECT_EQ(agent_reads(), std::nullopt) << system;
    }
}

}  // namespace
}  // namespace zephra::test
