// Aggregation of raw input events into actions, and key interpretation.
#include "app/screen_record/capture/input_digest.h"

#include <gtest/gtest.h>

using namespace zephra;
using namespace zephra::screen_record;

namespace {

Json aggregate(const RawEventLog& log, long w = 1920, long h = 1080) { return EventAggregator(log, w, h).aggregate(); }

// Press and release of one key.
void tap(RawEventLog& log, double t, const std::string& key, double hold = 0.05) {
    log.add_key(t, key, true);
    log.add_key(t + hold, key, false);
}

}  // namespace

TEST(EventAggregator, EmptyAndStableSort) {
    RawEventLog log;
    EXPECT_EQ(aggregate(log), Json::array());

    // Out of order: sorted by time; equal times keep their given order.
    RawEventLog l2;
    l2.add_click(2.0, 0.5, 0.5, false);
    l2.add_click(1.0, 0.5, 0.5, true);
    l2.add_key(3.0, "a", true);
    l2.add_key(3.0, "b", true);
    EventAggregator agg(l2);
    ASSERT_EQ(agg.events().size(), 4u);
    EXPECT_EQ(agg.events()[0].timestamp, 1.0);
    EXPECT_EQ(agg.aggregate()[1]["text"], "ab");
}

TEST(EventAggregator, ClicksDoubleClicksAndDrags) {
    struct Case {
        const char* name;
        std::function<void(RawEventLog&)> events;
        long width;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"single click", [](RawEventLog& l) {
             l.add_click(1.0, 0.5, 0.5, true);
             l.add_click(1.1, 0.5, 0.5, false);
         }, 1920,
         Json::parse(R"([{"type":"click","position":[0.5,0.5],"button":"Button.left","timestamp":1.0}])")},
        {"double click", [](RawEventLog& l) {
             l.add_click(1.0, 0.5, 0.5, true);
             l.add_click(1.1, 0.5, 0.5, false);
             l.add_key(1.15, "x", true);
             l.add_click(1.3, 0.505, 0.5, true);
             l.add_click(1.4, 0.505, 0.5, false);
         }, 1920,
         Json::parse(R"([{"type":"double_click","position":[0.5,0.5],"button":"Button.left","timestamp":1.3}])")},
        {"second press exactly 0.5 s later", [](RawEventLog& l) {
             l.add_click(1.0, 0.5, 0.5, true);
             l.add_click(1.5, 0.5, 0.5, true);
         }, 1920,
         Json::parse(R"([{"type":"double_click","position":[0.5,0.5],"button":"Button.left","timestamp":1.5}])")},
        {"too far apart for a double click", [](RawEventLog& l) {
             l.add_click(1.0, 0.5, 0.5, true);
             l.add_click(1.05, 0.5, 0.5, false);
             l.add_click(1.2, 0.52, 0.5, true);
             l.add_click(1.25, 0.52, 0.5, false);
         }, 1920,
         Json::parse(R"([{"type":"click","position":[0.5,0.5],"button":"Button.left","timestamp":1.0},
                         {"type":"click","position":[0.52,0.5],"button":"Button.left","timestamp":1.2}])")},
        {"other button between the presses", [](RawEventLog& l) {
             l.add_click(1.0, 0.5, 0.5, true);
             l.add_click(1.1, 0.5, 0.5, true, "Button.right");
             l.add_click(1.2, 0.5, 0.5, true);
         }, 1920,
         Json::parse(R"([{"type":"double_click","position":[0.5,0.5],"button":"Button.left","timestamp":1.2}])")},
        {"drag", [](RawEventLog& l) {
             l.add_click(1.0, 0.1, 0.1, true);
             l.add_move(1.5, 0.2, 0.2);
             l.add_click(2.0, 0.3, 0.3, false);
         }, 1920,
         Json::parse(R"([{"type":"drag","from":[0.1,0.1],"to":[0.3,0.3],"timestamp_start":1.0,"timestamp_end":2.0}])")},
        {"release exactly 10 px away is a click", [](RawEventLog& l) {
             l.add_click(1.0, 0.5, 0.5, true);
             l.add_click(1.6, 0.509765625, 0.5, false);
         }, 1024,
         Json::parse(R"([{"type":"click","position":[0.5,0.5],"button":"Button.left","timestamp":1.0}])")},
        {"release after more than 5 s is a click", [](RawEventLog& l) {
             l.add_click(1.0, 0.1, 0.1, true);
             l.add_click(6.5, 0.9, 0.9, false);
         }, 1920,
         Json::parse(R"([{"type":"click","position":[0.1,0.1],"button":"Button.left","timestamp":1.0}])")},
        {"press without release", [](RawEventLog& l) { l.add_click(1.0, 0.2, 0.3, true); }, 1920,
         Json::parse(R"([{"type":"click","position":[0.2,0.3],"button":"Button.left","timestamp":1.0}])")},
        {"releases and moves alone", [](RawEventLog& l) {
             l.add_click(1.0, 0.2, 0.3, false);
             l.add_move(1.1, 0.2, 0.3);
             l.add_key(1.2, "a", false);
         }, 1920, Json::array()},
    };
    for (const auto& c : cases) {
        RawEventLog log;
        c.events(log);
        EXPECT_EQ(aggregate(log, c.width), c.expected) << c.name;
    }
}

