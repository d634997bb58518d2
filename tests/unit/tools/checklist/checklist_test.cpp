#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/data/paths.h"
#include "app/data/todos.h"
#include "app/tools/base.h"
#include "app/tools/checklist/checklist_load.h"
#include "app/tools/checklist/checklist_save.h"
#include "support/temp_home.h"

namespace zephra::tools {
namespace {

namespace fs = std::filesystem;

SharedToolState conversation(const std::string& id) {
    SharedToolState s;
    s.conv_id = id;
    return s;
}

std::string save(const Json& input, SharedToolState* state) {
    const Json answer = ChecklistSaveTool().execute(input, state);
    return answer.get<std::string>();
}

std::string load(SharedToolState* state) { return ChecklistLoadTool().execute(Json::object(), state).get<std::string>(); }

TEST(ChecklistSave, ExampleFileBytesAndSummary) {
    auto state = conversation("c1");
    const std::string answer = save(Json{{"todos",
                                          "pending: Create dark mode toggle component\n"
                                          "in_progress: Add state management for theme\n"
                                          "completed: Set up project structure\n"
                                          "cancelled: Old feature no longer needed"}},
                                    &state);
    EXPECT_EQ(answer,
              "Todo list updated:\n"
              "[done] Set up project structure\n"
              "[>>] Add state management for theme\n"
              "[..] Create dark mode toggle component\n"
              "[xx] Old feature no longer needed");
    EXPECT_EQ(todos::todos_path("c1"), paths::todos_dir() / "c1.json");
    EXPECT_EQ(test::read_file(todos::todos_path("c1")),
              "[\n"
              "  {\n"
              "    \"status\": \"completed\",\n"
              "    \"content\": \"Set up project structure\"\n"
              "  },\n"
              "  {\n"
              "    \"status\": \"in_progress\",\n"
              "    \"content\": \"Add state management for theme\"\n"
              "  },\n"
              "  {\n"
              "    \"status\": \"pending\",\n"
              "    \"content\": \"Create dark mode toggle component\"\n"
              "  },\n"
              "  {\n"
              "    \"status\": \"cancelled\",\n"
              "    \"content\": \"Old feature no longer needed\"\n"
              "  }\n"
              "]");
    // checklist_load hands the very same text back.
    EXPECT_EQ(load(&state), test::read_file(todos::todos_path("c1")));
}

TEST(ChecklistSave, LineParsing) {
    struct Case {
        std::string line;
        std::string status, content;
    } cases[] = {
        {"  COMPLETED  :  shout  ", "completed", "shout"},
        {"In_Progress: mixed", "in_progress", "mixed"},
        {"done: x", "pending", "x"},
        {"todo: x", "pending", "x"},
        {"in progress: x", "pending", "x"},
        {"in-progress: x", "pending", "x"},
        {"- completed: x", "pending", "x"},
        {"1. completed: x", "pending", "x"},
        {"[completed]: x", "pending", "x"},
        {"pending: a: b", "pending", "a: b"},
        {"completed:", "completed", ""},
        {"\xE3\x80\x80pending\xC2\xA0: \xE4\xB8\xAD\xE6\x96\x87\xE3\x80\x80", "pending", "\xE4\xB8\xAD\xE6\x96\x87"},
    };
    for (const auto& c : cases) {
        const auto items = parse_checklist(c.line);
        ASSERT_EQ(items.size(), 1u) << c.line;
        EXPECT_EQ(items[0].status, c.status) << c.line;
        EXPECT_EQ(items[0].content, c.content) << c.line;
    }
    // Skipped: no ASCII colon (a full-width one does not count), empty lines.
    EXPECT_TRUE(parse_checklist("pending\xEF\xBC\x9A x\n- bullet\n\n   \n").empty());
    // Every line break Unicode knows ends an item.
    EXPECT_EQ(parse_checklist("pending: a\rpending: b\x0b" "pending: c\xE2\x80\xA8pending: d\xC2\x85pending: e").size(),
              5u);
}

TEST(ChecklistSave, StableOrderByStatus) {
    auto state = conversation("order");
    EXPECT_EQ(save(Json{{"todos", "pending: A\ncompleted: B\npending: C\ncancelled: D\nin_progress: E"}}, &state),
              "Todo list updated:\n[done] B\n[>>] E\n[..] A\n[..] C\n[xx] D");
    EXPECT_EQ(save(Json{{"todos", "completed:\npending: \xE4\xB8\xAD"}}, &state),
              "Todo list updated:\n[done] \n[..] \xE4\xB8\xAD");
    EXPECT_NE(test::read_file(todos::todos_path("order")).find("\"content\": \"\xE4\xB8\xAD\""), std::string::npos);
}

TEST(ChecklistSave, UnreadableOrEmptyInputKeepsTheFile) {
    auto state = conversation("keep");
    save(Json{{"todos", "pending: keep me"}}, &state);
    const std::string before = test::read_file(todos::todos_path("keep"));
    EXPECT_EQ(save(Json{{"todos", " \n\t "}}, &state), "Error: todos string is required");
    EXPECT_EQ(save(Json::object(), &state), "Error: todos string is required");
    // A list with text but no line in the item form is refused, not saved
    // as an empty checklist.
    const std::string refused = save(Json{{"todos", "- first thing\n- second thing"}}, &state);
    EXPECT_EQ(refused.rfind("Error: ", 0), 0u) << refused;
    EXPECT_EQ(test::read_file(todos::todos_path("keep")), before);
}

TEST(ChecklistSave, WithoutConversationUsesTheLegacyFile) {
    auto empty_id = conversation("");
    save(Json{{"todos", "pending: shared"}}, &empty_id);
    save(Json{{"todos", "completed: none"}}, nullptr);
    EXPECT_EQ(todos::todos_path(), paths::legacy_todos_file());
    EXPECT_NE(test::read_file(paths::legacy_todos_file()).find("\"none\""), std::string::npos);
    EXPECT_EQ(load(nullptr), test::read_file(paths::legacy_todos_file()));
}

TEST(ChecklistSave, NonTextListFailsThroughTheRegistry) {
    const Json answer = ToolRegistry::execute("checklist_save", Json{{"todos", Json::array({"pending: x"})}});
    EXPECT_EQ(answer.get<std::string>().rfind("Error: ", 0), 0u) << answer;
    EXPECT_FALSE(fs::exists(todos::todos_path()));
}

TEST(ChecklistLoad, Files) {
    auto state = conversation("load");
    const fs::path path = todos::todos_path("load");
    EXPECT_EQ(load(&state), "[]");
    struct Case {
        std::string bytes;
        std::string answer;  // "Error reading todos: " when it ends there
    } cases[] = {
        {"[]", "[]"},
        {"{\"a\":[1,{\"b\":\"\xE4\xB8\xAD\"}],\"z\":null}", "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"\xE4\xB8\xAD\"\n    }\n  ],\n  \"z\": null\n}"},
        {"", "Error reading todos: "},
        {"[{\"status\": \"pending\"", "Error reading todos: "},
        {"\xEF\xBB\xBF[]", "Error reading todos: "},
        {"[\"\xFF\"]", "Error reading todos: "},
    };
    for (const auto& c : cases) {
        test::write_file(path, c.bytes);
        const std::string answer = load(&state);
        if (c.answer == "Error reading todos: ") {
            EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
            EXPECT_GT(answer.size(), c.answer.size());
        } else {
            EXPECT_EQ(answer, c.answer);
        }
    }
    // Arguments are ignored.
    test::write_file(path, "[]");
    EXPECT_EQ(ChecklistLoadTool().execute(Json{{"input", "x"}}, &state), "[]");
}

TEST(ChecklistTools, Schemas) {
    EXPECT_EQ(utils::dump_text(ToolRegistry::get("checklist_load")->input_schema()),
              R"({"type": "object", "properties": {}, "required": []})");
    EXPECT_EQ(utils::dump_text(ToolRegistry::get("checklist_save")->input_schema()),
              R"({"type": "object", "properties": {"todos": {"type": "string", "description": "Todo list as a )"
              R"(string. Each line is one item in format: [status]: [content]"}}, "required": ["todos"]})");
    const std::string save_text = ToolRegistry::get("checklist_save")->description();
    EXPECT_EQ(std::count(save_text.begin(), save_text.end(), '\n'), 60);
    const std::string load_text = ToolRegistry::get("checklist_load")->description();
    EXPECT_EQ(std::count(load_text.begin(), load_text.end(), '\n'), 13);
    EXPECT_NE(load_text.find("a key like \"input\" or \"empty\". LEAVE IT BLANK."), std::string::npos);
}

}  // namespace
}  // namespace zephra::tools
