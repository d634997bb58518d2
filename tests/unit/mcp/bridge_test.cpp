// The task bridge between the MCP server's threads and the main window.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>

#include "app/mcp/bridge.h"

#include <atomic>
#include <thread>

namespace zephra::mcp {
namespace {

struct Receiver : QObject {
    std::vector<std::pair<QString, QString>> tasks;
    std::vector<TaskSlotPtr> task_slots;
    void on_task(const QString& task, const QString& context, zephra::mcp::TaskSlotPtr slot) {
        tasks.emplace_back(task, context);
        task_slots.push_back(slot);
    }
};

void pump() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Each test case runs in its own process, so the process-wide bridge starts
// unconnected in every case.
TEST(GUITaskBridge, StartBeforeAnyWindowIsRefusedAndRecordsNothing) {
    GUITaskBridge b;
    try {
        b.start("t", "");
        FAIL() << "start succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Zephra is not running. Please open the app, log in, then retry.");
    }
    EXPECT_EQ(b.task_count_for_tests(), 0u);
}

TEST(GUITaskBridge, TaskRunsOnceResultIsCollectedOnce) {
    GUITaskBridge& b = bridge();
    Receiver r;
    b.connect_main_window(&r, &Receiver::on_task);
    b.connect_main_window(&r, &Receiver::on_task);  // no second delivery
    double now = 1000.0;
    b.set_clock_for_tests([&] { return now; });

    const std::string id = b.start("open the calculator", "");
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{12}4[0-9a-f]{3}$").match(QString::fromStdString(id)).hasMatch()) << id;
    Json running = b.poll(id);
    EXPECT_EQ(utils::dump_text(running),
              "{\"status\": \"running\", \"task_id\": \"" + id +
                  "\", \"elapsed_seconds\": 0.0, \"message\": \"Task is still running. Call "
                  "get_task_result(task_id) again in 15\u201330 s.\"}");
    pump();
    ASSERT_EQ(r.tasks.size(), 1u);
    EXPECT_EQ(r.tasks[0], std::make_pair(QString("open the calculator"), QString("")));

    // The first result wins; a later one is ignored.
    Json failed = _error_result("boom");
    EXPECT_TRUE(r.task_slots[0]->finish(failed));
    EXPECT_FALSE(r.task_slots[0]->finish(_error_result("late")));
    now += 12.34;
    EXPECT_EQ(b.poll(id), failed);
    EXPECT_EQ(b.poll(id)["error"], "Unknown task_id '" + id + "' \u2014 it may have already been collected");
    EXPECT_EQ(b.poll("abc")["error"], "Unknown task_id 'abc' \u2014 it may have already been collected");
    b.set_clock_for_tests(nullptr);
}

TEST(GUITaskBridge, EntriesOlderThanAnHourGoAtTheNextStart) {
    GUITaskBridge& b = bridge();
    Receiver r;
    b.connect_main_window(&r, &Receiver::on_task);
    double now = 0;
    b.set_clock_for_tests([&] { return now; });
    const std::string old_a = b.start("a", "");
    now = 0.1;
    const std::string old_b = b.start("b", "");
    now = 3600.1;
    // Without a new start, an old entry can still be polled.
    EXPECT_EQ(b.poll(old_a)["status"], "running");
    b.start("c", "");  // a is 3600.1 s old: dropped; b is exactly 3600 s: kept
    EXPECT_EQ(b.poll(old_a)["status"], "failed");
    EXPECT_EQ(b.poll(old_b)["status"], "running");
    b.set_clock_for_tests(nullptr);
}

TEST(GUITaskBridge, FiftyPollersOneWriterExactlyOneGetsTheResult) {
    GUITaskBridge& b = bridge();
    Receiver r;
    b.connect_main_window(&r, &Receiver::on_task);
    const std::string id = b.start("t", "ctx");
    pump();
    ASSERT_EQ(r.task_slots.size(), 1u);
    std::atomic<bool> go{false};
    std::atomic<int> completed{0}, unknown{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 50; ++i)
        pollers.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (;;) {
                const Json p = b.poll(id);
                if (p["status"] == "running") continue;
                if (p["status"] == "completed")
                    ++completed;
                else
                    ++unknown;
                return;
            }
        });
    go = true;
    Json done = _error_result("x");
    done["status"] = "completed";
    done["error"] = nullptr;
    r.task_slots[0]->finish(done);
    for (auto& t : pollers) t.join();
    EXPECT_EQ(completed.load(), 1);
    EXPECT_EQ(unknown.load(), 49);
}

}  // namespace
}  // namespace zephra::mcp
