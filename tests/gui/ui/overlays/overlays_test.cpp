// The checklist and activity overlay, the desktop-control strip and capture
// exclusion.
#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QSignalSpy>
#include <QWindow>
#include <QTest>
#include <QThread>

#include "app/data/todos.h"
#include "app/data/user_options.h"
#include "app/platform/compositing.h"
#include "support/probe_window.h"
#include "support/temp_home.h"
#include "ui/overlays/capture_exclude.h"
#include "ui/overlays/desk_control_overlay.h"
#include "ui/overlays/todo_overlay.h"
#include "ui/style/icon_buttons.h"
#include "support/event_wait.h"

using namespace zephra;
using namespace zephra::ui;
using zephra::test::wait_until;

namespace {
QString u(const char* s) { return QString::fromUtf8(s); }

// A colour emoji (each half of its surrogate pair) costs Qt's layout about
// 75 letters.
int activity_draw_cost(const QString& text) {
    int cost = 0;
    for (const QChar ch : text) cost += ch.isSurrogate() ? 75 : 1;
    return cost;
}

// The activity view itself, without the accessors that first put pending
// streamed text in.
QPlainTextEdit* raw_activity_view(TodoOverlay& o) { return o.findChild<QPlainTextEdit*>(); }

void stream_activity(TodoOverlay& o, const QString& text, int chunk) {
    for (qsizetype at = 0; at < text.size(); at += chunk) {
        o.append_activity_text(text.mid(at, chunk));
        // Let the gathering timer go off now and then, as between a model's chunks.
        if ((at / chunk) % 40 == 39) QTest::qWait(TodoOverlay::ACTIVITY_FLUSH_MS + 20);
    }
}
}  // namespace

TEST(FriendlyActions, RewritesKnownItemsOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"click(640,360), type(\"hello\"), keypress(ctrl+c)", "点击, 输入「hello」, 按键 Ctrl+C"},
        {"scroll(x=0,y=-3@500,400)", "向上滚动 3 格"},
        {"scroll(x=4,y=0@1,1)", "向右滚动 4 格"},
        {"scroll(x=2,y=3@5,5)", "滚动"},
        {"click(12.5,3.0)", "click(12.5,3.0)"},
        {"double_click(1,2)", "双击"},
        {"move(3,4), screenshot(), wait(1s), drag(...)", "移动鼠标, 查看屏幕, 等待, 拖拽"},
        {"keypress()", "按键 "},
        {"(no actions)", "(no actions)"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(friendly_actions(u(c.in)), u(c.out)) << c.in;
}

TEST(TodoOverlay, PlaceholdersAreRewrittenInPlaceAndAStopCutsBackToTheCommit) {
    TodoOverlay o;
    o.start_turn();
    o.append_activity_text("Looking ");
    o.append_activity_text("around.");
    o.append_tool_pending("t1", "doc_open");
    EXPECT_EQ(o.activity_text(), u("Looking around.\n▸ doc_open outputting…\n"));
    o.finalize_tool_pending("t1", "doc_open", "{}");
    EXPECT_EQ(o.activity_text(), u("Looking around.\n▸ 执行 doc_open\n"));
    o.commit_activity();
    o.append_tool_pending("d1", "desk_control");
    o.finalize_tool_pending("d1", "desk_control", "{\"actions\": \"click(1,2), type(\\\"x\\\")\"}");
    EXPECT_TRUE(o.activity_text().endsWith(u("🖥 点击, 输入「x」\n")));
    o.finalize_tool_pending("d2", "desk_control", "{\"actions\": \"\"}");
    EXPECT_TRUE(o.activity_text().endsWith(u("🖥 (无操作)\n")));
    o.append_screen_errand_step_pending("s", 1, u("🖥 click"));
    o.append_activity_text("😀 emoji text");
    o.finalize_screen_errand_step("s", 1, "failed");
    EXPECT_TRUE(o.activity_text().contains(u("🖥 click   ✗")));
    o.finalize_screen_errand_step("s", 2, "ok");
    EXPECT_TRUE(o.activity_text().endsWith(u("?   ✓\n")));
    // A stop keeps exactly what was committed.
    o.truncate_uncommitted();
    EXPECT_EQ(o.activity_text(), u("Looking around.\n▸ 执行 doc_open\n▸ (已暂停)\n"));
}

