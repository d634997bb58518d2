#include "app/backend/model_link.h"
#include "app/net/wire_settings.h"
#include "support/gateway_fixture.h"

#include <atomic>

using namespace zephra;
using namespace zephra::backend;
using namespace zephra::test;
using namespace std::chrono_literals;

namespace {

struct ModelLinkTest : GatewayFixture {
    std::vector<GatewayEvent> events;
    GatewayEventSink collect() {
        return [this](const GatewayEvent& ev) { events.push_back(ev); };
    }
    static ChatArgs hello() {
        ChatArgs a;
        a.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
        return a;
    }
    std::vector<std::string> debug_lines() const { return logs.texts("app.clients.model_link"); }
};

Json ev(const std::string& type, const Json& data) { return Json{{"type", type}, {"data", data}}; }

}  // namespace

// ---------------------------------------------------------------------------
// Event stream parsing

TEST_F(ModelLinkTest, ParseBufferTable) {
    const std::string long_bad(500, 'x');
    struct Case {
        const char* name;
        std::string buffer;
        std::vector<Json> events;
        std::string rest;
        std::vector<std::string> debug;
    };
    const std::vector<Case> cases = {
        {"one event and an unfinished line", "data: {\"a\": 1}\ndata: {\"b\"", {Json{{"a", 1}}}, "data: {\"b\"", {}},
        {"CRLF line ends", "data: {\"a\": 1}\r\n\r\ndata: 2\r\n", {Json{{"a", 1}}, Json(2)}, "", {}},
        {"no blank after the colon", "data:{\"a\": 1}\n", {}, "", {}},
        {"blanks only after the prefix", "data:    \n", {}, "", {}},
        {"DONE marker", "data: [DONE]\n", {}, "", {"[ModelLink] skip invalid SSE JSON: [DONE]"}},
        {"long invalid payload is cut to 120 characters", "data: " + long_bad + "\n", {}, "",
         {"[ModelLink] skip invalid SSE JSON: " + long_bad.substr(0, 120)}},
        {"other fields, comments and blank lines",
         "event: x\nid: 3\nretry: 10\n: comment\n\ndata: {\"k\": true}\n", {Json{{"k", true}}}, "", {}},
        {"two data lines are two events", "data: 1\ndata: [1, 2]\n", {Json(1), Json::array({1, 2})}, "", {}},
        {"a blank before the prefix", " data: 1\n", {}, "", {}},
        {"the prefix is case-sensitive", "Data: 1\n", {}, "", {}},
        {"empty buffer", "", {}, "", {}},
        {"payload trimmed", "data:   \"x\"  \n", {Json("x")}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture local;
        auto [got, rest] = ModelLink::_parse_sse_buffer(c.buffer);
        EXPECT_EQ(got, c.events);
        EXPECT_EQ(rest, c.rest);
        EXPECT_EQ(local.texts("app.clients.model_link"), c.debug);
    }
}

TEST_F(ModelLinkTest, EventsArriveAsTheirLineCompletesWhateverTheCut) {
    // One event object cut in the middle of "data: ", in the middle of the
    // JSON text and inside "é" (C3 A9); a second event whose last line has
    // no line end and is handed over when the body ends.
    const std::string event = "data: {\"type\": \"text_delta\", \"data\": \"caf\xC3\xA9\"}\n\n";
    const size_t cut_prefix = 3;
    const size_t cut_json = event.find("text_delta") + 4;
    const size_t cut_char = event.find("\xC3") + 1;
    Gate first_event_seen;
    Reply r = Reply::stream({event.substr(0, cut_prefix), event.substr(cut_prefix, cut_json - cut_prefix),
                             event.substr(cut_json, cut_char - cut_json), event.substr(cut_char),
                             "data: {\"type\": \"final\", \"data\": {}}"});
    r.gates = {nullptr, nullptr, nullptr, nullptr, &first_event_seen};
    fake.on("POST", kStreamPath, {r});
    fake.start();

    ModelLink link(fake.url());
    link.stream_chat(hello(), [&](const GatewayEvent& e) {
        if (events.empty()) {
            // Handed over before the server sent the next piece.
            EXPECT_LT(fake.pieces_sent(), 5);
            first_event_seen.open();
        }
        events.push_back(e);
    });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], ev("text_delta", "caf\xC3\xA9"));
    EXPECT_EQ(events[1], ev("final", Json::object()));
    EXPECT_TRUE(debug_lines().empty());
}

