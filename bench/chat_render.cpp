// Streaming a long assistant reply into a real message row, and opening a
// long stored conversation in the real chat column.
//
// 1. One full Markdown render of the final text (pipeline, label, layout at
//    700 px): the reference.
// 2. The same text streamed in 20-character chunks, one chunk every 2 ms
//    (faster than any model), into a shown row in a scrolled column that
//    follows its end, as the chat does: the longest time any chunk
//    or timer event held the event loop, the mean cost per chunk, the number
//    of redraws, and the total busy time for 12.5k, 25k and 50k characters
//    (linear when the busy time per 1000 characters stays flat). The
//    streaming ends with the exact final render, counted separately: the
//    time until it shows and the longest event-loop turn meanwhile.
//
// Every event-loop turn is timed twice: wall clock and the GUI thread's own
// CPU time, so that a turn that waited for a busy machine's scheduler can be
// told from one that worked long. Runs on Qt's offscreen platform unless
// QT_QPA_PLATFORM names another (scripts/bench.sh also runs it under Xvfb
// with xcb).
//
// A small timing program rather than Google Benchmark: it needs a running
// event loop. Run it from a Release build (scripts/bench.sh).
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "ui/chat/message_widget.h"
#include "ui/app_entry.h"
#include "ui/style/styles.h"

#include "load_average.h"
#include "timed_events.h"
#include "sample_reply.h"

using namespace zephra::ui;