TEST(TodoOverlay, StepLinesAreCutAt90Characters) {
    TodoOverlay o;
    o.append_screen_errand_step_pending("s", 1, QString(90, 'a'));
    EXPECT_TRUE(o.activity_text().contains(QString(90, 'a') + u("   ⋯")));
    o.append_screen_errand_step_pending("s", 2, QString(91, 'b'));
    EXPECT_TRUE(o.activity_text().contains(QString(89, 'b') + u("…   ⋯")));
}

TEST(TodoOverlay, ActivityKeepsTheNewest20000CharactersAtLineBreaks) {
    TodoOverlay o;
    const QString line = QString(99, 'x') + "\n";
    for (int i = 0; i < 150; ++i) o.append_activity_text(line);
    o.commit_activity();
    for (int i = 0; i < 100; ++i) o.append_activity_text(line);
    EXPECT_LE(o.activity_text().size(), 20000);
    EXPECT_TRUE(o.activity_text().startsWith(QString(99, 'x') + "\n"));
    EXPECT_GE(o.committed_len(), 0);
}

TEST(TodoOverlay, StreamedChunksReachTheViewTogether) {
    TodoOverlay o;
    o.start_turn();
    QTextDocument* doc = raw_activity_view(o)->document();
    int changes = 0;
    QObject::connect(doc, &QTextDocument::contentsChange, [&](int, int, int) { ++changes; });
    for (const char* chunk : {"one ", "two ", "three ", "four"}) o.append_activity_text(chunk);
    EXPECT_EQ(doc->characterCount() - 1, 0);
    ASSERT_TRUE(wait_until([&] { return doc->characterCount() > 1; }, 5000));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(doc->toPlainText(), "one two three four");
    // Showing the panel puts what is pending in first.
    o.append_activity_text(" five");
    o.activate();
    EXPECT_EQ(doc->toPlainText(), "one two three four five");

    // Shown, each turn takes in about one block's cost at most, until all is in.
    o.start_turn();
    int largest_insert = 0;
    QObject::connect(doc, &QTextDocument::contentsChange, [&](int from, int, int added) {
        QTextCursor c(doc);
        c.setPosition(from);
        c.setPosition(from + added, QTextCursor::KeepAnchor);
        largest_insert = std::max(largest_insert, activity_draw_cost(c.selectedText()));
    });
    const QString flags = QString::fromUcs4(U"\U0001F1E6").repeated(200);
    o.append_activity_text(flags);
    ASSERT_TRUE(wait_until([&] { return doc->toPlainText().remove('\n').size() == flags.size(); }, 10000));
    EXPECT_GT(doc->blockCount(), 1);
    EXPECT_LE(largest_insert, TodoOverlay::ACTIVITY_BLOCK_COST + 2);
    EXPECT_EQ(o.activity_text(), flags);
}

