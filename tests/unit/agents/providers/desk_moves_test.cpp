#include "app/agents/providers/desk_moves.h"

#include <gtest/gtest.h>

namespace zephra::agents::providers {
namespace {

using Json = nlohmann::ordered_json;

Json records_of(const Json& action) {
    Json out = Json::array();
    for (const auto& proxy : claude_action_to_proxies(action)) out.push_back(proxy.attributes());
    return out;
}

struct Case {
    const char* action;
    const char* records;
};

TEST(DeskMoves, ActionsBecomeRecords) {
    const Case cases[] = {
        {R"({"action": "left_click", "coordinate": [640, 360]})",
         R"([{"type": "click", "x": 640, "y": 360, "button": "left"}])"},
        {R"({"action": "right_click", "coordinate": [640, 360]})",
         R"([{"type": "click", "x": 640, "y": 360, "button": "right"}])"},
        {R"({"action": "middle_click", "coordinate": [1, 2]})",
         R"([{"type": "click", "x": 1, "y": 2, "button": "middle"}])"},
        {R"({"action": "double_click", "coordinate": [1.5, 2]})",
         R"([{"type": "double_click", "x": 1.5, "y": 2, "button": "left"}])"},
        {R"({"action": "triple_click", "coordinate": [5, 6]})",
         R"([{"type": "click", "x": 5, "y": 6, "button": "left"},
             {"type": "click", "x": 5, "y": 6, "button": "left"},
             {"type": "click", "x": 5, "y": 6, "button": "left"}])"},
        {R"({"action": "mouse_move"})", R"([{"type": "move", "x": 0, "y": 0}])"},
        {R"({"action": "mouse_move", "coordinate": [7]})", R"([{"type": "move", "x": 7, "y": 0}])"},
        {R"({"action": "mouse_move", "coordinate": "7,8"})", R"([{"type": "move", "x": 0, "y": 0}])"},
        {R"({"action": "mouse_move", "coordinate": [7, 8, 9]})", R"([{"type": "move", "x": 7, "y": 8}])"},
        {R"({"action": "key", "text": "ctrl+c"})", R"([{"type": "keypress", "keys": ["ctrl", "c"]}])"},
        {R"({"action": "key", "text": "Return"})", R"([{"type": "keypress", "keys": ["Return"]}])"},
        {R"({"action": "key"})", R"([{"type": "keypress", "keys": [""]}])"},
        {R"({"action": "key", "text": "+a++"})", R"([{"type": "keypress", "keys": ["", "a", "", ""]}])"},
        {R"({"action": "type", "text": "héllo"})", R"([{"type": "type", "text": "héllo"}])"},
        {R"({"action": "type"})", R"([{"type": "type", "text": ""}])"},
        {R"({"action": "scroll", "coordinate": [100, 200], "scroll_y": -3})",
         R"([{"type": "scroll", "x": 100, "y": 200, "scroll_x": 0, "scroll_y": -3}])"},
        {R"({"action": "scroll", "scroll_x": null})",
         R"([{"type": "scroll", "x": 0, "y": 0, "scroll_x": null, "scroll_y": 0}])"},
        {R"({"action": "left_click_drag", "coordinate": [1, 2], "end_coordinate": [300, 400]})",
         R"([{"type": "drag", "x": 300, "y": 400, "button": "left"}])"},
        {R"({"action": "left_click_drag", "coordinate": [1, 2]})",
         R"([{"type": "drag", "x": 1, "y": 2, "button": "left"}])"},
        {R"({"action": "left_click_drag", "coordinate": [1, 2], "end_coordinate": "x"})",
         R"([{"type": "drag", "x": 1, "y": 2, "button": "left"}])"},
        {R"({"action": "screenshot", "coordinate": [1, 2]})", R"([{"type": "screenshot"}])"},
        {R"({"action": "wait"})", R"([{"type": "wait"}])"},
        {R"({"action": "LEFT_CLICK", "coordinate": [1, 2]})", R"([{"type": "LEFT_CLICK"}])"},
        {R"({"action": "zoom"})", R"([{"type": "zoom"}])"},
        {R"({"coordinate": [1, 2]})", R"([{"type": ""}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(records_of(Json::parse(c.action)), Json::parse(c.records));
    }
}

TEST(DeskMoves, ReadersGetTheirFallbacksForMissingAttributes) {
    auto records = claude_action_to_proxies(Json::parse(R"({"action": "wait"})"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type(), "wait");
    EXPECT_FALSE(records[0].has("x"));
    EXPECT_EQ(records[0].get("x", 0), 0);
    EXPECT_EQ(records[0].get("button", "left"), "left");
    EXPECT_FALSE(records[0].has("path"));
}

TEST(DeskMoves, RejectsWhatIsNotAnActionMap) {
    EXPECT_THROW(claude_action_to_proxies(Json::array({"left_click"})), std::invalid_argument);
    EXPECT_THROW(claude_action_to_proxies(Json::parse(R"({"action": "key", "text": null})")),
                 std::invalid_argument);
    EXPECT_THROW(ActionProxy(Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace zephra::agents::providers
