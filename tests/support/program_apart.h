#pragma once

// A real program a test starts (bin/zephra, bin/pipe_conduit) meets what
// this machine already runs: a Zephra of the developer holds the endpoint's
// fixed port (17342, 17343 in dev mode), and its instance socket lives in
// the developer's runtime folder. Kept apart, a program gets a network
// namespace of its own with loopback up, so its fixed ports are its alone
// (a user namespace that maps only this user comes with it when the test
// does not run as root), and `program_environment` gives it this test's
// HOME, a runtime folder and a login name of its own and no session bus.
//
//   QProcess p;
//   p.setProcessEnvironment(test::program_environment("zt1"));
//   test::keep_apart(p);
//   p.start(program, {});
//
// A case that serves or takes a fixed port itself (and starts a program
// that looks there) runs again in a child with a network of its own:
//
//   TEST(Conduit, X) {
//       ZEPHRA_TEST_IN_OWN_NETWORK();
//       ...
//   }

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <optional>
#include <string>
#include <sys/types.h>

#include "support/self_run.h"

namespace zephra::test {

// Why no network namespace of its own can be made here (a system that
// refuses user namespaces to ordinary users); nothing when one can.
std::optional<std::string> own_network_unavailable();

// Moves the calling process into a network namespace of its own and brings
// its loopback up; when `uid` is not root, in a user namespace that maps
// `uid` and `gid` to themselves, and the capabilities that namespace gave
// are dropped again. System calls only: it may run between fork and exec.
// 0, or the errno of the step that failed.
int enter_own_network(uid_t uid, gid_t gid) noexcept;

// The process starts in a network of its own where one can be made (else in
// the machine's: `fixed_ports_shared` says whether that matters).
void keep_apart(QProcess& process);

// This process's environment for a program it starts: the test's HOME, a
// runtime folder (0700) of this test process, `login` as USER (the instance
// socket is named after it), the X platform and no session bus (nothing
// reaches the desktop's tray, keyring or portal).
QProcessEnvironment program_environment(const QString& login);

// Why a program kept apart still shares fixed ports with what runs here: no
// network of its own can be made and something listens on 127.0.0.1:17342
// or :17343. Nothing when the program has its ports to itself.
std::optional<std::string> fixed_ports_shared();

// Set (to "1") in a test child that runs in a network of its own.
inline constexpr char kOwnNetworkVariable[] = "ZEPHRA_TEST_OWN_NETWORK";
bool in_own_network();
// Runs the current case again in a child in a network of its own.
SelfRun rerun_in_own_network();

}  // namespace zephra::test

// The rest of the case runs in a child with a network of its own, and this
// process reports the child's result (a skip as a skip); where no such
// network can be made, the case goes on here.
#define ZEPHRA_TEST_IN_OWN_NETWORK()                                                                 \
    do {                                                                                             \
        if (!::zephra::test::in_own_network() && !::zephra::test::own_network_unavailable()) {       \
            const ::zephra::test::SelfRun own_network_run = ::zephra::test::rerun_in_own_network();  \
            if (own_network_run.exit_code == 0 && own_network_run.output.find("[  SKIPPED ]") !=     \
                                                      std::string::npos)                             \
                GTEST_SKIP() << own_network_run.output;                                              \
            EXPECT_EQ(own_network_run.exit_code, 0) << own_network_run.output;                       \
            return;                                                                                  \
        }                                                                                            \
    } while (0)
