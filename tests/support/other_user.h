#pragma once

// Another local user of this computer, played by a child process of the
// test that switches to a uid and gid no account uses (setgroups, setgid,
// setuid right after fork, then only plain socket calls). Only root may
// switch, and the tests run as root here and in CI; elsewhere
// `other_user_unavailable()` says why a case must skip.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace zephra::test {

// Why no process of another user can be made here; nothing when one can.
std::optional<std::string> other_user_unavailable();
// The uid (and gid) the child takes: the first from 65000 on that no
// account names.
std::uint32_t other_uid();

// The loopback address a connection or listener of the test uses:
// "127.0.0.1" or "::1".
using LoopbackHost = const char*;

// What the other user's connection to 127.0.0.1:`port` got back.
struct OtherUserReply {
    bool connected = false;
    std::string reply;  // every byte until the server closed (at most 10 s)
    std::string error;  // why it did not connect or could not switch
};
// Connects as the other user, sends `head` and then `body`, and reads until
// the server closes; `body` goes only after `body_delay_ms` (the server's
// answer may come before it).
OtherUserReply exchange_as_other_user(int port, const std::string& head, const std::string& body = {},
                                      int body_delay_ms = 0, LoopbackHost host = "127.0.0.1");

// A socket of the other user listening on `host`:`port` in a child process
// that accepts every connection and keeps what arrives.
class OtherUserListener {
public:
    explicit OtherUserListener(int port, LoopbackHost host = "127.0.0.1");
    ~OtherUserListener();
    OtherUserListener(const OtherUserListener&) = delete;
    OtherUserListener& operator=(const OtherUserListener&) = delete;

    bool listening() const { return listening_; }
    const std::string& error() const { return error_; }
    // The connections accepted and every byte received on them so far;
    // waits up to `wait_ms` for the first record still to come.
    int connections(int wait_ms = 0);
    std::string received();

private:
    void drain(int wait_ms = 0);
    pid_t pid_ = -1;
    int report_fd_ = -1;  // the child writes 'A' per connection, then 'D' + byte per byte received
    bool listening_ = false;
    std::string error_;
    int connections_ = 0;
    std::string received_;
};

// Slow senders: connections to 127.0.0.1:`port` that send `head` one byte
// every `byte_gap_ms`, all at once, each until the server closes it or the
// whole head is sent (then it waits up to three seconds more for the
// server's reply and close).
struct TrickleOutcome {
    std::size_t sent = 0;     // bytes of the head sent before the server closed
    bool closed = false;      // the server closed the connection
    std::string reply;        // what the server sent (its first 1 KiB)
    std::string error;        // why the connection could not be made
};
class SlowSenders {
public:
    // Starts `connections` slow senders, every connection made when it
    // returns: as another user (in a child switched to the other uid) or as
    // this process's user (on a thread).
    SlowSenders(int port, int connections, std::string head, int byte_gap_ms, bool as_other_user);
    ~SlowSenders();
    SlowSenders(const SlowSenders&) = delete;
    SlowSenders& operator=(const SlowSenders&) = delete;
    // Waits until every sender is done.
    std::vector<TrickleOutcome> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A child process of the other user that runs `act` (plain system calls on
// paths made before: it runs between fork and exit) and, while it lives,
// keeps what `act` opened (a lock it took, say). `act` answers 0 or an
// errno.
class OtherUserChild {
public:
    explicit OtherUserChild(const std::function<int()>& act);
    ~OtherUserChild();
    OtherUserChild(const OtherUserChild&) = delete;
    OtherUserChild& operator=(const OtherUserChild&) = delete;

    // "" when `act` answered 0, else why not.
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string error_;
};

// Runs `act` as the other user and waits for it: "" when it answered 0.
std::string as_other_user(const std::function<int()>& act);

}  // namespace zephra::test
