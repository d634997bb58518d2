// The chat's turn rules without any widget: the records a turn writes, stop
// and continue, titles, a conversation deleted while its turn runs, failed
// attachment preparation, and outside tasks from the bridge to their result.
#include "app/chat/chat_session.h"

#include "app/chat/chat_worker.h"
#include "app/chat/mcp_intake.h"
#include "app/chat/mcp_task_run.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/data/todos.h"
#include "app/i18n/i18n.h"
#include "support/event_wait.h"
#include "support/slow_disk.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QPointer>

#include <algorithm>
#include <atomic>
#include <vector>

namespace zephra::test {
namespace {

using agents::StreamEvent;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

StreamEvent text(const std::string& t) { return StreamEvent(StreamEvent::TEXT_DELTA, t); }
StreamEvent call_done(const std::string& id, const std::string& name, const std::string& input) {
    return StreamEvent(StreamEvent::TOOL_USE_DONE, Json{{"id", id}, {"name", name}, {"input_json", input}});
}
StreamEvent result(const std::string& id, const std::string& name, const std::string& r) {
    return StreamEvent(StreamEvent::TOOL_RESULT, Json{{"id", id}, {"name", name}, {"result", r}});
}
StreamEvent final_answer(const std::string& t) { return StreamEvent(StreamEvent::FINAL, t); }

// Plays its events; `hold` (when set) keeps the turn at that event index
// until the stop flag is seen or `gate` opens.
class ScriptAgent final : public agents::ChatAgent {
public:
    std::vector<StreamEvent> events;
    std::optional<std::size_t> hold;
    std::shared_ptr<std::atomic<bool>> gate;
    std::optional<std::string> fail;
    std::function<void(const std::optional<Json>&)> seen_user;
    void stream_chat(const Json&, const agents::EventSink& sink, const agents::StopCheck& should_stop,
                     std::shared_ptr<agents::HistoryKeeper>, const std::optional<Json>& new_user) override {
        if (seen_user) seen_user(new_user);
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (hold && *hold == i)
                while (!should_stop() && !(gate && gate->load())) QThread::msleep(2);
            if (should_stop()) return;
            sink(events[i]);
        }
        if (fail) throw std::runtime_error(*fail);
    }
};

struct ChatSessionTest : ::testing::Test {
    TempDir data{"session"};
    std::unique_ptr<ConversationStore> store;
    std::unique_ptr<ChatSession> session;
    std::vector<std::optional<Json>> user_messages;
    V reports;

