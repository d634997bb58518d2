#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tools/files/patch_doc.h"
#include "support/temp_home.h"

using zephra::tools::Json;
using zephra::tools::PatchDocTool;
namespace fs = std::filesystem;

namespace {

class PatchDoc : public testing::Test {
protected:
    zephra::test::TempDir dir{"patch_doc"};
    PatchDocTool tool;
    std::string path(const std::string& name) { return (dir / name).string(); }
    std::string call(const std::string& file, const Json& old_s, const Json& new_s) {
        Json args = {{"file_path", file}};
        if (!old_s.is_null()) args["old_string"] = old_s;
        if (!new_s.is_null()) args["new_string"] = new_s;
        return tool.execute(args).get<std::string>();
    }
};

std::string lines(int n, const std::string& ending = "\n") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "L" + std::to_string(i) + ending;
    return s;
}

}  // namespace

TEST_F(PatchDoc, ArgumentChecks) {
    EXPECT_EQ(tool.execute(Json::object()), "Error: file_path is required");
    EXPECT_EQ(tool.execute({{"file_path", "rel.txt"}, {"old_string", "a"}}), "Error: file_path must be absolute, got: rel.txt");
    EXPECT_EQ(call(path("none.txt"), nullptr, nullptr), "Error: old_string and new_string are the same, no changes to make.");
    EXPECT_EQ(call(path("none.txt"), "a", "b"), "Error: file does not exist: " + path("none.txt"));
    EXPECT_FALSE(fs::exists(path("none.txt")));
}

TEST_F(PatchDoc, CreatesFileAndFolders) {
    const std::string f = path("new/deeper/file.txt");
    EXPECT_EQ(call(f, "", "one\ntwo"), "Successfully edited " + f + "\nSnippet of the edited file:\n     1\tone\n     2\ttwo");
    EXPECT_EQ(zephra::test::read_file(f), "one\ntwo");

    zephra::test::write_file(path("empty.txt"), "");
    EXPECT_EQ(call(path("empty.txt"), "", "filled"), "Successfully edited " + path("empty.txt") + "\nSnippet of the edited file:\n     1\tfilled");
    zephra::test::write_file(path("nl.txt"), "\n");
    EXPECT_EQ(call(path("nl.txt"), "", "x"), "Error: cannot create new file \u2014 file already exists and is not empty.");
}

TEST_F(PatchDoc, UniquenessChecks) {
    zephra::test::write_file(path("f.txt"), "foo bar foo baz foo");
    EXPECT_EQ(call(path("f.txt"), "foo", "x"), "Error: found 3 matches of old_string. Include more surrounding context to make it unique.");
    EXPECT_EQ(call(path("f.txt"), "qux", "x"), "Error: old_string not found in file.");
    zephra::test::write_file(path("a.txt"), "aaa");
    EXPECT_EQ(call(path("a.txt"), "aa", "b"), "Successfully edited " + path("a.txt") + "\nSnippet of the edited file:\n     1\tba");
    EXPECT_EQ(zephra::test::read_file(path("a.txt")), "ba");
}

