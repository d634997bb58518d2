#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/tools/base.h"

using zephra::tools::Json;
using zephra::tools::ProgressEvent;
using zephra::tools::SharedToolState;
using zephra::tools::ToolBase;
using zephra::tools::ToolRegistry;
using zephra::tools::ToolResult;
using namespace std::chrono_literals;

namespace {

// ---- tools declared by fake modules ------------------------------------------

std::atomic<int> g_alpha_instances{0};
std::atomic<int> g_schema_calls{0};

class AlphaTool final : public ToolBase {
public:
    AlphaTool() {
        ++g_alpha_instances;
        // Loading is slow enough for a racing thread to arrive meanwhile.
        std::this_thread::sleep_for(50ms);
    }
    std::string name() const override { return "alpha"; }
    std::string description() const override { return "first"; }
    Json input_schema() const override {
        ++g_schema_calls;
        return Json{{"type", "object"}, {"properties", Json::object()}};
    }
    ToolResult execute(const Json&, SharedToolState* = nullptr) override { return "alpha done"; }
};

class NamelessTool final : public ToolBase {
public:
    Json input_schema() const override { return Json::object(); }
    ToolResult execute(const Json&, SharedToolState* = nullptr) override { return ""; }
};

class BrokenTool final : public ToolBase {
public:
    BrokenTool() { throw std::runtime_error("constructor exploded"); }
    std::string name() const override { return "broken"; }
    Json input_schema() const override { return Json::object(); }
    ToolResult execute(const Json&, SharedToolState* = nullptr) override { return ""; }
};

class BetaTool final : public ToolBase {
public:
    std::string name() const override { return "beta"; }
    Json input_schema() const override { return Json::object(); }
    ToolResult execute(const Json&, SharedToolState* = nullptr) override { return "beta"; }
};

// A tool whose behaviour each test supplies.
class FnTool final : public ToolBase {
public:
    using Fn = std::function<ToolResult(const Json&, SharedToolState*)>;
    FnTool(std::string name, std::optional<double> timeout, Fn fn)
        : name_(std::move(name)), timeout_(timeout), fn_(std::move(fn)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "fn " + name_; }
    std::optional<double> timeout() const override { return timeout_; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    ToolResult execute(const Json& input, SharedToolState* state = nullptr) override {
        return fn_(input, state);
    }

private:
    std::string name_;
    std::optional<double> timeout_;
    Fn fn_;
};

void add_tool(const std::string& name, std::optional<double> timeout, FnTool::Fn fn) {
    ToolRegistry::register_tool(std::make_shared<FnTool>(name, timeout, std::move(fn)));
}

struct Collected {
    std::vector<Json> events;
    ToolResult result;
};

Collected run(const std::string& name, const Json& input = Json::object(),
              const SharedToolState* state = nullptr) {
    Collected c;
    c.result = ToolRegistry::execute_iter(name, input, state,
                                          [&](const ProgressEvent& e) { c.events.push_back(e); });
    return c;
}

}  // namespace

ZEPHRA_TOOL_MODULE(fake_alpha, AlphaTool)
ZEPHRA_TOOL_MODULE(fake_alpha, NamelessTool)
ZEPHRA_TOOL_MODULE(fake_broken, BrokenTool)
ZEPHRA_TOOL_MODULE(fake_beta, BetaTool)

// ---- loading ----------------------------------------------------------------

TEST(ToolRegistryLoad, LoadsListOnceAndReportsMissingAndBrokenModules) {
    g_alpha_instances = 0;  // counts this test's loads only
    ToolRegistry::reset_for_tests(std::vector<std::string>{"fake_alpha", "fake_missing", "fake_broken", "fake_beta"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(ToolRegistry::get("nope"), nullptr);
    EXPECT_NE(ToolRegistry::get("alpha"), nullptr);
    EXPECT_NE(ToolRegistry::get("beta"), nullptr);
    EXPECT_EQ(ToolRegistry::get("broken"), nullptr);
    ToolRegistry::all_schemas();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[ToolRegistry] failed to load app.tools.fake_missing: no such module in this build\n"
              "[ToolRegistry] failed to load app.tools.fake_broken: constructor exploded\n");
    EXPECT_EQ(g_alpha_instances.load(), 1);
    // The nameless class is not a tool.
    EXPECT_EQ(ToolRegistry::get(""), nullptr);
    EXPECT_EQ(ToolRegistry::all_schemas().size(), 2u);
}

TEST(ToolRegistryLoad, TwoThreadsRacingTheFirstLookupLoadOnce) {
    g_alpha_instances = 0;  // counts this test's loads only
    ToolRegistry::reset_for_tests(std::vector<std::string>{"fake_alpha", "fake_beta"});
    std::shared_ptr<ToolBase> a, b;
    std::thread t1([&] { a = ToolRegistry::get("beta"); });
    std::thread t2([&] { b = ToolRegistry::get("beta"); });
    t1.join();
    t2.join();
    EXPECT_EQ(g_alpha_instances.load(), 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
}

TEST(ToolRegistryLoad, ModuleLoadedEarlierIsNotRegisteredTwice) {
    g_alpha_instances = 0;  // counts this test's loads only
    ToolRegistry::reset_for_tests(std::vector<std::string>{"fake_alpha"});
    EXPECT_TRUE(ToolRegistry::load_module("fake_alpha"));
    auto early = ToolRegistry::get("alpha");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(g_alpha_instances.load(), 1);
    EXPECT_EQ(ToolRegistry::get("alpha"), early);
}

TEST(ToolRegistryLoad, SecondRegistrationReplacesAndKeepsPlace) {
    ToolRegistry::reset_for_tests(std::vector<std::string>{});
    add_tool("one", 30, [](const Json&, SharedToolState*) { return ToolResult("v1"); });
    add_tool("two", 30, [](const Json&, SharedToolState*) { return ToolResult("two"); });
    add_tool("one", 30, [](const Json&, SharedToolState*) { return ToolResult("v2"); });
    auto schemas = ToolRegistry::all_schemas();
    ASSERT_EQ(schemas.size(), 2u);
    EXPECT_EQ(schemas[0]["name"], "one");
    EXPECT_EQ(schemas[1]["name"], "two");
    EXPECT_EQ(ToolRegistry::execute("one", Json::object()), "v2");
}

TEST(ToolRegistryLoad, SchemaKeysInOrderAndComputedAfresh) {
    ToolRegistry::reset_for_tests(std::vector<std::string>{"fake_alpha"});
    auto tool = ToolRegistry::get("alpha");
    ASSERT_NE(tool, nullptr);
    const int before = g_schema_calls.load();
    Json s = tool->schema();
    tool->schema();
    EXPECT_EQ(g_schema_calls.load(), before + 2);
    EXPECT_EQ(s.dump(), R"({"name":"alpha","description":"first","input_schema":{"type":"object","properties":{}}})");
}

// ---- running calls ----------------------------------------------------------

class ToolRegistryRun : public testing::Test {
protected:
    void SetUp() override { ToolRegistry::reset_for_tests(std::vector<std::string>{}); }
};

TEST_F(ToolRegistryRun, UnknownToolInstantToolThrowingToolAndNoneResult) {
    add_tool("instant", 30, [](const Json& in, SharedToolState*) { return ToolResult("got " + in["x"].dump()); });
    add_tool("thrower", 30, [](const Json&, SharedToolState*) -> ToolResult { throw std::runtime_error("boom"); });
    add_tool("empty_thrower", 30, [](const Json&, SharedToolState*) -> ToolResult { throw std::runtime_error(""); });
    add_tool("odd_thrower", 30, [](const Json&, SharedToolState*) -> ToolResult { throw 42; });
    add_tool("none", 30, [](const Json&, SharedToolState*) { return ToolResult(); });
    // A tool that answers with text and says the call failed.
    add_tool("reporter", 30, [](const Json&, SharedToolState* s) {
        report_failure(s);
        return ToolResult("it did not work");
    });

    // `failed`: what the caller's flag says afterwards.
    struct Case { std::string name; Json expected; bool failed; };
    const std::vector<Case> cases = {
        {"missing", "Error: tool 'missing' not found", true},
        {"instant", "got 7", false},
        {"thrower", "Error: boom", true},
        {"empty_thrower", "Error: ", true},
        {"odd_thrower", "Error: no result", true},
        {"none", nullptr, false},
        {"reporter", "it did not work", true},
    };
    for (const auto& c : cases) {
        SharedToolState state;
        state.failed = std::make_shared<std::atomic<bool>>(false);
        auto got = run(c.name, Json{{"x", 7}}, &state);
        EXPECT_EQ(got.result, c.expected) << c.name;
        EXPECT_TRUE(got.events.empty()) << c.name;
        EXPECT_EQ(state.failed->load(), c.failed) << c.name;
        // Without a flag from the caller the answers are the same.
        EXPECT_EQ(run(c.name, Json{{"x", 7}}).result, c.expected) << c.name;
    }
}

TEST_F(ToolRegistryRun, RefusesInputThatIsNotAnObject) {
    add_tool("instant", 30, [](const Json&, SharedToolState*) { return ToolResult("x"); });
    EXPECT_THROW(ToolRegistry::execute("instant", Json::array({1})), std::invalid_argument);
    EXPECT_THROW(ToolRegistry::execute("instant", Json(3)), std::invalid_argument);
}

TEST_F(ToolRegistryRun, TimeOutFreesTheCallerWhileTheToolRunsOn) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto late_events = std::make_shared<std::atomic<int>>(0);
    // The tool runs until the test has seen the caller freed.
    auto release = std::make_shared<std::promise<void>>();
    add_tool("sleepy", 1, [finished, gate = release->get_future().share()](const Json&, SharedToolState* st) {
        gate.wait();
        st->callback(Json("late"));
        finished->store(true);
        return ToolResult("too late");
    });
    SharedToolState caller;
    caller.callback = [late_events](const ProgressEvent&) { ++*late_events; };
    auto got = run("sleepy", Json::object(), &caller);
    EXPECT_EQ(got.result, "Error: sleepy timed out after 1s");
    EXPECT_FALSE(finished->load());
    EXPECT_TRUE(got.events.empty());
    // The abandoned thread still feeds the caller's own sink and ends cleanly.
    release->set_value();
    while (!finished->load()) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(late_events->load(), 1);
}

TEST_F(ToolRegistryRun, EventsKeepComingPastTheDeadlineThenTimeOut) {
    // Each event carries how long after the start it was emitted.
    // After its events the tool waits until the caller has given up on it.
    auto release = std::make_shared<std::promise<void>>();
    add_tool("chatty", 1, [gate = release->get_future().share()](const Json&, SharedToolState* st) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) {  // about twice the deadline
            const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
            st->callback(Json{{"i", i}, {"t", t.count()}});
            std::this_thread::sleep_for(10ms);
        }
        gate.wait();
        return ToolResult("done");
    });
    auto got = run("chatty");
    release->set_value();
    ASSERT_FALSE(got.events.empty());
    for (std::size_t i = 0; i < got.events.size(); ++i) EXPECT_EQ(got.events[i]["i"], i);
    // Events emitted after the deadline were still handed on.
    EXPECT_GT(got.events.back()["t"].get<double>(), 1.0);
    EXPECT_EQ(got.result, "Error: chatty timed out after 1s");
}

