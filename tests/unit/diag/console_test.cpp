#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/diag/console.h"

namespace {

using zephra::diag::ConsoleStream;

// Sends one of the process's standard streams into a temporary file for as
// long as it lives, so a test reads exactly the bytes the program wrote.
class StreamCapture {
public:
    explicit StreamCapture(ConsoleStream which)
        : file_(which == ConsoleStream::error ? stderr : stdout), fd_(fileno(file_)) {
        std::fflush(file_);
        char name[] = "/tmp/console_test_XXXXXX";
        const int tmp = ::mkstemp(name);
        path_ = name;
        saved_ = ::dup(fd_);
        ::dup2(tmp, fd_);
        ::close(tmp);
    }
    ~StreamCapture() {
        restore();
        std::remove(path_.c_str());
    }
    std::string text() {
        restore();
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(file_);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int fd_;
    int saved_ = -1;
    std::string path_;
};

}  // namespace

TEST(Console, EachWriterPutsItsTextOnItsStream) {
    struct Case {
        const char* name;
        ConsoleStream stream;
        void (*write)();
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"line", ConsoleStream::out, [] { zephra::diag::console_line("[auth] signed in"); }, "[auth] signed in\n"},
        {"error line", ConsoleStream::error, [] { zephra::diag::console_error_line("[storage] unreadable"); },
         "[storage] unreadable\n"},
        {"streamed parts", ConsoleStream::out,
         [] { zephra::diag::console_line_of("[FrameDigest] started, fps=", 2.5, " (", 3, ")"); },
         "[FrameDigest] started, fps=2.5 (3)\n"},
        {"error parts", ConsoleStream::error,
         [] { zephra::diag::console_error_line_of("[pane_shutter] ", "close", " failed: ", "gone"); },
         "[pane_shutter] close failed: gone\n"},
        {"format", ConsoleStream::out, [] { zephra::diag::console_printf("[Monitor] Using monitor %d: (%d)\n", 1, -40); },
         "[Monitor] Using monitor 1: (-40)\n"},
        {"error format, no newline added", ConsoleStream::error,
         [] { zephra::diag::console_error_printf("[login] %s after %.1fs", "still running", 2.25); },
         "[login] still running after 2.2s"},
        {"text with an embedded zero byte", ConsoleStream::out,
         [] { zephra::diag::console_write(ConsoleStream::out, std::string_view("a\0b\n", 4)); },
         std::string("a\0b\n", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsoleStream other = c.stream == ConsoleStream::out ? ConsoleStream::error : ConsoleStream::out;
        StreamCapture mine(c.stream);
        StreamCapture theirs(other);
        c.write();
        const std::string other_text = theirs.text();
        EXPECT_EQ(mine.text(), c.expected);
        EXPECT_EQ(other_text, "");
    }
}

TEST(Console, ALongFormattedTextIsNotCut) {
    const std::string long_part(10000, 'x');
    StreamCapture out(ConsoleStream::out);
    zephra::diag::console_printf("<%s>\n", long_part.c_str());
    EXPECT_EQ(out.text(), "<" + long_part + ">\n");
}

TEST(Console, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    StreamCapture out(ConsoleStream::out);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string body(300, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) zephra::diag::console_line_of("[", t, ":", i, "] ", body);
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream lines(out.text());
    std::set<std::string> seen;
    std::string line;
    while (std::getline(lines, line)) {
        const auto close = line.find("] ");
        ASSERT_NE(close, std::string::npos) << line;
        const int t = std::stoi(line.substr(1, line.find(':') - 1));
        EXPECT_EQ(line.substr(close + 2), std::string(300, static_cast<char>('a' + t))) << line.substr(0, 20);
        seen.insert(line.substr(0, close));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

Q_LOGGING_CATEGORY(lcConsoleTest, "zephra.console_test")

TEST(Console, QtMessagesTakeTheConsolePathInQtsFormat) {
    QLoggingCategory::setFilterRules(QStringLiteral("zephra.console_test.debug=false\nzephra.console_test.info=true"));
    qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{type} %{message}"));
    zephra::diag::route_qt_messages();
    std::string text;
    {
        StreamCapture err(ConsoleStream::error);
        StreamCapture out(ConsoleStream::out);
        qWarning("plain %d", 7);
        qCWarning(lcConsoleTest, "[NetToolbox] reply is not JSON (status %d)", 502);
        qCInfo(lcConsoleTest) << "quoted" << 3;
        qCDebug(lcConsoleTest, "switched off");
        text = err.text();
        EXPECT_EQ(out.text(), "");
    }
    qInstallMessageHandler(nullptr);
    qSetMessagePattern(QString());
    QLoggingCategory::setFilterRules(QString());
    EXPECT_EQ(text,
              "warning plain 7\n"
              "zephra.console_test: warning [NetToolbox] reply is not JSON (status 502)\n"
              "zephra.console_test: info quoted 3\n");
}