    void SetUp() override {
        set_language("en");
        set_conv_file(data / "conversations.data");
        todos::set_todos_dir(data / "todos");
        store = std::make_unique<ConversationStore>();
        session = std::make_unique<ChatSession>();
        session->bind(store.get());
        auto note = [this](const std::string& s) { reports.push_back(s); };
        QObject::connect(session.get(), &ChatSession::token, [note](const QString& c, const QString& t) {
            note("token " + c.toStdString() + " " + t.toStdString());
        });
        QObject::connect(session.get(), &ChatSession::tool_result,
                         [note](const QString&, const QString& id, const QString&, const QString&, bool written) {
                             note("result " + id.toStdString() + (written ? " round" : ""));
                         });
        QObject::connect(session.get(), &ChatSession::turn_finished,
                         [note](const QString&) { note("finished"); });
        QObject::connect(session.get(), &ChatSession::turn_stopped, [note](const QString&) { note("stopped"); });
        QObject::connect(session.get(), &ChatSession::turn_error,
                         [note](const QString&, const QString& m, bool w) {
                             note("error " + m.toStdString() + (w ? " (worker)" : ""));
                         });
    }
    void TearDown() override {
        if (session) {
            session->shutdown_workers();
            EXPECT_TRUE(wait_until([&] { return session->orphaned_worker_count() == 0 && no_worker(); }, 15000));
        }
        session.reset();
        store.reset();
        set_conv_file({});
        todos::set_todos_dir({});
        reset_chat_agent_makers();
    }
    bool no_worker() {
        for (const auto& c : store->conversations)
            if (session->worker_for(QString::fromStdString(c->id))) return false;
        return true;
    }
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
    void play(std::vector<StreamEvent> events, std::optional<std::size_t> hold = std::nullopt,
              std::optional<std::string> fail = std::nullopt) {
        chat_agent_makers().job_runner = [=, this](const std::string&) {
            auto a = std::make_unique<ScriptAgent>();
            a->events = events;
            a->hold = hold;
            a->gate = gate;
            a->fail = fail;
            a->seen_user = [this](const std::optional<Json>& m) {
                QMetaObject::invokeMethod(session.get(), [this, m] { user_messages.push_back(m); });
            };
            return std::unique_ptr<agents::ChatAgent>(std::move(a));
        };
    }
    QString make_conv() { return QString::fromStdString(store->create_conversation()->id); }
    Json messages_of(const QString& id) { return store->get_conversation(id.toStdString())->messages; }
    bool idle(const QString& id) { return !session->state(id).is_sending && !session->worker_for(id); }
    // The stored file read back in a fresh store.
    Json reloaded(const QString& id) {
        ConversationStore again;
        return again.get_conversation(id.toStdString())->messages;
    }
};

TEST_F(ChatSessionTest, ATurnWritesItsUserRecordToolRoundAndFinalAnswer) {
    play({text("Looking. "), call_done("c1", "grep", "{\"q\": 1}"), call_done("c2", "dir_listing", "{}"),
          result("c1", "grep", "found"), result("c2", "dir_listing", "a b"), text("Done"), final_answer("Done")});
    const QString id = make_conv();
    QString titled;
    QObject::connect(session.get(), &ChatSession::title_changed,
                     [&](const QString&, const QString& t) { titled = t; });
    session->send(id, "find   the\n file", {});
    ASSERT_TRUE(wait_until([&] { return idle(id); }));
    const Json expected = Json::array(
        {Json{{"role", "user"}, {"content", "find   the\n file"}},
         Json{{"role", "assistant"},
              {"content", "Looking."},
              {"tool_calls", Json::array({Json{{"id", "c1"}, {"name", "grep"}, {"input", "{\"q\": 1}"}, {"result", "found"}},
                                          Json{{"id", "c2"}, {"name", "dir_listing"}, {"input", "{}"}, {"result", "a b"}}})}},
         Json{{"role", "assistant"}, {"content", "Done"}}});
    EXPECT_EQ(messages_of(id), expected);
    EXPECT_EQ(reloaded(id), expected);
    EXPECT_EQ(titled, "find the file");
    EXPECT_EQ(store->get_conversation(id.toStdString())->title, "find the file");
    const std::string c = id.toStdString();
    EXPECT_EQ(reports, (V{"token " + c + " Looking. ", "result c1", "result c2 round", "token " + c + " Done",
                          "finished"}));
    ASSERT_EQ(user_messages.size(), 1u);
    EXPECT_EQ(user_messages[0], expected[0]);
    EXPECT_FALSE(session->state(id).was_cancelled);
}

// A disk that holds the first write for the whole turn: the turn runs to its
// end on this thread all the same, and its records reach the file afterwards.
TEST_F(ChatSessionTest, ATurnRunsToItsEndWhileTheDiskHoldsItsSaves) {
    play({text("Looking. "), call_done("c1", "grep", "{}"), result("c1", "grep", "found"), text("Done"),
          final_answer("Done")});
    auto disk = std::make_unique<SlowDiskGate>();
    const QString id = make_conv();
    ASSERT_TRUE(disk->wait_entered(1));
    session->send(id, "find it", {});
    ASSERT_TRUE(wait_until([&] { return idle(id); }));
    EXPECT_EQ(disk->entered(), 1);  // still inside the first write
    EXPECT_FALSE(fs::exists(data / "conversations.data"));
    const Json written = messages_of(id);
    ASSERT_EQ(written.size(), 3u);
    disk.reset();  // opens, and waits for the writes
    EXPECT_EQ(reloaded(id), written);
}

// The writer thread finds that a new outside task's conversation cannot be
// saved: the task is answered as a refused one was, and its turn stops.
TEST_F(ChatSessionTest, AnOutsideTaskWhoseConversationCannotBeSavedIsAnsweredAsRefused) {
    play({text("working"), final_answer("never")}, 0);
    ASSERT_TRUE(paths::set_current_user("tester", std::string("u-1")));
    write_file(data / "not_a_folder", "x");
    set_conv_file(data / "not_a_folder" / "conversations.data");
    auto unsaved = std::make_unique<ConversationStore>();
    session->bind(unsaved.get());
    mcp_task_intake().set_session(session.get());
    auto slot = std::make_shared<mcp::TaskSlot>();
    mcp_task_intake()._on_mcp_task("open the calculator", "", slot);
    ASSERT_EQ(unsaved->conversations.size(), 1u);
    const QString id = QString::fromStdString(unsaved->conversations[0]->id);
    ASSERT_TRUE(wait_until([&] { return slot->done() && !session->state(id).is_sending; }));
    const Json answer = *slot->result();
    EXPECT_EQ(answer["status"], "failed");
    const std::string prefix =
        "Conversation could not be saved: cannot create folder '" + (data / "not_a_folder").string() + "': ";
    EXPECT_EQ(answer["error"].get<std::string>().rfind(prefix, 0), 0u) << answer;
    mcp_task_intake().set_session(nullptr);
    session->shutdown_workers();
    ASSERT_TRUE(wait_until([&] { return session->orphaned_worker_count() == 0 && !session->worker_for(id); }, 15000));
    session->bind(store.get());
    paths::clear_current_user();
}

TEST_F(ChatSessionTest, StopStoresTheOpenRoundWithStoppedCallsAndAContinueResumesWithoutAUserRecord) {
    // The second call's result never arrives: the turn waits there.
    play({text("half "), call_done("c1", "grep", "{}"), call_done("c2", "shell_run", "{}"), result("c1", "grep", "ok"),
          text("streaming"), result("c2", "shell_run", "late")},
         5);
    const QString id = make_conv();
    session->send(id, "go", {});
    ASSERT_TRUE(wait_until([&] { return session->state(id).pending_text.endsWith("streaming"); }));
    EXPECT_FALSE(session->stop(QString("other")));  // nothing runs there
    ASSERT_TRUE(session->stop(id));
    EXPECT_FALSE(session->stop(id));  // a second stop does nothing
    const _ConvState& st = session->state(id);
    EXPECT_TRUE(st.was_cancelled);
    EXPECT_FALSE(st.is_sending);
    EXPECT_EQ(session->worker_for(id), nullptr);
    const Json round = messages_of(id).back();
    EXPECT_EQ(round, (Json{{"role", "assistant"},
                           {"content", ""},
                           {"tool_calls", Json::array({Json{{"id", "c1"}, {"name", "grep"}, {"input", "{}"}, {"result", "ok"}},
                                                       Json{{"id", "c2"},
                                                            {"name", "shell_run"},
                                                            {"input", "{}"},
                                                            {"result", "(stopped)"},
                                                            {"failed", true}}})}}));
    EXPECT_EQ(reports.back(), "stopped");
    ASSERT_TRUE(wait_until([&] { return session->orphaned_worker_count() == 0; }, 15000));

    play({text("resumed"), final_answer("resumed")});
    ASSERT_TRUE(session->continue_turn(id));
    EXPECT_TRUE(session->state(id).is_sending);
    EXPECT_FALSE(session->continue_turn(id));  // already sending
    ASSERT_TRUE(wait_until([&] { return idle(id); }));
    ASSERT_EQ(user_messages.size(), 2u);
    EXPECT_EQ(user_messages[1], std::nullopt);
    EXPECT_EQ(messages_of(id).size(), 3u);
    EXPECT_EQ(messages_of(id).back(), (Json{{"role", "assistant"}, {"content", "resumed"}}));
    EXPECT_FALSE(session->state(id).was_cancelled);
}

// The click on stop is handled while everything the turn sent still waits in
// the queue: none of it reaches the view or the conversation afterwards, and
// the conversation stays stopped (an empty send continues it).
TEST_F(ChatSessionTest, ReportsQueuedBeforeAStopAreDropped) {
    struct Case {
        const char* what;
        std::vector<StreamEvent> events;
        std::optional<std::string> fail;
    };
    const Case cases[] = {
        {"a turn that ends with its answer",
         {StreamEvent(StreamEvent::DESK_CONTROL_ACTIVE), text("before "), call_done("c1", "grep", "{}"),
          result("c1", "grep", "found"), text("after"), final_answer("after")},
         std::nullopt},
        {"a turn that ends with an error",
         {StreamEvent(StreamEvent::DESK_CONTROL_ACTIVE), text("before "), call_done("c1", "grep", "{}"),
          result("c1", "grep", "found")},
         std::string("model gone")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        play(k.events, std::nullopt, k.fail);
        V desk;
        const auto watch = QObject::connect(session.get(), &ChatSession::desk_control_changed,
                                            [&](const QString&, bool on) { desk.push_back(on ? "on" : "off"); });
        const QString id = make_conv();
        session->send(id, "go", {});
        QPointer<ChatWorker> w = session->worker_for(id);
        ASSERT_TRUE(w);
        // The thread ends with all of its signals queued and none handled.
        ASSERT_TRUE(w->wait(15000));
        reports.clear();
        ASSERT_TRUE(session->stop(id));
        const Json at_stop = messages_of(id);
        EXPECT_EQ(at_stop, Json::array({Json{{"role", "user"}, {"content", "go"}}}));
        ASSERT_TRUE(wait_until([&] { return !w && session->orphaned_worker_count() == 0; }, 15000));
        QCoreApplication::processEvents();
        EXPECT_EQ(reports, V{"stopped"});
        EXPECT_TRUE(desk.empty()) << desk.size();
        EXPECT_EQ(messages_of(id), at_stop);
        EXPECT_EQ(reloaded(id), at_stop);
        const _ConvState& st = session->state(id);
        EXPECT_TRUE(st.was_cancelled);
        EXPECT_FALSE(st.is_sending);
        EXPECT_TRUE(st.pending_text.isEmpty());
        EXPECT_TRUE(st.pending_tool_calls.empty());
        EXPECT_TRUE(session->dc_active_convs().isEmpty());
        QObject::disconnect(watch);
    }
}

// An outside task whose turn is stopped with its answer already queued
// ends as cancelled, with only what streamed before the stop: the queued
// answer arrives after the stop and changes nothing.
TEST_F(ChatSessionTest, AnOutsideTaskStoppedWithItsAnswerQueuedEndsCancelled) {
    mcp_screenshot_source() = [](int, int) { return std::string(); };
    play({text("Calculator "), text("is open."), final_answer("Calculator is open.")});
    std::shared_ptr<Conversation> opened;
    const auto seen = QObject::connect(session.get(), &ChatSession::mcp_task_opened,
                                       [&](const std::shared_ptr<Conversation>& c) { opened = c; });
    auto slot = std::make_shared<mcp::TaskSlot>();
    session->run_mcp_task("open the calculator", "", slot);
    QObject::disconnect(seen);
    ASSERT_TRUE(opened);
    const QString id = QString::fromStdString(opened->id);
    QPointer<ChatWorker> w = session->worker_for(id);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->wait(15000));  // everything it reports is queued, nothing handled
    bool shot = false;
    mcp_screenshot_source() = [&](int, int) {
        shot = true;
        return std::string();
    };
    ASSERT_TRUE(session->stop(id));
    // Its record goes out once the stop has been drawn, after the worker
    // and its watch are gone.
    EXPECT_FALSE(slot->done());
    EXPECT_FALSE(shot);
    ASSERT_TRUE(wait_until([&] { return slot->done(); }, 15000));
    EXPECT_TRUE(shot);
    mcp_screenshot_source() = [](int, int) { return std::string(); };
    ASSERT_TRUE(wait_until([&] { return !w && session->orphaned_worker_count() == 0; }, 15000));
    QCoreApplication::processEvents();
    const Json result = *slot->result();
    EXPECT_EQ(result["status"], "partial");
    EXPECT_EQ(result["error"], "Task was cancelled");
    EXPECT_EQ(result["summary"], "");
}

// "No turn runs" holds once every turn has ended, whichever way (answer,
// error, stop), and each worker's thread with it; it is told once per
// moment it becomes true, not while one turn of several still runs.
TEST_F(ChatSessionTest, TurnsEndedIsToldOnceTheLastTurnHasEnded) {
    int told = 0;
    bool running_when_told = true;
    QObject::connect(session.get(), &ChatSession::turns_ended, [&] {
        ++told;
        running_when_told = session->has_running_turns();
    });
    EXPECT_FALSE(session->has_running_turns());
    // The first turn waits for the gate; the second fails; the third is
    // stopped.
    // (Each worker makes its agent on its own thread: the next script is
    // set once it has.)
    play({text("slow"), final_answer("slow")}, 0);
    const QString held = make_conv();
    session->send(held, "wait", {});
    ASSERT_TRUE(wait_until([&] { return user_messages.size() == 1; }));
    play({text("x")}, std::nullopt, std::string("model gone"));
    const QString failing = make_conv();
    session->send(failing, "fail", {});
    ASSERT_TRUE(wait_until([&] { return user_messages.size() == 2; }));
    play({text("never")}, 0);
    const QString stopped = make_conv();
    session->send(stopped, "stop me", {});
    ASSERT_TRUE(wait_until([&] { return user_messages.size() == 3; }));
    EXPECT_TRUE(session->has_running_turns());
    ASSERT_TRUE(wait_until([&] { return idle(failing); }));
    ASSERT_TRUE(session->stop(stopped));
    ASSERT_TRUE(wait_until([&] { return session->orphaned_worker_count() == 0; }, 15000));
    QCoreApplication::processEvents();
    EXPECT_EQ(told, 0);
    EXPECT_TRUE(session->has_running_turns());

    gate->store(true);
    ASSERT_TRUE(wait_until([&] { return told > 0; }, 15000));
    QCoreApplication::processEvents();
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(running_when_told);
    EXPECT_FALSE(session->has_running_turns());
    EXPECT_EQ(messages_of(held).back(), (Json{{"role", "assistant"}, {"content", "slow"}}));

    // A send whose attachments cannot be prepared ends without a worker.
    session->send(make_conv(), "see this", {AttachmentSnapshot{"image", "/nonexistent/a.png", "a.png", 0}});
    ASSERT_TRUE(wait_until([&] { return told == 2; }, 15000));
    EXPECT_FALSE(session->has_running_turns());
}

// A set of conversation ids as sorted text (readable in a failure).
V sorted_ids(const QSet<QString>& ids) {
    V out;
    for (const QString& id : ids) out.push_back(id.toStdString());
    std::sort(out.begin(), out.end());
    return out;
}

// A stop ends what the turn held of the desktop: the conversation leaves the
// desktop-control set (the others stay), its pointer action ends, and the
// stopped worker's own closing reports change nothing afterwards.
TEST_F(ChatSessionTest, AStopReleasesTheDesktopOfItsConversationOnly) {
    play({StreamEvent(StreamEvent::DESK_CONTROL_ACTIVE), StreamEvent(StreamEvent::MOUSE_ACTION_ACTIVE, "click"),
          text("clicking"), text("never sent")},
         3);
    V seen;
    QObject::connect(session.get(), &ChatSession::desk_control_changed, [&](const QString& c, bool on) {
        seen.push_back("desk " + c.toStdString() + (on ? " on" : " off"));
    });
    QObject::connect(session.get(), &ChatSession::mouse_action_changed,
                     [&](bool on) { seen.push_back(on ? "pointer on" : "pointer off"); });
    QObject::connect(session.get(), &ChatSession::turn_stopped,
                     [&](const QString& c) { seen.push_back("stopped " + c.toStdString()); });
    const QString a = make_conv();
    const QString b = make_conv();
    session->send(a, "drive", {});
    session->send(b, "drive too", {});
    ASSERT_TRUE(wait_until([&] {
        return session->state(a).pending_text == "clicking" && session->state(b).pending_text == "clicking";
    }));
    EXPECT_EQ(sorted_ids(session->dc_active_convs()), sorted_ids({a, b}));
    EXPECT_EQ(sorted_ids(session->pointer_convs()), sorted_ids({a, b}));

    seen.clear();
    ASSERT_TRUE(session->stop(a));
    const std::string sa = a.toStdString();
    // The other conversation is still in its pointer action: the panel stays
    // click-through for it.
    EXPECT_EQ(seen, (V{"desk " + sa + " off", "stopped " + sa}));
    EXPECT_EQ(sorted_ids(session->pointer_convs()), sorted_ids({b}));
    EXPECT_EQ(sorted_ids(session->dc_active_convs()), sorted_ids({b}));

    seen.clear();
    ASSERT_TRUE(session->stop(b));
    EXPECT_TRUE(session->dc_active_convs().isEmpty());
    ASSERT_TRUE(wait_until([&] { return session->orphaned_worker_count() == 0; }, 15000));
    QCoreApplication::processEvents();
    const std::string sb = b.toStdString();
    EXPECT_EQ(seen, (V{"desk " + sb + " off", "pointer off", "stopped " + sb}));
    EXPECT_TRUE(session->dc_active_convs().isEmpty());
    EXPECT_TRUE(session->pointer_convs().isEmpty());
}

TEST_F(ChatSessionTest, FirstMessageTitles) {
    struct Case {
        QString text;
        Json records;
        QString expected;
    };
    const Json named = Json::array({Json{{"type", "image"}, {"name", ""}}, Json{{"type", "image"}, {"name", "shot.png"}}});
    const std::vector<Case> cases = {
        {"  two \n\t words  ", Json::array(), "two words"},
        {QString(31, QChar('x')), Json::array(), QString(30, QChar('x')) + "..."},
        {QString(30, QChar('y')), Json::array(), QString(30, QChar('y'))},
        {QString::fromUtf8("\xF0\x9F\x98\x80").repeated(31), Json::array(),
         QString::fromUtf8("\xF0\x9F\x98\x80").repeated(30) + "..."},
        {"", named, "shot.png"},
        {"", Json::array({Json{{"type", "recording"}}}), "Rec"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_message_title(c.text, c.records, "Rec"), c.expected) << c.text.toStdString();
}

TEST_F(ChatSessionTest, ErrorsEndTheTurnAndADeletedConversationGetsNothingWritten) {
    play({text("partial"), call_done("c1", "grep", "{}"), result("c1", "grep", "r")}, std::nullopt,
         std::string("model gone"));
    const QString id = make_conv();
    session->send(id, "hi", {});
    ASSERT_TRUE(wait_until([&] { return idle(id) && !reports.empty() && reports.back() == "finished"; }));
    EXPECT_NE(std::find(reports.begin(), reports.end(), "error model gone (worker)"), reports.end());
    EXPECT_EQ(messages_of(id).size(), 2u);  // the user record and the finished round stay

    // Deleted while its turn runs: the turn's reports still come, nothing is
    // written (a finished tool round and the final answer included).
    reports.clear();
    play({text("a"), call_done("c1", "grep", "{}"), result("c1", "grep", "r"), final_answer("a")}, 0);
    const QString gone = make_conv();
    session->send(gone, "hi", {});
    ASSERT_TRUE(session->worker_for(gone));
    store->delete_conversation(gone.toStdString());
    gate->store(true);
    ASSERT_TRUE(wait_until([&] { return idle(gone); }));
    EXPECT_EQ(reports, (V{"token " + gone.toStdString() + " a", "result c1 round", "finished"}));
    EXPECT_EQ(store->get_conversation(gone.toStdString()), nullptr);
    ConversationStore again;
    EXPECT_EQ(again.get_conversation(gone.toStdString()), nullptr);
}

TEST_F(ChatSessionTest, FailedAttachmentPreparationWritesNoRecordAndEndsSending) {
    const QString id = make_conv();
    QString failure;
    QObject::connect(session.get(), &ChatSession::preparation_failed,
                     [&](const QString&, const QString& m) { failure = m; });
    bool released = false;
    session->send(id, "look", {AttachmentSnapshot{"image", (data / "missing.png").c_str(), "missing.png", 0.0}},
                  [&] { released = true; });
    EXPECT_TRUE(session->state(id).is_sending);
    ASSERT_TRUE(wait_until([&] { return !failure.isEmpty(); }));
    EXPECT_TRUE(failure.startsWith("Attachment upload failed (missing.png): ")) << failure.toStdString();
    EXPECT_TRUE(released);
    EXPECT_FALSE(session->state(id).is_sending);
    EXPECT_TRUE(messages_of(id).empty());
}

TEST_F(ChatSessionTest, RecordingIdsAndModeLock) {
    EXPECT_EQ(recording_id_from_dir("/r/rec_00042/"), "00042");
    EXPECT_EQ(recording_id_from_dir("C:\\r\\demo\\"), "demo");
    const QString id = make_conv();
    EXPECT_TRUE(session->set_mode(id, "teach"));
    EXPECT_EQ(ConversationStore().get_conversation(id.toStdString())->mode, "teach");
    store->get_conversation(id.toStdString())->messages.push_back(Json{{"role", "user"}, {"content", "x"}});
    EXPECT_FALSE(session->set_mode(id, "task"));
}

// Without a session that can run it (no application view, or one still
// being made) a task is refused at once; the text says whether signing in
// or waiting helps, and nothing is created.
TEST_F(ChatSessionTest, OutsideTaskWithoutAReadySessionIsRefused) {
    ChatSession unbound;
    struct Case {
        const char* what;
        bool signed_in;
        ChatSession* session;
        std::string error;
    };
    const Case cases[] = {
        {"nobody signed in", false, nullptr, "Not logged in. Please open Zephra, log in, then retry the task."},
        {"nobody signed in, a session without its store", false, &unbound,
         "Not logged in. Please open Zephra, log in, then retry the task."},
        {"signed in, no application view", true, nullptr,
         "App UI not ready. Please wait for Zephra to finish loading."},
        {"signed in, a session without its store", true, &unbound,
         "App UI not ready. Please wait for Zephra to finish loading."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.signed_in) {
            ASSERT_TRUE(paths::set_current_user("tester", std::string("u-1")));
        } else {
            paths::clear_current_user();
        }
        mcp_task_intake().set_session(k.session);
        auto slot = std::make_shared<mcp::TaskSlot>();
        mcp_task_intake()._on_mcp_task("open the calculator", "", slot);
        ASSERT_TRUE(slot->done());
        EXPECT_EQ(*slot->result(), mcp::_error_result(k.error));
    }
    mcp_task_intake().set_session(nullptr);
    paths::clear_current_user();
    EXPECT_TRUE(store->conversations.empty());
}

// An outside task, from the bridge's signal through the intake to the
// session: its conversation, records and result record; no widget exists.
TEST_F(ChatSessionTest, OutsideTaskRunsThroughTheIntakeAndAnswersItsSlot) {
    mcp_screenshot_source() = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h); };
    play({text("Calculator "), text("is open."), final_answer("Calculator is open.")});
    auto refused = std::make_shared<mcp::TaskSlot>();
    mcp_task_intake().set_session(nullptr);
    mcp_task_intake()._on_mcp_task("t", "", refused);
    ASSERT_TRUE(refused->done());
    EXPECT_EQ(*refused->result(), mcp::_error_result("Not logged in. Please open Zephra, log in, then retry the task."));

