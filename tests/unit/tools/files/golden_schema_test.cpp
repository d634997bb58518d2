// The schemas the model sees, byte for byte, against a checked-in fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/tools/base.h"
#include "app/utils/json_text.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

using zephra::tools::Json;
using zephra::tools::ToolRegistry;

TEST(GoldenSchemas, FileAndSearchToolsMatchTheFixture) {
    const std::string fixture_path = zephra::test::source_dir() + "/tests/unit/tools/files/golden_schemas.json";
    const Json expected = Json::parse(zephra::test::read_file(fixture_path));
    ASSERT_TRUE(expected.is_array());
    Json actual = Json::array();
    for (const auto& want : expected) {
        auto tool = ToolRegistry::get(want["name"].get<std::string>());
        if (!tool) {
            ADD_FAILURE() << "tool not registered: " << want["name"];
            continue;
        }
        actual.push_back(tool->schema());
    }
    if (const char* out = std::getenv("ZEPHRA_DUMP_SCHEMAS")) std::ofstream(out) << zephra::utils::dump_indented(actual) << "\n";
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_EQ(zephra::utils::dump_text(actual[i]), zephra::utils::dump_text(expected[i])) << expected[i]["name"];

    // Table order follows the module list.
    std::vector<std::string> order;
    for (const auto& s : ToolRegistry::all_schemas()) order.push_back(s["name"].get<std::string>());
    auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(pos("doc_remove"), pos("patch_doc"));
    EXPECT_LT(pos("patch_doc"), pos("dir_listing"));
    EXPECT_LT(pos("dir_listing"), pos("doc_open"));
}
