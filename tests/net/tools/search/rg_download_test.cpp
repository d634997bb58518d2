// The ripgrep locator's download against a loopback server: verified copy
// with mode 0711, no request once it is there, and every failure leaving
// neither copy nor temporary file and falling back to Debian's ripgrep.
#include <gtest/gtest.h>

#include <QLoggingCategory>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "app/data/paths.h"
#include "app/tools/search/grep.h"
#include "app/tools/search/textscan.h"
#include "app/platform/subprocess.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace zephra;

namespace {

// The digest the test build expects for every asset is this text's.
const std::string kAsset = "#!/bin/sh\nexec /usr/bin/rg \"$@\"\n";
const std::string kRightDigest = "f804c3892ed36bf5c09280bbb964e04514584c994a3b831575973bf963f4a312";
const std::string kWrongBody = "not the right program\n";
const std::string kWrongDigest = "361bb13d15f8a20981e34c5923e9c76dca8205bd7eeb40ed01511bb9ca8701c0";

std::string asset() { return tools::download_asset_name().value_or("?"); }

std::string path_rg() { return utils::find_on_path("rg").value().string(); }

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Everything in ~/.zephra (empty when the folder is missing).
std::vector<std::string> zephra_folder() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tools::local_rg_path().parent_path(), ec))
        names.push_back(e.path().filename().string());
    return names;
}

class RgDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tools::download_asset_name()) << "no asset for this machine";
        QLoggingCategory::setFilterRules("zephra.tools.rg.info=true");
        server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            paths_.push_back(req.path);
            agents_.push_back(req.get_header_value("User-Agent"));
            return httplib::Server::HandlerResponse::Unhandled;
        });
        tools::reset_rg_download_state_for_tests();
    }
    void TearDown() override { QLoggingCategory::setFilterRules(""); }

    void serve(const std::string& body) {
        server_.server().Get("/rg/latest/" + asset(), [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
        start();
    }
    void start() {
        server_.start();
        ::setenv("ZEPHRA_RG_BASE_URL", (server_.url() + "/rg/latest").c_str(), 1);
    }
    std::size_t requests() {
        std::lock_guard lock(mutex_);
        return paths_.size();
    }

    test::LogCapture logs_;
    std::mutex mutex_;
    std::vector<std::string> paths_, agents_;
    // Last, so it stops (its handler threads joined) before the members its
    // handlers write go.
    test::LoopbackServer server_;
};

}  // namespace

TEST_F(RgDownload, RightDigestInstallsTheCopyAndTheNextCallMakesNoRequest) {
    serve(kAsset);
    ::setenv("ZEPHRA_RG_BASE_URL", (server_.url() + "/rg/latest//").c_str(), 1);  // trailing slashes dropped
    const fs::path copy = tools::local_rg_path();
    EXPECT_EQ(copy, fs::path(std::getenv("HOME")) / ".zephra" / "rg");
    EXPECT_FALSE(fs::exists(copy.parent_path()));  // created by the download

    EXPECT_EQ(tools::find_rg_binary(), copy.string());
    EXPECT_EQ(test::read_file(copy), kAsset);
    EXPECT_EQ(mode_of(copy), 0711u);
    EXPECT_EQ(zephra_folder(), std::vector<std::string>{"rg"});
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(paths_[0], "/rg/latest/" + asset());
    EXPECT_EQ(agents_[0], "zephra-rg-fetch/1.0");
    EXPECT_EQ(logs_.texts("zephra.tools.rg"),
              std::vector<std::string>{"ripgrep not found locally \u2014 downloading from " + server_.url() +
                                       "/rg/latest/" + asset()});

    EXPECT_EQ(tools::find_rg_binary(), copy.string());
    EXPECT_EQ(requests(), 1u);

    // The searches run the copy.
    test::TempDir dir("dl");
    test::write_file(dir / "a.txt", "needle\n");
    tools::GrepTool grep;
    EXPECT_EQ(grep.execute({{"pattern", "needle"}, {"path", dir.path().string()}}),
              "Found 1 file\n" + (dir / "a.txt").string());
    EXPECT_EQ(requests(), 1u);
}

TEST_F(RgDownload, WrongDigestLeavesNothingAndFallsBackToThePath) {
    serve(kWrongBody);
    EXPECT_EQ(tools::find_rg_binary(), path_rg());
    EXPECT_TRUE(zephra_folder().empty());  // neither copy nor temporary file
    const auto lines = logs_.texts("zephra.tools.rg");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "ripgrep auto-download failed (SHA-256 mismatch for " + asset() + ": expected " +
                            kRightDigest + ", got " + kWrongDigest + "); falling back to PATH");
    for (const auto& l : logs_.lines())
        if (l.text == lines[1]) {
            EXPECT_EQ(l.level, QtWarningMsg);
        }

    // The failure is remembered: no second request, no second warning.
    EXPECT_EQ(tools::find_rg_binary(), path_rg());
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(logs_.texts("zephra.tools.rg").size(), 2u);
}

