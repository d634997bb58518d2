// The focused window's text, walked over a scripted accessibility tree.
#include "desk_fixture.h"

namespace zephra::test {
namespace {

struct Node final : dc::A11yElement {
    std::string type, label;
    std::optional<std::string> val;
    std::optional<std::pair<double, double>> scroll;
    std::vector<std::shared_ptr<dc::A11yElement>> kids;
    bool broken = false;  // reading its name fails
    bool broken_children = false;

    std::string control_type() override { return type; }
    std::string name() override {
        if (broken) throw std::runtime_error("gone");
        return label;
    }
    std::vector<std::shared_ptr<dc::A11yElement>> children() override {
        if (broken_children) throw std::runtime_error("gone");
        return kids;
    }
    std::optional<std::string> value() override { return val; }
    std::optional<std::pair<double, double>> vertical_scroll() override { return scroll; }
};

std::shared_ptr<Node> node(std::string type, std::string label, std::optional<std::string> val = std::nullopt) {
    auto n = std::make_shared<Node>();
    n->type = std::move(type);
    n->label = std::move(label);
    n->val = std::move(val);
    return n;
}

struct Client final : dc::A11yClient {
    std::shared_ptr<dc::A11yElement> window;
    std::shared_ptr<dc::A11yElement> foreground_window() override { return window; }
};

class FocusedText : public DeskFixture {
protected:
    void SetUp() override {
        DeskFixture::SetUp();
        client = std::make_shared<Client>();
        dc::set_a11y_factory_for_tests([c = client] { return c; });
    }
    std::shared_ptr<Client> client;
};

TEST_F(DeskFixture, WithoutAnAccessibilityClientThereIsNoText) { EXPECT_EQ(dc::get_focused_window_text(), std::nullopt); }

TEST_F(FocusedText, OutlinesTheWindowWithTypesValuesAndScrollNotes) {
    auto win = node("Window", "Editor");
    auto list = node("List", "Files");
    list->scroll = std::pair{62.5, 40.0};
    list->kids = {node("ListItem", "a.txt"), node("ListItem", "  b.txt  ", "b.txt")};
    auto field = node("Edit", "", " typed ");
    auto plain = node("", "caption");
    auto silent = node("Pane", "");
    silent->kids = {node("Button", "OK", "pressed")};
    auto broken = node("Button", "x");
    broken->broken = true;
    win->kids = {list, field, broken, plain, silent};
    client->window = win;
    EXPECT_EQ(dc::get_focused_window_text(), "[Window] Editor\n"
                                             "(List) Files\n"
                                             "  [scrollable: showing 40% of content, scrolled 62%]\n"
                                             "  (ListItem) a.txt\n"
                                             "  (ListItem) b.txt\n"
                                             "(Edit) = typed\n"
                                             " caption\n"
                                             "  (Button) OK = pressed");
}

TEST_F(FocusedText, ScrollNotesRoundHalvesToEvenAndSkipFullViews) {
    struct Case {
        double p, v;
        std::string want;
    };
    for (const Case& c : {Case{63.5, 99.6, "[scrollable: showing 100% of content, scrolled 64%]"}, Case{-1, 50, ""},
                          Case{10, 100, ""}}) {
        auto n = node("List", "l");
        n->scroll = std::pair{c.p, c.v};
        EXPECT_EQ(dc::_get_scroll_hint(*n), c.want);
    }
}

TEST_F(FocusedText, EmptyWindowsGiveNothingAndNamedOnesTheirLine) {
    client->window = node("Window", "");
    EXPECT_EQ(dc::get_focused_window_text(), std::nullopt);
    client->window = node("Window", "Only");
    EXPECT_EQ(dc::get_focused_window_text(), "[Window] Only");
    client->window = nullptr;
    EXPECT_EQ(dc::get_focused_window_text(), std::nullopt);
}

TEST_F(FocusedText, TheWalkStopsAtLevelTwenty) {
    auto win = node("Window", "W");
    std::shared_ptr<Node> at = win;
    for (int level = 0; level <= 21; ++level) {
        auto child = node("Group", "L" + std::to_string(level));
        at->kids = {child};
        at = child;
    }
    client->window = win;
    const std::string text = *dc::get_focused_window_text();
    EXPECT_NE(text.find(std::string(40, ' ') + "(Group) L20"), std::string::npos);
    EXPECT_EQ(text.find("L21"), std::string::npos);
}

TEST_F(FocusedText, LongOutlinesAreCutAtTheCharacterCap) {
    auto win = node("Window", "W");
    for (int i = 0; i < 250; ++i) win->kids.push_back(node("Text", std::string(200, 'z')));
    client->window = win;
    const std::string text = *dc::get_focused_window_text();
    EXPECT_EQ(text.size(), 40016u);
    EXPECT_EQ(text.substr(text.size() - 16), "\n... (truncated)");
}

}  // namespace
}  // namespace zephra::test