TEST(EventAggregator, TypingRunsAndScrolls) {
    {
        RawEventLog log;
        double t = 1.0;
        for (const char* k : {"h", "e", "l", "l", "o", "Key.space", "w", "o", "r", "l", "d"}) {
            tap(log, t, k);
            t += 0.25;
        }
        EXPECT_EQ(aggregate(log), Json::parse(R"([{"type":"type","text":"hello world","timestamp":3.5}])"));
    }
    {
        RawEventLog log;
        log.add_key(1.0, "a", true);
        log.add_key(3.0, "b", true);
        log.add_key(5.01, "c", true);
        EXPECT_EQ(aggregate(log), Json::parse(R"([{"type":"type","text":"ab","timestamp":3.0},
                                                  {"type":"type","text":"c","timestamp":5.01}])"));
    }
    {
        // A pointer move splits typing; a modifier chord sits between runs.
        RawEventLog log;
        tap(log, 1.0, "a");
        log.add_move(1.1, 0.1, 0.1);
        tap(log, 1.2, "b");
        log.add_key(1.3, "Key.shift", true);
        tap(log, 1.35, "C");
        log.add_key(1.5, "Key.shift", false);
        tap(log, 1.6, "d");
        tap(log, 1.7, "e");
        EXPECT_EQ(aggregate(log), Json::parse(R"([{"type":"type","text":"a","timestamp":1.0},
                                                  {"type":"type","text":"b","timestamp":1.2},
                                                  {"type":"hotkey","keys":["Shift","C"],"timestamp":1.5},
                                                  {"type":"type","text":"de","timestamp":1.7}])"));
    }
    {
        // Keypad codes extend a run but do not start one; backspace ends it.
        RawEventLog log;
        tap(log, 1.0, "1");
        tap(log, 1.1, "<97>");
        tap(log, 1.2, "<101>");
        log.add_key(1.3, "Key.backspace", true);
        log.add_key(1.35, "Key.backspace", false);
        tap(log, 4.0, "<97>");
        tap(log, 6.0, "Key.space");
        EXPECT_EQ(aggregate(log), Json::parse(R"([{"type":"type","text":"115","timestamp":1.2},
                                                  {"type":"key","key":"Backspace","timestamp":1.35},
                                                  {"type":"key","key":"A","timestamp":4.05},
                                                  {"type":"key","key":"Space","timestamp":6.05}])"));
    }
    {
        RawEventLog log;
        log.add_scroll(1.0, 0.1, 0.1, 0, -1);
        log.add_move(1.2, 0.2, 0.2);
        log.add_scroll(1.5, 0.2, 0.2, 1, -1);
        log.add_move(2.0, 0.3, 0.3);
        log.add_scroll(2.6, 0.3, 0.3, 0, 1);
        EXPECT_EQ(aggregate(log), Json::parse(R"([{"type":"scroll","position":[0.2,0.2],"delta":[1,-2],"timestamp":1.5},
                                                  {"type":"scroll","position":[0.3,0.3],"delta":[0,1],"timestamp":2.6}])"));
    }
}

