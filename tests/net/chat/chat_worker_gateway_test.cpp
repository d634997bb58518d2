// Real turns of a chat worker: the task agent it makes for the configured
// model, the gateway provider, the gateway client and the request engine,
// against the loopback fake gateway, with the real file and shell tools.
// The signals reach a receiver that lives on another thread.
#include "app/agents/history_keeper.h"
#include "app/agents/model_ids.h"
#include "app/chat/chat_worker.h"
#include "support/gateway_fixture.h"
#include "worker_turn_fixture.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

using namespace zephra;
using namespace zephra::test;

namespace {

using V = std::vector<std::string>;

Json final_event(Json content_list) { return test::final_event(std::move(content_list), 12, 3); }

struct WorkerGateway : WorkerTurnFixture {
    TempDir work{"files"};

    void SetUp() override {
        WorkerTurnFixture::SetUp();
        // The task agent's system prompt lists the memory index from the
        // back end; the chat calls go to the gateway (the same fake).
        net_hooks().api_base = [this] { return fake.url(); };
        fake.on("POST", "/api/v1/memory/list",
                {Reply::envelope({{"entries", Json::array({Json{{"platform", "notes"},
                                                                 {"topic", "gateway-test-topic"},
                                                                 {"short_description", "where notes live"}}})}})});
    }

    // Runs the worker to its end (the test thread waits in an event loop)
    // and returns what the receiver saw, once every queued slot has run.
    V run(ChatWorker& w, const std::function<void()>& while_running = {}) {
        const auto q = Qt::QueuedConnection;
        WorkerSignalLog* r = &receiver;
        QObject::connect(&w, &ChatWorker::token_received, r, [r](const QString& t) { r->add("token:" + t.toStdString()); }, q);
        QObject::connect(&w, &ChatWorker::tool_call_start, r, [r](const QString& n, const QString& i) {
            r->add("start:" + n.toStdString() + ":" + i.toStdString());
        }, q);
        QObject::connect(&w, &ChatWorker::tool_call_done, r, [r](const QString& i, const QString& n, const QString&) {
            r->add("call:" + i.toStdString() + ":" + n.toStdString());
        }, q);
        QObject::connect(&w, &ChatWorker::tool_result_ready, r, [r](const QString& i, const QString& n, const QString&) {
            r->add("result:" + i.toStdString() + ":" + n.toStdString());
        }, q);
        QObject::connect(&w, &ChatWorker::response_done, r, [r](const QString& t) { r->add("done:" + t.toStdString()); }, q);
        QObject::connect(&w, &ChatWorker::error_occurred, r, [r](const QString& t) { r->add("error:" + t.toStdString()); }, q);
        QObject::connect(&w, &ChatWorker::stream_finished, r, [r] { r->add("stream_finished"); }, q);
        QObject::connect(&w, &ChatWorker::cancelled, r, [r] { r->add("cancelled"); }, q);
        QObject::connect(&w, &ChatWorker::desk_control_active, r, [r] { r->add("desk_on"); }, q);
        QObject::connect(&w, &ChatWorker::desk_control_inactive, r, [r] { r->add("desk_off"); }, q);
        return run_to_end(w, while_running);
    }
};

// The (tool_use_id, content text) of every tool result a request carries, in order.
std::vector<std::pair<std::string, std::string>> tool_results(const Json& body) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& m : body.at("messages")) {
        if (!m.contains("content") || !m["content"].is_array()) continue;
        for (const Json& block : m["content"]) {
            if (block.value("type", "") != "tool_result") continue;
            std::string text;
            const Json& c = block.at("content");
            if (c.is_string()) {
                text = c.get<std::string>();
            } else {
                for (const Json& part : c)
                    if (part.value("type", "") == "text") text += part.value("text", "");
            }
            out.emplace_back(block.value("tool_use_id", ""), text);
        }
    }
    return out;
}

std::vector<std::string> item_kinds(const agents::HistoryKeeper& h) {
    std::vector<std::string> kinds;
    for (const auto& it : h.items()) kinds.push_back(it->value("type", it->value("role", "")));
    return kinds;
}