TEST(TodoOverlay, PendingStreamedTextKeepsItsPlaceAmongEveryOtherChange) {
    TodoOverlay o;
    o.start_turn();
    o.append_activity_text("Hello ");
    o.append_activity_text("world");
    o.append_tool_pending("t1", "doc_open");
    o.append_activity_text("more");
    o.finalize_tool_pending("t1", "doc_open", "{}");
    o.append_activity_text(" text");
    EXPECT_EQ(o.activity_text(), u("Hello world\n▸ 执行 doc_open\nmore text"));
    o.commit_activity();
    EXPECT_EQ(o.committed_len(), o.activity_text().size());
    o.append_activity_text(" dropped");
    o.truncate_uncommitted();
    EXPECT_EQ(o.activity_text(), u("Hello world\n▸ 执行 doc_open\nmore text\n▸ (已暂停)\n"));

    // The committed mark counts the view's positions, continuation breaks
    // included: a stop cuts a long unbroken reply back exactly.
    o.start_turn();
    const QString reply = QString("0123456789").repeated(700);
    stream_activity(o, reply, 200);
    o.commit_activity();
    QTextDocument* doc = raw_activity_view(o)->document();
    ASSERT_GT(doc->blockCount(), 1);
    EXPECT_EQ(o.committed_len(), doc->characterCount() - 1);
    o.append_activity_text("not kept");
    o.truncate_uncommitted();
    EXPECT_EQ(o.activity_text(), reply + u("\n▸ (已暂停)\n"));

    // Clearing drops what is still pending.
    struct Clear {
        const char* name;
        std::function<void(TodoOverlay&)> run;
    };
    const Clear clears[] = {
        {"set_conversation", [](TodoOverlay& p) { p.set_conversation("another"); }},
        {"start_turn", [](TodoOverlay& p) { p.start_turn(); }},
    };
    for (const Clear& clear : clears) {
        o.append_activity_text("before");
        clear.run(o);
        QTest::qWait(2 * TodoOverlay::ACTIVITY_FLUSH_MS);
        EXPECT_EQ(o.activity_text(), "") << clear.name;
        EXPECT_EQ(o.committed_len(), 0) << clear.name;
    }
}

TEST(TodoOverlay, UnbrokenStreamsKeepEveryBlockCheapAndCopyAsReceived) {
    const QString flag = QString::fromUcs4(U"\U0001F1E6");
    const QString acute = QString::fromUcs4(U"\u0301");
    struct Case {
        const char* name;
        QString unit;
        bool cut_after_spaces;
        bool shown;  // shown, the text goes in a block's cost per turn
    };
    const Case cases[] = {
        {"markup", "<ul><li>", false, false},
        {"words", "lorem ipsum dolor ", true, false},
        {"flags", flag, false, false},
        {"flags shown", flag, false, true},
        // One grapheme far past the bound: it is cut between code points.
        {"marks", "a" + acute.repeated(6000), false, false},
    };
    for (const Case& k : cases) {
        TodoOverlay o;
        o.start_turn();
        if (k.shown) o.activate();
        QString stream;
        while (stream.size() < 30000) stream += k.unit;
        stream_activity(o, stream, 200);
        const QString shown = o.activity_text();
        QTextDocument* doc = raw_activity_view(o)->document();
        const int positions = doc->characterCount() - 1;
        EXPECT_LE(positions, TodoOverlay::MAX_ACTIVITY_CHARS) << k.name;
        EXPECT_GT(positions, TodoOverlay::MAX_ACTIVITY_CHARS - TodoOverlay::ACTIVITY_BLOCK_COST) << k.name;
        EXPECT_FALSE(shown.contains('\n')) << k.name;
        EXPECT_TRUE(stream.endsWith(shown)) << k.name;
        for (QTextBlock b = doc->firstBlock(); b.isValid(); b = b.next()) {
            const QString text = b.text();
            EXPECT_LE(activity_draw_cost(text), TodoOverlay::ACTIVITY_BLOCK_COST) << k.name << " " << b.blockNumber();
            ASSERT_FALSE(text.isEmpty()) << k.name;
            EXPECT_FALSE(text.front().isLowSurrogate() || text.back().isHighSurrogate()) << k.name;
            // Regional indicators stay paired as flags.
            if (k.unit == flag) EXPECT_EQ(text.size() % 4, 0) << b.blockNumber();
            if (k.cut_after_spaces && b.next().isValid()) EXPECT_TRUE(text.endsWith(' ')) << text.right(20).toStdString();
        }
        // Copy gives the text as received, the rich form too.
        QPlainTextEdit* view = raw_activity_view(o);
        view->selectAll();
        view->copy();
        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        ASSERT_NE(copied, nullptr);
        EXPECT_EQ(copied->text(), shown) << k.name;
        QTextDocument rich;
        rich.setHtml(copied->html());
        EXPECT_EQ(rich.toPlainText(), shown) << k.name;
    }
}

