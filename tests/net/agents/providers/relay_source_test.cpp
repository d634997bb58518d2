// RelaySource through the real request engine and gateway client, against
// the loopback fake gateway.

#include "app/agents/agent_prompts.h"
#include "app/agents/providers/relay_source.h"
#include "app/backend/model_link.h"
#include "app/tools/base.h"
#include "support/gateway_fixture.h"

#include <QRegularExpression>

#include <atomic>
#include <thread>
#include <cstdlib>

using namespace zephra;
using namespace zephra::agents::providers;
using namespace zephra::test;
using namespace std::chrono_literals;

namespace {

struct Relay : GatewayFixture {
    std::vector<StreamEvent> events;
    std::string console;

    void SetUp() override {
        GatewayFixture::SetUp();
        ::unsetenv("OVIK_INLINE_IMAGES");
    }

    EventSink collect() {
        return [this](const StreamEvent& e) { events.push_back(e); };
    }
    static StreamRequest request(Json items = Json::array({Json{{"role", "user"}, {"content", "hi"}}})) {
        StreamRequest r;
        r.model = "pro";
        r.input_msgs = std::move(items);
        r.enable_thinking = false;
        return r;
    }
    // Streams one request, keeping what the console got.
    ProviderResponse run(RelaySource& p, StreamRequest r, const StopCheck& stop = {}) {
        ::testing::internal::CaptureStdout();
        try {
            ProviderResponse resp = p.stream_response(std::move(r), collect(), stop);
            console = ::testing::internal::GetCapturedStdout();
            return resp;
        } catch (...) {
            console = ::testing::internal::GetCapturedStdout();
            throw;
        }
    }
    // The error text a failing stream ends with.
    std::string failure(RelaySource& p, StreamRequest r) {
        try {
            run(p, std::move(r));
        } catch (const ProviderStopped&) {
            return "<stopped>";
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }
    void reply(std::vector<std::string> pieces) {
        fake.on("POST", kStreamPath, {Reply::stream(std::move(pieces))});
    }
};

Json final_event(Json content_list, Json usage = nullptr) {
    return Json{{"content_list", std::move(content_list)}, {"usage", std::move(usage)}};
}

// A registered tool with a fixed schema.
struct DummyTool final : tools::ToolBase {
    explicit DummyTool(std::string n) : name_(std::move(n)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "does " + name_; }
    std::optional<double> timeout() const override { return 30.0; }
    Json input_schema() const override { return Json{{"type", "object"}, {"properties", Json::object()}}; }
    tools::ToolResult execute(const Json&, tools::SharedToolState*) override { return "ok"; }
    std::string name_;
};

}  // namespace

TEST_F(Relay, PlainStreamedReply) {
    reply({sse("text_delta", "Hel"), sse("text_delta", "lo"), sse("text_delta", ""),
           sse("final", final_event(Json::array({Json{{"type", "text"}, {"text", "Hello"}}}),
                                    Json{{"input_tokens", 1200}, {"output_tokens", 35}, {"cached_tokens", nullptr},
                                         {"cache_creation_input_tokens", 7}}))});
    fake.start();
    backend::ModelLink link(fake.url());
    RelaySource p("pro", link);
    ProviderResponse r = run(p, request());

    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, StreamEvent::TEXT_DELTA);
    EXPECT_EQ(events[0].data, "Hel");
    EXPECT_EQ(events[1].data, "lo");
    EXPECT_EQ(r.id, "gateway");
    EXPECT_EQ(r.text, "Hello");
    EXPECT_EQ(r.raw_output.dump(),
              "[{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"Hello\"}]}]");
    EXPECT_EQ(r.usage.input_tokens, 1200);
    EXPECT_EQ(r.usage.output_tokens, 35);
    EXPECT_EQ(r.usage.cached_tokens, 0);
    EXPECT_EQ(r.usage.cache_creation_tokens, 7);

    // The request: "pro" names neither model nor provider; empty prompt and
    // tool list, and thinking off, leave their members out.
    EXPECT_EQ(fake.requests().at(0).body,
              "{\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}],"
              "\"max_tokens\":16384,\"temperature\":0.0}");

