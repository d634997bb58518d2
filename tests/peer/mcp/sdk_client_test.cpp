// The MCP endpoint and the stdio bridge program against the official MCP
// SDK client from npm, over HTTP and over stdio through pipe_conduit.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <httplib.h>

#include "app/mcp/bridge.h"
#include "app/mcp/life_cycle.h"
#include "app/mcp/server.h"
#include "app/platform/posix/posix_impl.h"
#include "support/browser_stub.h"
#include "support/program_apart.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

#include <chrono>
#include <thread>

namespace zephra::mcp {
namespace {

namespace fs = std::filesystem;
const std::string kPeers = zephra::test::source_dir() + "/tests/peers";
const std::string kConduit = zephra::test::binary_dir() + "/bin/pipe_conduit";

// Plays the main window: finishes each task after it was polled once.
struct FakeWindow : QObject {
    void on_task(const QString& task, const QString&, zephra::mcp::TaskSlotPtr slot) {
        QTimer::singleShot(300, this, [slot, task] {
            Json r = _error_result("");
            r["status"] = "completed";
            r["summary"] = "did: " + task.toStdString();
            r["screenshots"] = Json::array({Json{{"caption", "post-task screen state"}, {"data", "iVBORw0KGgo="}}});
            r["duration"] = 0.3;
            r["error"] = nullptr;
            slot->finish(r);
        });
    }
};

struct SdkClientTest : ::testing::Test {
    std::string node;
    int port = 0;
    test::TempDir scratch{"mcp-sdk"};

    void SetUp() override {
        node = platform::posix_detail::find_on_path("node");
        if (node.empty() || !fs::exists(kPeers + "/node_modules/@modelcontextprotocol/sdk"))
            GTEST_SKIP() << "node or the npm test peers are missing (scripts/install-peers.sh)";
    }
    void serve() {
        port = test::free_loopback_port();
        set_mcp_port_for_tests(port);
        start_mcp_server();
        for (int i = 0; i < 500 && !mcp_server_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(mcp_server_running());
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

    // Runs the SDK client with the steps; one parsed line per step.
    std::vector<Json> run(const std::string& mode, const std::string& target, const Json& steps,
                          const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        const fs::path file = scratch.path() / "steps.json";
        test::write_file(file, steps.dump());
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(QString::fromStdString(node), {QString::fromStdString(kPeers + "/mcp_client.mjs"),
                                               QString::fromStdString(mode), QString::fromStdString(target),
                                               QString::fromStdString(file.string())});
        p.waitForStarted();
        for (int i = 0; i < 3000 && !p.waitForFinished(10); ++i) QCoreApplication::processEvents();
        std::vector<Json> out;
        for (const auto& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
            out.push_back(Json::parse(line.toStdString()));
        if (out.size() != steps.size()) ADD_FAILURE() << p.readAllStandardError().toStdString();
        return out;
    }

    static Json flow() {
        return Json::parse(R"([
          {"op":"list"},
          {"op":"call","name":"run_gui_task","arguments":{"task":"open the calculator"}},
          {"op":"call","name":"get_task_result","arguments":{"task_id":"never-issued"}},
          {"op":"poll","task_id_from":1,"until_not":"running","max":200,"every_ms":50}
        ])");
    }

    void check_flow(const std::vector<Json>& out) {
        ASSERT_EQ(out.size(), 4u);
        const Json& tools = out[0]["tools"];
        ASSERT_EQ(tools.size(), 2u);
        EXPECT_EQ(tools[0]["name"], "run_gui_task");
        EXPECT_EQ(tools[0]["description"], RUN_GUI_TASK_DESCRIPTION);
        EXPECT_EQ(tools[0]["inputSchema"]["required"], Json::array({"task"}));
        EXPECT_EQ(tools[1]["name"], "get_task_result");
        EXPECT_EQ(tools[1]["description"], GET_TASK_RESULT_DESCRIPTION);
        EXPECT_EQ(out[1]["result"]["status"], "started");
        EXPECT_EQ(out[1]["result"]["task_id"].get<std::string>().size(), 16u);
        EXPECT_EQ(out[2]["result"]["error"],
                  "Unknown task_id 'never-issued' \u2014 it may have already been collected");
        EXPECT_EQ(out[3]["result"]["status"], "completed");
        EXPECT_EQ(out[3]["result"]["summary"], "did: open the calculator");
        EXPECT_EQ(out[3]["result"]["screenshots"][0]["caption"], "post-task screen state");
    }
};

TEST_F(SdkClientTest, HttpClientListsToolsRunsATaskAndCollectsItOnce) {
    serve();
    // Before any window: the not-running record.
    const auto before = run("http", url(), Json::parse(R"([{"op":"call","name":"run_gui_task","arguments":{"task":"x"}}])"));
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["result"], _err("Zephra is not running. Please open the app, log in, then retry."));

    FakeWindow w;
    bridge().connect_main_window(&w, &FakeWindow::on_task);
    check_flow(run("http", url(), flow()));
    stop_mcp_server();
}

TEST_F(SdkClientTest, StdioClientThroughPipeConduitSeesTheSame) {
    ASSERT_TRUE(fs::exists(kConduit));
    ZEPHRA_TEST_IN_OWN_NETWORK();
    serve();
    FakeWindow w;
    bridge().connect_main_window(&w, &FakeWindow::on_task);
    // The bridge program finds the endpoint by ZEPHRA_DEV; serve where it
    // looks: this test takes the dev-mode port (its own in a network of its
    // own; elsewhere only when it is free).
    stop_mcp_server();
    for (int i = 0; i < 500 && mcp_server_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    set_mcp_port_for_tests(17343);
    start_mcp_server();
    for (int i = 0; i < 300 && !mcp_server_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!mcp_server_running()) GTEST_SKIP() << "port 17343 is taken on this machine";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZEPHRA_DEV", "1");
    check_flow(run("stdio", kConduit, flow(), env));
    stop_mcp_server();
}

TEST_F(SdkClientTest, WithTheApplicationDownEveryCallGetsTheNotAvailableRecord) {
    ASSERT_TRUE(fs::exists(kConduit));
    ZEPHRA_TEST_IN_OWN_NETWORK();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("ZEPHRA_DEV");
    // Nothing listens on the normal port in a network of its own; in this
    // machine's a Zephra running here may, and then this case says nothing.
    httplib::Client probe("127.0.0.1", 17342);
    probe.set_connection_timeout(std::chrono::milliseconds(200));
    if (probe.Get("/mcp")) GTEST_SKIP() << "a Zephra instance serves on this machine";
    const auto out = run("stdio", kConduit, Json::parse(R"([
        {"op":"list"},
        {"op":"call","name":"run_gui_task","arguments":{"task":"x"}},
        {"op":"call","name":"get_task_result","arguments":{"task_id":"abc"}}
    ])"), env);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["tools"].size(), 2u);
    const Json na = Json::parse(R"({"status":"failed","summary":"","observations":[],"screenshots":[],"duration":0.0,
        "error":"Zephra is not running or not logged in. Please open the Zephra app and log in first, then retry."})");
    EXPECT_EQ(out[1]["result"], na);
    EXPECT_EQ(out[2]["result"], na);
}

}  // namespace
}  // namespace zephra::mcp