TEST_F(PatchDoc, SnippetWindows) {
    zephra::test::write_file(path("f.txt"), lines(20));
    std::string out = call(path("f.txt"), "L10", "TEN");
    std::string expected;
    // Numbers are right-aligned in six characters.
    expected = "Successfully edited " + path("f.txt") + "\nSnippet of the edited file:\n"
               "     6\tL6\n     7\tL7\n     8\tL8\n     9\tL9\n    10\tTEN\n    11\tL11\n    12\tL12\n    13\tL13\n    14\tL14";
    EXPECT_EQ(out, expected);

    zephra::test::write_file(path("g.txt"), lines(20));
    out = call(path("g.txt"), "L10", "A\nB\nC");
    EXPECT_NE(out.find("     6\tL6\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("    16\tL14")) << out;

    zephra::test::write_file(path("h.txt"), lines(20));
    out = call(path("h.txt"), "L2\n", "two\n");
    EXPECT_NE(out.find("Snippet of the edited file:\n     1\tL1\n     2\ttwo\n"), std::string::npos);
    zephra::test::write_file(path("i.txt"), lines(20));
    out = call(path("i.txt"), "L19", "nineteen");
    EXPECT_TRUE(out.ends_with("    19\tnineteen\n    20\tL20\n    21\t")) << out;
}

TEST_F(PatchDoc, KeepsDominantLineEnding) {
    zephra::test::write_file(path("crlf.txt"), "a\r\nb\r\nc\r\n");
    EXPECT_EQ(call(path("crlf.txt"), "a\nb", "x\ny"), "Successfully edited " + path("crlf.txt") +
                                                         "\nSnippet of the edited file:\n     1\tx\r\n     2\ty\r\n     3\tc\r\n     4\t");
    EXPECT_EQ(zephra::test::read_file(path("crlf.txt")), "x\r\ny\r\nc\r\n");

    zephra::test::write_file(path("tie.txt"), "a\r\nb\nc\rd");
    call(path("tie.txt"), "d", "e");
    EXPECT_EQ(zephra::test::read_file(path("tie.txt")), "a\nb\nc\ne");
}

TEST_F(PatchDoc, AtomicReplaceKeepsModeAndRefusesBadInput) {
    const std::string f = path("script.sh");
    zephra::test::write_file(f, "echo old\n");
    fs::permissions(f, fs::perms(0750));
    const auto inode_before = fs::status(f).permissions();
    call(f, "old", "new");
    EXPECT_EQ(zephra::test::read_file(f), "echo new\n");
    EXPECT_EQ(fs::status(f).permissions(), inode_before);
    // No temporary file left next to it.
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);

    zephra::test::write_file(path("latin1.txt"), "caf\xE9 old\n");
    EXPECT_EQ(call(path("latin1.txt"), "old", "new").rfind("Error reading file: the file is not valid UTF-8 text", 0), 0u);
    EXPECT_EQ(zephra::test::read_file(path("latin1.txt")), "caf\xE9 old\n");

    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(call(fifo, "a", "b"), "Error: not a regular file: " + fifo);
    EXPECT_EQ(call("/dev/zero", "", "b"), "Error: not a regular file: /dev/zero");
    EXPECT_THROW(call(dir.path().string(), "a", "b"), std::runtime_error);
}

TEST_F(PatchDoc, RefusesAReadOnlyFileAsAnEditorWould) {
    const std::string f = path("ro.txt");
    zephra::test::write_file(f, "old\n");
    fs::permissions(f, fs::perms(0444));
    EXPECT_EQ(call(f, "old", "new"), "Error writing file: the file is read-only: '" + f + "'");
    EXPECT_EQ(zephra::test::read_file(f), "old\n");
    EXPECT_EQ(fs::status(f).permissions(), fs::perms(0444));
}

TEST_F(PatchDoc, BytesWrittenMeanwhileByAnotherProgramAreNeverLost) {
    const std::string f = path("log.txt");
    zephra::test::write_file(f, lines(3));
    zephra::tools::set_patch_doc_before_write_hook_for_tests([&] {
        std::FILE* out = std::fopen(f.c_str(), "a");
        for (int i = 0; i < 600; ++i) std::fprintf(out, "appended %d\n", i);
        std::fclose(out);
    });
    const std::string answer = call(f, "L2", "edited");
    zephra::tools::set_patch_doc_before_write_hook_for_tests({});
    EXPECT_EQ(answer.rfind("Error writing file: the file changed on disk while it was being edited", 0), 0u) << answer;
    const std::string text = zephra::test::read_file(f);
    EXPECT_EQ(zephra::test::text_lines(text).size(), 603u);
    EXPECT_EQ(text.find("edited"), std::string::npos);
}

// Another process appends a line every few milliseconds (opening the file
// for each line, as a shell's >> does) while the file is edited: each call
// either edits the file or says it changed and writes nothing; once an edit
// lands, every appended line is still there, once and in order.
TEST_F(PatchDoc, LinesAnotherProcessAppendsMeanwhileAreNeverLost) {
    const std::string f = path("live.log");
    zephra::test::write_file(f, lines(3));
    constexpr int kLines = 600;
    const std::string script = "i=0; while [ $i -lt " + std::to_string(kLines) + " ]; do echo \"appended $i\" >> '" +
                               f + "'; i=$((i+1)); sleep 0.005; done";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool edited = false;
    bool appender_done = false;
    int status = 0;
    while (!edited) {
        appender_done = ::waitpid(child, &status, WNOHANG) == child;
        const std::string answer = call(f, "L2", "edited");
        if (answer.rfind("Successfully edited", 0) == 0) {
            edited = true;
        } else {
            EXPECT_EQ(answer.rfind("Error writing file: the file changed on disk while it was being edited", 0), 0u)
                << answer;
            if (appender_done) break;  // a quiet file that still fails: stop
        }
    }
    if (!appender_done) {
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(edited);
    const auto got = zephra::test::text_lines(zephra::test::read_file(f));
    std::vector<std::string> want = {"L1", "edited", "L3"};
    for (int i = 0; i < kLines; ++i) want.push_back("appended " + std::to_string(i));
    EXPECT_EQ(got, want);
}

TEST_F(PatchDoc, AFileWithSeveralLinksIsEditedInPlace) {
    const std::string f = path("a.txt"), g = path("b.txt");
    zephra::test::write_file(f, "one old\n");
    fs::create_hard_link(f, g);
    const auto inode = [](const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    };
    const auto before = inode(f);
    EXPECT_EQ(call(f, "old", "new").rfind("Successfully edited", 0), 0u);
    EXPECT_EQ(zephra::test::read_file(g), "one new\n");
    EXPECT_EQ(inode(f), before);
    EXPECT_EQ(fs::hard_link_count(f), 2u);
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 2);  // the kept copy is gone again
}

TEST_F(PatchDoc, AFailedFlushOfAnInPlaceWriteClosesTheFileAndKeepsTheOldText) {
    const std::string f = path("a.txt"), g = path("b.txt");
    zephra::test::write_file(f, "one old\n");
    fs::create_hard_link(f, g);
    const auto open_fds = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_fds();
    zephra::tools::set_patch_doc_flush_for_tests([](int) {
        errno = EIO;
        return -1;
    });
    std::string answer;
    for (int i = 0; i < 5; ++i) answer = call(f, i == 0 ? "old" : "new", i == 0 ? "new" : "newer");
    zephra::tools::set_patch_doc_flush_for_tests({});
    EXPECT_EQ(open_fds(), before);
    const std::string copy = f + ".zephra-before-edit";
    EXPECT_EQ(answer.rfind("Error writing file: ", 0), 0u) << answer;
    EXPECT_NE(answer.find("(the old text is kept in '" + copy + "')"), std::string::npos) << answer;
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(fs::hard_link_count(f), 2u);
}
