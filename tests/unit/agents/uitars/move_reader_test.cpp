#include "app/agents/uitars/move_reader.h"
#include "app/agents/uitars/py_literal.h"

#include <gtest/gtest.h>

namespace zephra::agents::uitars {
namespace {

std::vector<std::string> texts(const std::vector<GuiAction>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(utils::dump_text(r.to_json()));
    return out;
}

struct ReplyCase {
    std::string family;
    std::string reply;
    std::optional<ScreenContext> screen;
    std::optional<ImageSize> image;
    double scale;
    std::vector<std::string> records;
};

// One table per family: the model's reply and the exact canonical records.
TEST(MoveReader, RepliesParseToCanonicalRecords) {
    const ScreenContext s1000{1000, 1000};
    const ImageSize i1000{1000, 1000};
    const std::vector<ReplyCase> cases = {
        // --- ui-tars-1.5: pixels of the resized image --------------------------------
        {"ui-tars-1.5", "Thought: open it\nAction: click(start_box='<|box_start|>(500,400)<|box_end|>')",
         ScreenContext{2000, 1600}, ImageSize{1000, 800}, 1.0,
         {R"J({"thought": "open it", "action_type": "click", "action_inputs": {"start_box": [0.5, 0.5, 0.5, 0.5]}, "start_coords": [1000, 800], "end_coords": null, "raw": "click(start_box='<|box_start|>(500,400)<|box_end|>')"})J"}},
        {"ui-tars-1.5",
         "Thought: move\nAction: drag(start_box='<|box_start|>(100,200)<|box_end|>', end_box='<|box_start|>(300,400)<|box_end|>')",
         s1000, i1000, 1.0,
         {R"J({"thought": "move", "action_type": "drag", "action_inputs": {"start_box": [0.1, 0.2, 0.1, 0.2], "end_box": [0.3, 0.4, 0.3, 0.4]}, "start_coords": [100, 200], "end_coords": [300, 400], "raw": "drag(start_box='<|box_start|>(100,200)<|box_end|>', end_box='<|box_start|>(300,400)<|box_end|>')"})J"}},
        // escapes the prompt teaches are decoded
        {"ui-tars-1.5", R"(Thought: t
Action: type(content='It\'s "ok"\n'))", s1000, i1000, 1.0,
         {R"J({"thought": "t", "action_type": "type", "action_inputs": {"content": "It's \"ok\"\n"}, "start_coords": null, "end_coords": null, "raw": "type(content='It\\'s \"ok\"\\n')"})J"}},
        // keyword renames never touch quoted text
        {"ui-tars-1.5", "Action: type(content='breakpoint=1 start_point=2')", s1000, i1000, 1.0,
         {R"J({"thought": "", "action_type": "type", "action_inputs": {"content": "breakpoint=1 start_point=2"}, "start_coords": null, "end_coords": null, "raw": "type(content='breakpoint=1 start_point=2')"})J"}},
        // an unescaped apostrophe keeps its text; only the unterminated text is repaired
        {"ui-tars-1.5", "Action: type(content='It's done, really')", s1000, i1000, 1.0,
         {R"J({"thought": "", "action_type": "type", "action_inputs": {"content": "It's done, really"}, "start_coords": null, "end_coords": null, "raw": "type(content='It's done, really')"})J"}},
        {"ui-tars-1.5", "Action: type(content='abc)", s1000, i1000, 1.0,
         {R"J({"thought": "", "action_type": "type", "action_inputs": {"content": "abc"}, "start_coords": null, "end_coords": null, "raw": "type(content='abc)"})J"}},
        {"ui-tars-1.5", "Thought: copy\nAction: hotkey(key='ctrl c')\n\nfinished(content='done')", s1000, i1000, 1.0,
         {R"J({"thought": "copy", "action_type": "hotkey", "action_inputs": {"key": "ctrl c"}, "start_coords": null, "end_coords": null, "raw": "hotkey(key='ctrl c')"})J",
          R"J({"thought": "copy", "action_type": "finished", "action_inputs": {"content": "done"}, "start_coords": null, "end_coords": null, "raw": "finished(content='done')"})J"}},
        // nan / inf are unreadable: the box stays as written, no coordinate
        {"ui-tars-1.5", "Action: click(start_box='(nan,5)')", s1000, i1000, 1.0,
         {R"J({"thought": "", "action_type": "click", "action_inputs": {"start_box": "(nan,5)"}, "start_coords": null, "end_coords": null, "raw": "click(start_box='(nan,5)')"})J"}},
        {"ui-tars-1.5", "Action: left_single(start_box='(10,20)')", std::nullopt, i1000, 1.0,
         {R"J({"thought": "", "action_type": "click", "action_inputs": {"start_box": [0.01, 0.02, 0.01, 0.02]}, "start_coords": null, "end_coords": null, "raw": "left_single(start_box='(10,20)')"})J"}},
        // --- ui-tars-1.0: thousandths, boxes of four -------------------------------
        {"ui-tars-1.0", "Thought: a\nAction: left_double(start_box='[100, 200, 300, 400]')", ScreenContext{1920, 1080},
         std::nullopt, 1.0,
         {R"J({"thought": "a", "action_type": "double_click", "action_inputs": {"start_box": [0.1, 0.2, 0.3, 0.4]}, "start_coords": [384, 324], "end_coords": null, "raw": "left_double(start_box='[100, 200, 300, 400]')"})J"}},
        {"ui-tars-1.0", "Thought: s\nAction: scroll(start_box='(500,500)', direction='DOWN')", ScreenContext{1440, 900},
         std::nullopt, 2.0,
         {R"J({"thought": "s", "action_type": "scroll", "action_inputs": {"start_box": [0.5, 0.5, 0.5, 0.5], "direction": "down"}, "start_coords": [1440, 900], "end_coords": null, "raw": "scroll(start_box='(500,500)', direction='DOWN')"})J"}},
        {"ui-tars-1.0", "Thought: x\nAction: click(point='<point>512 300</point>')", s1000, std::nullopt, 1.0,
         {R"J({"thought": "x", "action_type": "click", "action_inputs": {"start_box": [0.512, 0.3, 0.512, 0.3]}, "start_coords": [512, 300], "end_coords": null, "raw": "click(point='<point>512 300</point>')"})J"}},
        // --- northstar-fast: named x/y in thousandths, keys lists, paths -------------
        {"northstar-fast", "Thought: t\nAction: keypress(keys=['Ctrl','C'])", s1000, std::nullopt, 1.0,
         {R"J({"thought": "t", "action_type": "hotkey", "action_inputs": {"key": "ctrl c"}, "start_coords": null, "end_coords": null, "raw": "keypress(keys=['Ctrl','C'])"})J"}},
        {"northstar-fast", "Thought: t\nAction: scroll(x=500, y=500, scroll_x=0, scroll_y=3)", ScreenContext{1440, 900},
         std::nullopt, 2.0,
         {R"J({"thought": "t", "action_type": "scroll", "action_inputs": {"scroll_x": "0", "scroll_y": "3", "direction": "down"}, "start_coords": [1440, 900], "end_coords": null, "raw": "scroll(x=500, y=500, scroll_x=0, scroll_y=3)"})J"}},
        {"northstar-fast", "Action: drag(path=[{'x':100,'y':100},{'x':500,'y':500}])", s1000, std::nullopt, 1.0,
         {R"J({"thought": "", "action_type": "drag", "action_inputs": {"path": [{"x": 100, "y": 100}, {"x": 500, "y": 500}]}, "start_coords": [100, 100], "end_coords": [500, 500], "raw": "drag(path=[{'x':100,'y':100},{'x':500,'y':500}])"})J"}},
        {"northstar-fast", "Action: click(x='inf', y=5)", s1000, std::nullopt, 1.0,
         {R"J({"thought": "", "action_type": "click", "action_inputs": {}, "start_coords": null, "end_coords": null, "raw": "click(x='inf', y=5)"})J"}},
        {"northstar-fast", "Thought: done\nAction: terminate()", s1000, std::nullopt, 1.0,
         {R"J({"thought": "done", "action_type": "finished", "action_inputs": {}, "start_coords": null, "end_coords": null, "raw": "terminate()"})J"}},
        // --- ksyun / anthropic: pixels of the screenshot sent ------------------------
        {"ksyun", "Thought: t\nAction: click(x=640, y=360)", ScreenContext{2560, 1440}, ImageSize{1280, 720}, 1.0,
         {R"J({"thought": "t", "action_type": "click", "action_inputs": {}, "start_coords": [1280, 720], "end_coords": null, "raw": "click(x=640, y=360)"})J"}},
        {"anthropic", "Action: drag(path=[{'x':0,'y':0},{'x':1280,'y':720}])", ScreenContext{2560, 1440},
         ImageSize{1280, 720}, 1.0,
         {R"J({"thought": "", "action_type": "drag", "action_inputs": {"path": [{"x": 0, "y": 0}, {"x": 1280, "y": 720}]}, "start_coords": [0, 0], "end_coords": [2559, 1439], "raw": "drag(path=[{'x':0,'y':0},{'x':1280,'y':720}])"})J"}},
        // --- mini-gui: bare points in pixels -----------------------------------------
        {"mini-gui", "Thought: x\nAction: click(start_box='(640,360)')", ScreenContext{1280, 720}, ImageSize{1280, 720}, 1.0,
         {R"J({"thought": "x", "action_type": "click", "action_inputs": {"start_box": [0.5, 0.5, 0.5, 0.5]}, "start_coords": [640, 360], "end_coords": null, "raw": "click(start_box='(640,360)')"})J"}},
        {"mini-gui", "Thought: y\nAction: finished(content='The answer is 42')", ScreenContext{1280, 720},
         ImageSize{1280, 720}, 1.0,
         {R"J({"thought": "y", "action_type": "finished", "action_inputs": {"content": "The answer is 42"}, "start_coords": null, "end_coords": null, "raw": "finished(content='The answer is 42')"})J"}},
        // --- showui: a map literal in fractions of the screen -----------------------
        {"showui", "{'action': 'CLICK', 'value': None, 'position': [0.5, 0.25]}", ScreenContext{1440, 900},
         std::nullopt, 2.0,
         {R"J({"thought": "", "action_type": "click", "action_inputs": {}, "start_coords": [1440, 450], "end_coords": null, "raw": "{'action': 'CLICK', 'value': None, 'position': [0.5, 0.25]}"})J"}},
        {"showui", "{'action': 'INPUT', 'value': 'hello', 'position': [0.1, 0.2]}", ScreenContext{1000, 800},
         std::nullopt, 1.0,
         {R"J({"thought": "", "action_type": "click", "action_inputs": {}, "start_coords": [100, 160], "end_coords": null, "raw": "{'action': 'INPUT', 'value': 'hello', 'position': [0.1, 0.2]}"})J",
          R"J({"thought": "", "action_type": "type", "action_inputs": {"content": "hello"}, "start_coords": null, "end_coords": null, "raw": "{'action': 'INPUT', 'value': 'hello', 'position': [0.1, 0.2]}"})J"}},
        {"showui", "{'action': 'CLICK', 'value': None, 'position': ['nan', 0.5]}", ScreenContext{1000, 800},
         std::nullopt, 1.0, {}},
        {"showui", "{'action': 'COPY'}, {'action': 'ENTER'}", ScreenContext{1000, 800}, std::nullopt, 1.0,
         {R"J({"thought": "", "action_type": "hotkey", "action_inputs": {"key": "cmd c"}, "start_coords": null, "end_coords": null, "raw": "{'action': 'COPY'}"})J",
          R"J({"thought": "", "action_type": "hotkey", "action_inputs": {"key": "enter"}, "start_coords": null, "end_coords": null, "raw": "{'action': 'ENTER'}"})J"}},
        {"showui", "{'action': 'COPY'} {'action': 'ENTER'}", ScreenContext{1000, 800}, std::nullopt, 1.0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family + ": " + c.reply);
        EXPECT_EQ(texts(parse_action_vlm(c.reply, get_profile(c.family), c.screen, c.image, c.scale)), c.records);
    }
}

TEST(MoveReader, DragPathsCarryScreenPixelsInTheProfilesSpace) {
    const auto abs = parse_action_vlm("Action: drag(path=[{'x':10,'y':20},{'x':30,'y':40},{'x':640,'y':360}])",
                                      get_profile("ksyun"), ScreenContext{2560, 1440}, ImageSize{1280, 720});
    ASSERT_EQ(abs.size(), 1u);
    EXPECT_EQ(abs[0].path_coords, (std::vector<ScreenPoint>{{20, 40}, {60, 80}, {1280, 720}}));
    const auto thousandths = parse_action_vlm("Action: drag(path=[{'x':250,'y':500},{'x':750,'y':500}])",
                                              get_profile("northstar-fast"), ScreenContext{1920, 1080});
    EXPECT_EQ(thousandths[0].path_coords, (std::vector<ScreenPoint>{{480, 540}, {1440, 540}}));
    // No screen known: the path stays as written, without pixels.
    EXPECT_TRUE(parse_action_vlm("Action: drag(path=[{'x':1,'y':2},{'x':3,'y':4}])", get_profile("northstar-fast"))[0]
                    .path_coords.empty());
}

TEST(MoveReader, ReplyShapes) {
    const ModelProfile& p = get_profile("ui-tars-1.0");
    const ScreenContext s{1920, 1080};
    EXPECT_TRUE(parse_action_vlm("", p, s).empty());
    EXPECT_TRUE(parse_action_vlm("  \n ", p, s).empty());
    // The reference example and its scaled variant.
    auto r = parse_action_vlm("Thought: Click the button.\nAction: click(start_box='(500,300)')", p, s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].thought, "Click the button.");
    EXPECT_EQ(r[0].start_coords, (ScreenPoint{960, 324}));
    EXPECT_EQ(parse_action_vlm("Action: click(start_box='(500,300)')", p, ScreenContext{1440, 900}, {}, 2.0)[0].start_coords,
              (ScreenPoint{1440, 540}));
    // Half pixels go to the even neighbour.
    EXPECT_EQ(parse_action_vlm("click(start_box='(500,0)')", p, ScreenContext{1001, 10})[0].start_coords->x, 500);
    EXPECT_EQ(parse_action_vlm("click(start_box='(500,0)')", p, ScreenContext{1003, 10})[0].start_coords->x, 502);
    // Prose after the first marker: the next marker with a call is used.
    r = parse_action_vlm("Thought: a\nAction: I will now act.\nAction: wait()", p, s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].action_type, "wait");
    // One call per line, or a call followed by prose (no record).
    EXPECT_EQ(parse_action_vlm("Action: click(start_box='(1,1)')\nwait()", p, s).size(), 2u);
    EXPECT_TRUE(parse_action_vlm("Action: click(start_box='(1,1)')\nthen wait", p, s).empty());
    // Case kept, direction derived from the amounts.
    EXPECT_EQ(parse_action_vlm("Action: CLICK(start_box='(1,1)')", p, s)[0].action_type, "CLICK");
    const auto dir = [&](const char* reply) {
        return parse_action_vlm(reply, get_profile("northstar-fast"), s)[0].action_inputs.value("direction", "");
    };
    EXPECT_EQ(dir("Action: scroll(scroll_y=-3)"), "up");
    EXPECT_EQ(dir("Action: scroll(scroll_x=4, scroll_y=1)"), "right");
    EXPECT_EQ(dir("Action: scroll()"), "up");
    // A profile that needs the image size fails without it, even for finished().
    EXPECT_THROW(parse_action_vlm("finished()", get_profile("ui-tars-1.5"), s), std::invalid_argument);
    EXPECT_THROW(parse_action_vlm("finished()", get_profile("ksyun"), s), std::invalid_argument);
    EXPECT_THROW(parse_action_vlm("Action: scroll(scroll_y='lots')", get_profile("northstar-fast"), s),
                 std::invalid_argument);
}

