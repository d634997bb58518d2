// The history record ("mm") through the conversation file.
#include <gtest/gtest.h>

#include "app/data/crypto.h"
#include "app/data/storage.h"
#include "support/temp_home.h"

#include <string>

namespace {

const std::string kMm =
    R"({"items": [{"role": "user", "content": [{"type": "input_text", "text": "看看这个 \"图\"\n"}, )"
    R"({"type": "input_image", "image_url": "data:image/webp;base64,UklGRg=="}]}, )"
    R"({"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "好的"}]}, )"
    R"({"call_id": "c1", "type": "function_call", "name": "grep", "arguments": "{\"pattern\": \"é\"}"}, )"
    R"({"type": "function_call_output", "call_id": "c1", "output": "a\tb", "image_urls": ["https://x/1.png"]}, )"
    R"({"type": "reasoning", "summary": [{"text": "t", "score": 0.25}], "n": -7}], )"
    R"("compress_count": 1, "compressed_summary": "摘要"})";

std::string conversation_text(const std::string& mm) {
    return R"([{"id": "abc123def456", "title": "T", "messages": [], "created_at": "2025-03-04T15:26:07.123456", "mode": "task", "mm": )" +
           mm + "}]";
}

std::string plain_file(const std::filesystem::path& p) {
    const std::string bytes = zephra::test::read_file(p);
    auto plain = zephra::decrypt(bytes);
    return plain ? *plain : bytes;
}

}  // namespace

TEST(HistoryInConversationFile, RecordRoundTripsByteForByte) {
    zephra::test::TempDir dir("conv");
    const auto file = dir / "conversations.data";
    zephra::test::write_file(file, conversation_text(kMm));
    zephra::set_conv_file(file);
    {
        zephra::ConversationStore store;
        ASSERT_EQ(store.conversations.size(), 1u);
        EXPECT_EQ(store.conversations[0]->history_keeper->count(), 5u);
        store.save();
    }
    EXPECT_EQ(plain_file(file), conversation_text(kMm));
    {
        zephra::ConversationStore again;  // and once more through the scrambled file
        again.save();
    }
    EXPECT_EQ(plain_file(file), conversation_text(kMm));
    zephra::set_conv_file({});
}

TEST(HistoryInConversationFile, UnreadableRecordIsKeptAndTheRestLoads) {
    zephra::test::TempDir dir("conv");
    const auto file = dir / "conversations.data";
    const std::string bad_mm = R"({"items": [{"role": "user", "content": "kept"}, 42], "compress_count": "x"})";
    zephra::test::write_file(file, conversation_text(bad_mm));
    zephra::set_conv_file(file);
    testing::internal::CaptureStdout();
    zephra::ConversationStore store;
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(store.conversations.size(), 1u);
    auto& h = *store.conversations[0]->history_keeper;
    EXPECT_EQ(h.count(), 1u);
    EXPECT_EQ(h.compress_count(), 0);
    EXPECT_NE(console.find("[HistoryKeeper]"), std::string::npos);

    // The original record survives the next save in the set-aside folder.
    store.save();
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(zephra::agents::history_set_aside_folder()))
        found = found || zephra::decrypt(zephra::test::read_file(e.path())) == bad_mm;
    EXPECT_TRUE(found);
    zephra::set_conv_file({});
}
