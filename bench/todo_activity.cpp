// Streaming a reply without line breaks into the checklist panel's activity
// view: 200-character chunks, one every 10 ms, up to 100 KB (or 10 s), of
// "<ul><li>" and of the regional indicator U+1F1E6 (a colour emoji whose
// glyph Qt does not cache), with the panel hidden and shown.
//
// Beside the real panel, the former way as the reference: a bare plain-text
// view of the same look into which every chunk goes at once, growing one
// block, trimmed at the front past 20,000 positions.
//
// Every event-loop turn is timed, wall clock and the GUI thread's CPU time;
// the figures are the longest turn that is not drawing (appends, their
// timers, the scroll bar), the longest drawing turn, the turns over 16 ms,
// and the busy time per second of stream. Three rounds, the two ways interleaved; medians.
// A small timing program rather than Google Benchmark: it needs a running
// event loop. Run it from a Release build (scripts/bench.sh) under an X
// server.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "ui/overlays/todo_overlay.h"

#include "load_average.h"
#include "timed_events.h"

using zephra::bench::thread_cpu_ms;
using zephra::ui::TodoOverlay;

namespace {

// Times every outermost event delivery.
class TimedApp : public QApplication {
public:
    using QApplication::QApplication;
    bool recording = false;
    double longest_wall = 0, longest_cpu = 0, busy_cpu = 0, longest_draw = 0;
    int over_16ms = 0;
    void reset() { longest_wall = longest_cpu = busy_cpu = longest_draw = 0, over_16ms = 0; }
    bool notify(QObject* receiver, QEvent* event) override {
        const bool draw = event->type() == QEvent::UpdateRequest || event->type() == QEvent::Paint;
        if (depth_++ > 0 || !recording) {
            // A widget painted from within another event (a repaint).
            const bool outer_draw = draw && !in_draw_;
            in_draw_ = in_draw_ || draw;
            QElapsedTimer inner;
            inner.start();
            const bool r = QApplication::notify(receiver, event);
            if (outer_draw) {
                nested_draw_ += double(inner.nsecsElapsed()) / 1e6;
                in_draw_ = false;
            }
            --depth_;
            return r;
        }
        nested_draw_ = 0;
        QElapsedTimer wall;
        wall.start();
        const double cpu0 = thread_cpu_ms();
        const bool r = QApplication::notify(receiver, event);
        double w = double(wall.nsecsElapsed()) / 1e6;
        double c = thread_cpu_ms() - cpu0;
        busy_cpu += c;
        if (w > 16) ++over_16ms;
        // Drawing apart from the rest (the appends, their timers, the
        // scroll bar), also where it happens within another event.
        if (draw) {
            longest_draw = std::max(longest_draw, w);
        } else {
            longest_draw = std::max(longest_draw, nested_draw_);
            w -= nested_draw_;
            c -= nested_draw_;
            if (w > longest_wall && std::getenv("ZEPHRA_BENCH_SAY_LONGEST"))
                std::fprintf(stderr, "longest so far %.2f ms: event %d to %s\n", w, int(event->type()),
                             receiver->metaObject()->className());
            longest_wall = std::max(longest_wall, w);
            longest_cpu = std::max(longest_cpu, c);
        }
        --depth_;
        return r;
    }

private:
    int depth_ = 0;
    double nested_draw_ = 0;
    bool in_draw_ = false;
};

// The former way: each chunk inserted at once into the view.
void former_append(QPlainTextEdit& view, const QString& text) {
    QScrollBar* sb = view.verticalScrollBar();
    bool stuck = sb->value() >= sb->maximum() - 4;
    QTextDocument* doc = view.document();
    QTextCursor c(doc);
    c.movePosition(QTextCursor::End);
    c.insertText(text);
    const int len = doc->characterCount() - 1;
    if (len > TodoOverlay::MAX_ACTIVITY_CHARS) {
        int drop = len - TodoOverlay::MAX_ACTIVITY_CHARS;
        const qsizetype nl = doc->toPlainText().indexOf(QLatin1Char('\n'), drop);
        if (nl >= 0) drop = int(nl) + 1;
        QTextCursor cut(doc);
        cut.setPosition(drop, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        stuck = true;
    }
    if (stuck) sb->setValue(sb->maximum());
}

struct Figures {
    double longest_wall, longest_cpu, longest_draw, busy_per_s;
    int over_16ms;
    double kb;
};

Figures stream(TimedApp& app, const QString& unit, const std::function<void(const QString&)>& append) {
    QString chunk;
    while (chunk.size() < 200) chunk += unit;
    chunk.truncate(200);
    const qsizetype total = 100 * 1024;
    qsizetype sent = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        append(chunk);
        sent += chunk.size();
        if (sent >= total || clock.elapsed() > 10000) tick.stop(), QTimer::singleShot(200, &app, &QApplication::quit);
    });
    app.reset();
    app.recording = true;
    tick.start();
    app.exec();
    app.recording = false;
    const double seconds = double(clock.elapsed()) / 1e3;
    return {app.longest_wall, app.longest_cpu, app.longest_draw, app.busy_cpu / seconds, app.over_16ms, double(sent) / 1024};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    TimedApp app(argc, argv);
    std::printf("platform %s\n", qPrintable(QGuiApplication::platformName()));
    zephra::bench::print_load_average("before");
    {
        // The emoji font loads once, outside the figures.
        QPlainTextEdit warm;
        warm.setPlainText(QString::fromUcs4(U"\U0001F1E6\U0001F1E6 a"));
        warm.show();
        QApplication::processEvents();
    }
    struct Kind {
        const char* name;
        const char* arg;
        QString unit;
    };
    const Kind kinds[] = {{"<ul><li>", "markup", QStringLiteral("<ul><li>")},
                          {"U+1F1E6", "emoji", QString::fromUcs4(U"\U0001F1E6")}};
    const int rounds = 3;
    // Arguments, for a profiler: the kind ("markup" or "emoji"), "hidden"
    // or "shown", and "former" or "panel" to run only those.
    const QString only_kind = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const QString only_display = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const QString only_way = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    for (const Kind& k : kinds) {
        if (!only_kind.isEmpty() && only_kind != k.arg) continue;
        for (const bool shown : {false, true}) {
            if (!only_display.isEmpty() && only_display != (shown ? "shown" : "hidden")) continue;
            std::vector<Figures> former, panel;
            for (int r = 0; r < rounds; ++r) {
                if (only_way.isEmpty() || only_way == "former") {
                    QPlainTextEdit view;
                    view.setReadOnly(true);
                    view.setLineWrapMode(QPlainTextEdit::WidgetWidth);
                    view.setFixedSize(TodoOverlay::WIDTH - 24, TodoOverlay::ACTIVITY_H);
                    view.setStyleSheet(QStringLiteral(
                        "QPlainTextEdit { padding: 8px 12px; font-family: \"Segoe UI\", \"Microsoft YaHei\", "
                        "sans-serif; font-size: 13px; }"));
                    if (shown) view.show();
                    former.push_back(stream(app, k.unit, [&](const QString& t) { former_append(view, t); }));
                }
                if (only_way.isEmpty() || only_way == "panel") {
                    TodoOverlay o;
                    o.start_turn();
                    if (shown) o.activate();
                    panel.push_back(stream(app, k.unit, [&](const QString& t) { o.append_activity_text(t); }));
                }
            }
            for (const auto& [way, runs] : {std::pair{"former (one growing block)", &former}, std::pair{"panel", &panel}}) {
                if (runs->empty()) continue;
                std::vector<double> wall, cpu, draw, busy, over, kb;
                for (const Figures& f : *runs) {
                    wall.push_back(f.longest_wall), cpu.push_back(f.longest_cpu), busy.push_back(f.busy_per_s);
                    draw.push_back(f.longest_draw);
                    over.push_back(f.over_16ms), kb.push_back(f.kb);
                }
                std::printf("%-8s %-6s %-27s longest turn %8.2f ms wall %8.2f ms CPU, drawing %7.2f ms; "
                            "turns over 16 ms %4.0f; busy %4.0f ms CPU per s; streamed %5.1f KB\n",
                            k.name, shown ? "shown" : "hidden", way, median(wall), median(cpu), median(draw),
                            median(over), median(busy), median(kb));
                std::fflush(stdout);
            }
        }
    }
    zephra::bench::print_load_average("after");
    return 0;
}