TEST(MoveReader, SingleActionCalls) {
    struct Case {
        const char* text;
        const char* args;  // dump_text of the argument map; nullptr: no call
        const char* function;
    };
    const Case cases[] = {
        {"click(start_box='<|box_start|>(512,300)<|box_end|>')", R"J({"start_box": "(512,300)"})J", "click"},
        {"drag(start_point='<point>10 20</point>', end_point='<point>30 40</point>')",
         R"J({"start_box": "(10,20)", "end_box": "(30,40)"})J", "drag"},
        {"drag(start_box='<bbox>1 2 3 4</bbox>', end_box='[5, 6, 7, 8]')",
         R"J({"start_box": "(1,2,3,4)", "end_box": "[5, 6, 7, 8]"})J", "drag"},
        {"drag(start_box=[5, 6, 7, 8])", R"J({"start_box": [5, 6, 7, 8]})J", "drag"},
        {"press(keys=['ctrl', 'c'])", R"J({"keys": ["ctrl", "c"]})J", "press"},
        {"finished()", "{}", "finished"},
        {"finished", "{}", "finished"},
        {"click(100, 200)", R"J({"_pos": ["100", "200"], "x": 100.0, "y": 200.0})J", "click"},
        {"click(x=100, y=200)", R"J({"x": "100", "y": "200"})J", "click"},
        {"click(x=5, foo=7)", R"J({"x": 5.0, "foo": "7", "y": 7.0})J", "click"},
        {"left_double(start_box='(3,4)')", R"J({"start_box": "(3,4)"})J", "left_double"},
        {"type('a=b')", R"J({"_pos": ["a=b"]})J", "type"},
        {"type(content='a\\\\b')", R"J({"content": "a\\b"})J", "type"},
        {"Thought: I will click here", nullptr, ""},
        {"click(start_box='(1,2)') now", nullptr, ""},
        {"click(start_box='(1,2)'", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto rec = _parse_single_action(c.text);
        if (!c.args) {
            EXPECT_FALSE(rec);
            continue;
        }
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->function, c.function);
        EXPECT_EQ(utils::dump_text(rec->args), c.args);
        EXPECT_EQ(rec->raw, c.text);
    }
}