TEST(TodoOverlay, ChecklistFromFileCounterAndVisibilityRules) {
    test::TempDir dir("todos");
    todos::set_todos_dir(dir.path());
    test::write_file(dir / "c1.json",
                     R"([{"status": "completed", "content": "a"}, {"status": "in_progress", "content": "b"},
                         {"status": "pending", "content": "c"}, {"status": "cancelled", "content": "d"}])");
    TodoOverlay o;
    o.set_conversation("c1");
    EXPECT_EQ(o.counter_text(), "");
    o.update_todos();
    EXPECT_EQ(o.counter_text(), "1/4");
    EXPECT_DOUBLE_EQ(o.progress(), 0.25);
    EXPECT_FALSE(o.isVisible());  // only activate shows it
    o.activate();
    EXPECT_TRUE(o.isVisible());
    // Closed: stays hidden through activate until reset.
    QTest::mouseClick(o.close_button(), Qt::LeftButton);
    EXPECT_FALSE(o.isVisible());
    o.activate();
    EXPECT_FALSE(o.isVisible());
    o.reset();
    o.activate();
    EXPECT_TRUE(o.isVisible());
    // Paused from the panel: ending desktop control keeps it with the continue icon.
    QSignalSpy pause(&o, &TodoOverlay::pause_requested);
    QSignalSpy resume(&o, &TodoOverlay::resume_requested);
    QTest::mouseClick(o.pause_button(), Qt::LeftButton);
    EXPECT_EQ(pause.count(), 1);
    o.deactivate();
    EXPECT_TRUE(o.isVisible());
    EXPECT_EQ(o.pause_button()->kind(), "play");
    QTest::mouseClick(o.pause_button(), Qt::LeftButton);
    EXPECT_EQ(resume.count(), 1);
    // A malformed file shows an empty checklist; a new conversation clears it.
    test::write_file(dir / "c1.json", "{not json");
    o.update_todos();
    EXPECT_EQ(o.counter_text(), "");
    o.finish();
    EXPECT_EQ(o.counter_text(), "Done!");
    ASSERT_TRUE(wait_until([&] { return !o.isVisible(); }, 6000));
    todos::set_todos_dir({});
}

