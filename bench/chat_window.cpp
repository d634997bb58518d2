// The chat column and the sidebar under the loads a long conversation gives,
// measured on the GUI thread by timing every event the application delivers
// (the longest one is the longest time the window could not draw a frame):
//
// 1. Opening a stored conversation of 500 rows (user questions, Markdown
//    answers, tool rounds) in the real chat column; goal 200 ms.
// 2. A turn that streams 2,000 text chunks and 50 tool progress events from a
//    real ChatWorker thread into the real chat column, chunks arriving every
//    millisecond (faster than any model): GUI busy time per chunk and the
//    longest single event; goal 16 ms (one frame at 60 Hz). Its floor, turn
//    by turn in the same run: the same events from a thread of the same
//    pace, queued to the GUI thread as the worker's signals are, appended
//    as plain text to a bare QPlainTextEdit. Seven turns of each, medians.
//    Beside the longest event, the longest one delivered to the chat
//    session: its queued calls write the turn's records and save the store.
//    The run fails when the chat did not receive every event of a turn.
// 3. Filtering a sidebar of 200 conversations (the task/teach switch that
//    redraws the list): time per switch; goal 16 ms.
//
// Every figure is the time spent delivering events on the GUI thread, wall
// time and that thread's CPU time (in brackets); the load average is
// printed before and after.
//
// A small timing program rather than Google Benchmark: it needs a running
// event loop. Run it from a Release build (scripts/bench.sh).
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QThread>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/agent_base.h"
#include "app/chat/chat_session.h"
#include "app/chat/chat_worker.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/data/todos.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/sidebar/sidebar.h"
#include "ui/app_entry.h"
#include "load_average.h"
#include "timed_events.h"

using namespace zephra;
using namespace zephra::ui;
using zephra::bench::thread_cpu_ms;
using zephra::bench::TimedApp;