// A keyword spelled like the positional list's key never mixes into it,
// and no family's parser throws on it.
TEST(MoveReader, AKeywordNamedLikeThePositionalListStaysApart) {
    const struct {
        const char* text;
        const char* args;
    } calls[] = {
        {"click(_pos='a', 'b')", R"J({"_pos": ["b"]})J"},
        {"click('b', _pos='a', 'c')", R"J({"_pos": ["b", "c"]})J"},
        {"click(_pos=['a'], 'b')", R"J({"_pos": ["b"]})J"},
        {"click(_pos='a')", R"J({"_pos": "a"})J"},
        {"click(start_box='(1,2)', _pos={'a': 1, 'b': 2})", R"J({"start_box": "(1,2)", "_pos": {"a": 1, "b": 2}})J"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.text);
        const auto rec = _parse_single_action(c.text);
        ASSERT_TRUE(rec);
        EXPECT_EQ(utils::dump_text(rec->args), c.args);
    }
    const ScreenContext screen{1000, 1000};
    const ImageSize image{1000, 1000};
    for (const std::string& family : profile_families()) {
        for (const char* reply : {"Thought: t\nAction: click(_pos='a', 'b')", "Thought: t\nAction: click(_pos={'a': 1, 'b': 2})",
                                  "Thought: t\nAction: click(_pos=(3, 4), 5)"}) {
            SCOPED_TRACE(family + ": " + reply);
            std::vector<GuiAction> records;
            ASSERT_NO_THROW(records = parse_action_vlm(reply, get_profile(family), screen, image));
            if (family == "showui") {
                EXPECT_TRUE(records.empty());
                continue;
            }
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].action_type, "click");
            EXPECT_EQ(records[0].thought, "t");
        }
    }
}