TEST(TodoOverlay, PassThroughReachesEveryChildAndTheNativeWindow) {
    TodoOverlay o;
    o.activate();
    o.set_passthrough(true);
    EXPECT_TRUE(o.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(o.pause_button()->testAttribute(Qt::WA_TransparentForMouseEvents));
    ASSERT_NE(o.windowHandle(), nullptr);
    EXPECT_TRUE(o.windowHandle()->flags() & Qt::WindowTransparentForInput);
    o.set_passthrough(false);
    EXPECT_FALSE(o.windowHandle()->flags() & Qt::WindowTransparentForInput);
}

TEST(DeskStrip, FadesInAndOutAndSpansThePrimaryScreen) {
    DeskControlOverlay strip;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(strip.geometry(), QRect(screen.left(), screen.top(), screen.width(), 150));
    strip.fade_out();  // hidden: nothing
    EXPECT_FALSE(strip.isVisible());
    strip.fade_in();
    EXPECT_TRUE(strip.isVisible());
    ASSERT_TRUE(wait_until([&] { return strip.windowOpacity() > 0.99; }, 3000));
    strip.fade_out();
    EXPECT_TRUE(strip.fading_out());
    // Turned around half-way: stays visible at full opacity.
    QTest::qWait(80);
    strip.fade_in();
    ASSERT_TRUE(wait_until([&] { return strip.windowOpacity() > 0.99; }, 3000));
    QTest::qWait(300);
    EXPECT_TRUE(strip.isVisible());
    strip.fade_out();
    ASSERT_TRUE(wait_until([&] { return !strip.isVisible(); }, 3000));
    EXPECT_DOUBLE_EQ(strip.windowOpacity(), 1.0);
}

namespace {
// What the X server shows at (x, y) of the screen.
QColor shown_pixel(int x, int y) {
    return QGuiApplication::primaryScreen()->grabWindow(0, x, y, 1, 1).toImage().pixelColor(0, 0);
}
bool near_colour(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}
}  // namespace

// Without a compositing manager the strip covers nothing but its top edge:
// the window below it shows through the rest of its 150 px, never black.
// A manager that starts brings the fade, one that stops takes it away.
TEST(DeskStrip, WithoutACompositorOnlyTheTopEdgeCoversTheScreen) {
    ASSERT_FALSE(platform::compositing_active()) << "the test server already runs a compositing manager";
    const QColor below("#20c040");
    test::ProbeWindow probe({.x = 0, .y = 0, .width = 600, .height = 300, .color = "20c040"});
    ASSERT_TRUE(probe.ready());
    DeskControlOverlay strip;
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
    EXPECT_EQ(strip.geometry().height(), DeskControlOverlay::HEIGHT);
    EXPECT_FALSE(strip.translucent());
    auto only_the_edge = [&] {
        return near_colour(shown_pixel(300, 1), DeskControlOverlay::ACCENT) &&
               near_colour(shown_pixel(300, DeskControlOverlay::EDGE_PX + 2), below) &&
               near_colour(shown_pixel(300, 60), below) && near_colour(shown_pixel(300, 140), below);
    };
    EXPECT_TRUE(wait_until(only_the_edge, 3000))
        << shown_pixel(300, 1).name().toStdString() << " " << shown_pixel(300, 60).name().toStdString();

    QProcess manager;
    manager.start("xcompmgr", {});
    if (!manager.waitForStarted(5000)) GTEST_SKIP() << "xcompmgr is not installed";
    ASSERT_TRUE(wait_until([] { return platform::compositing_active(); }, 5000));
    EXPECT_TRUE(wait_until([&] { return strip.translucent(); }, 3 * DeskControlOverlay::COMPOSITOR_CHECK_MS));
    // The fade tints what lies below: neither its own colour nor black.
    auto tinted = [&] {
        const QColor c = shown_pixel(300, 20);
        return !near_colour(c, below) && !near_colour(c, Qt::black) && c.blue() > below.blue();
    };
    EXPECT_TRUE(wait_until(tinted, 3000)) << shown_pixel(300, 20).name().toStdString();
    manager.kill();
    manager.waitForFinished();
    ASSERT_TRUE(wait_until([] { return !platform::compositing_active(); }, 5000));
    EXPECT_TRUE(wait_until([&] { return !strip.translucent(); }, 3 * DeskControlOverlay::COMPOSITOR_CHECK_MS));
    EXPECT_TRUE(wait_until(only_the_edge, 3000)) << shown_pixel(300, 60).name().toStdString();
}

TEST(CaptureExclude, FollowsStreamerModeAndForgetsDestroyedWindows) {
    std::vector<std::pair<QWidget*, bool>> calls;
    capture_exclude::set_platform_call([&](QWidget* w, bool excluded) {
        calls.emplace_back(w, excluded);
        return true;
    });
    auto* a = new QWidget;
    QWidget b;
    capture_exclude::apply(a);
    capture_exclude::apply(a);
    capture_exclude::apply(&b);
    EXPECT_EQ(capture_exclude::registered_count(), 2);
    EXPECT_TRUE(calls.back().second);  // hidden from capture by default
    user_options::set_streamer_mode(true);
    delete a;
    calls.clear();
    EXPECT_EQ(capture_exclude::reapply_all(), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, &b);
    EXPECT_FALSE(calls[0].second);
    capture_exclude::set_platform_call({});
    EXPECT_EQ(capture_exclude::reapply_all(), 0);
}
