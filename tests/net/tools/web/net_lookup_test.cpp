// net_lookup against a loopback fake of the back end's search call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/net/net_toolbox.h"
#include "app/tools/base.h"
#include "app/tools/web/net_lookup.h"
#include "support/fake_backend.h"

namespace zephra::tools {
namespace {

using test::Reply;

const std::string kSearch = "/api/v1/search";
const std::string kOpen = "<net_lookup_response>\n  <status><result>";
const std::string kMid = "</result><operation>net_lookup</operation><timestamp>";

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", the fraction never all zeros.
bool is_timestamp(const std::string& t) {
    auto digits = [&](std::size_t at, std::size_t n) {
        for (std::size_t i = at; i < at + n; ++i)
            if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
        return true;
    };
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (t.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !digits(i, 1) : t[i] != shape[i]) return false;
    std::string rest = t.substr(shape.size());
    if (rest.size() == 13 && rest[0] == '.' && digits(shape.size() + 1, 6) && rest.substr(1, 6) != "000000")
        rest = rest.substr(7);
    return rest == "+00:00";
}

class NetLookup : public ::testing::Test {
protected:
    void SetUp() override {
        reset_net_hooks();
        net_hooks().access_token = [] { return std::string("tok"); };
        net_hooks().sleep = [](int) {};
        net_hooks().api_base = [this] { return fake.url(); };
    }
    void TearDown() override { reset_net_hooks(); }

    // The answer with its time stamp checked and replaced by "TS".
    std::string call(const Json& input) {
        const Json answer = ToolRegistry::execute("net_lookup", input);
        EXPECT_TRUE(answer.is_string()) << answer;
        std::string text = answer.is_string() ? answer.get<std::string>() : std::string();
        const auto from = text.find("<timestamp>");
        const auto to = text.find("</timestamp>");
        if (from == std::string::npos || to == std::string::npos) return text;
        const std::string stamp = text.substr(from + 11, to - from - 11);
        EXPECT_TRUE(is_timestamp(stamp)) << stamp;
        return text.replace(from + 11, stamp.size(), "TS");
    }
    std::string sent_param(const std::string& name) const {
        const auto requests = fake.requests();
        for (const auto& [k, v] : requests.back().query)
            if (k == name) return v;
        return "<none>";
    }