// A reply that spells out tens of thousands of keywords is read in one
// pass: every keyword is kept, in the order written, and a repeated one
// keeps its first place with its last value.
TEST(MoveReader, ManyKeywordsAreReadInOrder) {
    constexpr int kKeywords = 60000;
    std::string call = "type(content='hi'";
    for (int i = 0; i < kKeywords; ++i) call += ", k" + std::to_string(i) + "=" + std::to_string(i);
    call += ", content='bye')";
    const auto rec = _parse_single_action(call);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->args.size(), kKeywords + 1u);
    auto it = rec->args.begin();
    EXPECT_EQ(it.key(), "content");
    EXPECT_EQ(it.value(), "bye");
    EXPECT_EQ((++it).key(), "k0");
    EXPECT_EQ(std::prev(rec->args.end()).key(), "k" + std::to_string(kKeywords - 1));

    const std::vector<GuiAction> records =
        parse_action_vlm("Thought: t\nAction: " + call, get_profile("ui-tars-1.5"), ScreenContext{1000, 1000},
                         ImageSize{1000, 1000});
    ASSERT_EQ(records.size(), 1u);
    const Json& inputs = records[0].action_inputs;
    EXPECT_EQ(inputs.size(), kKeywords + 1u);
    EXPECT_EQ(inputs.begin().key(), "content");
    EXPECT_EQ(inputs["content"], "bye");
    EXPECT_EQ(std::prev(inputs.end()).key(), "k" + std::to_string(kKeywords - 1));
}

