#pragma once

// The npm oidc-provider on loopback (tests/peers/oidc_peer.mjs) as a child
// process, and the scripted browser that completes its login and consent
// pages. Tests skip when node or the npm peers are missing
// (scripts/install-peers.sh).

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/utils/json_text.h"
#include "support/test_paths.h"

extern char** environ;

namespace zephra::test {

inline const std::string& oidc_peers_dir() {
    static const std::string dir = zephra::test::source_dir() + "/tests/peers";
    return dir;
}
inline constexpr const char* kOidcClientId = "zephratestclient000001";
inline constexpr const char* kOidcResource = "https://api.zephra.test/api";

// True when node and the installed peers are there.
inline bool oidc_peer_available(const std::string& node) {
    return !node.empty() && std::filesystem::exists(oidc_peers_dir() + "/node_modules/oidc-provider");
}

// The provider; prints "READY <port>" when it listens.
struct OidcPeer {
    pid_t pid = -1;
    int out = -1;
    int port = 0;

    bool start(const std::string& node, const std::string& redirect_uri) {
        int op[2];
        if (::pipe(op) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, op[1], 1);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        std::vector<std::string> argv = {node,          oidc_peers_dir() + "/oidc_peer.mjs", "--redirect-uri",
                                         redirect_uri,  "--client-id",                      kOidcClientId,
                                         "--resource",  kOidcResource};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, node.c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(op[1]);
        out = op[0];
        if (rc != 0) return false;
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        if (line.rfind("READY ", 0) != 0) return false;
        port = std::stoi(line.substr(6));
        return true;
    }
    std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Successful grants of one type so far.
    int grants(const std::string& type) const {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/__stats");
        if (!r) return -1;
        return Json::parse(r->body)["grants"].value(type, 0);
    }
    ~OidcPeer() {
        if (out >= 0) ::close(out);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
    }
};

// The command line of the scripted browser (the link is appended).
inline std::string scripted_browser_command(const std::string& node) {
    return "'" + node + "' '" + oidc_peers_dir() + "/scripted_browser.mjs'";
}

}  // namespace zephra::test