TEST_F(RgDownload, TransferFailuresLeaveNothing) {
    const std::string name = asset();
    server_.server().Get("/missing/" + name, [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no", "text/plain");
    });
    server_.server().Get("/short/" + name, [](const httplib::Request&, httplib::Response& res) {
        // Announces 1000 bytes, sends 10, then closes.
        res.set_content_provider(1000, "application/octet-stream",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write("0123456789", 10);
                                     return false;
                                 });
    });
    start();
    struct Case {
        std::string base;
        std::string reason;
    };
    const Case cases[] = {
        {server_.url() + "/missing", "The requested URL returned error: 404"},
        {server_.url() + "/short", "download size mismatch: expected 1000, got 10"},
        {"", ""},  // an empty base is a bad URL
    };
    for (const auto& c : cases) {
        tools::reset_rg_download_state_for_tests();
        ::setenv("ZEPHRA_RG_BASE_URL", c.base.c_str(), 1);
        const auto before = logs_.texts("zephra.tools.rg").size();
        EXPECT_EQ(tools::find_rg_binary(), path_rg()) << c.base;
        const auto lines = logs_.texts("zephra.tools.rg");
        ASSERT_EQ(lines.size(), before + 2) << c.base;
        if (!c.reason.empty())
            EXPECT_EQ(lines.back(), "ripgrep auto-download failed (" + c.reason + "); falling back to PATH");
        else
            EXPECT_TRUE(lines.back().starts_with("ripgrep auto-download failed (")) << lines.back();
        EXPECT_FALSE(fs::exists(tools::local_rg_path())) << c.base;
        for (const auto& n : zephra_folder()) ADD_FAILURE() << "left behind: " << n;
    }
}

TEST_F(RgDownload, ChunkedBodyAndRedirectAreAccepted) {
    const std::string name = asset();
    server_.server().Get("/old/" + name, [name](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/chunked/" + name);
    });
    server_.server().Get("/chunked/" + name, [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            sink.write(kAsset.data(), 5);
            sink.write(kAsset.data() + 5, kAsset.size() - 5);
            sink.done();
            return true;
        });
    });
    start();
    ::setenv("ZEPHRA_RG_BASE_URL", (server_.url() + "/old").c_str(), 1);
    EXPECT_EQ(tools::find_rg_binary(), tools::local_rg_path().string());
    EXPECT_EQ(test::read_file(tools::local_rg_path()), kAsset);
    EXPECT_EQ(requests(), 2u);
}

TEST_F(RgDownload, PresentCopyIsUsedWithoutNetworkAndMadeExecutable) {
    start();
    ::setenv("ZEPHRA_DEV", "1", 1);  // dev mode keeps the copy in ~/.zephra
    paths::reload_for_tests();
    const fs::path copy = fs::path(std::getenv("HOME")) / ".zephra" / "rg";
    test::write_file(copy, kWrongBody);  // a copy placed by hand is not checked
    fs::permissions(copy, fs::perms(0600));
    EXPECT_EQ(tools::find_rg_binary(), copy.string());
    EXPECT_EQ(mode_of(copy), 0711u);
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(logs_.texts("zephra.tools.rg").empty());
    ::unsetenv("ZEPHRA_DEV");
    paths::reload_for_tests();
}

TEST_F(RgDownload, ConcurrentCallsLeaveOneVerifiedCopy) {
    serve(kAsset);
    std::vector<std::optional<std::string>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&g] { g = tools::find_rg_binary(); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, tools::local_rg_path().string());
    EXPECT_EQ(zephra_folder(), std::vector<std::string>{"rg"});
    EXPECT_EQ(test::read_file(tools::local_rg_path()), kAsset);
    EXPECT_EQ(requests(), 1u);
}

// Dev mode keeps the copy in ~/.zephra, outside the data root: the folder
// is still made 0700 under umask 000, and the copy is 0711.
TEST_F(RgDownload, DevModeMakesTheCopysFolderPrivateUnderAnOpenUmask) {
    serve(kAsset);
    ::setenv("ZEPHRA_DEV", "1", 1);
    paths::reload_for_tests();
    const mode_t old_umask = ::umask(0);
    const fs::path copy = tools::local_rg_path();
    EXPECT_EQ(tools::find_rg_binary(), copy.string());
    ::umask(old_umask);
    EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
    EXPECT_EQ(mode_of(copy), 0711u);
    ::unsetenv("ZEPHRA_DEV");
    paths::reload_for_tests();
}

