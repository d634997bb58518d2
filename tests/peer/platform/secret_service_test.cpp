// The credential store against a real Secret Service: a private session bus
// with GNOME Keyring's secrets component on it, unlocked for the test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/platform/credential_native_stores.h"
#include "app/platform/credential_store.h"
#include "app/platform/posix/posix_impl.h"
#include "support/temp_home.h"

extern char** environ;

namespace zephra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;

    bool start(const std::vector<std::string>& argv) {
        int ip[2], op[2];
        if (::pipe(ip) != 0 || ::pipe(op) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, ip[0], 0);
        posix_spawn_file_actions_adddup2(&fa, op[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(ip[0]);
        ::close(op[1]);
        in = ip[1];
        out = op[0];
        return rc == 0;
    }
    std::string read_line() {
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    ~Child() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
    }
};

class SecretServicePeer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bus = posix_detail::find_on_path("dbus-daemon");
        const std::string keyring = posix_detail::find_on_path("gnome-keyring-daemon");
        if (bus.empty() || keyring.empty()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon not installed";
        ASSERT_TRUE(bus_.start({bus, "--session", "--nofork", "--print-address=1"}));
        const std::string address = bus_.read_line();
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ASSERT_TRUE(keyring_.start({keyring, "--foreground", "--unlock", "--components=secrets"}));
        const std::string password = "test-keyring-password";
        ASSERT_EQ(::write(keyring_.in, password.data(), password.size()), static_cast<ssize_t>(password.size()));
        ::close(keyring_.in);
        keyring_.in = -1;
        for (int i = 0; i < 100 && !store_; ++i) {
            store_ = make_secret_service_store();
            if (!store_) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(store_) << "the keyring did not come up on the private bus";
    }

    Child bus_, keyring_;
    std::unique_ptr<CredentialStore> store_;
};

TEST_F(SecretServicePeer, WriteReadReplaceRemove) {
    EXPECT_FALSE(store_->read("Zephra", "acct").has_value());
    store_->write("Zephra", "acct", "first");
    store_->write("Zephra", "acct", "second");
    store_->write("Zephra", "other", "kept");
    EXPECT_EQ(store_->read("Zephra", "acct").value_or("?"), "second");
    store_->remove("Zephra", "acct");
    EXPECT_FALSE(store_->read("Zephra", "acct").has_value());
    EXPECT_EQ(store_->read("Zephra", "other").value_or("?"), "kept");
}

TEST_F(SecretServicePeer, PlatformStorePrefersTheServiceOverTheFile) {
    test::TempDir root("root");
    auto file = make_file_credential_store(root / kCredentialFileName);
    file->write("Zephra", "acct", "left over from a session without the service");
    auto platform = make_platform_credential_store(root.path());
    EXPECT_EQ(platform->kind(), "secret-service+file");
    platform->write("Zephra", "acct", "in the keyring");
    EXPECT_FALSE(fs::exists(root / kCredentialFileName));
    EXPECT_EQ(store_->read("Zephra", "acct").value_or("?"), "in the keyring");
    EXPECT_EQ(platform->read("Zephra", "acct").value_or("?"), "in the keyring");
    platform->remove("Zephra", "acct");
    EXPECT_FALSE(store_->read("Zephra", "acct").has_value());
}

}  // namespace
}  // namespace zephra::platform