namespace {

using zephra::bench::load_average;
using zephra::bench::thread_cpu_ms;
using zephra::bench::sample_reply;


// One event-loop turn (or one call) timed in wall time and in the GUI
// thread's CPU time.
struct TurnTimer {
    QElapsedTimer wall;
    double cpu0 = thread_cpu_ms();
    TurnTimer() { wall.start(); }
    double wall_ms() const { return double(wall.nsecsElapsed()) / 1e6; }
    double cpu_ms() const { return thread_cpu_ms() - cpu0; }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double full_render_ms(const QString& text) {
    std::vector<double> runs;
    for (int r = 0; r < 5; ++r) {
        QLabel label;
        label.setWordWrap(true);
        label.setTextFormat(Qt::RichText);
        QElapsedTimer t;
        t.start();
        label.setText(_markdown_to_html(text));
        (void)label.heightForWidth(700);
        runs.push_back(t.nsecsElapsed() / 1e6);
    }
    return median(runs);
}

struct StreamRun {
    double busy_ms = 0;       // time spent handling chunks and redraws
    double busy_cpu_ms = 0;   // the GUI thread's CPU time meanwhile
    double max_stall_ms = 0;  // longest single event-loop turn, wall
    double max_stall_cpu_ms = 0;  // the largest CPU time of one turn
    double per_chunk_us = 0;
    int redraws = 0;
    double final_render_ms = 0;     // from the turn's end until the final render shows
    double final_max_turn_ms = 0;   // longest event-loop turn meanwhile, wall
    double final_max_turn_cpu_ms = 0;  // and the largest CPU time of one
    void count(const TurnTimer& t) {
        const double ms = t.wall_ms(), cpu = t.cpu_ms();
        busy_ms += ms;
        busy_cpu_ms += cpu;
        max_stall_ms = std::max(max_stall_ms, ms);
        max_stall_cpu_ms = std::max(max_stall_cpu_ms, cpu);
    }
    void count_final(const TurnTimer& t) {
        final_max_turn_ms = std::max(final_max_turn_ms, t.wall_ms());
        final_max_turn_cpu_ms = std::max(final_max_turn_cpu_ms, t.cpu_ms());
    }
};

StreamRun stream(const QString& text, QWidget& host) {
    auto* bubble = new MessageBubble("assistant", "", true, &host);
    host.layout()->addWidget(bubble);
    QApplication::processEvents();
    StreamRun run;
    QElapsedTimer wall;
    wall.start();
    qint64 next_ns = 0;
    int chunks = 0;
    for (int at = 0; at < text.size(); at += 20) {
        // Wait for the chunk's arrival time while the event loop runs.
        next_ns += 2'000'000;
        while (wall.nsecsElapsed() < next_ns) {
            const TurnTimer turn;
            QApplication::processEvents(QEventLoop::AllEvents);
            const double ms = turn.wall_ms();
            run.count(turn);
            if (ms < 0.05) QThread::usleep(100);
        }
        const TurnTimer turn;
        bubble->append_stream_text(text.mid(at, 20));
        run.count(turn);
        ++chunks;
    }
    // Let the last redraw happen, then the turn's end.
    while (bubble->redraw_pending()) {
        const TurnTimer turn;
        QApplication::processEvents(QEventLoop::AllEvents);
        run.count(turn);
    }
    run.redraws = bubble->stream_redraw_count();
    run.per_chunk_us = run.busy_ms * 1000.0 / chunks;
    QElapsedTimer fin;
    fin.start();
    {
        const TurnTimer turn;
        bubble->finalize_markdown_render();
        QApplication::processEvents();
        run.count_final(turn);
    }
    // A long reply's final render is prepared on the pool; the window keeps
    // handling events meanwhile.
    while (bubble->final_render_pending()) {
        {
            const TurnTimer turn;
            QApplication::processEvents(QEventLoop::AllEvents);
            run.count_final(turn);
        }
        QThread::usleep(200);
    }
    // The layout and paint of the finished row.
    for (int i = 0; i < 3; ++i) {
        const TurnTimer turn;
        QApplication::processEvents(QEventLoop::AllEvents);
        run.count_final(turn);
    }
    run.final_render_ms = fin.nsecsElapsed() / 1e6;
    delete bubble;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    prepare_application(app);  // names and the shared look, as the program sets them
    // The row sits in a scrolled column as in the chat: only the visible
    // part is painted, however long the reply grows.
    QScrollArea area;
    area.resize(800, 600);
    area.setWidgetResizable(true);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* host = new QWidget;
    auto* column = new QVBoxLayout(host);
    column->setAlignment(Qt::AlignTop);
    area.setWidget(host);  // the area owns it
    QScrollBar* bar = area.verticalScrollBar();
    QObject::connect(bar, &QScrollBar::rangeChanged, bar, [bar](int, int max) { bar->setValue(max); });
    area.show();

    const QString text = sample_reply(50000);
    std::printf("Markdown reply of %lld characters\n", static_cast<long long>(text.size()));
    std::printf("one full render of the final text: %.1f ms\n\n", full_render_ms(text));
    std::printf("platform %s, load average %s at the start\n", qPrintable(QGuiApplication::platformName()),
                load_average().c_str());
    std::printf("wall time, with the GUI thread's CPU time in brackets (stalls: the longest turn's wall time, and the"
                " largest CPU time of one turn)\n");
    std::printf("look: \"sheet\" is the program's global style sheet, \"none\" the same stream without it, in turn\n");
    std::printf("%-8s %-6s %16s %12s %10s %10s %20s %12s %20s\n", "chars", "look", "busy_ms (cpu)", "busy_ms/1k",
                "us/chunk", "redraws", "max_stall_ms (cpu)", "final_ms", "final_stall_ms (cpu)");
    for (int chars : {12500, 25000, 50000}) {
        for (const bool sheet : {false, true}) {
            app.setStyleSheet(sheet ? STYLESHEET : QString());
            QApplication::processEvents();
            const StreamRun r = stream(text.left(chars), *host);
            std::printf("%-8d %-6s %8.1f (%5.1f) %12.2f %10.1f %10d %11.2f (%6.2f) %12.1f %11.2f (%6.2f)\n", chars,
                        sheet ? "sheet" : "none", r.busy_ms, r.busy_cpu_ms, r.busy_ms * 1000.0 / chars, r.per_chunk_us,
                        r.redraws, r.max_stall_ms, r.max_stall_cpu_ms, r.final_render_ms, r.final_max_turn_ms,
                        r.final_max_turn_cpu_ms);
        }
    }
    std::printf("load average at the end %s\n", load_average().c_str());
    return 0;
}