    const auto lines = stdout_lines(console);
    ASSERT_EQ(lines.size(), 2u) << console;
    EXPECT_EQ(lines[0],
              "\x1b[34m[RelaySource] request body: 181 bytes (0.2 KiB, 0.00 MiB) | messages=1 tools=0 | inline=ON\x1b[0m");
    EXPECT_TRUE(QRegularExpression("^\x1b\\[34m\\[RelaySource\\] stream \u2014 TTFT \\d+ms \\| total \\d+\\.\\d\\ds\x1b\\[0m$")
                    .match(QString::fromStdString(lines[1]))
                    .hasMatch())
        << lines[1];
}

TEST_F(Relay, RequestSizeLineGroupsThousands) {
    reply({sse("final", final_event(Json::array()))});
    fake.start();
    ::setenv("OVIK_INLINE_IMAGES", "0", 1);
    backend::ModelLink link(fake.url());
    RelaySource p(std::nullopt, link);
    StreamRequest r = request();
    r.system_prompt = std::string(52139, 'a');  // the record is then 52,318 bytes
    run(p, r);
    EXPECT_EQ(stdout_lines(console).at(0),
              "\x1b[34m[RelaySource] request body: 52,318 bytes (51.1 KiB, 0.05 MiB) | messages=1 tools=0 | "
              "inline=OFF\x1b[0m");
}

TEST_F(Relay, ToolUseStream) {
    const Json input = Json{{"path", "ü.txt"}, {"n", 2}};
    reply({sse("tool_use_start", {{"id", "t1"}, {"name", "doc_open"}}),
           sse("tool_use_input_delta", {{"id", "t1"}, {"partial_json", ""}}),
           sse("tool_use_input_delta", {{"id", "t1"}, {"partial_json", "{\"pa"}}),
           sse("tool_use_end", {{"id", "t1"}, {"name", "doc_open"}, {"input", input}}),
           sse("tool_use_start", {{"name", "grep"}}),
           sse("tool_use_end", {{"name", "grep"}, {"input", Json::object()}}),
           sse("final", final_event(Json::array({Json{{"type", "thinking"}, {"thinking", "hmm"}},
                                                 Json{{"type", "text"}, {"text", "  Opening "}},
                                                 Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "doc_open"},
                                                      {"input", input}},
                                                 Json{{"type", "redacted_thinking"}, {"data", "x"}}}))),
           sse("text_delta", "after final is never read")});
    fake.start();
    backend::ModelLink link(fake.url());
    RelaySource p("pro", link);
    ProviderResponse r = run(p, request());

    std::vector<std::pair<StreamEvent::Kind, Json>> got;
    for (const auto& e : events) got.emplace_back(e.type, e.data);
    const std::vector<std::pair<StreamEvent::Kind, Json>> want = {
        {StreamEvent::TOOL_USE_START, Json{{"name", "doc_open"}, {"id", "t1"}}},
        {StreamEvent::TOOL_USE_INPUT, Json{{"id", "t1"}, {"partial_json", "{\"pa"}}},
        {StreamEvent::TOOL_USE_DONE, Json{{"id", "t1"}, {"name", "doc_open"},
                                          {"input_json", "{\"path\": \"ü.txt\", \"n\": 2}"}}},
        {StreamEvent::TOOL_USE_START, Json{{"name", "grep"}, {"id", ""}}},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.streamed_tool_use_start_ids, (std::set<std::string>{"t1", ""}));
    EXPECT_EQ(r.streamed_tool_use_done_ids, (std::set<std::string>{"t1"}));
    EXPECT_EQ(r.text, "Opening");
    ASSERT_EQ(r.tool_calls.size(), 1u);
    EXPECT_EQ(r.tool_calls[0].call_id, "t1");
    EXPECT_EQ(r.tool_calls[0].arguments, "{\"path\": \"ü.txt\", \"n\": 2}");
    // Thinking blocks are not carried into the history items.
    EXPECT_EQ(utils::dump_text(r.raw_output),
              "[{\"type\": \"message\", \"role\": \"assistant\", \"content\": [{\"type\": \"output_text\", \"text\": "
              "\"Opening\"}]}, {\"type\": \"function_call\", \"name\": \"doc_open\", \"arguments\": \"{\\\"path\\\": "
              "\\\"ü.txt\\\", \\\"n\\\": 2}\", \"call_id\": \"t1\"}]");
}