TEST_F(ModelLinkTest, InvalidLinesAreSkippedWithADebugLineAndErrorsPassThrough) {
    fake.on("POST", kStreamPath,
            {Reply::stream({"data: [DONE]\n", sse("error", {{"code", 4001}, {"message", "quota"}}), "  \n"})});
    fake.start();
    ModelLink link(fake.url());
    link.stream_chat(hello(), collect());
    EXPECT_EQ(events, (std::vector<Json>{ev("error", {{"code", 4001}, {"message", "quota"}})}));
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{"[ModelLink] skip invalid SSE JSON: [DONE]"}));
}

// A number beyond a double's range makes the line no JSON: it is skipped like
// any other, and the reply streams on past it.
TEST_F(ModelLinkTest, NumbersBeyondADoubleAreSkippedAndTheStreamGoesOn) {
    std::vector<std::string> pieces = {sse("text_delta", "a")};
    std::vector<std::string> skipped;
    for (const char* number : {"1e999", "-1e999", "1E+400"}) {
        const std::string payload = "{\"type\": \"usage\", \"data\": {\"cost\": " + std::string(number) + "}}";
        pieces.push_back("data: " + payload + "\n");
        pieces.push_back(sse("text_delta", number));
        skipped.push_back("[ModelLink] skip invalid SSE JSON: " + payload);
    }
    pieces.push_back("data: {\"type\": \"usage\", \"data\": {\"cost\": 1.7e308}}\n");
    fake.on("POST", kStreamPath, {Reply::stream(pieces)});
    fake.start();
    ModelLink(fake.url()).stream_chat(hello(), collect());
    EXPECT_EQ(events, (std::vector<Json>{ev("text_delta", "a"), ev("text_delta", "1e999"), ev("text_delta", "-1e999"),
                                         ev("text_delta", "1E+400"), ev("usage", {{"cost", 1.7e308}})}));
    EXPECT_EQ(debug_lines(), skipped);
}

TEST_F(ModelLinkTest, ALineWithoutEndPastTheCapEndsTheCallWithAnError) {
    // A first event, then one line that never ends, in 1 MiB pieces; the
    // server would keep sending long after the cap.
    std::vector<std::string> pieces = {sse("text_delta", "a"), "data: \""};
    const std::string mib(1024 * 1024, 'x');
    for (int i = 0; i < 33; ++i) pieces.push_back(mib);  // twice the 16 MiB cap
    fake.on("POST", kStreamPath, {Reply::stream(pieces)});
    fake.start();
    try {
        ModelLink(fake.url()).stream_chat(hello(), collect());
        ADD_FAILURE() << "no error";
    } catch (const ModelLinkError& e) {
        EXPECT_EQ(std::string(e.what()), "the reply stream sent a line longer than 16 MiB");
    }
    EXPECT_EQ(events, (std::vector<Json>{ev("text_delta", "a")}));
    EXPECT_LT(fake.pieces_sent(), static_cast<int>(pieces.size()));
}

TEST_F(ModelLinkTest, EmptyReplyBodyEndsNormally) {
    fake.on("POST", kStreamPath, {Reply::stream({})});
    fake.start();
    ModelLink(fake.url()).stream_chat(hello(), collect());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(fake.count(kStreamPath), 1u);
}

// ---------------------------------------------------------------------------
// Request body

