// Keyframe selection, the Frame/Action description and its Markdown form.
#include "app/screen_record/recording_text.h"
#include "app/screen_record/processing.h"
#include "app/utils/error_kind.h"

#include <gtest/gtest.h>

#include <limits>

using namespace zephra;
using namespace zephra::screen_record;

namespace {

// Frames every 0.1 s from 0.0 to 10.0 s, ids 0..100.
Json tenth_frames(int last = 100) {
    Json f = Json::array();
    for (int i = 0; i <= last; ++i) f.push_back(Json{{"id", i}, {"timestamp", i / 10.0}, {"mouse", {0.0, 0.0}}});
    return f;
}

Json click(double t) { return Json{{"type", "click"}, {"position", {0.5, 0.5}}, {"button", "Button.left"}, {"timestamp", t}}; }

using Ids = std::vector<long long>;

}  // namespace

TEST(Keyframes, SelectionTable) {
    struct Case {
        const char* name;
        Json frames;
        Json actions;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"no frames", Json::array(), Json::array({click(1.0)}), {}},
        {"spacing only", tenth_frames(), Json::array(), {0, 20, 40, 60, 80, 100}},
        {"one click", tenth_frames(), Json::array({click(5.0)}), {0, 20, 50, 70, 90}},
        {"click between frames", tenth_frames(60), Json::array({click(5.05)}), {0, 20, 50}},
        {"click before the first frame", Json::array({Json{{"id", 0}, {"timestamp", 1.0}}}),
         Json::array({click(0.5)}), {0}},
        {"drag anchors at release", tenth_frames(40),
         Json::array({Json{{"type", "drag"}, {"timestamp_start", 1.0}, {"timestamp_end", 3.05}}}), {0, 30}},
        {"enter anchors", tenth_frames(30), Json::array({Json{{"type", "key"}, {"key", "Enter"}, {"timestamp", 2.5}}}),
         {0, 25}},
        {"other keys do not", tenth_frames(30),
         Json::array({Json{{"type", "key"}, {"key", "a"}, {"timestamp", 2.5}},
                      Json{{"type", "hotkey"}, {"keys", {"Ctrl", "C"}}, {"timestamp", 2.5}},
                      Json{{"type", "scroll"}, {"timestamp", 2.5}}, Json{{"type", "type"}, {"timestamp", 2.5}},
                      Json{{"type", "explain"}, {"timestamp", 2.5}}, Json{{"type", "narration"}, {"timestamp", 2.5}}}),
         {0, 20}},
        {"equal times take the last", Json::array({Json{{"id", 0}, {"timestamp", 1.0}}, Json{{"id", 1}, {"timestamp", 1.0}},
                                                   Json{{"id", 2}, {"timestamp", 1.0}}}),
         Json::array({click(1.0)}), {0, 2}},
        {"inclusive test in double precision",
         Json::array({Json{{"id", 0}, {"timestamp", 0.01}}, Json{{"id", 1}, {"timestamp", 2.01}},
                      Json{{"id", 2}, {"timestamp", 4.02}}}),
         Json::array(), {0, 2}},
        {"missing ids and times", Json::array({Json{{"timestamp", 3.0}}, Json::object()}), Json::array(), {0, 1}},
        {"out of time order", Json::array({Json{{"id", 5}, {"timestamp", 1.0}}, Json{{"id", 3}, {"timestamp", 0.5}}}),
         Json::array(), {3}},
    };
    for (const Case& c : cases) EXPECT_EQ(select_keyframe_ids(c.frames, c.actions), c.expected) << c.name;
    EXPECT_THROW(select_keyframe_ids(Json::object(), Json::array()), TypeError);
    EXPECT_THROW(select_keyframe_ids(Json::array(), Json("x")), TypeError);
}

// Frame ids as a hand-edited or older frame file may hold them. Values that do
// not fit a whole number (a long digit run, a huge float) are errors of the
// record, like any other unreadable id.
TEST(Keyframes, FrameIdsAreReadAsWholeNumbers) {
    const auto ids_of = [](const Json& id) {
        return select_keyframe_ids(Json::array({Json{{"id", id}, {"timestamp", 1.0}}}), Json::array());
    };
    EXPECT_EQ(ids_of(7), Ids{7});
    EXPECT_EQ(ids_of(" 7\n"), Ids{7});
    EXPECT_EQ(ids_of("+7"), Ids{7});
    EXPECT_EQ(ids_of(7.9), Ids{7});
    EXPECT_EQ(ids_of(true), Ids{1});
    for (const Json& bad : {Json("7.5"), Json("\r7"), Json(""), Json("99999999999999999999"), Json(1e300),
                            Json(std::numeric_limits<double>::infinity()), Json(18446744073709551615ULL)}) {
        EXPECT_THROW(ids_of(bad), ValueError) << bad.dump();
    }
    for (const Json& bad : {Json(), Json::array({1}), Json::object()})
        EXPECT_THROW(ids_of(bad), TypeError) << bad.dump();
}

