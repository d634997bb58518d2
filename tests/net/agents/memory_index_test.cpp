// The memory index read from a loopback fake of the back end.
#include <gtest/gtest.h>

#include "app/net/net_toolbox.h"
#include "app/tools/memory/recall_index.h"
#include "support/fake_backend.h"

#include <string>
#include <vector>

using zephra::Json;
using zephra::test::FakeBackend;
using zephra::test::Reply;
namespace tools = zephra::tools;

namespace {

const std::string kListPath = "/api/v1/memory/list";

class MemoryIndex : public testing::Test {
protected:
    void SetUp() override {
        zephra::test::point_net_hooks_at(fake);
        fake.start();
    }
    void TearDown() override { zephra::reset_net_hooks(); }
    FakeBackend fake;
};

}  // namespace

TEST_F(MemoryIndex, EntriesBecomeLinesInTheBackEndsOrder) {
    fake.on("POST", kListPath, {Reply::envelope(Json::parse(R"({"entries": [
        {"platform": "wechat", "topic": "发送文件", "short_description": "把文件发给联系人"},
        {"platform": "general", "topic": "报销", "short_description": null},
        {"platform": "a", "topic": "b", "short_description": " "}]})"))});
    EXPECT_EQ(tools::build_memory_index_text(),
              "- wechat/发送文件 \xE2\x80\x94 把文件发给联系人\n- general/报销\n- a/b \xE2\x80\x94  ");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].body, "{}");
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer tok");
}

TEST_F(MemoryIndex, FilterIsTrimmedAndNamedInTheMarker) {
    fake.on("POST", kListPath, {Reply::envelope(Json::parse(R"({"entries": []})")), Reply::envelope(Json::object())});
    EXPECT_EQ(tools::build_memory_index_text(std::string_view("  bilibili\xE3\x80\x80")),
              "(no entries under platform 'bilibili')");
    EXPECT_EQ(tools::build_memory_index_text(std::string_view("   ")), "(memory base is empty \xE2\x80\x94 no entries yet)");
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[0].json(), Json::parse(R"({"platform": "bilibili"})"));
    EXPECT_EQ(fake.requests()[1].body, "{}");
}

TEST_F(MemoryIndex, BackEndFailureCountsAsNoEntries) {
    struct Case {
        Reply reply;
        std::string filter;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {Reply::envelope(nullptr, 40001), "vscode", "(no entries under platform 'vscode')"},
        {Reply::with_status(404, "{}"), "", "(memory base is empty \xE2\x80\x94 no entries yet)"},
        {Reply::envelope(Json::parse(R"({"entries": ["not a record"]})")), "", "(memory base is empty \xE2\x80\x94 no entries yet)"},
    };
    for (const auto& c : cases) {
        fake.on("POST", kListPath, {c.reply});
        testing::internal::CaptureStdout();
        const std::string answer = tools::build_memory_index_text(std::string_view(c.filter));
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(console.rfind("[recall_index] could not fetch memory index: ", 0), 0u) << console;
        EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    }
}
