#include "app/utils/file_read.h"

#include <gtest/gtest.h>

#include "support/fifo_guard.h"
#include "support/temp_home.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace utils = zephra::utils;
using State = utils::FileRead::State;

// What each kind of path reads as; a FIFO with no writer is refused at once
// instead of waiting for one.
TEST(ReadWholeFile, KindsOfPath) {
    zephra::test::TempDir dir("file_read");
    zephra::test::write_file(dir / "plain", "bytes");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        State state;
        std::string bytes;
    };
    const Case cases[] = {
        {dir / "plain", State::ok, "bytes"},
        {dir / "absent", State::missing, ""},
        {dir / "plain" / "below", State::missing, ""},
        {dir / "folder", State::unreadable, ""},
        {dir / "fifo", State::not_regular, ""},
        {"/dev/null", State::not_regular, ""},
    };
    for (const auto& c : cases) {
        utils::FileRead r;
        ASSERT_TRUE(zephra::test::finishes_despite_fifo(dir / "fifo", [&] { r = utils::read_whole_file(c.path); }))
            << c.path;
        EXPECT_EQ(r.state, c.state) << c.path;
        EXPECT_EQ(r.bytes, c.bytes) << c.path;
        if (c.state == State::not_regular) {
            EXPECT_EQ(r.error, "not a regular file");
        }
    }
    // A size limit still applies to regular files.
    EXPECT_EQ(utils::read_whole_file(dir / "plain", 4).state, State::unreadable);
}

// Reading into a kept buffer: the same memory serves the next read of a
// file that fits, the room asked for is reserved, and a failed read leaves
// the buffer empty rather than holding the last file's bytes.
TEST(ReadWholeFile, IntoAKeptBuffer) {
    zephra::test::TempDir dir("file_read_into");
    const std::string big(300000, 'a'), small(1000, 'b');
    zephra::test::write_file(dir / "big", big);
    zephra::test::write_file(dir / "small", small);
    std::string buffer;
    auto twice = [](std::size_t n) { return 2 * n; };
    ASSERT_TRUE(utils::read_whole_file_into(dir / "big", buffer, +twice).ok());
    EXPECT_EQ(buffer, big);
    EXPECT_GE(buffer.capacity(), 2 * big.size());
    const char* memory = buffer.data();
    const utils::FileRead r = utils::read_whole_file_into(dir / "small", buffer);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(buffer, small);
    EXPECT_EQ(buffer.data(), memory);
    EXPECT_EQ(utils::read_whole_file_into(dir / "absent", buffer).state, State::missing);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(utils::read_whole_file_into(dir / "big", buffer, nullptr, 10).state, State::unreadable);
    EXPECT_TRUE(buffer.empty());
}
