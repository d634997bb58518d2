// One conversation's store used from two threads at once, as in a running
// turn: the chat worker appends, repairs, prunes and reads while the GUI
// thread saves and repairs after a stop. Run under ThreadSanitizer by
// scripts/tsan.sh; under the normal build it checks that every snapshot is
// consistent.
#include <gtest/gtest.h>

#include "app/agents/history_keeper.h"
#include "app/utils/json_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

using zephra::Json;
using zephra::agents::HistoryKeeper;

TEST(HistoryThreads, WorkerAndGuiThreadShareOneStore) {
    HistoryKeeper h;
    std::atomic<bool> done{false};
    // Keep the prune notices off the test log.
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    ::dup2(devnull, 1);
    ::close(devnull);

    std::thread worker([&] {
        for (int round = 0; round < 300; ++round) {
            const std::string id = "c" + std::to_string(round);
            h.add_user_message("step " + std::to_string(round), round % 4 == 0 ? std::vector<std::string>{"img"}
                                                                               : std::vector<std::string>{});
            h.add_response_output(Json::array(
                {Json{{"type", "function_call"}, {"name", "grep"}, {"arguments", "{}"}, {"call_id", id}}}));
            if (round % 3 != 0) h.add_function_call_output(id, "out", {"shot"});
            h.close_dangling_tool_calls();
            auto input = h.needs_image_pruning() ? h.build_pruned_input() : h.get_model_input();
            EXPECT_FALSE(input.empty());
            if (round % 50 == 0) h.compress("summary", static_cast<std::int64_t>(h.count()));
            h.debug_print(&input, "APICall");
        }
        done = true;
    });

    std::size_t saves = 0;
    while (!done) {
        auto record = h.to_dict();
        std::string text;
        record.write_json(text);
        // Every snapshot is a whole, valid record.
        Json parsed = Json::parse(text);
        EXPECT_LE(parsed["compress_count"].get<std::int64_t>(), static_cast<std::int64_t>(parsed["items"].size()));
        if (++saves % 7 == 0) h.close_dangling_tool_calls();
        (void)h.get_uncompressed_text(std::nullopt, std::nullopt, 500, 20);
        (void)h.estimate_tokens();
        (void)h.last_item_type();
    }
    worker.join();
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    EXPECT_GT(saves, 0u);
    EXPECT_FALSE(h.close_dangling_tool_calls() && h.close_dangling_tool_calls());
}