TEST_F(WorkerGateway, PlainChatStreamsAndEndsWithTheClosingSequence) {
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("text_delta", "Hel"), sse("text_delta", "lo!"),
                            sse("final", final_event(Json::array({text_block("Hello!")})))})});
    point_at_fake();
    auto history = std::make_shared<agents::HistoryKeeper>();
    const Json msg = {{"role", "user"}, {"content", "hi"}};
    ChatWorker w(Json::array({msg}), "task", nullptr, "c1", history, msg);
    EXPECT_EQ(run(w), (V{"token:Hel", "token:lo!", "done:Hello!", "stream_finished", "desk_off"}));

    // One gateway call through the request engine, with the task agent's
    // prompt (holding the back end's memory index), its tools and the user's
    // message; the configured model ("pro" by default) lets the back end
    // choose, so the request names none.
    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const Json& body = bodies[0];
    ASSERT_EQ(agents::get_configured_task_model(), agents::PRO_MODEL_ID);
    EXPECT_FALSE(body.contains("model")) << body.dump();
    EXPECT_NE(body.value("system_prompt", "").find("notes/gateway-test-topic"), std::string::npos);
    ASSERT_TRUE(body.contains("tools"));
    bool offers_doc_open = false;
    for (const Json& t : body["tools"]) offers_doc_open = offers_doc_open || t.dump().find("\"doc_open\"") != std::string::npos;
    EXPECT_TRUE(offers_doc_open);
    EXPECT_EQ(body["messages"][0]["content"][0]["text"], "hi");
    for (const Recorded& r : fake.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-1") << r.path;
    EXPECT_EQ(item_kinds(*history), (V{"user", "message"}));
}

TEST_F(WorkerGateway, TwoToolCallsRunAndTheirOutputsGoBackInReplyOrder) {
    write_file(work / "notes.txt", "alpha line\n");
    write_file(work / "zeta-marker.md", "z\n");
    const Json open_input = {{"file_path", (work / "notes.txt").string()}};
    const Json list_input = {{"absoluteDirPath", work.path().string()}};
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("text_delta", "Let me look."),
                            sse("final", final_event(Json::array({text_block("Let me look."),
                                                                  tool_block("t1", "doc_open", open_input),
                                                                  tool_block("t2", "dir_listing", list_input)})))}),
             Reply::stream({sse("text_delta", "It says alpha."),
                            sse("final", final_event(Json::array({text_block("It says alpha.")})))})});
    point_at_fake();
    auto history = std::make_shared<agents::HistoryKeeper>();
    const Json msg = {{"role", "user"}, {"content", "what is in notes?"}};
    ChatWorker w(Json::array({msg}), "task", nullptr, "c2", history, msg);
    EXPECT_EQ(run(w), (V{"token:Let me look.",
                         "start:doc_open:t1", "call:t1:doc_open", "result:t1:doc_open",
                         "start:dir_listing:t2", "call:t2:dir_listing", "result:t2:dir_listing",
                         "token:It says alpha.", "done:It says alpha.", "stream_finished", "desk_off"}));

    // The second call carries both real results, in the reply's order.
    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(tool_results(bodies[0]).empty());
    const auto results = tool_results(bodies[1]);
    ASSERT_EQ(results.size(), 2u) << bodies[1].dump();
    EXPECT_EQ(results[0].first, "t1");
    EXPECT_NE(results[0].second.find("alpha line"), std::string::npos) << results[0].second;
    EXPECT_EQ(results[1].first, "t2");
    EXPECT_NE(results[1].second.find("zeta-marker.md"), std::string::npos) << results[1].second;
    EXPECT_EQ(item_kinds(*history), (V{"user", "message", "function_call", "function_call", "function_call_output",
                                       "function_call_output", "message"}));
}

TEST_F(WorkerGateway, StopDuringASlowToolEndsTheTurnAtOnce) {
    const auto started = work / "started";
    const auto finished = work / "finished";
    const Json slow = {{"command", "touch '" + started.string() + "'; sleep 8; touch '" + finished.string() + "'"}};
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("final", final_event(Json::array({tool_block("s1", "shell_run", slow)})))})});
    point_at_fake();
    auto history = std::make_shared<agents::HistoryKeeper>();
    const Json msg = {{"role", "user"}, {"content", "run it"}};
    ChatWorker w(Json::array({msg}), "task", nullptr, "c3", history, msg);
    const V got = run(w, [&] {
        // Stop once the command is running (from this thread, as the GUI would).
        for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(std::filesystem::exists(started)) << "the command never started";
        w.stop();
    });
    EXPECT_EQ(got, (V{"start:shell_run:s1", "call:s1:shell_run", "desk_off", "stream_finished", "cancelled"}));
    // The turn ended while the command still ran, and nothing more was asked.
    EXPECT_FALSE(std::filesystem::exists(finished));
    EXPECT_EQ(chat_bodies().size(), 1u);
    // The call has no output; the chat area's repair after a stop removes it
    // and the next turn's input is whole again.
    EXPECT_EQ(item_kinds(*history), (V{"user", "function_call"}));
    EXPECT_TRUE(history->close_dangling_tool_calls());
    EXPECT_EQ(item_kinds(*history), (V{"user"}));
}

}  // namespace