TEST_F(ModelLinkTest, BodyKeysFollowTheFixedOrder) {
    fake.on("POST", kStreamPath, {Reply::stream({})});
    fake.start();
    ChatArgs a;
    a.tag_id = "tid";
    a.thinking_config = Json{{"enabled", true}, {"budget_tokens", 8192}};
    a.tools = Json::array();
    a.system_prompt = "";
    a.temperature = 0;
    a.max_tokens = 100;
    a.tag = "t";
    a.provider = "openai";
    a.model = "  gpt-5.5 ";
    a.messages = Json::array({Json{{"role", "user"}, {"content", "中文"}}});
    ModelLink(fake.url()).stream_chat(a, collect());

    const Recorded req = fake.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, kStreamPath);
    EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(req.body,
              "{\"messages\":[{\"role\":\"user\",\"content\":\"中文\"}],\"model\":\"gpt-5.5\",\"provider\":\"openai\","
              "\"max_tokens\":100,\"temperature\":0.0,\"system_prompt\":\"\",\"tools\":[],"
              "\"thinking_config\":{\"enabled\":true,\"budget_tokens\":8192},\"tag\":\"t\",\"tag_id\":\"tid\"}");
}

TEST_F(ModelLinkTest, PayloadRoutingAndOptionalMembers) {
    ChatArgs a = hello();
    a.model = "pro";
    a.provider = "anthropic";
    EXPECT_EQ(ModelLink::_build_payload(a), Json({{"messages", a.messages}}));

    a.model = "claude-opus";
    a.provider.reset();
    Json with_extras = ModelLink::_build_payload(a, std::string("u1"), false, Json::object());
    EXPECT_EQ(with_extras.dump(),
              "{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"model\":\"claude-opus\","
              "\"provider\":\"anthropic\",\"usage_id\":\"u1\",\"is_byok\":false,\"byok_keys\":{}}");
}

TEST_F(ModelLinkTest, ArgumentErrorsSendNothing) {
    fake.on("POST", kStreamPath, {Reply::stream({})});
    fake.start();
    ModelLink link(fake.url());
    const std::vector<Json> bad_fields = {
        Json{{"messages", Json::array()}, {"max_tokens", "100"}},
        Json{{"messages", Json::array()}, {"temperature", "hot"}},
        Json{{"messages", "hi"}},
        Json{{"model", "pro"}},
        Json{{"messages", Json::array()}, {"tools", Json::object()}},
        Json{{"messages", Json::array()}, {"thinking_config", Json::array()}},
        Json{{"messages", Json::array()}, {"usage_id", "u"}},
    };
    for (const auto& f : bad_fields) {
        SCOPED_TRACE(f.dump());
        EXPECT_THROW(link.stream_chat(ChatArgs::from_fields(f), collect()), std::invalid_argument);
    }
    ChatArgs no_messages;
    EXPECT_THROW(link.stream_chat(no_messages, collect()), std::invalid_argument);
    EXPECT_THROW(link.simple_chat(no_messages), std::invalid_argument);
    EXPECT_EQ(fake.count(kStreamPath), 0u);

    ChatArgs ok = ChatArgs::from_fields(Json{{"messages", Json::array()}, {"max_tokens", 12.7}, {"temperature", 1},
                                             {"system_prompt", nullptr}});
    EXPECT_EQ(ok.max_tokens, 12);
    EXPECT_EQ(ok.temperature, 1.0);
    EXPECT_FALSE(ok.system_prompt.has_value());
}

// ---------------------------------------------------------------------------
// Simple chat and errors

