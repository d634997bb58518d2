// Degenerate assistant replies beside ordinary ones of the same length,
// through a real message row: the shapes a model stuck on one token (or told
// by a fetched page to repeat one) writes, and that once held the window for
// seconds.
//
// 1. Shown: `set_text` on a shown assistant row in a scrolled column as in
//    the chat, then the event loop until the row is laid out and painted
//    (what opening a conversation and the end of a short reply do). Each
//    degenerate reply and the ordinary reply of its length are shown in
//    turn, call by call; the medians of the GUI thread's wall and CPU time.
// 2. Streamed: the same reply streamed in 20-character chunks, one every
//    2 ms, with the row's redraws of its open tail; the longest event-loop
//    turn (wall and CPU) until the final form shows.
//
// A small timing program rather than Google Benchmark: it needs a running
// event loop. Run it from a Release build (scripts/bench.sh), offscreen or
// under Xvfb. Arguments: repetitions of (1) (default 5), "--no-stream" or
// "--no-show" to leave (2) or (1) out, "--only=TEXT" for the replies whose
// name holds TEXT (or any of TEXT|TEXT...).
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ui/app_entry.h"
#include "ui/chat/message_widget.h"

#include "load_average.h"
#include "timed_events.h"
#include "sample_reply.h"

using namespace zephra::ui;
using zephra::bench::load_average;
using zephra::bench::thread_cpu_ms;
using zephra::bench::sample_reply;

