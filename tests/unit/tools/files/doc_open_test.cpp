#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "app/tools/files/doc_open.h"
#include "support/temp_home.h"

using zephra::tools::DocOpenTool;
using zephra::tools::Json;

namespace {

std::string numbered(int from, int to, const std::string& prefix = "line ") {
    std::string out;
    for (int i = from; i <= to; ++i) {
        if (i > from) out += '\n';
        out += std::to_string(i) + "\t" + prefix + std::to_string(i);
    }
    return out;
}

std::string lines_file(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

class DocOpen : public testing::Test {
protected:
    zephra::test::TempDir dir{"doc_open"};
    DocOpenTool tool;
    std::string make(const std::string& name, const std::string& bytes) {
        zephra::test::write_file(dir / name, bytes);
        return (dir / name).string();
    }
    std::string call(Json args) { return tool.execute(args).get<std::string>(); }
};

}  // namespace

TEST_F(DocOpen, PathChecks) {
    const std::string folder = dir.path().string();
    EXPECT_EQ(call(Json::object()), "Error: file_path is required");
    EXPECT_EQ(call({{"file_path", ""}}), "Error: file_path is required");
    EXPECT_EQ(call({{"file_path", "notes.txt"}}), "Error: file_path must be absolute, got: notes.txt");
    EXPECT_EQ(call({{"file_path", "~/x"}}), "Error: file_path must be absolute, got: ~/x");
    EXPECT_EQ(call({{"file_path", folder + "/missing"}}), "Error: file does not exist: " + folder + "/missing");
    EXPECT_EQ(call({{"file_path", folder}}), "Error reading file: Is a directory: '" + folder + "'");
}

TEST_F(DocOpen, RefusesFifoAndDevices) {
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(call({{"file_path", fifo}}), "Error reading file: not a regular file: '" + fifo + "'");
    EXPECT_EQ(call({{"file_path", "/dev/zero"}}), "Error reading file: not a regular file: '/dev/zero'");
}

TEST_F(DocOpen, PagingAndWindows) {
    const std::string f450 = make("f450.txt", lines_file(450));
    const std::string f400 = make("f400.txt", lines_file(400));
    const std::string f200 = make("f200.txt", lines_file(200));
    const std::string f201 = make("f201.txt", lines_file(201));
    const std::string empty = make("empty.txt", "");
    struct Case {
        Json args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"file_path", f200}}, numbered(1, 200)},
        {{{"file_path", f201}}, numbered(1, 200) + "\n... (1 more lines, use pageNumber to read more)"},
        {{{"file_path", f450}, {"pageNumber", 2}}, numbered(201, 400)},
        {{{"file_path", f450}, {"pageNumber", 3}}, numbered(401, 450)},
        {{{"file_path", f450}, {"pageNumber", 4}}, "Error: page 4 out of range (total 450 lines, 3 pages)"},
        {{{"file_path", f400}, {"pageNumber", 3}}, "Error: page 3 out of range (total 400 lines, 2 pages)"},
        {{{"file_path", f450}, {"pageNumber", 0}}, "Error: page 0 out of range (total 450 lines, 3 pages)"},
        {{{"file_path", f450}, {"lineNumber", 150}}, numbered(51, 250)},
        {{{"file_path", f450}, {"lineNumber", 150}, {"pageNumber", 3}}, numbered(51, 250)},
        {{{"file_path", f450}, {"lineNumber", 1000}}, ""},
        {{{"file_path", f450}, {"lineNumber", 0}}, numbered(1, 200)},
        {{{"file_path", f450}, {"lineNumber", -5}}, numbered(1, 200)},
        {{{"file_path", f450}, {"lineNumber", std::numeric_limits<std::int64_t>::min()}}, numbered(1, 200)},
        {{{"file_path", f450}, {"lineNumber", std::numeric_limits<std::int64_t>::min() + 99}}, numbered(1, 200)},
        {{{"file_path", f450}, {"lineNumber", std::numeric_limits<std::int64_t>::max()}}, ""},
        {{{"file_path", f450}, {"pageNumber", std::numeric_limits<std::int64_t>::min()}},
         "Error: page -9223372036854775808 out of range (total 450 lines, 3 pages)"},
        {{{"file_path", f450}, {"pageNumber", std::numeric_limits<std::int64_t>::max()}},
         "Error: page 9223372036854775807 out of range (total 450 lines, 3 pages)"},
        {{{"file_path", empty}}, ""},
        {{{"file_path", empty}, {"readAbstraction", true}}, ""},
        {{{"file_path", empty}, {"lineNumber", 3}}, ""},
        {{{"file_path", empty}, {"pageNumber", 1}}, "Error: page 1 out of range (total 0 lines, 0 pages)"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.args), c.expected) << c.args.dump();
}

