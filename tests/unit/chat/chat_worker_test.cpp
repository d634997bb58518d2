// The chat worker: agent choice, signals in order on a receiver living on
// another thread, the closing sequences, and stop.
#include "app/chat/chat_worker.h"

#include "app/agents/history_keeper.h"
#include "app/data/paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <fstream>
#include <mutex>

namespace zephra::test {
namespace {

using agents::StreamEvent;

// A receiver that lives on a thread of its own and records every signal it
// gets, as "name(arg, ...)".
class Receiver final : public QObject {
public:
    std::mutex m;
    std::vector<std::string> got;
    std::vector<Qt::HANDLE> threads;

    void add(std::string s) {
        std::lock_guard lock(m);
        got.push_back(std::move(s));
        threads.push_back(QThread::currentThreadId());
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return got;
    }
    void connect_to(ChatWorker* w) {
        const auto q = Qt::QueuedConnection;
        auto s = [](const QString& x) { return x.toStdString(); };
        QObject::connect(w, &ChatWorker::token_received, this, [=, this](const QString& c) { add("token(" + s(c) + ")"); }, q);
        QObject::connect(w, &ChatWorker::tool_call_start, this,
                         [=, this](const QString& n, const QString& i) { add("start(" + s(n) + "," + s(i) + ")"); }, q);
        QObject::connect(w, &ChatWorker::tool_call_input, this,
                         [=, this](const QString& i, const QString& p) { add("input(" + s(i) + "," + s(p) + ")"); }, q);
        QObject::connect(w, &ChatWorker::tool_call_done, this, [=, this](const QString& i, const QString& n, const QString& j) {
            add("done(" + s(i) + "," + s(n) + "," + s(j) + ")");
        }, q);
        QObject::connect(w, &ChatWorker::tool_progress, this, [=, this](const QString& i, const QString& n, const Json& e) {
            add("progress(" + s(i) + "," + s(n) + "," + e.dump() + ")");
        }, q);
        QObject::connect(w, &ChatWorker::tool_result_ready, this, [=, this](const QString& i, const QString& n, const QString& r) {
            add("result(" + s(i) + "," + s(n) + "," + s(r) + ")");
        }, q);
        QObject::connect(w, &ChatWorker::response_done, this, [=, this](const QString& t) { add("response_done(" + s(t) + ")"); }, q);
        QObject::connect(w, &ChatWorker::error_occurred, this, [=, this](const QString& t) { add("error(" + s(t) + ")"); }, q);
        QObject::connect(w, &ChatWorker::stream_finished, this, [this] { add("stream_finished"); }, q);
        QObject::connect(w, &ChatWorker::cancelled, this, [this] { add("cancelled"); }, q);
        QObject::connect(w, &ChatWorker::desk_control_active, this, [this] { add("desk_on"); }, q);
        QObject::connect(w, &ChatWorker::desk_control_inactive, this, [this] { add("desk_off"); }, q);
        QObject::connect(w, &ChatWorker::mouse_action_active, this, [=, this](const QString& t) { add("mouse_on(" + s(t) + ")"); },
                         Qt::BlockingQueuedConnection);
        QObject::connect(w, &ChatWorker::mouse_action_inactive, this, [=, this](const QString& t) { add("mouse_off(" + s(t) + ")"); },
                         Qt::BlockingQueuedConnection);
    }
};

// An agent that plays a fixed list of events (or throws).
class PlayAgent final : public agents::ChatAgent {
public:
    std::vector<StreamEvent> events;
    std::function<void()> before_each;
    std::optional<std::string> throw_after;
    std::string* seen_conv = nullptr;
    void stream_chat(const Json&, const agents::EventSink& sink, const agents::StopCheck& should_stop,
                     std::shared_ptr<agents::HistoryKeeper>, const std::optional<Json>&) override {
        if (seen_conv) *seen_conv = conv_id;
        for (const auto& e : events) {
            if (before_each) before_each();
            sink(e);
            if (should_stop()) return;
        }
        if (throw_after) throw std::runtime_error(*throw_after);
    }
};

class ChatWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread.start();
        receiver.moveToThread(&thread);
    }
    void TearDown() override {
        thread.quit();
        thread.wait();
        reset_chat_agent_makers();
    }
    // Runs the worker to its end and waits until the receiver saw it all.
    std::vector<std::string> run(ChatWorker& w, const std::function<void(ChatWorker&)>& before_start = {}) {
        receiver.connect_to(&w);
        if (before_start) before_start(w);
        QEventLoop loop;
        QObject::connect(&w, &QThread::finished, &loop, &QEventLoop::quit);
        w.start();
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        w.wait();
        // Queued deliveries to the receiver's thread: flush by a round trip.
        QMetaObject::invokeMethod(&receiver, [] {}, Qt::BlockingQueuedConnection);
        return receiver.snapshot();
    }
    void play(std::vector<StreamEvent> events, std::optional<std::string> throw_after = std::nullopt) {
        chat_agent_makers().job_runner = [=, this](const std::string& model) {
            models.push_back("job:" + model);
            auto a = std::make_unique<PlayAgent>();
            a->events = events;
            a->throw_after = throw_after;
            return std::unique_ptr<agents::ChatAgent>(std::move(a));
        };
        chat_agent_makers().lesson_runner = [this](const std::string& model) {
            models.push_back("lesson:" + model);
            return std::unique_ptr<agents::ChatAgent>(std::make_unique<PlayAgent>());
        };
        chat_agent_makers().gui_agent = [this](const std::string& model) {
            models.push_back("gui:" + model);
            return std::unique_ptr<agents::ChatAgent>(std::make_unique<PlayAgent>());
        };
    }
    QThread thread;
    Receiver receiver;
    std::vector<std::string> models;
};

