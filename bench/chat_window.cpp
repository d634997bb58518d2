// The chat column and the sidebar under the loads a long conversation gives,
// measured on the GUI thread by timing every event the application delivers
// (the longest one is the longest time the window could not draw a frame):
//
// 1. Opening a stored conversation of 500 rows (user questions, Markdown
//    answers, tool rounds) in the real chat column; goal 200 ms.
// 2. A turn that streams 2,000 text chunks and 50 tool progress events from a
//    real ChatWorker thread into the real chat column, chunks arriving every
//    millisecond (faster than any model): GUI busy time per chunk and the
//    longest single event; goal 16 ms (one frame at 60 Hz).
// 3. Filtering a sidebar of 200 conversations (the task/teach switch that
//    redraws the list): time per switch; goal 16 ms.
//
// A small timing program rather than Google Benchmark: it needs a running
// event loop. Run it from a Release build (scripts/bench.sh).
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/agent_base.h"
#include "app/chat/chat_worker.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/data/todos.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/sidebar/sidebar.h"
#include "ui/app_entry.h"

using namespace zephra;
using namespace zephra::ui;

namespace {

// Times every event delivered from the event loop itself (nested deliveries
// count inside their outer event).
class TimedApp final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_ > 0) return QApplication::notify(receiver, event);
        ++depth_;
        QElapsedTimer t;
        t.start();
        const bool r = QApplication::notify(receiver, event);
        const double ms = t.nsecsElapsed() / 1e6;
        --depth_;
        busy_ms += ms;
        longest_ms = std::max(longest_ms, ms);
        return r;
    }
    void reset() {
        busy_ms = 0;
        longest_ms = 0;
    }
    double busy_ms = 0;
    double longest_ms = 0;

private:
    int depth_ = 0;
};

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

// The turn's agent: 1,000 chunks, one tool call with 50 progress events,
// 1,000 more chunks, the final text; one event every `pace`.
class PacedAgent final : public agents::ChatAgent {
public:
    explicit PacedAgent(std::chrono::microseconds pace) : pace_(pace) {}
    void stream_chat(const Json&, const agents::EventSink& emit, const agents::StopCheck& stop,
                     std::shared_ptr<agents::HistoryKeeper>, const std::optional<Json>&) override {
        using SE = agents::StreamEvent;
        std::string all;
        auto next = std::chrono::steady_clock::now();
        auto pause = [&] {
            next += pace_;
            std::this_thread::sleep_until(next);
        };
        auto text = [&](int from) {
            const QString src = markdown_block(from) + markdown_block(from + 1) + markdown_block(from + 2);
            for (int i = 0; i < 1000; ++i) {
                if (stop && stop()) return;
                const QString piece = src.mid((i * 20) % std::max<qsizetype>(1, src.size() - 20), 20);
                all += piece.toStdString();
                emit(SE(SE::TEXT_DELTA, piece.toStdString()));
                pause();
            }
        };
        text(0);
        emit(SE(SE::TOOL_USE_START, Json{{"id", "t1"}, {"name", "content_hunt"}}));
        emit(SE(SE::TOOL_USE_DONE, Json{{"id", "t1"}, {"name", "content_hunt"}, {"input_json", "{\"pattern\": \"load\"}"}}));
        for (int i = 0; i < 50; ++i) {
            Json ev = i % 2 == 0 ? Json{{"type", "tool_call"}, {"name", "look"}, {"arguments", "{\"q\": \"step\"}"}}
                                 : Json{{"type", "tool_result"}, {"name", "look"}, {"result", "found 3 places"}};
            emit(SE(SE::TOOL_PROGRESS, Json{{"id", "t1"}, {"name", "content_hunt"}, {"event", ev}}));
            pause();
        }
        emit(SE(SE::TOOL_RESULT, Json{{"id", "t1"}, {"name", "content_hunt"}, {"result", "3 matches"}}));
        text(5);
        emit(SE(SE::FINAL, all));
    }

private:
    std::chrono::microseconds pace_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    std::vector<double> opens, firsts;
    double open_longest = 0;
    for (int r = 0; r < 5; ++r) {
        chat->load_conversation(small);
        wait_idle(app, 100);
        app.reset();
        QElapsedTimer t;
        t.start();
        chat->load_conversation(big);
        const double call_ms = t.nsecsElapsed() / 1e6;
        // The newest screenful is built in the call; its layout and paint are
        // the first round of events after it.
        app.processEvents(QEventLoop::ExcludeUserInputEvents);
        firsts.push_back(t.nsecsElapsed() / 1e6);
        // Layout and the first paint of the rows happen in the events after.
        wait_idle(app, 300);
        opens.push_back(call_ms + app.busy_ms);
        open_longest = std::max(open_longest, app.longest_ms);
    }
    std::printf("open a stored conversation of 500 rows: first screenful %.1f ms (call plus one round of events); "
                "all rows %.1f ms of GUI time (median of 5; load call plus the layout, paint and slice events after "
                "it; longest event %.1f ms); goal 200 ms\n",
                median(firsts), median(opens), open_longest);

    // 2. A 2,000-chunk turn with 50 progress events.
    chat_agent_makers().job_runner = [](const std::string&) -> std::unique_ptr<agents::ChatAgent> {
        return std::make_unique<PacedAgent>(std::chrono::microseconds(1000));
    };
    auto turn_conv = store->create_conversation("Turn", "task");
    chat->load_conversation(turn_conv);
    wait_idle(app, 100);
    app.reset();
    QElapsedTimer wall;
    wall.start();
    chat->input()->line_edit->setPlainText(QStringLiteral("go"));
    chat->_on_send();
    while (chat->state(QString::fromStdString(turn_conv->id)).is_sending) {
        app.processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    const double turn_wall = wall.nsecsElapsed() / 1e6;
    const double turn_busy = app.busy_ms, turn_longest = app.longest_ms;
    std::printf("turn of 2,000 chunks + 50 progress events (one every 1 ms, %.0f ms wall): GUI busy %.1f ms = %.1f us per "
                "chunk; longest event %.1f ms; goal 16 ms\n",
                turn_wall, turn_busy, turn_busy * 1000.0 / 2050.0, turn_longest);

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
    std::vector<double> filters;
    double filter_longest = 0;
    for (int r = 0; r < 20; ++r) {
        app.reset();
        QElapsedTimer t;
        t.start();
        sidebar.toggle_mode("task");  // alternately hides and shows the task conversations
        const double call_ms = t.nsecsElapsed() / 1e6;
        wait_idle(app, 30);
        filters.push_back(call_ms + app.busy_ms);
        filter_longest = std::max(filter_longest, std::max(call_ms, app.longest_ms));
    }
    std::printf("sidebar filter switch over 200 conversations: %.2f ms (median of 20, with the repaint after it; "
                "longest %.2f ms); goal 16 ms\n",
                median(filters), filter_longest);

    reset_chat_agent_makers();
    delete chat;
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