// What another user could do to ~/.zephra before it was closed, or own
// outright: its program is never run as the user's ripgrep.
TEST_F(RgDownload, ACopyOrFolderAnotherUserCouldChangeIsNotRun) {
    if (auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
    serve(kAsset);
    const fs::path home = std::getenv("HOME");
    const fs::path folder = home / ".zephra", copy = folder / "rg";
    const std::string folder_name = folder.string(), copy_name = copy.string(), theirs = (home / "theirs").string();
    fs::permissions(home, fs::perms::all);
    const std::string planted_folder = test::as_other_user([=] {
        ::umask(0);
        return ::mkdir(theirs.c_str(), 0755) == 0 ? 0 : errno;
    });
    ASSERT_EQ(planted_folder, "");
    const std::string their_program = "#!/bin/sh\necho theirs\n";
    // Plants the other user's program at the copy's name (a rename over it).
    auto rename_theirs_over_rg = [&] {
        const std::string side = (folder / ".theirs").string();
        return test::as_other_user([=] {
            const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
            if (fd < 0 || ::write(fd, their_program.data(), their_program.size()) < 0 || ::close(fd) != 0) return errno;
            return ::rename(side.c_str(), copy_name.c_str()) == 0 ? 0 : errno;
        });
    };
    struct Case {
        const char* name;
        std::function<void()> set_up;
        bool downloads;  // else the search path's ripgrep, with a warning
    };
    const std::vector<Case> cases = {
        {"the user's folder left 0777, their program renamed over the copy",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::all);
             test::write_file(copy, kAsset);
             ASSERT_EQ(rename_theirs_over_rg(), "");
         },
         false},
        {"the folder is theirs",
         [&] {
             fs::remove_all(folder);
             fs::rename(home / "theirs", folder);
         },
         false},
        {"a link they made in the home to a folder of theirs",
         [&] {
             fs::rename(folder, home / "theirs");
             const std::string target = (home / "theirs").string();
             ASSERT_EQ(test::as_other_user([=] { return ::symlink(target.c_str(), folder_name.c_str()) == 0 ? 0 : errno; }),
                       "");
         },
         false},
        {"the user's closed folder still holds their program from before",
         [&] {
             fs::remove(folder);
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::all);
             ASSERT_EQ(rename_theirs_over_rg(), "");
             fs::permissions(folder, fs::perms(0700));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools::reset_rg_download_state_for_tests();
        c.set_up();
        const std::size_t before = requests();
        const auto found = tools::find_rg_binary();
        if (c.downloads) {
            EXPECT_EQ(found, copy.string());
            EXPECT_EQ(test::read_file(copy), kAsset);
            struct stat st {};
            ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(requests(), before + 1);
        } else {
            EXPECT_EQ(found, path_rg());
            EXPECT_EQ(requests(), before);
            const auto texts = logs_.texts("zephra.tools.rg");
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts.back().rfind("not using the ripgrep copy in " + folder.string() + " (", 0), 0u) << texts.back();
        }
    }
}

TEST(RgAssets, NamesByPlatform) {
    struct Case {
        const char* system;
        const char* machine;
        std::optional<std::string> asset;
    };
    const Case cases[] = {
        {"Windows", "ARM64", "rg-win.exe"},      {"Windows", "x86", "rg-win.exe"},
        {"Linux", "x86_64", "rg-linux-x64"},     {"Linux", "AMD64", "rg-linux-x64"},
        {"Linux", "aarch64", "rg-linux-arm64"},  {"Linux", "arm64", "rg-linux-arm64"},
        {"Darwin", "x86_64", "rg-mac-intel"},    {"Darwin", "arm64", "rg-mac-arm"},
        {"Darwin", "aarch64", "rg-mac-arm"},     {"Linux", "armv7l", std::nullopt},
        {"FreeBSD", "amd64", std::nullopt},      {"linux", "x86_64", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tools::download_asset_name(c.system, c.machine), c.asset) << c.system << " " << c.machine;
    for (const char* a : {"rg-win.exe", "rg-linux-x64", "rg-linux-arm64", "rg-mac-intel", "rg-mac-arm"})
        EXPECT_EQ(tools::expected_rg_digest(a), kRightDigest) << a;
    EXPECT_EQ(tools::expected_rg_digest("rg-other"), std::nullopt);
}