TEST_F(DocOpen, Abstraction) {
    const std::string f100 = make("f100.txt", lines_file(100));
    std::string expected = numbered(1, 20) + "\n21\t... (70 lines omitted) ...";
    for (int i = 91; i <= 100; ++i) expected += "\n" + std::to_string(i - 69) + "\tline " + std::to_string(i);
    EXPECT_EQ(call({{"file_path", f100}, {"readAbstraction", true}, {"pageNumber", 2}}), expected);
    EXPECT_EQ(call({{"file_path", f100}, {"readAbstraction", "yes"}, {"lineNumber", 2}}), expected);

    const std::string f31 = make("f31.txt", lines_file(31));
    EXPECT_NE(call({{"file_path", f31}, {"readAbstraction", true}}).find("\n21\t... (1 lines omitted) ...\n22\tline 22"),
              std::string::npos);
    const std::string f30 = make("f30.txt", lines_file(30));
    EXPECT_EQ(call({{"file_path", f30}, {"readAbstraction", true}}), numbered(1, 30));
}

TEST_F(DocOpen, LineEndingsLongLinesAndBadBytes) {
    const std::string long2000(2000, 'a');
    const std::string long2001(2001, 'b');
    const std::string f = make("mixed.txt", "a\tb\r\nc\rd\n" + long2000 + "\n" + long2001 + "\n\xEF\xBB\xBFx\xFFy\f");
    EXPECT_EQ(call({{"file_path", f}}), "1\ta\tb\n2\tc\n3\td\n4\t" + long2000 + "\n5\t" + std::string(2000, 'b') +
                                            "... (truncated)\n6\t\xEF\xBB\xBFx\xEF\xBF\xBDy\f");
    // Characters, not bytes: 2000 three-byte characters stay whole.
    std::string wide;
    for (int i = 0; i < 2000; ++i) wide += "\xE4\xB8\xAD";
    const std::string w = make("wide.txt", wide);
    EXPECT_EQ(call({{"file_path", w}}), "1\t" + wide);
}

TEST_F(DocOpen, BadNumberTypesFail) {
    const std::string f = make("f.txt", "x\n");
    EXPECT_THROW(tool.execute({{"file_path", f}, {"pageNumber", "2"}}), std::invalid_argument);
    EXPECT_THROW(tool.execute({{"file_path", f}, {"lineNumber", 1.5}}), std::invalid_argument);
    EXPECT_THROW(tool.execute({{"file_path", true}}), std::invalid_argument);
    // Ignored spellings.
    EXPECT_EQ(call({{"file_path", f}, {"page_number", "x"}}), "1\tx");
}

TEST_F(DocOpen, LargeFileShowsOnePage) {
    // 20 MB in 2 million lines: only the page is kept in memory.
    std::string big;
    big.reserve(22'000'000);
    for (int i = 1; i <= 2'000'000; ++i) big += "row " + std::to_string(i) + "\n";
    const std::string f = make("big.txt", big);
    big.clear();
    const std::string first = call({{"file_path", f}});
    EXPECT_NE(first.find("\n... (1999800 more lines, use pageNumber to read more)"), std::string::npos);
    EXPECT_EQ(call({{"file_path", f}, {"lineNumber", 1999999}}).substr(0, 18), "1999900\trow 199990");
}

// A call its caller gave up on ends its read instead of going on through a
// huge file (a sparse file of 64 GiB here).
TEST_F(DocOpen, StopEndsTheReadOfAHugeFile) {
    const std::string path = (dir / "huge.bin").string();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
    std::atomic<int> asked{0};
    zephra::tools::SharedToolState state;
    state.should_stop = [&] { return ++asked > 20; };
    const std::string out = tool.execute(Json{{"file_path", path}}, &state).get<std::string>();
    EXPECT_EQ(out, "Error reading file: stopped while reading '" + path + "'");
    EXPECT_EQ(asked.load(), 21);
}