    std::shared_ptr<Conversation> opened;
    QObject::connect(session.get(), &ChatSession::mcp_task_opened,
                     [&](const std::shared_ptr<Conversation>& c) { opened = c; });
    mcp_task_intake().set_session(session.get());
    mcp_task_intake().connect_bridge();
    const std::string task_id = mcp::bridge().start("open   the\ncalculator app and type a long number", "ctx");
    Json answer;
    ASSERT_TRUE(wait_until([&] {
        answer = mcp::bridge().poll(task_id);
        return answer["status"] != "running";
    }));
    EXPECT_EQ(answer["status"], "completed");
    EXPECT_EQ(answer["summary"], "Calculator is open.");
    EXPECT_EQ(answer["error"], nullptr);
    EXPECT_EQ(answer["screenshots"], Json::array({Json{{"caption", "post-task screen state"}, {"data", "1280x720"}}}));
    ASSERT_TRUE(opened);
    EXPECT_EQ(store->conversations.front(), opened);
    EXPECT_EQ(opened->title, "MCP: open the calculator app and ty\u2026");
    EXPECT_EQ(opened->mode, "task");
    EXPECT_EQ(opened->messages[0],
              (Json{{"role", "user"}, {"content", "ctx\n\nopen   the\ncalculator app and type a long number"}}));
    mcp_task_intake().set_session(nullptr);
    mcp_screenshot_source() = [](int, int) { return std::string(); };
}

}  // namespace
}  // namespace zephra::test
