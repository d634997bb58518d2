// An outside task runs as a turn of a new task conversation in the main
// window, against the loopback gateway, and its result record (with the
// post-task screenshot) is collected once through the bridge.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "app/chat/chat_worker.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/mcp/bridge.h"
#include "support/gateway_fixture.h"
#include "ui/chat/chat_widget.h"
#include "ui/main_window.h"
#include "app/chat/mcp_task_run.h"
#include "ui/sidebar/sidebar.h"

namespace zephra::ui {
namespace {

using test::Reply;
using test::sse;

struct McpTaskInWindow : test::GatewayFixture {
    void SetUp() override {
        GatewayFixture::SetUp();
        reset_chat_agent_makers();
        paths::reload_for_tests();
        net_hooks().api_base = [this] { return fake.url(); };
        fake.on("POST", "/api/v1/memory/list", {Reply::envelope({{"entries", Json::array()}})});
        account_profile_source() = [] { return AccountProfile{"tester", "", "u-1"}; };
    }
    void TearDown() override {
        reset_chat_agent_makers();
        GatewayFixture::TearDown();
    }
    void point_at_fake() {
        fake.start();
        test::write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
    }
};

TEST_F(McpTaskInWindow, TaskRunsAsATurnAndItsResultIsCollectedOnce) {
    const Json final_ev = {{"content_list", Json::array({Json{{"type", "text"}, {"text", "Calculator is open."}}})},
                           {"usage", Json{{"input_tokens", 5}, {"output_tokens", 3}}}};
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("text_delta", "Calculator "), sse("text_delta", "is open."), sse("final", final_ev)})});
    point_at_fake();
    mcp_screenshot_source() = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h) + "-png"; };

    paths::set_current_user("tester", std::string("u-1"));
    MainWindow w;
    w.show();
    QApplication::processEvents();
    ASSERT_NE(w.store(), nullptr);
    const std::size_t before = w.store()->conversations.size();

    const std::string id = mcp::bridge().start("open   the\ncalculator app and type a long number", "  ");
    EXPECT_EQ(mcp::bridge().poll(id)["status"], "running");
    Json result;
    for (int i = 0; i < 600; ++i) {
        QTest::qWait(50);
        result = mcp::bridge().poll(id);
        if (result["status"] != "running") break;
    }
    ASSERT_EQ(result["status"], "completed") << result.dump();
    EXPECT_EQ(result["summary"], "Calculator is open.");
    EXPECT_EQ(result["error"], nullptr);
    EXPECT_EQ(result["screenshots"],
              Json::array({Json{{"caption", "post-task screen state"}, {"data", "1280x720-png"}}}));
    EXPECT_EQ(mcp::bridge().poll(id)["status"], "failed");  // collected once

    ASSERT_EQ(w.store()->conversations.size(), before + 1);
    const auto conv = w.store()->conversations.front();
    EXPECT_EQ(conv->title, "MCP: open the calculator app and ty\u2026");
    EXPECT_EQ(conv->mode, "task");
    ASSERT_GE(conv->messages.size(), 1u);
    EXPECT_EQ(conv->messages[0]["content"], "open   the\ncalculator app and type a long number");
    EXPECT_EQ(w.sidebar()->current_id().toStdString(), conv->id);
}

TEST_F(McpTaskInWindow, StoppingTheTaskWritesACancelledResult) {
    // The gateway holds the stream open until the test lets it go.
    test::Gate gate;
    Reply held = Reply::stream({sse("text_delta", "working"), sse("text_delta", " more")});
    held.gates = {nullptr, &gate};
    held.hold_open = true;
    fake.on("POST", kStreamPath, {held});
    point_at_fake();
    mcp_screenshot_source() = [](int, int) { return std::string(); };
    paths::set_current_user("tester", std::string("u-1"));
    MainWindow w;
    w.show();
    QApplication::processEvents();
    const std::string id = mcp::bridge().start("long task", "");
    QTRY_VERIFY(w.chat() && w.chat()->worker_for(QString::fromStdString(w.store()->conversations.front()->id)));
    ChatWorker* worker = w.chat()->worker_for(QString::fromStdString(w.store()->conversations.front()->id));
    // A stop that cuts every connection of the worker, as the chat's stop
    // button does.
    worker->disconnect();
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->stop();
    gate.open();
    Json result;
    for (int i = 0; i < 600; ++i) {
        QTest::qWait(50);
        result = mcp::bridge().poll(id);
        if (result["status"] != "running") break;
    }
    EXPECT_EQ(result["status"], "partial");
    EXPECT_EQ(result["error"], "Task was cancelled");
    // The gate lives on this test's stack: stop the server (its handlers
    // joined) before the gate goes.
    fake.stop();
}

}  // namespace
}  // namespace zephra::ui