std::string nested(const std::string& open, const std::string& close, int depth, const std::string& core) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += core;
    for (int i = 0; i < depth; ++i) out += close;
    return out;
}

// A reply nested far deeper than any action needs is read without
// recursing through it: the literal is refused, the argument stays text.
TEST(MoveReader, DeeplyNestedArgumentsAreTextNotALiteral) {
    const std::string deep = nested("[", "]", 20000, "1");
    const ScreenContext screen{1000, 1000};
    const ImageSize image{1000, 1000};
    for (const std::string& family : profile_families()) {
        SCOPED_TRACE(family);
        const std::string reply = family == "showui"
                                      ? "{'action': 'CLICK', 'value': None, 'position': " + deep + "}"
                                      : "Thought: t\nAction: click(start_box=" + deep + ")";
        std::vector<GuiAction> records;
        ASSERT_NO_THROW(records = parse_action_vlm(reply, get_profile(family), screen, image));
        if (family == "showui") {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].action_type, "click");
        EXPECT_FALSE(records[0].start_coords);
    }
    EXPECT_EQ(_try_literal(deep), Json(deep));
    const std::string deep_map = nested("{'k': ", "}", 20000, "1");
    EXPECT_EQ(_try_literal(deep_map), Json(deep_map));
    EXPECT_FALSE(read_literal(nested("(", ",)", 20000, "1")));
    EXPECT_FALSE(read_literal(nested("{", "}", 20000, "1")));
}

TEST(PyLiteral, NestingIsReadUpToAHundredLevels) {
    Json hundred = 1;
    for (int i = 0; i < 100; ++i) hundred = Json::array({hundred});
    EXPECT_EQ(read_literal(nested("[", "]", 100, "1")), hundred);
    EXPECT_FALSE(read_literal(nested("[", "]", 101, "1")));
    Json maps = 1;
    for (int i = 0; i < 100; ++i) maps = Json::object({{"k", maps}});
    EXPECT_EQ(read_literal(nested("{'k': ", "}", 100, "1")), maps);
    EXPECT_FALSE(read_literal(nested("{'k': ", "}", 101, "1")));
    // Levels are counted along one path, not over the whole literal.
    std::string wide = "[";
    for (int i = 0; i < 300; ++i) wide += nested("[", "]", 99, "1") + ",";
    wide += "]";
    const auto read = read_literal(wide);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 300u);
}