TEST(Description, TheWorkedExample) {
    const Json frames = Json::array({Json{{"id", 0}, {"timestamp", 0.0}}, Json{{"id", 3}, {"timestamp", 1.0}},
                                     Json{{"id", 40}, {"timestamp", 2.0}}, Json{{"id", 62}, {"timestamp", 3.1}},
                                     Json{{"id", 90}, {"timestamp", 4.5}}});
    const Json actions = Json::array({
        Json{{"type", "click"}, {"position", {0.512, 0.30035}}, {"button", "Button.left"}, {"timestamp", 0.9}},
        Json{{"type", "type"}, {"text", "hello world"}, {"timestamp", 1.2}},
        Json{{"type", "key"}, {"key", "Enter"}, {"timestamp", 2.0}},
        Json{{"type", "hotkey"}, {"keys", {"Cmd", "C"}}, {"timestamp", 2.4}},
        Json{{"type", "scroll"}, {"delta", {0, -3}}, {"timestamp", 3.5}},
        Json{{"type", "drag"}, {"from", {0.1, 0.2}}, {"to", {0.35, 0.2}}, {"timestamp_start", 2.6},
             {"timestamp_end", 3.1}},
        Json{{"type", "double_click"}, {"position", {0.25, 0.75}}, {"button", "Button.right"}, {"timestamp", 4.0}},
        Json{{"type", "explain"}, {"content", "open the settings page"}, {"timestamp", 4.2}},
        Json{{"type", "scroll"}, {"delta", {2, 1}}, {"timestamp", 4.6}},
    });
    EXPECT_EQ(format_recording_description(frames, actions, {0, 40, 62, 90}),
              "Frame #f_1 at 0.0s\n"
              "Action #a_1 at 0.9s, Mouse Left-click at (0.5120, 0.3004)\n"
              "Action #a_2 at 1.2s, Type text \"hello world\"\n"
              "Frame #f_2 at 2.0s\n"
              "Action #a_3 at 2.0s, Press key Enter\n"
              "Action #a_4 at 2.4s, Press hotkey Cmd+C\n"
              "Frame #f_3 at 3.1s\n"
              "Action #a_5 at 3.1s, Mouse drag from (0.1000, 0.2000) to (0.3500, 0.2000)\n"
              "Action #a_6 at 3.5s, Mouse scroll down (dy=-3)\n"
              "Action #a_7 at 4.0s, Mouse Right-double-click at (0.2500, 0.7500)\n"
              "Action #a_8 at 4.2s, User add explain: \"open the settings page\"\n"
              "Frame #f_4 at 4.5s\n"
              "Action #a_9 at 4.6s, Mouse scroll (dx=+2, dy=+1)");
    EXPECT_EQ(format_recording_description(Json::array(), Json::array(), {}), "");
    EXPECT_EQ(format_recording_description(frames, Json::array(), {7, 8}), "");
}