TEST(EventAggregator, ChordsAndSingleKeys) {
    struct Case {
        const char* name;
        std::function<void(RawEventLog&)> events;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"ctrl+c", [](RawEventLog& l) {
             l.add_key(1.0, "Key.ctrl_l", true);
             tap(l, 1.1, "c");
             l.add_key(1.3, "Key.ctrl_l", false);
         }, Json::parse(R"([{"type":"hotkey","keys":["Ctrl","C"],"timestamp":1.3}])")},
        {"ctrl+shift+s sorted, left and right ctrl once", [](RawEventLog& l) {
             l.add_key(1.0, "Key.shift", true);
             l.add_key(1.01, "Key.ctrl_r", true);
             l.add_key(1.02, "Key.ctrl_l", true);
             tap(l, 1.1, "s");
             l.add_key(1.3, "Key.ctrl_l", false);
             l.add_key(1.31, "Key.ctrl_r", false);
             l.add_key(1.4, "Key.shift", false);
         }, Json::parse(R"([{"type":"hotkey","keys":["Ctrl","Shift","S"],"timestamp":1.4}])")},
        {"cmd+alt with code 65", [](RawEventLog& l) {
             l.add_key(1.0, "Key.cmd", true);
             l.add_key(1.0, "Key.alt_l", true);
             tap(l, 1.1, "<65>");
             l.add_key(1.3, "Key.alt_l", false);
             l.add_key(1.4, "Key.cmd", false);
         }, Json::parse(R"([{"type":"hotkey","keys":["Alt","Cmd","A"],"timestamp":1.4}])")},
        {"lone shift, cmd twice", [](RawEventLog& l) {
             tap(l, 1.0, "Key.shift");
             tap(l, 2.0, "Key.cmd_r");
             tap(l, 3.0, "Key.cmd_r");
         }, Json::parse(R"([{"type":"key","key":"Shift","timestamp":1.05},{"type":"key","key":"Cmd","timestamp":2.05},
                           {"type":"key","key":"Cmd","timestamp":3.05}])")},
        {"click while cmd held is consumed", [](RawEventLog& l) {
             l.add_key(1.0, "Key.cmd", true);
             l.add_click(1.1, 0.5, 0.5, true);
             l.add_click(1.2, 0.5, 0.5, false);
             l.add_key(1.3, "Key.cmd", false);
         }, Json::parse(R"([{"type":"key","key":"Cmd","timestamp":1.3}])")},
        {"chord ends at the release of the last key", [](RawEventLog& l) {
             l.add_key(1.0, "Key.ctrl_l", true);
             l.add_key(1.1, "c", true);
             l.add_key(1.2, "Key.ctrl_l", false);
             l.add_key(1.3, "c", false);
             tap(l, 1.5, "x");
         }, Json::parse(R"([{"type":"hotkey","keys":["Ctrl","C"],"timestamp":1.3},{"type":"type","text":"x","timestamp":1.5}])")},
        {"control characters, space, f5 and codes in a chord", [](RawEventLog& l) {
             l.add_key(1.0, "Key.ctrl_l", true);
             tap(l, 1.1, "\x03");
             tap(l, 1.2, "Key.space");
             tap(l, 1.3, "Key.f5");
             tap(l, 1.4, "<97>");
             tap(l, 1.5, "<13>");
             l.add_key(1.6, "Key.ctrl_l", false);
         }, Json::parse(R"([{"type":"hotkey","keys":["Ctrl","C","Space","F5","A","<13>"],"timestamp":1.6}])")},
        {"modifier never released", [](RawEventLog& l) {
             l.add_key(1.0, "Key.shift", true);
             tap(l, 1.25, "a", 0.25);
             l.add_click(1.75, 0.1, 0.1, true);
         }, Json::parse(R"([{"type":"hotkey","keys":["Shift","A"],"timestamp":1.5}])")},
        {"single special keys", [](RawEventLog& l) {
             tap(l, 1.0, "Key.enter", 0.2);
             tap(l, 2.0, "Key.f5");
             tap(l, 3.0, "Key.fn_x");
             tap(l, 4.0, "<50>");
             tap(l, 5.0, "<13>");
             tap(l, 6.0, "<abc>");
             tap(l, 7.0, "\x1b");
             tap(l, 8.0, "");
         }, Json::parse(R"([{"type":"key","key":"Enter","timestamp":1.2},{"type":"key","key":"F5","timestamp":2.05},
                           {"type":"key","key":"Fn_x","timestamp":3.05},{"type":"key","key":"2","timestamp":4.05},
                           {"type":"key","key":"<13>","timestamp":5.05},{"type":"key","key":"<abc>","timestamp":6.05}])")},
    };
    for (const auto& c : cases) {
        RawEventLog log;
        c.events(log);
        EXPECT_EQ(aggregate(log), c.expected) << c.name;
    }
}

TEST(EventAggregator, ReleaseFarAwayStampsAtPress) {
    RawEventLog log;
    log.add_key(1.0, "Key.tab", true);
    for (int i = 0; i < 20; ++i) log.add_move(1.01 + i * 0.001, 0.1, 0.1);
    log.add_key(1.5, "Key.tab", false);
    EXPECT_EQ(aggregate(log), Json::parse(R"([{"type":"key","key":"Tab","timestamp":1.0}])"));

    // A non-modifier key held while clicking: its action comes first.
    RawEventLog l2;
    l2.add_key(1.0, "Key.tab", true);
    l2.add_click(1.1, 0.4, 0.4, true);
    l2.add_click(1.15, 0.4, 0.4, false);
    l2.add_key(1.3, "Key.tab", false);
    EXPECT_EQ(aggregate(l2), Json::parse(R"([{"type":"key","key":"Tab","timestamp":1.3},
        {"type":"click","position":[0.4,0.4],"button":"Button.left","timestamp":1.1}])"));
}
