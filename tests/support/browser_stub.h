#pragma once

// Test stand-ins for the desktop's browser opener: a folder put first on
// PATH holding an "xdg-open" script, so that code opening a link in the
// default browser hands it to the test instead.

#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace zephra::test {

class BrowserStub final {
public:
    // "record": the script only appends each link to links.log.
    // "run": it also starts `command` with the link as last argument, in the
    //        background (for a scripted browser).
    // "none": no opener at all (PATH keeps only the system folders and
    //         BROWSER is unset), so opening a browser fails.
    enum class Mode { Record, Run, None };
    explicit BrowserStub(Mode mode, const std::string& command = "");
    ~BrowserStub();
    BrowserStub(const BrowserStub&) = delete;
    BrowserStub& operator=(const BrowserStub&) = delete;

    // The links handed over so far, one per line.
    std::string links() const;
    // Waits (bounded) for the first link; "" when none came.
    std::string wait_first_link(int timeout_ms = 10000) const;
    // The openers' command lines as /proc shows them to every local user
    // (arguments separated by blanks), one per line; and the first of them,
    // waited for like the first link.
    std::string command_lines() const;
    std::string wait_first_command_line(int timeout_ms = 10000) const;

private:
    TempDir dir_;
    std::string old_path_;
    bool had_browser_ = false;
    std::string old_browser_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

}  // namespace zephra::test
