// A turn whose reply is a computer call clicks a probe window through the
// real desktop control, against the loopback gateway, and sends the next
// request with the new screenshot.
#include "app/agents/agent_base.h"
#include "app/agents/history_keeper.h"
#include "app/agents/providers/relay_source.h"
#include "app/tools/base.h"
#include "app/tools/desktop/desk_control.h"
#include "support/gateway_fixture.h"
#include "support/probe_window.h"
#include "support/x_display.h"

#include <QByteArray>
#include <QImage>

#include <cstdlib>

namespace zephra::test {
namespace {

namespace dc = tools::desk_control;

class ComputerAgent final : public agents::AgentBase {
public:
    ComputerAgent() : AgentBase(std::make_shared<agents::providers::RelaySource>(std::string("pro")), std::string("pro")) {}
    std::string system_prompt() override { return "operate the desktop"; }
    std::vector<Json> get_tools() override { return {}; }
    bool use_computer() const override { return true; }
};

struct ComputerTurn : GatewayFixture {
    void SetUp() override {
        GatewayFixture::SetUp();
        ::setenv("OVIK_INLINE_IMAGES", "1", 1);
        ::setenv("QT_XCB_NO_XI2", "1", 1);  // the probe reads core pointer events
        tools::ToolRegistry::reset_for_tests(std::vector<std::string>{});
        dc::reset_for_tests();
        agents::set_desk_control(dc::make_desk_control());  // the real one, as the chat installs it
    }
    void TearDown() override {
        dc::reset_for_tests();  // its X connection closes before the server goes
        display.reset();
        ::unsetenv("OVIK_INLINE_IMAGES");
        tools::ToolRegistry::reset_for_tests();
        agents::set_desk_control(nullptr);
        dc::reset_for_tests();
        GatewayFixture::TearDown();
    }
    std::unique_ptr<XDisplay> display;
};

Json final_of(Json content) {
    return Json{{"content_list", std::move(content)}, {"usage", Json{{"input_tokens", 1}, {"output_tokens", 1}}}};
}

TEST_F(ComputerTurn, AClickReachesTheProbeAndTheNextRequestCarriesTheScreenshot) {
    display = std::make_unique<XDisplay>(1920, 1080);
    ASSERT_TRUE(display->ok());
    ProbeWindow::Options o;
    o.x = 0, o.y = 0, o.width = 1920, o.height = 1080, o.color = "808000";
    ProbeWindow probe(o);
    ASSERT_TRUE(probe.ready());

    const Json click = {
        {"actions", Json::array({Json{{"action", "left_click"}, {"coordinate", Json::array({640, 360})}}})}};
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("final", final_of(Json::array({Json{{"type", "tool_use"},
                                                                     {"id", "cu1"},
                                                                     {"name", "computer"},
                                                                     {"input", click}}})))}),
             Reply::stream({sse("text_delta", "Clicked."),
                            sse("final", final_of(Json::array({Json{{"type", "text"}, {"text", "Clicked."}}})))})});
    fake.start();
    write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");

    ComputerAgent agent;
    auto history = std::make_shared<agents::HistoryKeeper>();
    const Json go = {{"role", "user"}, {"content", "click the middle"}};
    std::vector<agents::StreamEvent> events;
    testing::internal::CaptureStdout();
    agent.stream_chat(Json::array({go}), [&](const agents::StreamEvent& e) { events.push_back(e); }, {}, history, go);
    testing::internal::GetCapturedStdout();

    const Json press = probe.wait_for_event("button_press");
    ASSERT_FALSE(press.is_null());
    EXPECT_EQ(press.value("root_x", -1), 960);
    EXPECT_EQ(press.value("root_y", -1), 540);
    EXPECT_EQ(press.value("button", 0), 1);

    std::vector<Json> bodies;
    for (const Recorded& r : fake.requests())
        if (r.path == kStreamPath) bodies.push_back(Json::parse(r.body));
    ASSERT_EQ(bodies.size(), 2u);
    // The tool result of the second request carries the new screenshot.
    std::string data;
    for (const Json& m : bodies[1].at("messages"))
        if (m.value("role", "") == "user" && m["content"].is_array())
            for (const Json& block : m["content"])
                if (block.value("type", "") == "image") data = block["source"].value("data", "");
    ASSERT_FALSE(data.empty()) << bodies[1].dump().substr(0, 2000);
    QImage shot;
    ASSERT_TRUE(shot.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(data))));
    EXPECT_EQ(shot.size(), QSize(1280, 720));
    bool final_seen = false;
    for (const auto& e : events) final_seen = final_seen || e.type == agents::StreamEvent::FINAL;
    EXPECT_TRUE(final_seen);
}

}  // namespace
}  // namespace zephra::test
