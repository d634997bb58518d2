#include <gtest/gtest.h>

#include "app/tools/base.h"

using zephra::Json;
using zephra::tools::ToolRegistry;

TEST(CalculatorTool, RunsThroughTheRegistry) {
    auto tool = ToolRegistry::get("calculate");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->schema().dump(),
              R"({"name":"calculate","description":"Evaluate a mathematical expression and return the result.",)"
              R"("input_schema":{"type":"object","properties":{"expression":{"type":"string",)"
              R"("description":"A math expression, e.g. '2 + 3 * 4'"}},"required":["expression"]}})");
    EXPECT_EQ(ToolRegistry::execute("calculate", Json{{"expression", "2 + 3 * 4"}}), "14");
    EXPECT_EQ(ToolRegistry::execute("calculate", Json::object()), "0");
}

TEST(CalculatorTool, FailuresAreErrorTexts) {
    const Json bad[] = {Json{{"expression", nullptr}}, Json{{"expression", 3}}, Json{{"expression", ""}},
                        Json{{"expression", "1 / 0"}}, Json{{"expression", "9**9**9"}},
                        Json{{"expression", "pi"}}};
    for (const Json& input : bad) {
        SCOPED_TRACE(input.dump());
        const Json answer = ToolRegistry::execute("calculate", input);
        ASSERT_TRUE(answer.is_string());
        EXPECT_EQ(answer.get<std::string>().rfind("Error: ", 0), 0u) << answer;
    }
}
