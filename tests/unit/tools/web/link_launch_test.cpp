#include <gtest/gtest.h>

#include <string>

#include "app/tools/base.h"
#include "support/browser_stub.h"

namespace zephra::tools {
namespace {

std::string open_link(const Json& input) { return ToolRegistry::execute("link_launch", input).get<std::string>(); }

TEST(LinkLaunchTool, OpensInTheDefaultBrowser) {
    test::BrowserStub browser(test::BrowserStub::Mode::Record);
    EXPECT_EQ(open_link(Json{{"url", " example.com/docs?a=1&b=2 "}}),
              "Opened in system default web browser: https://example.com/docs?a=1&b=2");
    EXPECT_EQ(browser.wait_first_link(), "https://example.com/docs?a=1&b=2");
    EXPECT_EQ(open_link(Json{{"url", "'http://127.0.0.1:8080/x'"}}),
              "Opened in system default web browser: http://127.0.0.1:8080/x");
}

TEST(LinkLaunchTool, Refusals) {
    test::BrowserStub browser(test::BrowserStub::Mode::Record);
    for (const Json& input : {Json::object(), Json{{"url", ""}}, Json{{"url", " \"\" "}}, Json{{"url", nullptr}}})
        EXPECT_EQ(open_link(input), "Error: url is required") << input;
    EXPECT_EQ(open_link(Json{{"url", "file:///etc/passwd"}}),
              "Error: only http and https URLs can be opened, got: file:///etc/passwd");
    EXPECT_EQ(open_link(Json{{"url", "ftp://host/x"}}), "Error: only http and https URLs can be opened, got: ftp://host/x");
    EXPECT_EQ(browser.links(), "");
}

TEST(LinkLaunchTool, NoBrowserIsAnError) {
    test::BrowserStub none(test::BrowserStub::Mode::None);
    EXPECT_EQ(open_link(Json{{"url", "https://example.com"}}),
              "Error: could not open URL in default browser: https://example.com");
}

TEST(LinkLaunchTool, Schema) {
    auto tool = ToolRegistry::get("link_launch");
    ASSERT_TRUE(tool);
    const Json schema = tool->input_schema();
    EXPECT_EQ(schema["required"], Json::array({"url"}));
    EXPECT_EQ(schema["properties"]["url"]["type"], "string");
}

}  // namespace
}  // namespace zephra::tools
