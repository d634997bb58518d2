// The search tools' schemas as the model sees them, byte for byte, against a
// checked-in fixture.
#include <gtest/gtest.h>

#include <string>

#include "app/tools/base.h"
#include "app/utils/json_text.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

using zephra::tools::Json;
using zephra::tools::ToolRegistry;

TEST(CodeSearchSchemas, MatchTheFixture) {
    const Json expected = Json::parse(
        zephra::test::read_file(zephra::test::source_dir() + "/tests/unit/tools/search/golden_schemas.json"));
    ASSERT_EQ(expected.size(), 3u);
    for (const auto& want : expected) {
        auto tool = ToolRegistry::get(want["name"].get<std::string>());
        ASSERT_TRUE(tool) << want["name"];
        EXPECT_EQ(zephra::utils::dump_text(tool->schema()), zephra::utils::dump_text(want)) << want["name"];
        EXPECT_EQ(tool->timeout(), zephra::tools::TOOL_TIMEOUT) << want["name"];
    }
}
