// Every input the chat's Markdown fuzz target was seeded with or ever found
// (tests/fuzz/seeds/chat_markdown/, tests/fuzz/cases/chat_markdown/) shown
// again to the reader's entry: none may crash it, and what reaches Qt keeps
// to the bounds (the entry throws when it does not).

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/test_paths.h"
#include "ui_readers.h"

namespace {

std::vector<std::filesystem::path> chat_markdown_inputs() {
    std::vector<std::filesystem::path> out;
    for (const char* kind : {"seeds", "cases"}) {
        const auto dir = std::filesystem::path(zephra::test::source_dir()) / "tests" / "fuzz" / kind / "chat_markdown";
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(MarkdownFuzzInputs, EveryInputShowsWithinTheBounds) {
    const zephra::fuzz::Reader* reader = zephra::fuzz::find_ui_reader("chat_markdown");
    ASSERT_NE(reader, nullptr);
    const auto inputs = chat_markdown_inputs();
    ASSERT_FALSE(inputs.empty());
    for (const auto& path : inputs) {
        SCOPED_TRACE(path.filename().string());
        try {
            reader->feed(zephra::test::read_file(path));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}