using V = std::vector<std::string>;

TEST_F(ChatWorkerTest, EveryEventKindBecomesItsSignalInOrderOnTheReceiverThread) {
    play({StreamEvent(StreamEvent::TEXT_DELTA, "He"), StreamEvent(StreamEvent::TEXT_DELTA, "llo"),
          StreamEvent(StreamEvent::TOOL_USE_START, Json{{"name", "grep"}, {"id", "c1"}}),
          StreamEvent(StreamEvent::TOOL_USE_INPUT, Json{{"id", "c1"}, {"partial_json", "{\"q"}}),
          StreamEvent(StreamEvent::TOOL_USE_DONE, Json{{"id", "c1"}, {"name", "grep"}, {"input_json", "{}"}}),
          StreamEvent(StreamEvent::TOOL_PROGRESS, Json{{"id", "c1"}, {"name", "grep"}, {"event", Json{{"n", 1}}}}),
          StreamEvent(StreamEvent::TOOL_PROGRESS, Json{{"id", "c1"}, {"name", "grep"}}),
          StreamEvent(StreamEvent::TOOL_RESULT, Json{{"id", "c1"}, {"name", "grep"}, {"result", "r"}}),
          StreamEvent(StreamEvent::DESK_CONTROL_ACTIVE), StreamEvent(StreamEvent::MOUSE_ACTION_ACTIVE, "click"),
          StreamEvent(StreamEvent::MOUSE_ACTION_INACTIVE), StreamEvent(StreamEvent::FINAL, "Hello")});
    ChatWorker w(Json::array(), "task", nullptr, "conv");
    const V got = run(w);
    EXPECT_EQ(got, (V{"token(He)", "token(llo)", "start(grep,c1)", "input(c1,{\"q)", "done(c1,grep,{})",
                      "progress(c1,grep,{\"n\":1})", "progress(c1,grep,null)", "result(c1,grep,r)", "desk_on",
                      "mouse_on(click)", "mouse_off()", "response_done(Hello)", "stream_finished", "desk_off"}));
    for (auto t : receiver.threads) EXPECT_EQ(t, receiver.threads.front());
    EXPECT_NE(receiver.threads.front(), QThread::currentThreadId());
    EXPECT_EQ(models, (V{"job:pro"}));
}