TEST_F(ToolRegistryRun, EventsArriveInOrderBeforeTheValue) {
    add_tool("steps", 30, [](const Json&, SharedToolState* st) {
        for (int i = 0; i < 200; ++i) st->callback(Json{{"step", i}});
        return ToolResult("finished");
    });
    auto got = run("steps");
    ASSERT_EQ(got.events.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got.events[i]["step"], i);
    EXPECT_EQ(got.result, "finished");
}

TEST_F(ToolRegistryRun, NoDeadlineWaitsForTheTool) {
    add_tool("patient", std::nullopt, [](const Json&, SharedToolState*) {
        std::this_thread::sleep_for(1500ms);
        return ToolResult("eventually");
    });
    add_tool("zero", 0, [](const Json&, SharedToolState*) {
        std::this_thread::sleep_for(1200ms);
        return ToolResult("zero means none");
    });
    EXPECT_EQ(ToolRegistry::execute("patient", Json::object()), "eventually");
    EXPECT_EQ(ToolRegistry::execute("zero", Json::object()), "zero means none");
}

TEST_F(ToolRegistryRun, SharedStateIsCopiedButItsListsAreShared) {
    add_tool("stateful", 30, [](const Json&, SharedToolState* st) {
        st->conv_id = "changed by tool";
        st->attached_blocks_buffer->append(Json{{"type", "input_text"}, {"text", "hi"}});
        st->callback(Json("e1"));
        st->callback(Json("e2"));
        return ToolResult(st->call_id.value_or(""));
    });
    std::vector<Json> seen_by_caller_sink;
    std::thread::id sink_thread;
    SharedToolState caller;
    caller.call_id = "call-1";
    caller.conv_id = "conv-1";
    caller.attached_blocks_buffer = std::make_shared<zephra::tools::BlockBuffer>();
    caller.callback = [&](const ProgressEvent& e) {
        seen_by_caller_sink.push_back(e);
        sink_thread = std::this_thread::get_id();
        throw std::runtime_error("sink failure is swallowed");
    };
    auto got = run("stateful", Json::object(), &caller);
    EXPECT_EQ(got.result, "call-1");
    EXPECT_EQ(got.events, (std::vector<Json>{"e1", "e2"}));
    EXPECT_EQ(seen_by_caller_sink, (std::vector<Json>{"e1", "e2"}));
    EXPECT_NE(sink_thread, std::this_thread::get_id());
    EXPECT_EQ(caller.conv_id, "conv-1");
    EXPECT_EQ(caller.attached_blocks_buffer->size(), 1u);

    // execute drops the events but the caller's own sink still sees them.
    seen_by_caller_sink.clear();
    EXPECT_EQ(ToolRegistry::execute("stateful", Json::object(), &caller), "call-1");
    EXPECT_EQ(seen_by_caller_sink.size(), 2u);
}

