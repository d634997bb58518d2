#include <gtest/gtest.h>

#include <zephra/build_config.h>

#include <sys/resource.h>

#include <QCoreApplication>

#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "app/data/crypto.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/data/todos.h"
#include "support/py_crypto.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using zephra::Conversation;
using zephra::ConversationStore;
using zephra::Json;
using zephra::test::read_file;
using zephra::test::write_file;

namespace {

const std::string kMagic("QV1\0", 4);

std::string unscramble_with_python(const fs::path& file) {
    return zephra::test::run_py_crypto("unscramble", zephra::build::kLocalFileKey, read_file(file));
}

fs::path data_file() { return zephra::paths::conversations_file(); }
fs::path legacy_file() { return zephra::paths::legacy_conversations_file(); }

// Files in a folder whose names start with `prefix`.
std::vector<fs::path> files_starting_with(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(ConversationStore, FirstStartThenFirstConversation) {
    {
        ConversationStore store;
        EXPECT_TRUE(store.conversations.empty());
        EXPECT_FALSE(fs::exists(zephra::paths::ROOT()));  // nothing written

        const auto conv = store.create_conversation();
        store.flush();  // the file is read from outside the store
        EXPECT_EQ(conv->title, "Untitled");
        EXPECT_EQ(conv->mode, "task");
        EXPECT_TRUE(std::regex_match(conv->id, std::regex("[0-9a-f]{12}")));
        EXPECT_TRUE(std::regex_match(conv->created_at,
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
        ASSERT_TRUE(fs::exists(data_file()));
        EXPECT_EQ(unscramble_with_python(data_file()),
                  "[{\"id\": \"" + conv->id + "\", \"title\": \"Untitled\", \"messages\": [], \"created_at\": \"" +
                      conv->created_at +
                      "\", \"mode\": \"task\", \"mm\": {\"items\": [], \"compress_count\": 0, "
                      "\"compressed_summary\": \"\"}}]");
    }
    ConversationStore again;
    ASSERT_EQ(again.conversations.size(), 1u);
    EXPECT_EQ(again.conversations[0]->title, "Untitled");
}

TEST(ConversationStore, FileIsExactJsonReadableByAnIndependentDecoder) {
    ASSERT_TRUE(zephra::paths::set_current_user("alice", std::string("u1")));
    ConversationStore store;
    auto history = std::make_shared<zephra::agents::HistoryKeeper>();
    history->add_user_message("你好 \"quoted\"");
    history->add_assistant_message("hi\nthere");
    store.conversations.push_back(std::make_shared<Conversation>(
        "0123456789ab", "Café ☕", Json::parse(R"([{"role": "user", "content": "你好", "attachments": []}])"),
        "2025-03-04T15:26:07.123456", history, "learn"));
    store.save();
    store.flush();  // the file is read from outside the store

    const std::string expected =
        "[{\"id\": \"0123456789ab\", \"title\": \"Café ☕\", \"messages\": [{\"role\": \"user\", \"content\": "
        "\"你好\", \"attachments\": []}], \"created_at\": \"2025-03-04T15:26:07.123456\", \"mode\": \"teach\", "
        "\"mm\": {\"items\": [{\"role\": \"user\", \"content\": \"你好 \\\"quoted\\\"\"}, {\"role\": "
        "\"assistant\", \"content\": \"hi\\nthere\"}], \"compress_count\": 0, \"compressed_summary\": \"\"}}]";
    EXPECT_EQ(data_file(), zephra::paths::ROOT() / "datas" / "u1" / "conversations.data");
    const std::string first = read_file(data_file());
    EXPECT_EQ(first.substr(0, 4), kMagic);
    EXPECT_EQ(unscramble_with_python(data_file()), expected);

    store.save();
    store.flush();
    const std::string second = read_file(data_file());
    EXPECT_NE(first, second);  // new nonce
    EXPECT_EQ(unscramble_with_python(data_file()), expected);
}

TEST(ConversationStore, OrderAndRoundTrip) {
    ConversationStore store;
    const auto a = store.create_conversation("first", "task");
    const auto b = store.create_conversation("second", "teach");
    ASSERT_EQ(store.conversations.size(), 2u);
    EXPECT_EQ(store.conversations[0], b);
    EXPECT_EQ(store.conversations[1], a);
    a->history_keeper->add_user_message("question");
    store.add_message(a->id, Json{{"role", "user"}, {"content", "question"}});

    ConversationStore again;
    ASSERT_EQ(again.conversations.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(again.conversations[i]->to_dict(), store.conversations[i]->to_dict());
}

TEST(ConversationStore, ReadingRules) {
    struct Case {
        const char* stored;
        bool loads;
        const char* title;
        const char* mode;
        std::size_t messages;
    };
    const Case cases[] = {
        {R"({"title": "no id"})", false, "", "", 0},
        {R"({"id": null, "title": "null id"})", true, "null id", "task", 0},
        {R"({"id": "", "title": "empty id"})", true, "empty id", "task", 0},
        {R"({"id": 5})", false, "", "", 0},
        {R"({"id": "a1"})", true, "New Chat", "task", 0},
        {R"({"id": "a2", "title": null})", false, "", "", 0},
        {R"({"id": "a3", "mode": null})", false, "", "", 0},
        {R"({"id": "a4", "messages": null})", true, "New Chat", "task", 0},
        {R"({"id": "a5", "messages": {}})", false, "", "", 0},
        {R"({"id": "a6", "messages": [1, "x"]})", true, "New Chat", "task", 2},
        {R"({"id": "a7", "mode": "learn"})", true, "New Chat", "teach", 0},
        {R"({"id": "a8", "mode": "chat"})", true, "New Chat", "task", 0},
        {R"({"id": "a9", "mode": "Teach"})", true, "New Chat", "task", 0},
        {R"({"id": "b1", "created_at": 5})", false, "", "", 0},
        {R"({"id": "b2", "mm": [1, 2], "extra": true})", true, "New Chat", "task", 0},
        {R"("not an object")", false, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const Json d = Json::parse(c.stored);
        if (!c.loads) {
            EXPECT_THROW(Conversation::from_dict(d), zephra::ConversationFormatError);
            continue;
        }
        const Conversation conv = Conversation::from_dict(d);
        EXPECT_EQ(conv.title, c.title);
        EXPECT_EQ(conv.mode, c.mode);
        EXPECT_EQ(conv.messages.size(), c.messages);
        EXPECT_FALSE(conv.id.empty());
        if (d.contains("id") && d["id"].is_string() && !d["id"].get<std::string>().empty()) {
            EXPECT_EQ(conv.id, d["id"].get<std::string>());
        }
        EXPECT_EQ(conv.history_keeper->count(), 0u);
    }
    // The form that takes the object reads the same; one it refuses is left whole.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const Json d = Json::parse(c.stored);
        Json owned = d;
        if (!c.loads) {
            EXPECT_THROW(Conversation::from_dict(std::move(owned)), zephra::ConversationFormatError);
            EXPECT_EQ(owned, d);
            continue;
        }
        const Conversation conv = Conversation::from_dict(std::move(owned));
        EXPECT_EQ(conv.title, c.title);
        EXPECT_EQ(conv.mode, c.mode);
        EXPECT_EQ(conv.messages.size(), c.messages);
        if (d.contains("id") && d["id"].is_string() && !d["id"].get<std::string>().empty()) {
            EXPECT_EQ(conv.id, d["id"].get<std::string>());
        }
    }

    // created_at "" or absent: the time of loading; "mm" as an object loads.
    const Conversation c1 = Conversation::from_dict(Json::parse(
        R"({"id": "c1", "created_at": "", "mm": {"items": [{"role": "user", "content": "x"}], "compressed_summary": "earlier"}})"));
    EXPECT_FALSE(c1.created_at.empty());
    EXPECT_EQ(c1.history_keeper->count(), 1u);
    EXPECT_EQ(c1.history_keeper->compressed_summary(), "earlier");
}

TEST(ConversationStore, SkipsRejectedObjectsAndDropsUnknownMembers) {
    write_file(data_file(),
               R"([{"id": "keep1", "other": 1}, {"title": "no id"}, {"id": null, "title": "fresh"}, 7, {"id": "keep2"}])");
    ConversationStore store;
    ASSERT_EQ(store.conversations.size(), 3u);
    EXPECT_EQ(store.conversations[0]->id, "keep1");
    EXPECT_TRUE(std::regex_match(store.conversations[1]->id, std::regex("[0-9a-f]{12}")));
    EXPECT_EQ(store.conversations[2]->id, "keep2");
    EXPECT_EQ(read_file(data_file()).substr(0, 1), "[");  // loading alone writes nothing

    store.save();  // plain content is scrambled by the next save
    store.flush();
    const std::string saved = read_file(data_file());
    EXPECT_EQ(saved.substr(0, 4), kMagic);
    EXPECT_EQ(zephra::decrypt(saved)->find("other"), std::string::npos);
}

TEST(ConversationStore, RejectedObjectsSurviveASaveUnchanged) {
    write_file(data_file(), R"([{"id": "keep1"}, {"id": "bad", "title": 5, "messages": ["kept"]}, 7])");
    testing::internal::CaptureStdout();
    ConversationStore store;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(store.conversations.size(), 1u);
    EXPECT_EQ(zephra::test::text_lines(out).size(), 1u) << out;
    EXPECT_NE(out.find("2 entries"), std::string::npos) << out;

    store.add_message("keep1", Json{{"role", "user"}, {"content", "hi"}});
    store.flush();
    const Json saved = Json::parse(*zephra::decrypt(read_file(data_file())));
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[1], Json::parse(R"({"id": "bad", "title": 5, "messages": ["kept"]})"));
    EXPECT_EQ(saved[2], Json(7));
    EXPECT_EQ(ConversationStore().conversations.size(), 1u);  // and read back the same way
}

TEST(ConversationStore, ReloadingKeepsOneCopyOfRejectedObjects) {
    write_file(data_file(), R"([{"id": "keep1"}, {"id": "bad", "title": 5}])");
    testing::internal::CaptureStdout();
    ConversationStore store;
    store.load();
    store.load();
    testing::internal::GetCapturedStdout();
    store.save();
    store.flush();
    const Json saved = Json::parse(*zephra::decrypt(read_file(data_file())));
    EXPECT_EQ(saved, Json::parse(R"([{"id": "keep1", "title": "New Chat", "messages": [],)"
                                 R"( "created_at": ")" + store.conversations[0]->created_at +
                                 R"(", "mode": "task", "mm": {"items": [], "compress_count": 0,)"
                                 R"( "compressed_summary": ""}}, {"id": "bad", "title": 5}])"));
}

TEST(ConversationStore, MigratesPlainLegacyFile) {
    write_file(legacy_file(), R"([{"id": "old1", "title": "从前", "messages": [], "mode": "teach"}])");
    ConversationStore store;
    ASSERT_EQ(store.conversations.size(), 1u);
    EXPECT_EQ(store.conversations[0]->title, "从前");
    EXPECT_FALSE(fs::exists(legacy_file()));
    const std::string data = read_file(data_file());
    ASSERT_EQ(data.substr(0, 4), kMagic);
    EXPECT_EQ(Json::parse(*zephra::decrypt(data))[0]["id"], "old1");
}

TEST(ConversationStore, CurrentFileWinsAndLegacyIsRemoved) {
    {
        ConversationStore store;
        store.create_conversation("current");
    }
    write_file(legacy_file(), R"([{"id": "old1", "title": "old"}])");
    ConversationStore store;
    ASSERT_EQ(store.conversations.size(), 1u);
    EXPECT_EQ(store.conversations[0]->title, "current");
    EXPECT_FALSE(fs::exists(legacy_file()));
}

TEST(ConversationStore, UnreadableFileIsSetAsideIntact) {
    const std::string cases[] = {
        zephra::encrypt("\xff\xfe not utf-8 json"),
        zephra::encrypt("[{\"id\": \"x\""),
        kMagic + std::string(15, 'z'),
        zephra::encrypt("{\"id\": \"x\"}"),
        "42",
        "null",
        "\xEF\xBB\xBF[]",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        zephra::test::TempDir dir("conv");
        const fs::path file = dir / "conversations.data";
        write_file(file, bytes);
        zephra::set_conv_file(file);
        ConversationStore store;
        EXPECT_TRUE(store.conversations.empty());
        EXPECT_FALSE(fs::exists(file));
        ASSERT_FALSE(store.set_aside_path().empty());
        EXPECT_EQ(store.set_aside_path().parent_path(), dir.path());
        EXPECT_EQ(read_file(store.set_aside_path()), bytes);

        store.create_conversation("new");
        store.flush();
        EXPECT_EQ(read_file(store.set_aside_path()), bytes);
        EXPECT_EQ(zephra::decrypt(read_file(file))->substr(0, 9), "[{\"id\": \"");
    }
    zephra::set_conv_file("");
}

TEST(ConversationStore, SetAsideNeverReplacesAnEarlierOne) {
    write_file(data_file(), "garbage 1");
    fs::path first;
    {
        ConversationStore store;
        first = store.set_aside_path();
    }
    write_file(data_file(), "garbage 2");
    ConversationStore store;
    EXPECT_NE(store.set_aside_path(), first);
    EXPECT_EQ(read_file(first), "garbage 1");
    EXPECT_EQ(read_file(store.set_aside_path()), "garbage 2");
}

TEST(ConversationStore, UnreadableLegacyFileIsSetAsideWithoutMigration) {
    write_file(legacy_file(), "[{\"id\": ");
    ConversationStore store;
    EXPECT_TRUE(store.conversations.empty());
    EXPECT_FALSE(fs::exists(legacy_file()));
    EXPECT_FALSE(fs::exists(data_file()));
    EXPECT_EQ(read_file(store.set_aside_path()), "[{\"id\": ");
    EXPECT_EQ(store.set_aside_path().filename().string().rfind("conversations.json.", 0), 0u);
}

TEST(ConversationStore, LegacyPathOnlyForDataFiles) {
    EXPECT_EQ(ConversationStore::legacy_path_for("/a/conversations.data"), fs::path("/a/conversations.json"));
    EXPECT_EQ(ConversationStore::legacy_path_for("/a/x.data"), fs::path("/a/x.json"));
    EXPECT_EQ(ConversationStore::legacy_path_for("/a/x.DATA"), std::nullopt);
    EXPECT_EQ(ConversationStore::legacy_path_for("/a/x.json"), std::nullopt);

    // A ".json" override: no migration and no clean-up of a neighbour.
    zephra::test::TempDir dir("conv");
    write_file(dir / "conv.json", R"([{"id": "p1"}])");
    write_file(dir / "conv.data", "untouched");
    zephra::set_conv_file(dir / "conv.json");
    ConversationStore store;
    ASSERT_EQ(store.conversations.size(), 1u);
    store.save();
    store.flush();
    EXPECT_EQ(read_file(dir / "conv.data"), "untouched");
    EXPECT_EQ(read_file(dir / "conv.json").substr(0, 4), kMagic);
    zephra::set_conv_file("");
}

TEST(ConversationStore, UpdatesByIdAndTheirSilentMisses) {
    ConversationStore store;
    const auto conv = store.create_conversation();
    const auto saved = [&] {
        store.flush();
        return read_file(data_file());
    };

    std::string before = saved();
    store.update_title("nope", "x");
    store.update_mode("nope", "teach");
    store.add_message("nope", Json{{"role", "user"}, {"content", "x"}});
    store.update_last_assistant_message("nope", "x");
    EXPECT_EQ(saved(), before);

    store.update_mode(conv->id, "learn");
    EXPECT_EQ(conv->mode, "teach");
    store.update_title(conv->id, "renamed");
    EXPECT_EQ(conv->title, "renamed");

    store.add_message(conv->id, Json{{"role", "user"}, {"content", "q"}});
    before = saved();
    store.update_mode(conv->id, "task");  // mode is fixed once a message exists
    EXPECT_EQ(conv->mode, "teach");
    store.update_last_assistant_message(conv->id, "a");  // last message is the user's
    EXPECT_EQ(conv->messages.back()["content"], "q");
    EXPECT_EQ(saved(), before);

    store.add_message(conv->id, Json{{"role", "assistant"}, {"content", "partial"}});
    store.update_last_assistant_message(conv->id, "final");
    EXPECT_EQ(conv->messages.back()["content"], "final");

    ConversationStore again;
    EXPECT_EQ(again.conversations[0]->to_dict(), conv->to_dict());
}

TEST(ConversationStore, DeleteRemovesEveryMatchAndTheChecklist) {
    write_file(data_file(), R"([{"id": "dup", "title": "a"}, {"id": "other"}, {"id": "dup", "title": "b"}])");
    ConversationStore store;
    EXPECT_EQ(store.get_conversation("dup")->title, "a");

    const fs::path checklist = zephra::todos::todos_path("dup");
    write_file(checklist, "[]");
    store.delete_conversation("dup");
    ASSERT_EQ(store.conversations.size(), 1u);
    EXPECT_EQ(store.conversations[0]->id, "other");
    store.flush();
    EXPECT_FALSE(fs::exists(checklist));

    store.delete_conversation("unknown");  // rewrites, ignores the missing checklist
    ConversationStore again;
    ASSERT_EQ(again.conversations.size(), 1u);
}

TEST(ConversationStore, IdThatIsNotAFileNameNeverDeletesOutsideChecklists) {
    const fs::path victim = zephra::paths::ROOT() / "victim.json";
    write_file(victim, "keep me");
    write_file(data_file(), R"([{"id": "../victim"}])");
    ConversationStore store;
    store.delete_conversation("../victim");
    EXPECT_TRUE(store.conversations.empty());
    EXPECT_EQ(read_file(victim), "keep me");
}

TEST(ConversationStore, FailedSaveKeepsFileAndReportsErrorOnTheStoresThread) {
    ConversationStore store;
    const auto conv = store.create_conversation("kept");
    store.flush();
    const std::string before = read_file(data_file());
    // A file-size limit makes the write fail (also for root): no byte of the
    // new content may reach the file.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = before.size() + 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::vector<std::string> told;
    const auto here = std::this_thread::get_id();
    store.update_title(conv->id, std::string(4096, 'x'), [&](const std::string& error) {
        EXPECT_EQ(std::this_thread::get_id(), here);
        told.push_back(error);
    });
    store.flush();
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(told.empty());  // only the event loop tells it
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("cannot save conversations to '" + data_file().string() + "': write: ", 0), 0u) << told[0];
    EXPECT_EQ(conv->title, std::string(4096, 'x'));  // the change stays in memory
    EXPECT_EQ(read_file(data_file()), before);
    EXPECT_TRUE(files_starting_with(data_file().parent_path(), ".conversations.data").empty());

    // The next save writes the change.
    store.save();
    store.flush();
    EXPECT_EQ(ConversationStore().conversations.at(0)->title, std::string(4096, 'x'));
}

TEST(ConversationStore, FailedDeleteKeepsTheChecklistAndASaveWithoutCallbackPrints) {
    zephra::test::TempDir dir("conv");
    const fs::path folder = dir / "store";
    zephra::set_conv_file(folder / "conversations.data");
    ConversationStore store;
    const auto conv = store.create_conversation("kept");
    store.flush();
    const fs::path checklist = zephra::todos::todos_path(conv->id);
    write_file(checklist, "[]");
    // The store's folder turns into a file: no save can make it again.
    fs::rename(folder, dir / "moved");
    write_file(folder, "not a folder");

    std::vector<std::string> told;
    store.delete_conversation(conv->id, [&](const std::string& error) { told.push_back(error); });
    testing::internal::CaptureStderr();
    store.save();
    store.flush();
    const std::string printed = testing::internal::GetCapturedStderr();
    QCoreApplication::sendPostedEvents();
    ASSERT_GE(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("cannot create folder '" + folder.string() + "': ", 0), 0u) << told[0];
    EXPECT_NE(printed.find("[storage] could not save conversations: cannot create folder"), std::string::npos)
        << printed;
    EXPECT_TRUE(fs::exists(checklist));  // its deletion was never saved
    EXPECT_EQ(read_file(folder), "not a folder");
    zephra::set_conv_file("");
}

TEST(ConversationStore, SavesOfGrowingAndShrinkingStoresWriteExactFiles) {
    // Saves reuse their memory; every file must still hold exactly the text
    // of the list as it is at that save, and load back whole.
    ConversationStore store;
    auto expected_text = [&] {
        std::string text = "[";
        for (std::size_t i = 0; i < store.conversations.size(); ++i) {
            if (i) text += ", ";
            store.conversations[i]->write_json(text);
        }
        return text + "]";
    };
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        store.flush();
        const std::string file = read_file(data_file());
        ASSERT_EQ(file.substr(0, 4), kMagic);
        EXPECT_EQ(zephra::decrypt(file), expected_text());
        ConversationStore reader;
        ASSERT_EQ(reader.conversations.size(), store.conversations.size());
        for (std::size_t i = 0; i < reader.conversations.size(); ++i)
            EXPECT_EQ(reader.conversations[i]->to_dict(), store.conversations[i]->to_dict());
    };
    const auto big = store.create_conversation("big");
    big->history_keeper->add_user_message(std::string(3 << 20, 'b') + " 中文 \"quoted\"\n");
    store.add_message(big->id, Json{{"role", "user"}, {"content", std::string(1 << 20, 'm')}});
    check("large");
    EXPECT_EQ(unscramble_with_python(data_file()), expected_text());
    store.create_conversation("small");
    check("larger by one");
    store.delete_conversation(big->id);
    check("small after large");
    const auto again = store.create_conversation("again");
    again->history_keeper->add_user_message(std::string(5 << 20, 'c'));
    store.save();
    check("large again");
}