TEST(MoveReader, ArgumentSplittingAndUnquoting) {
    EXPECT_EQ(_split_top_level_args("a=1, b=(2,3), c='x,y'"), (std::vector<std::string>{"a=1", "b=(2,3)", "c='x,y'"}));
    EXPECT_EQ(_split_top_level_args("a,,b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(_split_top_level_args("").empty());
    EXPECT_EQ(_split_top_level_args("x), y"), (std::vector<std::string>{"x), y"}));
    EXPECT_EQ(_unquote("  'word'  "), "word");
    EXPECT_EQ(_unquote(" 'mixed\" "), "'mixed\"");
    EXPECT_EQ(_unquote("''"), "");
    EXPECT_EQ(_unquote("'"), "'");
    EXPECT_EQ(_strip_box_tokens("<bbox>1.5 2 3 4</bbox>"), "<bbox>1.5 2 3 4</bbox>");
    EXPECT_EQ(_strip_box_tokens("<point>1\n2</point>"), "(1,2)");
}

TEST(MoveReader, BoxesAndScreenPoints) {
    using Box = std::array<double, 4>;
    for (const char* t : {"(512,300)", "512,300", "((512, 300))", "[(512,300)]"})
        EXPECT_EQ(_parse_box(t), (Box{512, 300, 512, 300})) << t;
    EXPECT_EQ(_parse_box("[100, 200, 300, 400]"), (Box{100, 200, 300, 400}));
    EXPECT_EQ(_parse_box(Json::array({"100", 200, "300", 400})), (Box{100, 200, 300, 400}));
    EXPECT_EQ(_parse_box("1,2,"), (Box{1, 2, 1, 2}));
    for (const char* t : {"(100,200),(300,400)", "[ (1,2) ]", "100 200", "1,2,3", "1,2,3,4,5", "", "()", "inf,2",
                          "1,nan", "<|box_start|>(1,2)<|box_end|>"})
        EXPECT_FALSE(_parse_box(t)) << t;
    EXPECT_FALSE(_parse_box(nullptr));
    EXPECT_THROW(_parse_box(Json::array({"a", 1})), std::invalid_argument);

    const ScreenContext wide{1440, 900};
    EXPECT_EQ(_coords_to_screen(500, 500, {1000, 1000}, wide, 2.0), (ScreenPoint{1440, 900}));
    EXPECT_EQ(_coords_to_screen(1500, 500, {1000, 1000}, wide, 2.0).x, 2879);
    EXPECT_EQ(_coords_to_screen(-20, 500, {1000, 1000}, wide, 2.0).x, 0);
    EXPECT_EQ(_coords_to_screen(500, 0, {1000, 1000}, ScreenContext{5, 5}, 1.0).x, 2);
    EXPECT_EQ(_coords_to_screen(1000, 0, {1000, 1000}, ScreenContext{1366, 5}, 1.25).x, 1707);
    EXPECT_EQ(_coords_to_screen(700, 0, {1000, 1000}, ScreenContext{0, 5}, 1.0).x, 0);
    EXPECT_THROW(_coords_to_screen(1, 1, {0, 1000}, wide, 1.0), std::domain_error);
}

TEST(MoveReader, TryLiteralReadsEveryTextEscapeAndElseUnquotes) {
    const struct {
        const char* text;
        Json value;
    } cases[] = {
        {R"('\N{BULLET}')", "•"},
        {R"('\N{em dash}')", "—"},
        {R"("\N{LATIN SMALL LETTER A}")", "a"},
        {R"('\N{CJK UNIFIED IDEOGRAPH-4E2D}')", "中"},
        {R"('\N{HANGUL SYLLABLE GA}')", "가"},
        {R"('\N{LATIN CAPITAL LETTER GHA}')", "Ƣ"},  // a corrected name from the alias list
        {R"([1, '\N{EM DASH}'])", Json::array({1, "—"})},
        {R"({'k': '\N{DESKTOP COMPUTER} click'})", Json::object({{"k", "🖥 click"}})},
        {R"('\u00e9\u4E2D')", "é中"},
        {R"('\U0001F5A5')", "🖥"},
        {R"(u'\u0041' '\x42')", "AB"},
        {R"(r'\N{BULLET}')", R"(\N{BULLET})"},
        {R"(b'\N{BULLET}')", R"(\N{BULLET})"},
        // Not a literal: the text comes back unquoted, escapes as written.
        {"'ab", "'ab"},
        {"  [1, 2  ", "[1, 2"},
        {R"('\N{NO SUCH CHARACTER}')", R"(\N{NO SUCH CHARACTER})"},
        {R"('\N{BULLET')", R"(\N{BULLET)"},
        {R"('\N{}')", R"(\N{})"},
        {R"('\N{ BULLET}')", R"(\N{ BULLET})"},
        {R"('\N{<control-000A>}')", R"(\N{<control-000A>})"},
        {R"('\NBULLET')", R"(\NBULLET)"},
        {R"('\u12')", R"(\u12)"},
        {R"('\U00110000')", R"(\U00110000)"},
        {R"([1, '\N{NO SUCH CHARACTER}'])", R"([1, '\N{NO SUCH CHARACTER}'])"},
    };
    for (const auto& c : cases) EXPECT_EQ(_try_literal(c.text), c.value) << c.text;

    const auto rec = _parse_single_action(R"(hotkey(key=['ctrl', '\N{LATIN SMALL LETTER C}']))");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->args["key"], Json::array({"ctrl", "c"}));
}

TEST(PyLiteral, ReadsAndShowsLiterals) {
    EXPECT_EQ(utils::dump_text(*read_literal("{'a': [1, 2.5, (3,), None, True], \"b\": 'x\\ty'}")),
              R"J({"a": [1, 2.5, [3], null, true], "b": "x\ty"})J");
    EXPECT_EQ(read_literal("'ab' \"cd\""), Json("abcd"));
    EXPECT_EQ(read_literal("r'a\\n'"), Json("a\\n"));
    EXPECT_EQ(read_literal("0x1F"), Json(31));
    EXPECT_EQ(read_literal("1_000"), Json(1000));
    EXPECT_EQ(read_literal("-2"), Json(-2));
    EXPECT_EQ(read_literal("set()"), Json::array());
    for (const char* bad : {"name", "f(1)", "[1, 2", "'open", "--1", "1 + 2", "f'x'"})
        EXPECT_FALSE(read_literal(bad)) << bad;
    EXPECT_EQ(display_form(Json::parse(R"J({"action": "CLICK", "value": null, "position": [0.5, 1.0, 2]})J")),
              "{'action': 'CLICK', 'value': None, 'position': [0.5, 1.0, 2]}");
    EXPECT_EQ(quoted_form("it's"), "\"it's\"");
    EXPECT_EQ(quoted_form("both ' and \""), "'both \\' and \"'");
    EXPECT_EQ(quoted_form("a\nb\x01\xe4\xb8\xad"), "'a\\nb\\x01\xe4\xb8\xad'");
    EXPECT_EQ(parse_number_text(" \xd9\xa3.5 "), 3.5);  // Arabic-Indic three
    for (const char* bad : {"inf", "-nan", "1__0", "_1", "1e", ".", "1,2"}) EXPECT_FALSE(parse_number_text(bad)) << bad;
}

// Tuples may be set members and map keys, as in the notation's own reader:
// a member reads as an array, like every tuple; a key is stored under its
// display form. A list, set or map may not, nor a tuple holding one at any
// depth: such a literal is refused, and an argument holding it stays text.
TEST(PyLiteral, TuplesAreSetMembersAndMapKeys) {
    const struct {
        const char* text;
        const char* value;  // JSON; null: refused
    } cases[] = {
        {"{(1, 2)}", "[[1, 2]]"},
        {"{1, (2,)}", "[1, [2]]"},
        {"{()}", "[[]]"},
        {"{(3, (4, 5))}", "[[3, [4, 5]]]"},
        {"{(1, 2): 3}", R"J({"(1, 2)": 3})J"},
        {"{(): 1, (1,): 2, ((1, 2), 'a'): 3}", R"J({"()": 1, "(1,)": 2, "((1, 2), 'a')": 3})J"},
        {R"({(1.5, None, True, "it's"): 0})", R"J({"(1.5, None, True, \"it's\")": 0})J"},
        {"{((1,),): 0}", R"J({"((1,),)": 0})J"},
        {"{(1e16, 1e-5, -0.0): 1}", R"J({"(1e+16, 1e-05, -0.0)": 1})J"},
        {R"({('a\n',): 1})", R"J({"('a\\n',)": 1})J"},
        {"{(\n1,\n2,\n): 3}", R"J({"(1, 2)": 3})J"},
        {"{(-1, 0x10, 1_000, 'x' 'y'): 0}", R"J({"(-1, 16, 1000, 'xy')": 0})J"},
        {"{(1,2): 3, (1, 2): 4}", R"J({"(1, 2)": 4})J"},
        {"{((1)): 2}", R"J({"1": 2})J"},  // parentheses alone make no tuple
        {"{(1, 2): 3, 4: (5, 6)}", R"J({"(1, 2)": 3, "4": [5, 6]})J"},
        {"[{(1, 2): {(3,)}}]", R"J([{"(1, 2)": [[3]]}])J"},
        {"{(1, [2])}", nullptr},
        {"{(1, {2})}", nullptr},
        {"{(1, {2: 3})}", nullptr},
        {"{(set(),)}", nullptr},
        {"{((1, [2]),)}", nullptr},
        {"{([1])}", nullptr},
        {"{1, [2]}", nullptr},
        {"{(1, 2), [3]}", nullptr},
        {"{{1}}", nullptr},
        {"{[1]: 2}", nullptr},
        {"{([1]): 2}", nullptr},
        {"{{}: 1}", nullptr},
        {"{set(): 1}", nullptr},
        {"{1: 2, (3, [4]): 5}", nullptr},
        {"{((), {}): 1}", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<Json> got = read_literal(c.text);
        if (c.value)
            EXPECT_EQ(got, Json::parse(c.value)) << c.text;
        else
            EXPECT_FALSE(got) << c.text;
    }

    const auto rec = _parse_single_action("drag(path={(1, 2), (3, 4)}, keys={(1, 2): 'a'}, bad={(1, [2])})");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->args["path"], Json::parse("[[1, 2], [3, 4]]"));
    EXPECT_EQ(rec->args["keys"], Json::parse(R"J({"(1, 2)": "a"})J"));
    EXPECT_EQ(rec->args["bad"], Json("{(1, [2])}"));
}