TEST_F(ModelLinkTest, SimpleReplyText) {
    struct Case {
        Json data;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Json{{"content", ""}, {"text", "from text"}}, "from text"},
        {Json{{"result", 5}}, "5"},
        {Json(nullptr), ""},
        {Json::object(), ""},
        {Json{{"content", ""}, {"text", nullptr}, {"result", 0}, {"message", Json::array()}}, ""},
        {Json("plain reply"), "plain reply"},
        {Json{{"message", "m"}, {"content", "c"}}, "c"},
        {Json(0), ""},
        {Json(3.5), "3.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelLink::_text_from_simple_data(c.data), c.text) << c.data.dump();

    fake.on("POST", kSimplePath, {Reply::envelope({{"content", "hello there"}})});
    fake.start();
    ChatArgs a = hello();
    a.system_prompt = "sys";
    a.max_tokens = 4096;
    EXPECT_EQ(ModelLink(fake.url() + "//").simple_chat(a), "hello there");
    EXPECT_EQ(fake.requests().at(0).path, kSimplePath);
    EXPECT_EQ(body().dump(), "{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"max_tokens\":4096,"
                             "\"system_prompt\":\"sys\"}");
}

TEST_F(ModelLinkTest, EngineFailuresBecomeModelLinkErrors) {
    fake.on("POST", kStreamPath, {Reply::with_status(429)});
    fake.on("POST", kSimplePath, {Reply::json(404, {{"code", 7}, {"msg", "缺少"}})});
    fake.start();
    ModelLink link(fake.url());

    try {
        link.stream_chat(hello(), collect());
        ADD_FAILURE() << "no error";
    } catch (const ModelLinkError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "You have reached your usage quota. To continue using Zephra, please contact customer support.");
        EXPECT_EQ(e.status, 429);
        EXPECT_EQ(sleeps, (std::vector<int>{1, 2, 3}));
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause";
        } catch (const AuthError& cause) {
            EXPECT_EQ(cause.status, 429);
        }
    }

    try {
        link.simple_chat(hello());
        ADD_FAILURE() << "no error";
    } catch (const ModelLinkError& e) {
        EXPECT_EQ(std::string(e.what()), "7 error");
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.data, Json("{\"code\": 7, \"msg\": \"缺少\"}"));
    }
}

TEST_F(ModelLinkTest, AuthErrorConversion) {
    ModelLinkError empty = ModelLink::_auth_error_to_llm(AuthError("", 0));
    EXPECT_EQ(std::string(empty.what()), "error");
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(empty.data.is_null());

    ModelLinkError structured = ModelLink::_auth_error_to_llm(AuthError("7 error", 400, Json{{"code", 7}}));
    EXPECT_EQ(structured.data, Json("{\"code\": 7}"));
    EXPECT_EQ(structured.status, 400);

    ModelLinkError text = ModelLink::_auth_error_to_llm(AuthError("x", 500, Json("raw body")));
    EXPECT_EQ(text.data, Json("raw body"));
}

// ---------------------------------------------------------------------------
// Stop

TEST_F(ModelLinkTest, StopClosesTheStreamAndDropsTheRestOfTheChunk) {
    Reply r = Reply::stream({sse("text_delta", "a") + sse("text_delta", "b")});
    r.hold_open = true;
    fake.on("POST", kStreamPath, {r});
    fake.start();
    std::atomic<bool> stop{false};
    ModelLink(fake.url()).stream_chat(
        hello(),
        [&](const GatewayEvent& e) {
            events.push_back(e);
            stop = true;
        },
        [&] { return stop.load(); });
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(fake.wait_disconnects(1, 100ms));
    EXPECT_EQ(fake.count(kStreamPath), 1u);
    EXPECT_TRUE(sleeps.empty());
}

// ---------------------------------------------------------------------------
// Base URL and the endpoint map