TEST_F(Relay, ErrorEventsEndTheCall) {
    struct Case {
        Json data;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Json{{"code", 4001}, {"message", "over quota"}}, "4001 error"},
        {Json{{"code", "  quota "}}, "quota error"},
        {Json{{"message", "no code"}}, "error"},
        {Json("not an object"), "error"},
    };
    fake.start();
    backend::ModelLink link(fake.url());
    RelaySource p("pro", link);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        events.clear();
        reply({sse("text_delta", "partial"), sse("error", c.data), sse("final", final_event(Json::array()))});
        EXPECT_EQ(failure(p, request()), c.text);
        // What was streamed before the error stays streamed.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].data, "partial");
    }
}

TEST_F(Relay, StreamWithoutFinal) {
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("other", "x"), sse("tool_use_start", {{"id", "t9"}, {"name", "grep"}})}),
             Reply::stream({sse("text_delta", "Hi"),
                            sse("tool_use_end", {{"id", "t2"}, {"name", "grep"}, {"input", {{"q", "x"}}}}),
                            sse("tool_use_end", {{"name", "anon"}})})});
    fake.start();
    backend::ModelLink link(fake.url());
    RelaySource p("pro", link);

    EXPECT_EQ(failure(p, request()), "Stream ended without final event");

    events.clear();
    ProviderResponse r = run(p, request());
    EXPECT_EQ(r.text, "Hi");
    ASSERT_EQ(r.tool_calls.size(), 2u);
    EXPECT_EQ(r.tool_calls[0].call_id, "t2");
    EXPECT_EQ(r.tool_calls[0].arguments, "{\"q\": \"x\"}");
    EXPECT_EQ(r.tool_calls[1].call_id, "");
    EXPECT_EQ(r.tool_calls[1].name, "anon");
    EXPECT_EQ(r.tool_calls[1].arguments, "{}");
    EXPECT_EQ(r.usage.output_tokens, 0);
    const auto lines = stdout_lines(console);
    ASSERT_EQ(lines.size(), 3u) << console;
    EXPECT_EQ(lines[1], "\x1b[33m[RelaySource] stream ended without final event \u2014 synthesized from 1 text "
                        "delta(s) and 2 tool_use_end(s)\x1b[0m");
}

TEST_F(Relay, OddUsageFieldsCountAsZeroAndKeepTheReply) {
    reply({sse("final", final_event(Json::array({Json{{"type", "text"}, {"text", "done"}}}),
                                    Json{{"input_tokens", "12"}, {"output_tokens", 10.9}, {"cached_tokens", "lots"},
                                         {"cache_creation_input_tokens", Json::array({1})}}))});
    fake.start();
    backend::ModelLink link(fake.url());
    RelaySource p("pro", link);
    ProviderResponse r = run(p, request());
    EXPECT_EQ(r.text, "done");
    EXPECT_EQ(r.usage.input_tokens, 12);
    EXPECT_EQ(r.usage.output_tokens, 10);
    EXPECT_EQ(r.usage.cached_tokens, 0);
    EXPECT_EQ(r.usage.cache_creation_tokens, 0);
    const auto lines = stdout_lines(console);
    ASSERT_EQ(lines.size(), 4u) << console;
    EXPECT_EQ(lines[1], "\x1b[33m[RelaySource] usage field cached_tokens is not a whole number (lots) \u2014 counted "
                        "as 0\x1b[0m");
    EXPECT_EQ(lines[2], "\x1b[33m[RelaySource] usage field cache_creation_input_tokens is not a whole number ([1]) "
                        "\u2014 counted as 0\x1b[0m");
}