// Complex numbers and the ellipsis have no JSON form: they read as the text
// of their display form, the notation's own reader's values shown as it
// shows them. Only a real number plus or minus an unsigned imaginary one is
// a complex number; any other arithmetic is refused.
TEST(PyLiteral, ComplexNumbersAndTheEllipsisReadAsTheirDisplayForm) {
    const struct {
        const char* text;
        const char* value;  // JSON; null: refused
    } cases[] = {
        {"1+2j", R"J("(1+2j)")J"},
        {"2j", R"J("2j")J"},
        {"-2j", R"J("(-0-2j)")J"},
        {"+2j", R"J("2j")J"},
        {"1-2j", R"J("(1-2j)")J"},
        {"-1+2j", R"J("(-1+2j)")J"},
        {"1 + 2j", R"J("(1+2j)")J"},
        {"1- 0j", R"J("(1+0j)")J"},
        {"-1-0j", R"J("(-1+0j)")J"},
        {"-0.0+1j", R"J("1j")J"},
        {"1.5e3j", R"J("1500j")J"},
        {".5j", R"J("0.5j")J"},
        {"5.J", R"J("5j")J"},
        {"012j", R"J("12j")J"},
        {"1_0j", R"J("10j")J"},
        {"1e400j", R"J("infj")J"},
        {"1e-5+1j", R"J("(1e-05+1j)")J"},
        {"0x10+2j", R"J("(16+2j)")J"},
        {"1.5-2.25j", R"J("(1.5-2.25j)")J"},
        {"(1+2j)", R"J("(1+2j)")J"},
        {"[1+2j, 3j]", R"J(["(1+2j)", "3j"])J"},
        {"{1+2j}", R"J(["(1+2j)"])J"},
        {"{1+2j: 3, 2j: 4}", R"J({"(1+2j)": 3, "2j": 4})J"},
        {"...", R"J("Ellipsis")J"},
        {"[..., 1]", R"J(["Ellipsis", 1])J"},
        {"{...: 1}", R"J({"Ellipsis": 1})J"},
        {"{...}", R"J(["Ellipsis"])J"},
        {"(1, ...)", R"J([1, "Ellipsis"])J"},
        {"1+-2j", nullptr},
        {"2j+1", nullptr},
        {"1j+2j", nullptr},
        {"1+2", nullptr},
        {"0x10j", nullptr},
        {"True+1j", nullptr},
        {"--1j", nullptr},
        {"1+2j+3j", nullptr},
        {"1jj", nullptr},
        {"1j2", nullptr},
        {"-...", nullptr},
        {"....", nullptr},
        {"[1 + 2]", nullptr},
        {"3+2j.real", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<Json> got = read_literal(c.text);
        if (c.value)
            EXPECT_EQ(got, Json::parse(c.value)) << c.text;
        else
            EXPECT_FALSE(got) << c.text;
    }
}

// A key given again keeps its first place and takes the last value, for a
// few keys and for a map large enough to be indexed; 100,000 keys read in
// their order (one pass over the text).
TEST(PyLiteral, MapsKeepTheirKeysInOrderAndTheLastValueOfARepeatedKey) {
    EXPECT_EQ(utils::dump_text(*read_literal("{'b': 1, 'a': 2, 'b': 3, 1: 4, '1': 5}")), R"J({"b": 3, "a": 2, "1": 5})J");
    std::string text = "{";
    for (int i = 0; i < 100000; ++i) text += "'k" + std::to_string(i) + "': " + std::to_string(i) + ", ";
    text += "'k7': -1}";
    const std::optional<Json> got = read_literal(text);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 100000u);
    int i = 0;
    for (const auto& [key, value] : got->items()) {
        ASSERT_EQ(key, "k" + std::to_string(i));
        ASSERT_EQ(value, i == 7 ? -1 : i);
        ++i;
    }
}

}  // namespace
}  // namespace zephra::agents::uitars
