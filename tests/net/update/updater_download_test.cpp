#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include <thread>

#include "app/update/updater.h"
#include "net/update/update_server.h"
#include "support/temp_home.h"

namespace up = zephra::update;
using zephra::test::make_blob;
using zephra::test::read_file;
using zephra::test::UpdateServer;
using zephra::test::write_file;

namespace {

constexpr std::int64_t kChunk = up::kDefaultChunkBytes;
const std::string kMismatch =
    "SHA-256 mismatch (downloaded file does not match manifest \xE2\x80\x94 possible mirror tampering or corruption)";

struct Call {
    std::int64_t done, total;
};

struct DownloadFixture : ::testing::Test {
    UpdateServer server{make_blob(static_cast<size_t>(kChunk) * 8 + 1000)};  // 8 pieces and a short one
    std::string target = up::installer_target_path("2.0.0");

    DownloadFixture() {
        ::unlink(target.c_str());
        ::unlink((target + ".part.json").c_str());
    }

    up::Manifest manifest(std::int64_t size = -1) const {
        up::Manifest m;
        m.version = "2.0.0";
        m.download_url = server.installer_url();
        m.sha256 = QString::fromStdString(server.sha256()).toUpper().toStdString();  // compared in lower case
        m.size_bytes = size < 0 ? static_cast<std::int64_t>(server.blob().size()) : size;
        return m;
    }
    std::int64_t total() const { return static_cast<std::int64_t>(server.blob().size()); }
    bool exists(const std::string& p) const {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    }
};

}  // namespace

TEST_F(DownloadFixture, FreshDownloadReportsEveryPieceAndVerifies) {
    std::vector<Call> calls;
    const std::string path = up::download(manifest(), [&](std::int64_t d, std::int64_t t) {
        calls.push_back({d, t});
        return true;
    });
    EXPECT_EQ(path, target);
    EXPECT_TRUE(read_file(path) == server.blob());
    ASSERT_EQ(calls.size(), 10u);  // before the first byte, 8 full pieces, the short one
    EXPECT_EQ(calls[0].done, 0);
    for (size_t i = 1; i < 9; ++i) EXPECT_EQ(calls[i].done, kChunk * static_cast<std::int64_t>(i));
    EXPECT_EQ(calls.back().done, total());
    for (const Call& c : calls) EXPECT_EQ(c.total, total());
    EXPECT_FALSE(exists(target + ".part.json"));
    // The download folder is private to this user.
    struct stat st {};
    ASSERT_EQ(::stat(up::download_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(up::_sha256_of(path), server.sha256());
}

TEST_F(DownloadFixture, CancelThenResumeFromWhereItStopped) {
    int pieces = 0;
    EXPECT_THROW(up::download(manifest(), [&](std::int64_t d, std::int64_t) { return d == 0 || ++pieces < 3; }),
                 up::DownloadCancelled);
    EXPECT_TRUE(read_file(target) == server.blob().substr(0, static_cast<size_t>(kChunk) * 3));

    server.forget_requests();
    std::vector<Call> calls;
    up::download(manifest(), [&](std::int64_t d, std::int64_t t) {
        calls.push_back({d, t});
        return true;
    });
    EXPECT_TRUE(read_file(target) == server.blob());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].range, "bytes=786432-");
    EXPECT_EQ(calls.front().done, 786432);
    EXPECT_EQ(calls.front().total, total());
}

TEST_F(DownloadFixture, PartialOfAnotherReleaseStartsOver) {
    int pieces = 0;
    up::Manifest old = manifest();
    old.version = "1.9.0";
    EXPECT_THROW(up::download(old, [&](std::int64_t d, std::int64_t) { return d == 0 || ++pieces < 2; }),
                 up::DownloadCancelled);
    ASSERT_TRUE(exists(target));
    server.forget_requests();
    up::download(manifest());
    EXPECT_EQ(server.requests().at(0).range, "");
    EXPECT_TRUE(read_file(target) == server.blob());

    // A partial file without its note is not trusted either.
    write_file(target, server.blob().substr(0, 1000));
    server.forget_requests();
    up::download(manifest());
    EXPECT_EQ(server.requests().at(0).range, "");
    EXPECT_TRUE(read_file(target) == server.blob());
}

TEST_F(DownloadFixture, RangeIgnoredRewritesFromTheStart) {
    int pieces = 0;
    EXPECT_THROW(up::download(manifest(), [&](std::int64_t d, std::int64_t) { return d == 0 || ++pieces < 2; }),
                 up::DownloadCancelled);
    server.edit([](UpdateServer::Script& s) { s.honour_range = false; });
    std::vector<Call> calls;
    up::download(manifest(), [&](std::int64_t d, std::int64_t t) {
        calls.push_back({d, t});
        return true;
    });
    EXPECT_EQ(calls.front().done, 0);
    EXPECT_TRUE(read_file(target) == server.blob());
}

TEST_F(DownloadFixture, RefusedResumeDeletesThePartialFile) {
    int pieces = 0;
    EXPECT_THROW(up::download(manifest(), [&](std::int64_t d, std::int64_t) { return d == 0 || ++pieces < 2; }),
                 up::DownloadCancelled);
    const up::Manifest same = manifest();
    server.set_blob(server.blob().substr(0, 1000));  // shorter than the partial: 416
    try {
        up::download(same);
        FAIL();
    } catch (const up::DownloadError& e) {
        EXPECT_STREQ(e.what(), "server rejected resume (416). Delete the partial file and retry to start fresh.");
    }
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(target + ".part.json"));
}

