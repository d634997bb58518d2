// The conversation store's saves on its writer thread: the saving thread
// never waits for the disk, the files keep the order and the content of
// the saves, a removal queued behind saves stays removed, and whatever
// reads the file, or ends the store, finds the last save written.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/data/crypto.h"
#include "app/data/storage.h"
#include "app/data/todos.h"
#include "support/slow_disk.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using zephra::ConversationStore;
using zephra::Json;
using zephra::test::read_file;
using zephra::test::write_file;
using zephra::test::SlowDiskGate;

namespace {

// The conversations of a file as its bytes say, without a store (a store
// would wait for the queue first).
Json writer_test_file_list(const fs::path& file) {
    const std::string bytes = read_file(file);
    if (bytes.empty()) return Json::array();
    return Json::parse(*zephra::decrypt(bytes));
}

struct StoreWriterTest : ::testing::Test {
    zephra::test::TempDir dir{"writer"};
    fs::path file = dir / "conversations.data";
    void SetUp() override {
        zephra::set_conv_file(file);
        zephra::todos::set_todos_dir(dir / "todos");
    }
    void TearDown() override {
        zephra::set_conv_file({});
        zephra::todos::set_todos_dir({});
    }
};

}  // namespace

TEST_F(StoreWriterTest, TheSavingThreadRunsItsEventsWhileTheDiskHoldsTheWrite) {
    SlowDiskGate disk;
    ConversationStore store;
    const auto conv = store.create_conversation("slow");
    ASSERT_TRUE(disk.wait_entered(1));
    // The writer is held inside the write; this thread goes on: saves
    // return, and a timer started now fires while nothing reached the disk.
    for (int i = 0; i < 50; ++i) {
        conv->messages.push_back(Json{{"role", "user"}, {"content", "m" + std::to_string(i)}});
        store.save();
    }
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    for (int i = 0; i < 100 && !fired; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(fired);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(disk.entered(), 1);

    disk.open();
    store.flush();
    // The 50 saves waiting behind the held one were written as one.
    EXPECT_EQ(disk.entered(), 2);
    const Json list = writer_test_file_list(file);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0]["messages"].size(), 50u);
    EXPECT_EQ(list[0]["messages"][49]["content"], "m49");
}

TEST_F(StoreWriterTest, ManyQuickSavesReachTheDiskInTheirOrder) {
    // Before each write the file holds the previous one: the message counts
    // seen there never go back, and the last file holds the last save.
    std::mutex seen_mutex;
    std::vector<std::size_t> seen;
    zephra::storage_testing::set_before_write([&](const fs::path& p) {
        if (p != file) return;
        const Json list = writer_test_file_list(p);
        std::lock_guard lock(seen_mutex);
        seen.push_back(list.empty() ? 0 : list[0]["messages"].size());
    });
    {
        ConversationStore store;
        const auto conv = store.create_conversation("quick");
        for (int i = 0; i < 300; ++i) {
            conv->messages.push_back(Json{{"role", "assistant"}, {"content", std::to_string(i)}});
            conv->title = "title " + std::to_string(i);
            store.save();
        }
    }  // the store waits for its writes as it goes
    zephra::storage_testing::set_before_write({});
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    const Json list = writer_test_file_list(file);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["title"], "title 299");
    ASSERT_EQ(list[0]["messages"].size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(list[0]["messages"][i]["content"], std::to_string(i));
}

TEST_F(StoreWriterTest, ASaveTakesTheListAsItWasThen) {
    SlowDiskGate disk;
    ConversationStore store;
    const auto conv = store.create_conversation("before");
    ASSERT_TRUE(disk.wait_entered(1));
    // Changed after the save was queued and never saved again: the file has
    // the title of the save.
    conv->title = "after";
    disk.open();
    store.flush();
    EXPECT_EQ(writer_test_file_list(file)[0]["title"], "before");
}

TEST_F(StoreWriterTest, TheEndOfAStoreAndAQuitWaitForTheLastSave) {
    const std::string big(1 << 20, 'b');
    struct Case {
        const char* name;
        bool destroy;  // else the process-wide flush that precedes a quit
    };
    for (const Case& c : {Case{"store destroyed", true}, Case{"flush before quit", false}}) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(file, ec);
        auto disk = std::make_unique<SlowDiskGate>();
        auto store = std::make_unique<ConversationStore>();
        const auto conv = store->create_conversation(c.name);
        for (int i = 0; i < 5; ++i) {
            conv->messages.push_back(Json{{"role", "user"}, {"content", big}});
            store->save();
        }
        // The disk lets go a while later, from another thread.
        std::thread release([&] {
            disk->wait_entered(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            disk->open();
        });
        if (c.destroy)
            store.reset();
        else
            zephra::flush_conversation_writes();
        const Json list = writer_test_file_list(file);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["title"], c.name);
        EXPECT_EQ(list[0]["messages"].size(), 5u);
        release.join();
        store.reset();
        disk.reset();
    }
}

TEST_F(StoreWriterTest, ADeleteBehindQueuedSavesStaysDeleted) {
    ConversationStore store;
    const auto gone = store.create_conversation("gone");
    const auto kept = store.create_conversation("kept");
    store.flush();
    const fs::path checklist = zephra::todos::todos_path(gone->id);
    write_file(checklist, "[]");
    {
        SlowDiskGate disk;
        for (int i = 0; i < 20; ++i) {
            gone->messages.push_back(Json{{"role", "user"}, {"content", std::to_string(i)}});
            store.save();
        }
        ASSERT_TRUE(disk.wait_entered(1));
        store.delete_conversation(gone->id);
        kept->title = "kept, saved after the delete";
        store.save();
        EXPECT_TRUE(fs::exists(checklist));  // still queued
    }
    store.flush();
    EXPECT_FALSE(fs::exists(checklist));
    const Json list = writer_test_file_list(file);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], kept->id);
    EXPECT_EQ(list[0]["title"], "kept, saved after the delete");
}

TEST_F(StoreWriterTest, AStoreMadeRightAfterASaveReadsIt) {
    SlowDiskGate disk;
    ConversationStore store;
    const auto conv = store.create_conversation("just saved");
    conv->messages.push_back(Json{{"role", "user"}, {"content", "hello"}});
    store.save();
    std::thread release([&] {
        disk.wait_entered(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        disk.open();
    });
    ConversationStore reader;  // reads once the queue is written
    release.join();
    ASSERT_EQ(reader.conversations.size(), 1u);
    EXPECT_EQ(reader.conversations[0]->title, "just saved");
    EXPECT_EQ(reader.conversations[0]->messages.size(), 1u);
    // And a reload of the same store.
    conv->title = "renamed";
    store.save();
    store.load();
    EXPECT_EQ(store.conversations.at(0)->title, "renamed");
}