TEST(Description, ActionLineTable) {
    struct Case {
        Json action;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Json{{"type", "scroll"}, {"delta", {0, 5}}}, "Mouse scroll up (dy=+5)"},
        {Json{{"type", "scroll"}, {"delta", {0, -1}}}, "Mouse scroll down (dy=-1)"},
        {Json{{"type", "scroll"}, {"delta", {-4, 0}}}, "Mouse scroll left (dx=-4)"},
        {Json{{"type", "scroll"}, {"delta", {0, 0}}}, "Mouse scroll (dx=+0, dy=+0)"},
        {Json{{"type", "scroll"}}, "Mouse scroll (dx=+0, dy=+0)"},
        {Json{{"type", "scroll"}, {"delta", {2.5, -0.4}}}, "Mouse scroll (dx=+2, dy=-0)"},
        {Json{{"type", "click"}, {"position", {1, 0.5}}}, "Mouse Left-click at (1.0000, 0.5000)"},
        {Json{{"type", "click"}, {"position", {0, 0}}, {"button", "Button.x1"}}, "Mouse X1-click at (0.0000, 0.0000)"},
        {Json{{"type", "hotkey"}}, "Press hotkey "},
        {Json{{"type", "hotkey"}, {"keys", Json::array()}}, "Press hotkey "},
        {Json{{"type", "move"}}, "move"},
        {Json::object(), ""},
        {Json{{"type", "type"}, {"text", "a\"b\nc"}}, "Type text \"a\"b\nc\""},
        {Json{{"type", "narration"}, {"content", "first step"}}, "User narrates: \"first step\""},
        {Json{{"type", "key"}, {"key", 5}}, "Press key 5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_format_action_description(c.action, 1, 1.0), "Action #a_1 at 1.0s, " + c.text) << c.action.dump();
    EXPECT_THROW(_format_action_description(Json{{"type", "click"}}, 1, 0.0), std::out_of_range);
    EXPECT_THROW(_format_action_description(Json{{"type", "drag"}, {"from", {0.1}}, {"to", {0, 0}}}, 1, 0.0),
                 std::out_of_range);
    EXPECT_THROW(_format_action_description(Json{{"type", "hotkey"}, {"keys", {1}}}, 1, 0.0), TypeError);
    EXPECT_THROW(_format_action_description(Json("x"), 1, 0.0), TypeError);
}

TEST(Description, OrderingRules) {
    const Json frames = Json::array({Json{{"id", 0}, {"timestamp", 0.0}}, Json{{"id", 30}, {"timestamp", 3.0}},
                                     Json{{"id", 50}, {"timestamp", 5.0}}});
    const Json actions = Json::array({
        Json{{"type", "drag"}, {"from", {0, 0}}, {"to", {1, 1}}, {"timestamp_start", 2.6}, {"timestamp_end", 3.1}},
        Json{{"type", "click"}, {"position", {0, 0}}, {"timestamp", 3.0}},
        Json{{"type", "odd"}},
    });
    EXPECT_EQ(format_recording_description(frames, actions, {0, 30, 50}),
              "Frame #f_1 at 0.0s\n"
              "Action #a_1 at 0.0s, odd\n"
              "Frame #f_2 at 3.0s\n"
              "Action #a_2 at 3.0s, Mouse Left-click at (0.0000, 0.0000)\n"
              "Action #a_3 at 3.1s, Mouse drag from (0.0000, 0.0000) to (1.0000, 1.0000)\n"
              "Frame #f_3 at 5.0s");
}

TEST(Description, MarkdownEmbedsKeyframes) {
    const Json refs = Json{{"#f_1", "U1"}, {"#f_2", ""}, {"#f_12", "U12"}};
    EXPECT_EQ(format_recording_markdown("", refs), "");
    EXPECT_EQ(format_recording_markdown("Frame #f_1 at 0.0s\nAction #a_1 at 0.9s, x\nFrame #f_2 at 2.0s\n\nmid", refs),
              "Frame #f_1 at 0.0s\n\n![#f_1](U1)\n\nAction #a_1 at 0.9s, x\n\nFrame #f_2 at 2.0s\n\n\n\nmid");
    EXPECT_EQ(format_recording_markdown("Frame #f_12 at 3.0s\n", refs), "Frame #f_12 at 3.0s\n\n![#f_12](U12)");
    for (const char* line : {"Frame #f_x at 3.0s", "Frame #f_12", " Frame #f_12 at 3.0s"})
        EXPECT_EQ(format_recording_markdown(line, refs), line);
    EXPECT_EQ(format_recording_markdown("a\r\nb\u2028c  ", refs), "a\n\nb\n\nc  ");
    EXPECT_THROW(format_recording_markdown("x", Json::array()), TypeError);
}

TEST(Description, AnnotationsFollowTheirLinesAfterNarration) {
    const std::string plain = "Frame #f_1 at 0.0s\nAction #a_1 at 1.0s, Press key A\nAction #a_2 at 3.0s, Press key B";
    const std::string annotated =
        "Frame #f_1 at 0.0s\n\t- Annotation: start page\nAction #a_1 at 1.0s, Press key A\n"
        "Action #a_2 at 3.0s, Press key B\n\t- Annotation: pressed B";
    const std::string with_narration =
        "Frame #f_1 at 0.0s\nAction #a_1 at 1.0s, Press key A\nAction #a_2 at 2.0s, User narrates: \"now B\"\n"
        "Action #a_3 at 3.0s, Press key B";
    EXPECT_EQ(merge_annotations(annotated, plain, with_narration),
              "Frame #f_1 at 0.0s\n\t- Annotation: start page\nAction #a_1 at 1.0s, Press key A\n"
              "Action #a_2 at 2.0s, User narrates: \"now B\"\nAction #a_3 at 3.0s, Press key B\n"
              "\t- Annotation: pressed B");
}

TEST(Description, OperationPromptHasItsShape) {
    const std::string p = OPERATION_DESCRIPTION_PROMPT;
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 60);
    EXPECT_TRUE(p.ends_with("标注。\n"));
    EXPECT_TRUE(p.starts_with("按照以下要求输出这段视频的操作描述：\n\n1. 概述"));
    // 1155 code points.
    std::size_t cps = 0;
    for (unsigned char c : p) cps += (c & 0xC0) != 0x80;
    EXPECT_EQ(cps, 1155u);
}