    test::FakeBackend fake;
};

TEST_F(NetLookup, CountIsCoercedAndClamped) {
    fake.on("GET", kSearch, {Reply::envelope({{"items", Json::array()}})});
    fake.start();
    const struct {
        Json count;  // null in the table stands for a missing key when `absent`
        bool absent;
        std::string sent;
    } cases[] = {
        {nullptr, true, "5"},       {0, false, "1"},          {-3, false, "1"},
        {51, false, "50"},          {1000, false, "50"},      {10, false, "10"},
        {"10", false, "10"},        {10.9, false, "10"},      {-0.5, false, "1"},
        {1e300, false, "50"},       {"7.5", false, "5"},      {"seven", false, "5"},
        {"", false, "5"},           {" \xE3\x80\x80+12\n", false, "12"}, {"-2", false, "1"},
        {"99999999999999999999", false, "50"}, {"1 2", false, "5"}, {"+", false, "5"},
        {true, false, "1"},         {false, false, "1"},      {nullptr, false, "5"},
        {Json::array({3}), false, "5"}, {Json::object(), false, "5"},
        {18446744073709551615ULL, false, "50"},
    };
    for (const auto& c : cases) {
        Json input{{"query", "  a & b  "}};
        if (!c.absent) input["count"] = c.count;
        EXPECT_EQ(call(input),
                  kOpen + "Success" + kMid +
                      "TS</timestamp></status>\n  <search_results><message>No search results found.</message>"
                      "</search_results>\n</net_lookup_response>")
            << input;
        EXPECT_EQ(sent_param("count"), c.sent) << input;
        EXPECT_EQ(sent_param("query"), "a & b");
    }
}

TEST_F(NetLookup, HitsFillTheResultTemplate) {
    const Json items = Json::array({
        Json{{"source", "news"}, {"url", "https://a.example/x?y=1&z=2"}, {"title", "A <b>"}, {"snippet", "one\ntwo"}},
        7,  // not a hit, but it keeps its position
        Json{{"title", "C"}, {"source", nullptr}},
    });
    fake.on("GET", kSearch, {Reply::envelope({{"items", items}})});
    fake.start();
    EXPECT_EQ(call(Json{{"query", "\tq<&> "}, {"count", "10"}}),
              kOpen + "Success" + kMid +
                  "TS</timestamp></status>\n"
                  "  <search_results>\n"
                  "    <query>q<&></query>\n"
                  "    <count>2</count>\n"
                  "    <result>\n"
                  "      <index>0</index>\n"
                  "      <source>news</source>\n"
                  "      <title>A <b></title>\n"
                  "      <url>https://a.example/x?y=1&z=2</url>\n"
                  "      <snippet>one\ntwo</snippet>\n"
                  "    </result>\n"
                  "    <result>\n"
                  "      <index>2</index>\n"
                  "      <source></source>\n"
                  "      <title>C</title>\n"
                  "      <url></url>\n"
                  "      <snippet></snippet>\n"
                  "    </result>\n"
                  "  </search_results>\n"
                  "</net_lookup_response>");
    EXPECT_EQ(sent_param("count"), "10");
}

TEST_F(NetLookup, EmptyQueryAndFailures) {
    fake.on("GET", kSearch, {Reply::envelope(nullptr, 40001), Reply::envelope({{"items", 3}})});
    fake.start();
    const std::string invalid =
        kOpen + "Error" + kMid +
        "TS</timestamp></status>\n  <error_details><type>InvalidSearchTerm</type><message>The search term is "
        "empty.</message></error_details>\n</net_lookup_response>";
    for (const Json& input : {Json::object(), Json{{"query", " \t\xE3\x80\x80"}}, Json{{"query", nullptr}},
                              Json{{"query", 0}}, Json{{"query", false}}, Json{{"query", Json::array()}},
                              Json{{"count", "3"}}})
        EXPECT_EQ(call(input), invalid) << input;
    EXPECT_EQ(fake.count(kSearch), 0u);

    auto search_error = [&](const std::string& message) {
        return kOpen + "Error" + kMid +
               "TS</timestamp></status>\n  <error_details><type>SearchError</type><message>" + message +
               "</message></error_details>\n</net_lookup_response>";
    };
    EXPECT_EQ(call(Json{{"query", "q"}}), search_error("40001 error"));
    EXPECT_EQ(call(Json{{"query", "q"}}), search_error("search items is not a list"));

    // A query that is no text is the registry's error, before anything is sent.
    const std::size_t asked = fake.count(kSearch);
    for (const Json& input : {Json{{"query", 12}}, Json{{"query", true}}, Json{{"query", Json::array({"q"})}}}) {
        const std::string answer = call(input);
        EXPECT_EQ(answer.rfind("Error: ", 0), 0u) << answer;
    }
    EXPECT_EQ(fake.count(kSearch), asked);
}

TEST_F(NetLookup, TimestampForm) {
    using namespace std::chrono;
    const sys_seconds at = sys_days{year{2025} / 11 / 3} + hours(8) + minutes(15) + seconds(30);
    EXPECT_EQ(net_lookup_timestamp(at), "2025-11-03T08:15:30+00:00");
    EXPECT_EQ(net_lookup_timestamp(at + microseconds(123456)), "2025-11-03T08:15:30.123456+00:00");
    EXPECT_EQ(net_lookup_timestamp(at + microseconds(7)), "2025-11-03T08:15:30.000007+00:00");
    EXPECT_EQ(net_lookup_timestamp(at + nanoseconds(999)), "2025-11-03T08:15:30+00:00");
}

TEST_F(NetLookup, SchemaAndDescription) {
    auto tool = ToolRegistry::get("net_lookup");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->timeout(), TOOL_TIMEOUT);
    EXPECT_EQ(utils::dump_text(tool->input_schema()),
              "{\"type\": \"object\", \"properties\": {\"query\": {\"type\": \"string\", \"description\": \"The "
              "search query. You can use 'site:' to limit scope.\"}, \"count\": {\"type\": \"string\", "
              "\"description\": \"Number of results to return (max 50, default 5).\"}}, \"required\": [\"query\"]}");
    const std::string d = tool->description();
    std::vector<std::string> lines;
    for (std::size_t at = 0;;) {
        const auto nl = d.find('\n', at);
        lines.push_back(d.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 21u) << d;
    EXPECT_EQ(lines[0], "Allow Zephra to search the web and use the results to inform responses");
    EXPECT_EQ(lines[3], "- Use this tool for accessing information beyond Zephra's knowledge cutoff");
    EXPECT_EQ(lines[5], "If the same task is searched more than 3 times, then do not search this task.");
    for (std::size_t blank : {6u, 12u, 17u}) EXPECT_EQ(lines[blank], "") << blank;
    EXPECT_EQ(lines[7], "# Examples");
    EXPECT_EQ(lines[10], "<query>What is the latest news about the latest Google product?</query>");
    EXPECT_EQ(lines[11], "<count>50</count>");
    EXPECT_EQ(lines[15].rfind("<query>What is the latest news about the latest Google product? site:", 0), 0u);
    EXPECT_EQ(lines[20], "<query>What is the latest news about the latest Google product? 2025.11</query>");
}

}  // namespace
}  // namespace zephra::tools