namespace {

QString table_rows(int rows) {
    QString out = QStringLiteral("| # | name | value |\n|---|---|---|\n");
    for (int i = 0; i < rows; ++i) out += QStringLiteral("| %1 | item | %2 |\n").arg(i).arg(i * 7);
    return out;
}

QString link_references(int n) {
    QString uses, defs;
    for (int i = 0; i < n; ++i) {
        uses += QStringLiteral("[ref%1] ").arg(i);
        defs += QStringLiteral("[ref%1]: https://example.com/%1\n").arg(i);
    }
    return uses + QStringLiteral("\n\n") + defs;
}

QString wide_table(int columns, int rows) {
    QString out = QStringLiteral("|") + QStringLiteral(" h |").repeated(columns) + QStringLiteral("\n|") +
                  QStringLiteral("---|").repeated(columns) + QStringLiteral("\n");
    for (int r = 0; r < rows; ++r) out += QStringLiteral("|") + QStringLiteral(" x |").repeated(columns) + QStringLiteral("\n");
    return out;
}

// A step of a numbered list holding a long script after a blank line.
QString loose_item_with_code(int lines) {
    return QStringLiteral("1. Save this as `gen.py`:\n\n   ```python\n") +
           QStringLiteral("   print(i, i * i)\n").repeated(lines) + QStringLiteral("   ```\n2. Run it.\n");
}

struct Case {
    const char* name;
    QString text;
};

std::vector<Case> cases() {
    return {
        {"'- ' x 1,000 + a word", QStringLiteral("- ").repeated(1000) + "word"},
        {"'- ' x 3,000 + a word", QStringLiteral("- ").repeated(3000) + "word"},
        {"'- ' x 4,000 + a word", QStringLiteral("- ").repeated(4000) + "word"},
        {"'1. ' x 2,000 + a word", QStringLiteral("1. ").repeated(2000) + "word"},
        {"'a*' x 20,000", QStringLiteral("a*").repeated(20000)},
        {"'`a' x 10,000", QStringLiteral("`a").repeated(10000)},
        {"table of 1,000 rows", table_rows(1000)},
        {"table of 10,000 rows", table_rows(10000)},
        {"5,000 link references", link_references(5000)},
        {"'- a' x 5,000 lines", QStringLiteral("- a\n").repeated(5000)},
        {"'> - ' x 1,000 + a word", QStringLiteral("> - ").repeated(1000) + "word"},
        {"table 129 cols x 790 rows", wide_table(129, 790)},
        {"table 2,000 cols x 4 rows", wide_table(2000, 4)},
        {"loose item, 3,000 code lines", loose_item_with_code(3000)},
        {"U+1F1E6 x 25,000", QString::fromUtf8("\xF0\x9F\x87\xA6").repeated(25000)},
        {"e + U+0301 x 25,000", QString::fromUtf8("e\xCC\x81").repeated(25000)},
        {"'![a](x.png) ' x 1,700 (images, 20 KB)", QStringLiteral("![a](x.png) ").repeated(1700)},
        {"'![a](x.png) ' x 8,400 (images, 100 KB)", QStringLiteral("![a](x.png) ").repeated(8400)},
        {"HTML tables nested 20 deep", QStringLiteral("<table><tr><td>").repeated(20) + "deep"},
        {"HTML tables nested 6,200 deep", QStringLiteral("<table><tr><td>").repeated(6200) + "deep"},
        {"'<ul><li>' x 12,000", QStringLiteral("<ul><li>").repeated(12000) + "deep"},
        {"'<div>' x 40,000", QStringLiteral("<div>").repeated(40000) + "deep"},
        {"'<span>' x 33,000", QStringLiteral("<span>").repeated(33000) + "deep"},
        {"'<sup>' pairs nested 10,000 deep",
         QStringLiteral("<sup>").repeated(10000) + "deep" + QStringLiteral("</sup>").repeated(10000)},
    };
}

struct Sample {
    double wall = 0, cpu = 0;
};

template <class F>
Sample timed(F&& f) {
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = thread_cpu_ms();
    f();
    return {double(wall.nsecsElapsed()) / 1e6, thread_cpu_ms() - cpu0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}
double median_of(const std::vector<Sample>& s, double Sample::*member) {
    std::vector<double> v;
    for (const Sample& x : s) v.push_back(x.*member);
    return median(v);
}

// The chat's scrolled column, following its end.
struct Column {
    QScrollArea area;
    QWidget* host = new QWidget;
    Column() {
        area.resize(800, 600);
        area.setWidgetResizable(true);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* column = new QVBoxLayout(host);
        column->setAlignment(Qt::AlignTop);
        area.setWidget(host);
        QScrollBar* bar = area.verticalScrollBar();
        QObject::connect(bar, &QScrollBar::rangeChanged, bar, [bar](int, int max) { bar->setValue(max); });
        area.show();
        QApplication::processEvents();
    }
};

void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents(QEventLoop::AllEvents);
}

// set_text on a shown row, then layout and paint.
Sample show_once(Column& col, const QString& text) {
    auto* bubble = new MessageBubble("assistant", QString(), true, col.host);
    col.host->layout()->addWidget(bubble);
    settle();
    const Sample s = timed([&] {
        bubble->set_text(text);
        settle();
        col.area.viewport()->repaint();
    });
    delete bubble;
    settle();
    return s;
}

struct StreamRun {
    double longest_wall = 0, longest_cpu = 0;  // one event-loop turn while streaming
    double final_wall = 0, final_cpu = 0;      // and from the end until the final form shows
    double busy_cpu = 0;
    int redraws = 0;
};

StreamRun stream_once(Column& col, const QString& text) {
    auto* bubble = new MessageBubble("assistant", QString(), true, col.host);
    col.host->layout()->addWidget(bubble);
    settle();
    StreamRun run;
    bool ending = false;
    auto count = [&](const Sample& s) {
        (ending ? run.final_wall : run.longest_wall) = std::max(ending ? run.final_wall : run.longest_wall, s.wall);
        (ending ? run.final_cpu : run.longest_cpu) = std::max(ending ? run.final_cpu : run.longest_cpu, s.cpu);
        run.busy_cpu += s.cpu;
    };
    QElapsedTimer clock;
    clock.start();
    qint64 next_ns = 0;
    for (qsizetype at = 0; at < text.size(); at += 20) {
        next_ns += 2'000'000;
        while (clock.nsecsElapsed() < next_ns) {
            const Sample s = timed([] { QApplication::processEvents(QEventLoop::AllEvents); });
            count(s);
            if (s.wall < 0.05) QThread::usleep(100);
        }
        count(timed([&] { bubble->append_stream_text(text.mid(at, 20)); }));
    }
    while (bubble->redraw_pending()) count(timed([] { QApplication::processEvents(QEventLoop::AllEvents); }));
    run.redraws = bubble->stream_redraw_count();
    ending = true;
    count(timed([&] {
        bubble->finalize_markdown_render();
        QApplication::processEvents();
    }));
    while (bubble->final_render_pending()) {
        count(timed([] { QApplication::processEvents(QEventLoop::AllEvents); }));
        QThread::usleep(200);
    }
    for (int i = 0; i < 3; ++i) count(timed([] { QApplication::processEvents(QEventLoop::AllEvents); }));
    delete bubble;
    settle();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A HOME of its own: the settings of whoever runs it (Markdown off, say)
    // must not change what is measured.
    std::string home = (std::filesystem::temp_directory_path() / "zephra-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("HOME", home.c_str(), 1);
    struct RemoveHome {
        std::string path;
        ~RemoveHome() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } remove_home{home};
    int reps = 5;
    bool streams = true, shown = true;
    QString only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-stream") == 0) {
            streams = false;
        } else if (std::strcmp(argv[i], "--no-show") == 0) {
            shown = false;
        } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
            only = QString::fromUtf8(argv[i] + 7);
        } else if (std::atoi(argv[i]) > 0) {
            reps = std::atoi(argv[i]);
        }
    }
    QApplication app(argc, argv);
    prepare_application(app);  // the program's names, style sheet and fonts
    Column col;
    if (!MessageBubble("assistant").markdown_enabled()) {
        std::fprintf(stderr, "assistant rows show Markdown as plain text here; nothing to measure\n");
        return 1;
    }
    std::printf("platform %s, %d repetitions, load average %s at the start\n",
                qPrintable(QGuiApplication::platformName()), reps, load_average().c_str());
    std::printf("shown: set_text on a shown row, layout and paint; medians of the GUI thread's wall (cpu) ms,\n"
                "each reply and the ordinary reply of its length in turn\n");
    std::printf("%-26s %8s %22s %22s %9s\n", "reply", "chars", "degenerate wall (cpu)", "ordinary wall (cpu)",
                "x (cpu)");
    std::vector<Case> all = cases();
    if (!only.isEmpty())
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](const Case& c) {
                                     const QStringList any = only.split(QLatin1Char('|'));
                                     return std::none_of(any.begin(), any.end(), [&](const QString& part) {
                                         return QString(c.name).contains(part);
                                     });
                                 }),
                  all.end());
    for (const Case& c : shown ? all : std::vector<Case>()) {
        const QString ordinary = sample_reply(static_cast<int>(c.text.size()));
        std::vector<Sample> deg, ord;
        for (int r = 0; r < reps; ++r) {
            deg.push_back(show_once(col, c.text));
            ord.push_back(show_once(col, ordinary));
        }
        const double dw = median_of(deg, &Sample::wall), dc = median_of(deg, &Sample::cpu);
        const double ow = median_of(ord, &Sample::wall), oc = median_of(ord, &Sample::cpu);
        std::printf("%-26s %8lld %12.1f (%7.1f) %12.1f (%7.1f) %9.2f\n", c.name, static_cast<long long>(c.text.size()),
                    dw, dc, ow, oc, oc > 0 ? dc / oc : 0.0);
        std::fflush(stdout);
    }
    std::printf("load average %s\n", load_average().c_str());
    if (streams) {
        std::printf("\nstreamed in 20-character chunks every 2 ms: the longest event-loop turn while streaming and"
                    " from the end until the final form shows, wall (cpu) ms, and the GUI thread's CPU time in all\n");
        std::printf("%-26s %8s %36s %36s\n", "reply", "chars", "degenerate: streaming / end / busy",
                    "ordinary: streaming / end / busy");
        for (const Case& c : all) {
            const QString ordinary = sample_reply(static_cast<int>(c.text.size()));
            const StreamRun d = stream_once(col, c.text);
            const StreamRun o = stream_once(col, ordinary);
            std::printf("%-26s %8lld %7.1f (%5.1f) %7.1f (%5.1f) %6.0f %7.1f (%5.1f) %7.1f (%5.1f) %6.0f\n", c.name,
                        static_cast<long long>(c.text.size()), d.longest_wall, d.longest_cpu, d.final_wall,
                        d.final_cpu, d.busy_cpu, o.longest_wall, o.longest_cpu, o.final_wall, o.final_cpu,
                        o.busy_cpu);
            std::fflush(stdout);
        }
        std::printf("load average %s\n", load_average().c_str());
    }
    return 0;
}