TEST_F(ChatWorkerTest, ClosingSequences) {
    struct Case {
        const char* name;
        std::vector<StreamEvent> events;
        std::optional<std::string> throw_after;
        bool stop_before_start;
        V expected;
    };
    const std::vector<Case> cases = {
        {"error event", {StreamEvent(StreamEvent::ERROR, "503 error")}, std::nullopt, false,
         V{"error(503 error)", "desk_off", "stream_finished"}},
        {"no final", {StreamEvent(StreamEvent::TEXT_DELTA, "x")}, std::nullopt, false,
         V{"token(x)", "desk_off", "stream_finished"}},
        {"exception", {StreamEvent(StreamEvent::TEXT_DELTA, "x")}, std::string("boom"), false,
         V{"token(x)", "error(boom)", "desk_off", "stream_finished"}},
        {"stop before start", {StreamEvent(StreamEvent::TEXT_DELTA, "x")}, std::nullopt, true,
         V{"desk_off", "stream_finished", "cancelled"}},
        {"exception after stop", {}, std::string("boom"), true, V{"cancelled", "desk_off", "stream_finished"}},
        {"missing payload key", {StreamEvent(StreamEvent::TOOL_RESULT, Json{{"id", "c"}})}, std::nullopt, false,
         V{"error(", "desk_off", "stream_finished"}},
    };
    for (const auto& c : cases) {
        receiver.got.clear();
        play(c.events, c.throw_after);
        ChatWorker w(Json::array(), "task");
        V got = run(w, [&](ChatWorker& worker) {
            if (c.stop_before_start) worker.stop();
        });
        if (std::string(c.name) == "missing payload key") {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[0].rfind("error(", 0), 0u) << got[0];
            got[0] = "error(";
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(ChatWorkerTest, StopAfterFinalGivesDeskOffThenCancelled) {
    play({StreamEvent(StreamEvent::FINAL, "answer")});
    ChatWorker w(Json::array(), "task");
    // The stop arrives while the receiver handles the answer.
    std::atomic<ChatWorker*> target{&w};
    QObject::connect(&w, &ChatWorker::response_done, &receiver, [&] { target.load()->stop(); },
                     Qt::BlockingQueuedConnection);
    const V got = run(w);
    EXPECT_EQ(got, (V{"response_done(answer)", "stream_finished", "desk_off", "cancelled"}));
}

TEST_F(ChatWorkerTest, StopDuringTheTurnDropsTheEventAndEndsCancelled) {
    chat_agent_makers().job_runner = [](const std::string&) {
        auto a = std::make_unique<PlayAgent>();
        a->events = {StreamEvent(StreamEvent::TEXT_DELTA, "a"), StreamEvent(StreamEvent::TEXT_DELTA, "b"),
                     StreamEvent(StreamEvent::TEXT_DELTA, "c")};
        return std::unique_ptr<agents::ChatAgent>(std::move(a));
    };
    ChatWorker w(Json::array(), "task");
    QObject::connect(&w, &ChatWorker::token_received, &receiver, [&w](const QString& t) {
        if (t == "a") w.stop();
    }, Qt::BlockingQueuedConnection);
    const V got = run(w);
    EXPECT_EQ(got, (V{"token(a)", "desk_off", "stream_finished", "cancelled"}));
}

TEST_F(ChatWorkerTest, AgentChoiceByModeAndConfiguredModel) {
    play({});
    struct Case {
        QString mode;
        std::string stored_model;  // "" leaves the settings file absent
        std::string made;
    };
    const std::vector<Case> cases = {
        {"task", "", "job:pro"},
        {"other", "", "job:pro"},
        {"teach", "", "lesson:pro"},
        {"teach", "pro", "lesson:pro"},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(paths::SETTINGS_FILE().parent_path());
        if (c.stored_model.empty()) {
            std::filesystem::remove(paths::SETTINGS_FILE());
        } else {
            std::ofstream(paths::SETTINGS_FILE()) << "{\"job_runner_model\": \"" << c.stored_model << "\"}";
        }
        models.clear();
        ChatWorker w(Json::array(), c.mode);
        run(w);
        EXPECT_EQ(models, (V{c.made})) << c.mode.toStdString() << " " << c.stored_model;
    }
}

TEST_F(ChatWorkerTest, FailureToMakeTheAgentIsReportedWithoutEvents) {
    chat_agent_makers().job_runner = [](const std::string&) -> std::unique_ptr<agents::ChatAgent> {
        throw std::runtime_error("no provider");
    };
    ChatWorker w(Json::array(), "task");
    EXPECT_EQ(run(w), (V{"error(no provider)", "desk_off", "stream_finished"}));
}

TEST_F(ChatWorkerTest, ConversationIdAndHistoryReachTheAgent) {
    std::string seen;
    auto history = std::make_shared<agents::HistoryKeeper>();
    std::shared_ptr<agents::HistoryKeeper> lent;
    struct Probe final : agents::ChatAgent {
        std::string* seen;
        std::shared_ptr<agents::HistoryKeeper>* lent;
        std::optional<Json>* msg;
        void stream_chat(const Json&, const agents::EventSink&, const agents::StopCheck&,
                         std::shared_ptr<agents::HistoryKeeper> h, const std::optional<Json>& m) override {
            *seen = conv_id;
            *lent = h;
            *msg = m;
        }
    };
    std::optional<Json> msg;
    chat_agent_makers().job_runner = [&](const std::string&) {
        auto p = std::make_unique<Probe>();
        p->seen = &seen;
        p->lent = &lent;
        p->msg = &msg;
        return std::unique_ptr<agents::ChatAgent>(std::move(p));
    };
    ChatWorker w(Json::array(), "task", nullptr, "abc123", history, Json{{"role", "user"}, {"content", "q"}});
    EXPECT_EQ(run(w), (V{"desk_off", "stream_finished"}));
    EXPECT_EQ(seen, "abc123");
    EXPECT_EQ(lent, history);
    EXPECT_EQ(msg, (Json{{"role", "user"}, {"content", "q"}}));
}

}  // namespace
}  // namespace zephra::test