TEST_F(ToolRegistryRun, StopCheckAbandonsTheCall) {
    auto release = std::make_shared<std::promise<void>>();
    add_tool("long", std::nullopt, [gate = release->get_future().share()](const Json&, SharedToolState* st) {
        st->callback(Json("first"));
        gate.wait();  // runs on until the test is done with the call
        return ToolResult("never seen");
    });
    std::vector<Json> events;
    auto result = ToolRegistry::execute_iter(
        "long", Json::object(), nullptr, [&](const ProgressEvent& e) { events.push_back(e); },
        [&] { return !events.empty(); });
    release->set_value();
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(events, (std::vector<Json>{"first"}));
}

// A tool the caller gave up on (stopped, or past its deadline) sees its own
// should_stop turn true, so it can end its work instead of running on.
TEST_F(ToolRegistryRun, AbandonedToolSeesItsStopCheck) {
    struct Case {
        const char* name;
        std::optional<double> timeout;
        bool caller_stops;
    } cases[] = {{"stopped", std::nullopt, true}, {"late", 0.3, false}};
    for (const auto& c : cases) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        add_tool(c.name, c.timeout, [ended](const Json&, SharedToolState* st) {
            st->callback(Json("working"));
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            while (!st->should_stop() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(5ms);
            ended->store(true);
            return ToolResult("ended");
        });
        bool seen = false;
        ToolRegistry::execute_iter(
            c.name, Json::object(), nullptr, [&](const ProgressEvent&) { seen = true; },
            [&] { return c.caller_stops && seen; });
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!ended->load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(ended->load()) << c.name;
    }
}