namespace {

QString markdown_block(int i) {
    switch (i % 4) {
        case 0:
            return QStringLiteral("## Step %1\n\nThe loader reads `settings.json` first, then falls back to the "
                                  "defaults in [the guide](https://example.com/guide).\n\n")
                .arg(i);
        case 1: return QStringLiteral("- open the file\n- parse it as JSON\n- copy the known keys\n\n");
        case 2:
            return QStringLiteral("```python\ndef load(path):\n    with open(path) as f:\n        return json.load(f)\n```\n\n");
        default: return QStringLiteral("| key | default |\n|---|---|\n| language | en |\n| streamer_mode | false |\n\n");
    }
}

// 500 display records: questions, answers of a few hundred characters and
// tool rounds, in the proportions of a long working session.
Json stored_rows(int rows) {
    Json out = Json::array();
    for (int i = 0; out.size() < static_cast<std::size_t>(rows); ++i) {
        out.push_back(Json{{"role", "user"}, {"content", "Question " + std::to_string(i) + ": what does the loader do?"}});
        if (i % 3 == 1) {
            Json calls = Json::array();
            calls.push_back(Json{{"id", "c" + std::to_string(i)},
                                 {"name", "doc_open"},
                                 {"input", "{\"file_path\": \"/src/app/loader.cpp\"}"},
                                 {"result", "     1\tint main() {\n     2\t  return 0;\n     3\t}\n"}});
            out.push_back(Json{{"role", "assistant"}, {"content", "Let me look."}, {"tool_calls", calls}});
        }
        QString answer;
        for (int b = 0; b < 3; ++b) answer += markdown_block(i + b);
        out.push_back(Json{{"role", "assistant"}, {"content", answer.toStdString()}});
    }
    while (out.size() > static_cast<std::size_t>(rows)) out.erase(out.end() - 1);
    return out;
}

// The turn's events: 1,000 chunks, one tool call with 50 progress events,
// 1,000 more chunks, the final text; one every `pace`. The counts below are
// what a turn delivers.
constexpr int kTurnChunks = 2000, kTurnProgress = 50;

void paced_turn(std::chrono::microseconds pace, const agents::EventSink& sink, const agents::StopCheck& stop) {
    using SE = agents::StreamEvent;
    std::string all;
    auto next = std::chrono::steady_clock::now();
    auto pause = [&] {
        next += pace;
        std::this_thread::sleep_until(next);
    };
    auto text = [&](int from) {
        const QString src = markdown_block(from) + markdown_block(from + 1) + markdown_block(from + 2);
        for (int i = 0; i < kTurnChunks / 2; ++i) {
            if (stop && stop()) return;
            const QString piece = src.mid((i * 20) % std::max<qsizetype>(1, src.size() - 20), 20);
            all += piece.toStdString();
            sink(SE(SE::TEXT_DELTA, piece.toStdString()));
            pause();
        }
    };
    text(0);
    sink(SE(SE::TOOL_USE_START, Json{{"id", "t1"}, {"name", "content_hunt"}}));
    sink(SE(SE::TOOL_USE_DONE, Json{{"id", "t1"}, {"name", "content_hunt"}, {"input_json", "{\"pattern\": \"load\"}"}}));
    for (int i = 0; i < kTurnProgress; ++i) {
        Json ev = i % 2 == 0 ? Json{{"type", "tool_call"}, {"name", "look"}, {"arguments", "{\"q\": \"step\"}"}}
                             : Json{{"type", "tool_result"}, {"name", "look"}, {"result", "found 3 places"}};
        sink(SE(SE::TOOL_PROGRESS, Json{{"id", "t1"}, {"name", "content_hunt"}, {"event", ev}}));
        pause();
    }
    sink(SE(SE::TOOL_RESULT, Json{{"id", "t1"}, {"name", "content_hunt"}, {"result", "3 matches"}}));
    text(5);
    sink(SE(SE::FINAL, all));
}

// The chat's agent for the turn.
class PacedAgent final : public agents::ChatAgent {
public:
    explicit PacedAgent(std::chrono::microseconds pace) : pace_(pace) {}
    // (Not named "emit": Qt defines that word away, and every event would be
    // built and dropped.)
    void stream_chat(const Json&, const agents::EventSink& sink, const agents::StopCheck& stop,
                     std::shared_ptr<agents::HistoryKeeper>, const std::optional<Json>&) override {
        paced_turn(pace_, sink, stop);
    }

private:
    std::chrono::microseconds pace_;
};

// What takes the same events on the GUI thread in place of the chat: the
// floor only keeps each event's text (crossing to the GUI thread and
// touching the text, nothing drawn); the plain view, a reference, appends
// it to a bare QPlainTextEdit as it arrives, one insertion per event.
class BareTurn final : public QPlainTextEdit {
public:
    explicit BareTurn(bool draws) : draws_(draws) {}
    void take(const agents::StreamEvent& e) {
        using SE = agents::StreamEvent;
        QString line;
        switch (e.type) {
            case SE::TEXT_DELTA:
                ++chunks;
                _add(QString::fromStdString(e.data.get<std::string>()), false);
                break;
            case SE::TOOL_USE_START: _add(QStringLiteral("> content_hunt"), true); break;
            case SE::TOOL_PROGRESS:
                ++progress;
                _add(QString::fromStdString(e.data["event"].value("name", std::string())), true);
                break;
            case SE::TOOL_RESULT: _add(QString::fromStdString(e.data["result"].get<std::string>()), true); break;
            case SE::FINAL:
                if (draws_) setPlainText(QString::fromStdString(e.data.get<std::string>()));
                else text_ = QString::fromStdString(e.data.get<std::string>());
                done = true;
                break;
            default: break;
        }
    }
    void restart() {
        clear();
        text_.clear();
        chunks = progress = 0;
        done = false;
    }
    int chunks = 0, progress = 0;
    bool done = false;

private:
    void _add(const QString& text, bool own_line) {
        if (!draws_) {
            text_ += own_line ? QLatin1Char('\n') + text + QLatin1Char('\n') : text;
            return;
        }
        if (own_line) {
            appendPlainText(text);
            return;
        }
        QTextCursor end(document());
        end.movePosition(QTextCursor::End);
        end.insertText(text);
    }
    bool draws_;
    QString text_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void wait_idle(TimedApp& app, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        app.processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    bench::print_load_average("before");
    TimedApp app(argc, argv);
    prepare_application(app);  // names and the shared look, as the program sets them
    const auto dir = std::filesystem::temp_directory_path() / ("zephra-bench-chat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    set_conv_file(dir / "conversations.data");
    todos::set_todos_dir(dir / "todos");

    auto store = std::make_unique<ConversationStore>();
    QWidget window;
    window.resize(1100, 750);
    auto* chat = new ChatWidget(&window);
    chat->resize(830, 750);
    chat->bind(store.get());
    window.show();
    wait_idle(app, 200);

    // 1. Opening 500 stored rows.
    auto big = store->create_conversation("Long session", "task");
    big->messages = stored_rows(500);
    auto small = store->create_conversation("Other", "task");
    std::vector<double> opens, open_cpus, firsts;
    double open_longest = 0;
    for (int r = 0; r < 5; ++r) {
        chat->load_conversation(small);
        wait_idle(app, 100);
        app.reset();
        QElapsedTimer t;
        t.start();
        const double cpu0 = thread_cpu_ms();
        chat->load_conversation(big);
        const double call_ms = t.nsecsElapsed() / 1e6, call_cpu = thread_cpu_ms() - cpu0;
        // The newest screenful is built in the call; its layout and paint are
        // the first round of events after it.
        app.processEvents(QEventLoop::ExcludeUserInputEvents);
        firsts.push_back(t.nsecsElapsed() / 1e6);
        // Layout and the first paint of the rows happen in the events after.
        wait_idle(app, 300);
        opens.push_back(call_ms + app.busy_ms);
        open_cpus.push_back(call_cpu + app.busy_cpu_ms);
        open_longest = std::max(open_longest, app.longest_ms);
    }
    std::printf("open a stored conversation of 500 rows: first screenful %.1f ms (call plus one round of events); "
                "all rows %.1f ms (%.1f ms CPU) of GUI time (median of 5; load call plus the layout, paint and slice "
                "events after it; longest event %.1f ms); goal 200 ms\n",
                median(firsts), median(opens), median(open_cpus), open_longest);

    // 2. A 2,000-chunk turn with 50 progress events, the chat and its floor
    // in turn.
    constexpr auto kPace = std::chrono::microseconds(1000);
    chat_agent_makers().job_runner = [kPace](const std::string&) -> std::unique_ptr<agents::ChatAgent> {
        return std::make_unique<PacedAgent>(kPace);
    };
    int tokens = 0, progress_events = 0;
    QObject::connect(chat->session(), &ChatSession::token, [&](const QString&, const QString&) { ++tokens; });
    QObject::connect(chat->session(), &ChatSession::tool_progress,
                     [&](const QString&, const QString&, const QString&, const Json&) { ++progress_events; });
    BareTurn floor(false), plain(true);
    plain.resize(700, 600);
    plain.show();
    struct TurnFigures {
        std::vector<double> wall, cpu, longest, longest_cpu, span, session, session_cpu;
        QString longest_what;
        double longest_of_all = 0, longest_of_all_cpu = 0;
    } chat_turns, floor_turns, plain_turns;
    auto note = [&](TurnFigures& f, double span_ms) {
        f.wall.push_back(app.busy_ms);
        f.cpu.push_back(app.busy_cpu_ms);
        f.longest.push_back(app.longest_ms);
        f.longest_cpu.push_back(app.longest_cpu_ms);
        f.session.push_back(app.longest_session_ms);
        f.session_cpu.push_back(app.longest_session_cpu_ms);
        f.span.push_back(span_ms);
        if (app.longest_ms > f.longest_of_all) {
            f.longest_of_all = app.longest_ms;
            f.longest_of_all_cpu = app.longest_cpu_ms;
            f.longest_what = app.longest_what;
        }
    };
    // The same events into `bare`, queued from a thread of their own.
    auto bare_turn = [&](BareTurn& bare, TurnFigures& f) {
        bare.restart();
        wait_idle(app, 100);
        app.reset();
        QElapsedTimer wall;
        wall.start();
        std::thread producer([&] {
            paced_turn(kPace, [&](const agents::StreamEvent& e) {
                QMetaObject::invokeMethod(&bare, [&bare, e] { bare.take(e); }, Qt::QueuedConnection);
            }, {});
        });
        while (!bare.done) {
            app.processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(200);
        }
        producer.join();
        note(f, wall.nsecsElapsed() / 1e6);
        return bare.chunks == kTurnChunks && bare.progress == kTurnProgress;
    };
    constexpr int kTurns = 7;
    for (int round = 0; round < kTurns; ++round) {
        // The chat: a fresh conversation each round.
        auto conv = store->create_conversation("Turn " + std::to_string(round), "task");
        chat->load_conversation(conv);
        wait_idle(app, 100);
        tokens = progress_events = 0;
        app.reset();
        QElapsedTimer wall;
        wall.start();
        chat->input()->line_edit->setPlainText(QStringLiteral("go"));
        chat->_on_send();
        while (chat->state(QString::fromStdString(conv->id)).is_sending) {
            app.processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(200);
        }
        note(chat_turns, wall.nsecsElapsed() / 1e6);
        std::printf("  round %d: chat GUI busy %.1f ms, longest event %.1f ms (%.1f ms CPU; event type %s); longest "
                    "event to the chat session %.1f ms (%.1f ms CPU)\n",
                    round, app.busy_ms, app.longest_ms, app.longest_cpu_ms, app.longest_what.toUtf8().constData(),
                    app.longest_session_ms, app.longest_session_cpu_ms);
        if (tokens != kTurnChunks || progress_events != kTurnProgress) {
            std::fprintf(stderr, "the chat received %d of %d text chunks and %d of %d progress events: the turn "
                                 "measured nothing\n", tokens, kTurnChunks, progress_events, kTurnProgress);
            return 1;
        }
        if (!bare_turn(floor, floor_turns) || !bare_turn(plain, plain_turns)) {
            std::fprintf(stderr, "the floor or the plain view missed events of the turn\n");
            return 1;
        }
    }
    const double events = kTurnChunks + kTurnProgress;
    auto print_turn = [&](const char* what, const TurnFigures& f) {
        std::printf("  %s: GUI busy %.1f ms (%.1f ms CPU) = %.1f us (%.1f us CPU) per event; longest event %.1f ms "
                    "(%.1f ms CPU), %.1f ms (%.1f ms CPU) the longest of the %d turns (event %s); turn %.0f ms wall\n",
                    what, median(f.wall), median(f.cpu), median(f.wall) * 1000.0 / events,
                    median(f.cpu) * 1000.0 / events, median(f.longest), median(f.longest_cpu), f.longest_of_all,
                    f.longest_of_all_cpu, kTurns, f.longest_what.toUtf8().constData(), median(f.span));
    };
    std::printf("turn of 2,000 chunks + 50 progress events, one every 1 ms, %d rounds of the three in turn "
                "(medians):\n", kTurns);
    print_turn("chat column", chat_turns);
    std::printf("  chat column: longest event to the chat session (its records and the store's saves) %.1f ms "
                "(%.1f ms CPU), median of the turns; the longest of the %d turns %.1f ms\n",
                median(chat_turns.session), median(chat_turns.session_cpu), kTurns,
                *std::max_element(chat_turns.session.begin(), chat_turns.session.end()));
    print_turn("floor (events delivered, text kept)", floor_turns);
    print_turn("reference (bare QPlainTextEdit)", plain_turns);
    std::vector<double> wall_ratio, cpu_ratio;
    for (int i = 0; i < kTurns; ++i) {
        wall_ratio.push_back(chat_turns.wall[i] / std::max(1e-9, floor_turns.wall[i]));
        cpu_ratio.push_back(chat_turns.cpu[i] / std::max(1e-9, floor_turns.cpu[i]));
    }
    std::printf("  chat / floor (median of the rounds' ratios): %.1f x GUI busy wall, %.1f x CPU; goal: every event "
                "under 16 ms\n", median(wall_ratio), median(cpu_ratio));
    plain.hide();

    // 3. Sidebar filter over 200 conversations.
    ConversationStore many;
    for (int i = 0; i < 200; ++i) {
        auto c = std::make_shared<Conversation>(std::nullopt, "Conversation " + std::to_string(i));
        c->mode = i % 3 == 0 ? "teach" : "task";
        many.conversations.push_back(c);
    }
    Sidebar sidebar;
    sidebar.resize(270, 750);
    sidebar.bind_store(&many);
    sidebar.show();
    wait_idle(app, 100);
    std::vector<double> filters, filter_cpus;
    double filter_longest = 0;
    for (int r = 0; r < 20; ++r) {
        app.reset();
        QElapsedTimer t;
        t.start();
        const double cpu0 = thread_cpu_ms();
        sidebar.toggle_mode("task");  // alternately hides and shows the task conversations
        const double call_ms = t.nsecsElapsed() / 1e6, call_cpu = thread_cpu_ms() - cpu0;
        wait_idle(app, 30);
        filters.push_back(call_ms + app.busy_ms);
        filter_cpus.push_back(call_cpu + app.busy_cpu_ms);
        filter_longest = std::max(filter_longest, std::max(call_ms, app.longest_ms));
    }
    std::printf("sidebar filter switch over 200 conversations: %.2f ms (%.2f ms CPU) (median of 20, with the repaint "
                "after it; longest %.2f ms); goal 16 ms\n",
                median(filters), median(filter_cpus), filter_longest);
    bench::print_load_average("after");

    reset_chat_agent_makers();
    delete chat;
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
