// Opening a stored conversation that holds one long reply (200,000
// characters of list items, code, loose or ordered lists, headings, or a
// paragraph of flags) in the real chat column, beside an ordinary reply of
// the same length, the two in turn: every event the GUI thread delivers is
// timed, and the load call itself, until the reply's row shows its whole
// render. The longest of them is the longest time the window could not
// answer input; the total is the GUI thread's share of the open. Wall time
// and the GUI thread's CPU time, medians of three opens. Run it from a
// Release build (scripts/bench.sh).
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/data/todos.h"
#include "ui/app_entry.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/message_widget.h"
#include "load_average.h"
#include "timed_events.h"
#include "sample_reply.h"

using namespace zephra;
using namespace zephra::ui;
using zephra::bench::thread_cpu_ms;
using zephra::bench::TimedApp;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QString repeated_to(const QString& unit, int chars) {
    QString out;
    while (out.size() < chars) out += unit;
    out.truncate(chars);
    return out;
}

QString numbered_to(const char* pattern, int chars) {
    QString out;
    for (int i = 1; out.size() < chars; ++i) out += QString::fromLatin1(pattern).arg(i);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A HOME of its own: Markdown on, whatever the developer's settings say.
    std::string home = (std::filesystem::temp_directory_path() / "zephra-bench-open-XXXXXX").string();
    if (!::mkdtemp(home.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("HOME", home.c_str(), 1);
    bench::print_load_average("before");
    TimedApp app(argc, argv);
    prepare_application(app);
    set_conv_file(std::filesystem::path(home) / "conversations.data");
    todos::set_todos_dir(std::filesystem::path(home) / "todos");
    auto store = std::make_unique<ConversationStore>();
    QWidget window;
    window.resize(1100, 750);
    auto* chat = new ChatWidget(&window);
    chat->resize(830, 750);
    chat->bind(store.get());
    window.show();
    app.processEvents();

    constexpr int kChars = 200000;
    QString code = "```\n";
    while (code.size() < kChars) code += "x = 1\n";
    code += "```\n";
    QString flags;
    while (flags.size() < kChars / 4) flags += QString::fromUcs4(U"\U0001F1E6\U0001F1E8");
    struct Shape {
        const char* name;
        QString text;
    };
    const Shape shapes[] = {
        {"`- a` items", repeated_to("- a\n", kChars)},
        {"fenced code", code},
        {"loose list", repeated_to("- item text\n\n", kChars)},
        {"ordered list", numbered_to("%1. step\n", kChars)},
        {"headings", numbered_to("# Heading %1\n", kChars)},
        {"paragraph of flags (50,000 chars)", flags},
    };
    auto empty = store->create_conversation("Empty", "task");
    // One open: the call and every event after it until the row is whole.
    auto open = [&](const QString& reply, double& longest, double& longest_cpu, double& busy, double& busy_cpu) {
        auto conv = store->create_conversation("Long", "task");
        conv->messages = Json::array({Json{{"role", "user"}, {"content", "go"}},
                                      Json{{"role", "assistant"}, {"content", reply.toStdString()}}});
        chat->load_conversation(empty);
        for (int i = 0; i < 20; ++i) app.processEvents();
        app.reset();
        QElapsedTimer t;
        t.start();
        const double cpu0 = thread_cpu_ms();
        chat->load_conversation(conv);
        app.note(t.nsecsElapsed() / 1e6, thread_cpu_ms() - cpu0, QStringLiteral("the load call"));
        MessageBubble* row = nullptr;
        for (QWidget* w : chat->message_rows())
            if (auto* b = qobject_cast<MessageBubble*>(w); b && b->role == QLatin1String("assistant")) row = b;
        QElapsedTimer limit;
        limit.start();
        while (row && row->final_render_pending() && limit.elapsed() < 120000) {
            app.processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(200);
        }
        for (int i = 0; i < 5; ++i) app.processEvents();  // its layout into the column and its paint
        if (std::getenv("ZEPHRA_BENCH_SAY_LONGEST"))
            std::printf("  longest: %s, %.1f ms\n", app.longest_what.toUtf8().constData(), app.longest_ms);
        longest = app.longest_ms;
        longest_cpu = app.longest_cpu_ms;
        busy = app.busy_ms;
        busy_cpu = app.busy_cpu_ms;
        chat->load_conversation(empty);
        store->delete_conversation(conv->id);
    };
    std::printf("opening a conversation with one long reply, beside an ordinary reply of its length, in turn; GUI "
                "thread wall time (CPU time), medians of 3 opens, ms:\n");
    std::printf("| reply | chars | longest event | GUI busy until whole | ordinary: longest event | ordinary: GUI busy |\n");
    for (const Shape& s : shapes) {
        const QString ordinary = bench::sample_reply(static_cast<int>(s.text.size()));
        std::vector<double> l, lc, b, bc, ol, olc, ob, obc;
        for (int r = 0; r < 3; ++r) {
            double a1, a2, a3, a4;
            open(s.text, a1, a2, a3, a4);
            l.push_back(a1), lc.push_back(a2), b.push_back(a3), bc.push_back(a4);
            open(ordinary, a1, a2, a3, a4);
            ol.push_back(a1), olc.push_back(a2), ob.push_back(a3), obc.push_back(a4);
        }
        std::printf("| %s | %lld | %.1f (%.1f) | %.0f (%.0f) | %.1f (%.1f) | %.0f (%.0f) |\n", s.name,
                    static_cast<long long>(s.text.size()), median(l), median(lc), median(b), median(bc), median(ol),
                    median(olc), median(ob), median(obc));
        std::fflush(stdout);
    }
    bench::print_load_average("after");
    delete chat;
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