TEST(SharedToolStateJson, RoundTripsItsDataMembers) {
    SharedToolState s;
    s.call_id = "c";
    s.conv_id = "v";
    s.image_refs = std::make_shared<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"f1", "http://x/1.png"}});
    Json j = s;
    EXPECT_EQ(j.dump(), R"({"call_id":"c","conv_id":"v","image_refs":{"f1":"http://x/1.png"}})");
    SharedToolState back = j.get<SharedToolState>();
    EXPECT_EQ(back.conv_id, "v");
    EXPECT_EQ(back.image_refs->at("f1"), "http://x/1.png");
}

TEST(ToolArgs, TruthAndText) {
    for (const Json& v : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
        EXPECT_FALSE(zephra::tools::is_truthy(v)) << v.dump();
    for (const Json& v : {Json(true), Json(1), Json("false"), Json::array({0}), Json{{"a", 1}}})
        EXPECT_TRUE(zephra::tools::is_truthy(v)) << v.dump();
    Json in = {{"p", "x"}, {"n", 5}, {"z", 0}};
    EXPECT_EQ(zephra::tools::text_arg(in, "p"), "x");
    EXPECT_EQ(zephra::tools::text_arg(in, "z"), "");
    EXPECT_EQ(zephra::tools::text_arg(in, "absent"), "");
    EXPECT_THROW(zephra::tools::text_arg(in, "n"), std::invalid_argument);
    EXPECT_EQ(zephra::tools::seconds_text(30), "30");
    EXPECT_EQ(zephra::tools::seconds_text(0.25), "0.25");
}