TEST_F(ModelLinkTest, BaseUrlComesFromTheEndpointMapOnce) {
    fake.on("POST", kStreamPath, {Reply::stream({sse("text_delta", "routed")})});
    fake.on("POST", kSimplePath, {Reply::envelope("ok")});
    fake.start();
    write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "//\"}");

    ModelLink& link = get_model_link();
    EXPECT_EQ(link.base_url(), fake.url());
    EXPECT_EQ(&ModelLink::get_instance("http://elsewhere"), &link);
    EXPECT_EQ(link.base_url(), fake.url());
    link.stream_chat(hello(), collect());
    EXPECT_EQ(events, (std::vector<Json>{ev("text_delta", "routed")}));
    EXPECT_EQ(link.simple_chat(hello()), "ok");
    EXPECT_EQ(link.chat_completions(Json{{"messages", Json::array()}})["choices"][0]["message"]["content"], "ok");
    EXPECT_EQ(fake.count(kStreamPath), 1u);
    EXPECT_EQ(fake.count(kSimplePath), 2u);
    // Uploads stay on the production API base.
    EXPECT_EQ(endpoint_map::get_upload_base_url(), BUILD_CONFIG.api_base_url);
}

TEST_F(ModelLinkTest, WithoutAMapTheBuildsServiceUrlIsUsed) {
    EXPECT_EQ(ModelLink().base_url(), BUILD_CONFIG.llm_service_url);
    EXPECT_EQ(ModelLink("").base_url(), BUILD_CONFIG.llm_service_url);
    EXPECT_EQ(ModelLink("http://h:1/x//").base_url(), "http://h:1/x");
}

// ---------------------------------------------------------------------------
// Chat completions

TEST_F(ModelLinkTest, ChatCompletionsBodies) {
    fake.on("POST", kSimplePath, {Reply::envelope("x")});
    fake.start();
    ModelLink link(fake.url());
    struct Case {
        const char* name;
        Json options;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no keywords", Json::object(),
         "{\"messages\":[],\"max_tokens\":null,\"temperature\":null,\"provider\":\"uitars\"}"},
        {"back-end-default id with a provider", Json{{"model", "pro"}, {"provider", "openai"}},
         "{\"messages\":[],\"max_tokens\":null,\"temperature\":null,\"provider\":\"uitars\"}"},
        {"model and provider set by the routing rules",
         Json{{"model", "gpt-5.5"}, {"messages", Json::array({1})}, {"max_tokens", 9}, {"temperature", 0.5},
              {"top_p", 0.9}, {"stream", true}},
         "{\"messages\":[1],\"max_tokens\":9,\"temperature\":0.5,\"model\":\"gpt-5.5\",\"provider\":\"openai\"}"},
        {"a model without a known provider", Json{{"model", "o3"}},
         "{\"messages\":[],\"max_tokens\":null,\"temperature\":null,\"model\":\"o3\"}"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        link.chat_completions(cases[i].options);
        EXPECT_EQ(fake.requests().at(i).body, cases[i].body);
    }
}

TEST_F(ModelLinkTest, ChatCompletionsReplies) {
    const Json with_choices = Json{{"choices", Json::array({Json{{"message", Json{{"content", "c"}}}}})}};
    fake.on("POST", kSimplePath,
            {Reply::envelope(with_choices), Reply::envelope({{"id", "r1"}, {"usage", {{"input_tokens", 3}}},
                                                              {"content", "hi"}}),
             Reply::envelope("bare"), Reply::with_status(400)});
    fake.start();
    ModelLink link(fake.url());
    EXPECT_EQ(link.chat_completions(Json::object()), with_choices);
    EXPECT_EQ(link.chat_completions(Json::object()).dump(),
              "{\"id\":\"r1\",\"choices\":[{\"message\":{\"content\":\"hi\"},\"finish_reason\":\"stop\"}],"
              "\"usage\":{\"input_tokens\":3}}");
    EXPECT_EQ(link.chat_completions(Json::object()).dump(),
              "{\"id\":null,\"choices\":[{\"message\":{\"content\":\"bare\"},\"finish_reason\":\"stop\"}],"
              "\"usage\":null}");
    EXPECT_THROW(link.chat_completions(Json::object()), ModelLinkError);
}
