#pragma once

// A private Secret Service for tests: a session bus started from a
// configuration with no service folders (so no call can auto-start the
// system's own keyring), and GNOME Keyring's secrets component on it with a
// HOME and runtime folder of its own. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace zephra::test {

// A child process with its standard input and output on pipes, ended
// (SIGTERM, then SIGKILL after a grace period) when the object goes away.
class PeerProcess final {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    // `env` replaces the environment of the child.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    // One line of the child's output; "" when none came within `limit`.
    std::string read_line(std::chrono::milliseconds limit);
    // Writes `text` to the child's input and closes it.
    bool send_and_close(const std::string& text);
    void signal(int sig);
    void stop();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

class KeyringPeer final {
public:
    KeyringPeer() = default;
    KeyringPeer(const KeyringPeer&) = delete;
    KeyringPeer& operator=(const KeyringPeer&) = delete;

    // Whether the programs this peer needs are installed.
    static bool available();

    // Starts the bus and the keyring and points DBUS_SESSION_BUS_ADDRESS of
    // this process at the bus. Returns "" on success, else what failed.
    std::string start();
    // Stops and resumes the keyring process: its name stays on the bus, and
    // calls meanwhile get no answer.
    void freeze();
    void thaw();
    // Locks the default collection, as the desktop does at screen lock;
    // false when the keyring did not confirm it.
    bool lock_default_collection();

    const std::string& bus_address() const { return address_; }

private:
    bool name_has_owner(const std::string& name);
    std::string wait_for_name(bool owned);
    std::vector<std::string> child_env(const std::filesystem::path& home) const;

    TempDir dir_{"keyring-peer"};
    std::string address_;
    PeerProcess bus_, keyring_;
};

}  // namespace zephra::test