TEST_F(Relay, TaskAndTeachRequestBodies) {
    tools::ToolRegistry::reset_for_tests(std::vector<std::string>{});
    for (const char* n : {"recall_write", "doc_open", "grep"})
        tools::ToolRegistry::register_tool(std::make_shared<DummyTool>(n));
    fake.on("POST", kStreamPath, {Reply::stream({sse("final", final_event(Json::array()))})});
    fake.start();
    backend::ModelLink link(fake.url());

    auto tool_json = [](const char* n) {
        return "{\"name\":\"" + std::string(n) + "\",\"description\":\"does " + n +
               "\",\"input_schema\":{\"type\":\"object\",\"properties\":{}}}";
    };
    const Json items = Json::array({Json{{"role", "user"}, {"content", "go"}}});

    // Task mode: thinking off, the caller's temperature, a model the back end
    // does not pick by itself.
    RelaySource task("gpt-5.5", link);
    StreamRequest t = request(items);
    t.model = "gpt-5.5";
    t.system_prompt = "task prompt";
    t.tools = task.format_tools(Json(agents::registered_tool_schemas(agents::TASK_TOOLS)), false);
    t.temperature = 0.3;
    run(task, t);
    EXPECT_EQ(fake.requests().at(0).body,
              "{\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"go\"}]}],"
              "\"model\":\"gpt-5.5\",\"provider\":\"openai\",\"max_tokens\":16384,\"temperature\":0.3,"
              "\"system_prompt\":\"task prompt\",\"tools\":[" + tool_json("grep") + "," + tool_json("doc_open") + "]}");

    // Teach mode: thinking on forces temperature 1.0 and sends its budget.
    RelaySource teach("pro", link);
    StreamRequest s = request(items);
    s.system_prompt = "teach prompt";
    s.tools = teach.format_tools(Json(agents::registered_tool_schemas(agents::TEACH_TOOLS)), false);
    s.temperature = 0.3;
    s.enable_thinking = true;
    run(teach, s);
    EXPECT_EQ(fake.requests().at(1).body,
              "{\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"go\"}]}],"
              "\"max_tokens\":16384,\"temperature\":1.0,\"system_prompt\":\"teach prompt\",\"tools\":[" +
                  tool_json("grep") + "," + tool_json("doc_open") + "," + tool_json("recall_write") +
                  "],\"thinking_config\":{\"enabled\":true,\"budget_tokens\":8192}}");
    tools::ToolRegistry::reset_for_tests();
}

TEST_F(Relay, HistoryConversionInTheRequest) {
    // Thinking never reaches the history, images travel as base64 or url
    // sources, tool calls and their outputs as paired blocks.
    const Json items = Json::array({
        Json{{"role", "user"},
             {"content", Json::array({Json{{"type", "input_text"}, {"text", "look"}},
                                      Json{{"type", "input_image"}, {"image_url", "data:image/png;base64,QUJD"}},
                                      Json{{"type", "input_image"}, {"image_url", "https://h/x.webp"}}})}},
        Json{{"type", "reasoning"}, {"summary", Json::array()}},
        Json{{"type", "message"}, {"role", "assistant"},
             {"content", Json::array({Json{{"type", "output_text"}, {"text", "ok"}}})}},
        Json{{"type", "function_call"}, {"name", "grep"}, {"arguments", "{\"q\": 1}"}, {"call_id", "c1"}},
        Json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "found"},
             {"image_urls", Json::array({"https://h/y.png"})}},
    });
    reply({sse("final", final_event(Json::array()))});
    fake.start();
    backend::ModelLink link(fake.url());
    RelaySource p("pro", link);
    run(p, request(items));
    EXPECT_EQ(body()["messages"].dump(),
              "[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"look\"},"
              "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"QUJD\"}},"
              "{\"type\":\"image\",\"source\":{\"type\":\"url\",\"url\":\"https://h/x.webp\"}}]},"
              "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"},"
              "{\"type\":\"tool_use\",\"id\":\"c1\",\"name\":\"grep\",\"input\":{\"q\":1}}]},"
              "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"c1\",\"content\":["
              "{\"type\":\"text\",\"text\":\"found\"},{\"type\":\"image\",\"source\":{\"type\":\"url\",\"url\":"
              "\"https://h/y.png\"}}]}]}]");
    EXPECT_NE(stdout_lines(console).at(0).find("| messages=3 tools=0 |"), std::string::npos) << console;
}