TEST_F(DownloadFixture, StallIsABrokenTransferAndTheBytesStay) {
    server.edit([](UpdateServer::Script& s) { s.stall_after = kChunk * 2 + 5000; });
    try {
        up::download(manifest(), {}, kChunk, 1.0);
        FAIL();
    } catch (const up::DownloadError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("download failed: ", 0), 0u) << e.what();
        EXPECT_TRUE(e.cause());
    }
    server.release_stall();
    EXPECT_TRUE(read_file(target) == server.blob().substr(0, static_cast<size_t>(kChunk) * 2 + 5000));
    server.edit([](UpdateServer::Script& s) { s.stall_after = -1; });
    server.forget_requests();
    up::download(manifest());
    EXPECT_EQ(server.requests().at(0).range, "bytes=" + std::to_string(kChunk * 2 + 5000) + "-");
    EXPECT_TRUE(read_file(target) == server.blob());
}

TEST_F(DownloadFixture, WrongHashGivesTheExactErrorAndLeavesNoFile) {
    up::Manifest m = manifest();
    m.sha256 = std::string(64, 'a');
    try {
        up::download(m);
        FAIL();
    } catch (const up::DownloadError& e) {
        EXPECT_EQ(e.what(), kMismatch);
    }
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(target + ".part.json"));
}

TEST_F(DownloadFixture, SizeMismatchAndHttpErrors) {
    try {
        up::download(manifest(total() + 1));
        FAIL();
    } catch (const up::DownloadError& e) {
        EXPECT_EQ(std::string(e.what()), "downloaded " + std::to_string(total()) + " bytes, expected " +
                                             std::to_string(total() + 1));
    }
    EXPECT_FALSE(exists(target));

    write_file(target, "partial");
    server.edit([](UpdateServer::Script& s) { s.get_status = 500; });
    try {
        up::download(manifest());
        FAIL();
    } catch (const up::DownloadError& e) {
        EXPECT_EQ(std::string(e.what()), "download failed: HTTP 500 from " + server.installer_url());
    }

    up::Manifest refused = manifest();
    refused.download_url = "http://127.0.0.1:9/x.exe";
    try {
        up::download(refused);
        FAIL();
    } catch (const up::DownloadError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("download failed: ", 0), 0u);
    }
}

TEST_F(DownloadFixture, RedirectsOnlyToHttpsOrWithinLoopback) {
    up::Manifest m = manifest();
    m.download_url = server.url() + "/hop1";
    EXPECT_TRUE(read_file(up::download(m)) == server.blob());
    ::unlink(target.c_str());
    m.download_url = server.url() + "/away";
    try {
        up::download(m);
        FAIL();
    } catch (const up::DownloadError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "download failed: redirect to a non-https address refused: "
                  "http://updates.example.com/agent/download/latest/x.exe");
    }
    EXPECT_FALSE(exists(target));
}

TEST_F(DownloadFixture, PlantedSymlinkIsRefused) {
    zephra::test::TempDir elsewhere("victim");
    const auto victim = elsewhere / "victim.txt";
    write_file(victim, "keep me");
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    try {
        up::download(manifest());
        FAIL();
    } catch (const up::DownloadError& e) {
        EXPECT_EQ(std::string(e.what()), "refusing to use " + target + ": it is not a regular file");
    }
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(server.requests().empty() || server.requests().back().method == "HEAD");
}

TEST_F(DownloadFixture, CompleteFileIsReusedWithoutARequest) {
    write_file(target, server.blob());
    std::vector<Call> calls;
    EXPECT_EQ(up::download(manifest(), [&](std::int64_t d, std::int64_t t) {
        calls.push_back({d, t});
        return false;  // ignored
    }), target);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].done, total());
    EXPECT_EQ(calls[0].total, total());
    EXPECT_TRUE(server.requests().empty());

    // Full length but wrong bytes: deleted and fetched again.
    std::string wrong = server.blob();
    wrong[0] ^= 1;
    write_file(target, wrong);
    EXPECT_TRUE(read_file(up::download(manifest())) == server.blob());
}

TEST_F(DownloadFixture, UnknownSizeComesFromTheAnswer) {
    server.edit([](UpdateServer::Script& s) {
        s.head_status = 405;
        s.get_status = 0;
    });
    // The probe finds the size through the ranged GET.
    std::vector<Call> calls;
    up::download(manifest(0), [&](std::int64_t d, std::int64_t t) {
        calls.push_back({d, t});
        return true;
    });
    EXPECT_EQ(calls.back().total, total());

    // No size anywhere: only the hash decides, and the bar stays busy.
    ::unlink(target.c_str());
    server.edit([](UpdateServer::Script& s) {
        s.head_status = 405;
        s.unknown_total = true;
        s.honour_range = true;
    });
    calls.clear();
    server.forget_requests();
    // The probe's ranged GET answers "*"; the download itself gets a 200.
    up::download(manifest(0), [&](std::int64_t d, std::int64_t t) {
        calls.push_back({d, t});
        return true;
    });
    EXPECT_TRUE(read_file(target) == server.blob());
    EXPECT_EQ(calls.back().total, total());  // from the 200's Content-Length
}
