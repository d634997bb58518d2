#pragma once

// A Wayland desktop of its own for tests that run on Qt's Wayland platform:
// a headless Weston (no screen, no input devices) with a runtime folder only
// this user can enter, waited for until its socket accepts clients, and
// ended on destruction. The test process keeps its own platform: it runs
// the cases that need Wayland as a child on this desktop.
//
//   test::WaylandDesktop desktop;
//   ASSERT_TRUE(desktop.ok()) << desktop.error();
//   auto run = desktop.run_self("Child.Case", "ZEPHRA_ON_WAYLAND");
//   EXPECT_EQ(run.exit_code, 0) << run.output;

#include <string>
#include <sys/types.h>

#include "support/self_run.h"
#include "support/temp_home.h"

namespace zephra::test {

class WaylandDesktop final {
public:
    WaylandDesktop();
    ~WaylandDesktop();
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    bool ok() const { return error_.empty(); }
    // Why it did not start (with Weston's own words when it said any).
    const std::string& error() const { return error_; }

    using Run = SelfRun;
    // Re-runs this test binary, limited to the tests matching
    // `gtest_filter`, as a client of this desktop on Qt's "wayland"
    // platform, with no X display, and with the variable `marker` set to
    // "1" so the child cases know they run there.
    Run run_self(const std::string& gtest_filter, const std::string& marker) const;

private:
    TempDir runtime_{"wayland"};
    std::string socket_ = "wayland-zt";
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace zephra::test