TEST_F(Relay, GatewayFailuresAreRuntimeErrorsWithTheSameText) {
    fake.on("POST", kStreamPath, {Reply::with_status(429)});
    fake.start();
    backend::ModelLink link(fake.url());
    RelaySource p("pro", link);
    try {
        run(p, request());
        ADD_FAILURE() << "no error";
    } catch (const backend::ModelLinkError&) {
        ADD_FAILURE() << "the gateway client's own error type escaped";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "You have reached your usage quota. To continue using Zephra, please contact customer support.");
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause";
        } catch (const backend::ModelLinkError& cause) {
            EXPECT_EQ(cause.status, 429);
        }
    }
}

TEST_F(Relay, StopClosesTheStreamPromptlyAndIsNeverRetried) {
    Reply r = Reply::stream({sse("text_delta", "first")});
    r.hold_open = true;
    fake.on("POST", kStreamPath, {r});
    fake.start();
    backend::ModelLink link(fake.url());
    RelaySource p("pro", link);
    std::atomic<bool> stop{false};
    EXPECT_THROW(p.stream_response(request(), [&](const StreamEvent&) { stop = true; }, [&] { return stop.load(); }),
                 ProviderStopped);
    // The connection is already closed when the call returns: the fake sees
    // it at its next write.
    EXPECT_TRUE(fake.wait_disconnects(1, 100ms));
    EXPECT_EQ(fake.count(kStreamPath), 1u);
    EXPECT_TRUE(sleeps.empty());

    // A stop requested from another thread while the gateway is silent.
    Reply silent;
    silent.hold_open = true;
    fake.on("POST", kStreamPath, {silent});
    std::atomic<bool> later{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        later = true;
    });
    EXPECT_THROW(p.stream_response(request(), collect(), [&] { return later.load(); }), ProviderStopped);
    stopper.join();
    EXPECT_TRUE(fake.wait_disconnects(2, 100ms));
    EXPECT_EQ(fake.count(kStreamPath), 2u);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(Relay, OneShotResponse) {
    fake.on("POST", kSimplePath, {Reply::envelope({{"content", " verdict "}}), Reply::with_status(500)});
    fake.start();
    backend::ModelLink link(fake.url());
    RelaySource p("pro", link);
    OneShotRequest q;
    q.model = "claude-opus-4";
    q.system_prompt = "";
    q.input_msgs = Json::array({Json{{"role", "user"}, {"content", "check"}}});
    EXPECT_EQ(p.create_response(q), " verdict ");
    EXPECT_EQ(fake.requests().at(0).path, kSimplePath);
    EXPECT_EQ(fake.requests().at(0).body,
              "{\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"check\"}]}],"
              "\"model\":\"claude-opus-4\",\"provider\":\"anthropic\",\"max_tokens\":4096}");

    q.model = "pro";
    q.system_prompt = "judge";
    try {
        p.create_response(q);
        ADD_FAILURE() << "no error";
    } catch (const backend::ModelLinkError&) {
        ADD_FAILURE() << "the gateway client's own error type escaped";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "500 error");
    }
    EXPECT_EQ(fake.requests().at(1).body,
              "{\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"check\"}]}],"
              "\"max_tokens\":4096,\"system_prompt\":\"judge\"}");
}

TEST_F(Relay, ProviderBoundToTheProcessClientFollowsTheEndpointMap) {
    reply({sse("final", final_event(Json::array({Json{{"type", "text"}, {"text", "via map"}}})))});
    fake.start();
    write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
    RelaySource p;
    EXPECT_EQ(&p.llm(), &backend::get_model_link());
    EXPECT_EQ(run(p, request()).text, "via map");
}
