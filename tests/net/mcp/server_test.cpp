// The local MCP endpoint over real loopback HTTP: health probe, the checks
// against foreign Host, Origin and content type, malformed JSON-RPC, and the
// server thread's life cycle.

#include <gtest/gtest.h>

#include <httplib.h>

#include "app/mcp/bridge.h"
#include "app/mcp/life_cycle.h"
#include "app/mcp/server.h"
#include "support/browser_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace zephra::mcp {
namespace {

// A raw loopback TCP connection to `port` (-1 when it failed).
int connect_raw(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What arrives on `fd` until the peer closes or nothing comes for `quiet`.
std::string read_until_closed(int fd, std::chrono::milliseconds quiet = std::chrono::milliseconds(10000)) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The most resident memory this process has had, in KiB (VmHWM).
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        std::getline(status, key);
    }
    return 0;
}

struct McpServerTest : ::testing::Test {
    int port = 0;
    void SetUp() override {
        port = test::free_loopback_port();
        set_mcp_port_for_tests(port);
        start_mcp_server();
        ASSERT_TRUE(wait_until([] { return mcp_server_running(); }));
    }
    void TearDown() override {
        stop_mcp_server();
        wait_until([] { return !mcp_server_running(); });
    }
    template <class F>
    static bool wait_until(F f) {
        for (int i = 0; i < 500; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    httplib::Client client() const { return httplib::Client("127.0.0.1", port); }
    httplib::Result post(const std::string& body, const std::string& type = "application/json",
                         httplib::Headers extra = {}) const {
        auto c = client();
        extra.emplace("Accept", "application/json, text/event-stream");
        return c.Post("/mcp", extra, body, type.c_str());
    }
};

TEST_F(McpServerTest, HealthProbeAndEventStreamGet) {
    auto c = client();
    auto r = c.Get("/mcp");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"status\":\"ok\",\"server\":\"zephra\"}");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    r = c.Get("/mcp?x=1", {{"Accept", "application/json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = c.Get("/mcp", {{"Accept", "text/event-stream"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
}

TEST_F(McpServerTest, ForeignHostOriginAndContentTypeAreRefused) {
    const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    auto ok = post(list);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // A loopback Origin is fine.
    auto local_origin = post(list, "application/json", {{"Origin", "http://localhost:3000"}});
    ASSERT_TRUE(local_origin);
    EXPECT_EQ(local_origin->status, 200);

    struct Case {
        httplib::Headers headers;
        std::string type;
        int status;
    };
    const std::vector<Case> refused = {
        {{{"Origin", "https://evil.example"}}, "application/json", 403},
        {{{"Origin", "http://127.0.0.1.evil.example"}}, "application/json", 403},
        {{{"Host", "evil.example:" + std::to_string(port)}}, "application/json", 403},
        {{{"Host", "127.0.0.1:1"}}, "application/json", 403},
        {{}, "text/plain", 415},
    };
    for (const auto& c : refused) {
        auto r = post(list, c.type, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.type;
    }
}

TEST_F(McpServerTest, MalformedRequestsGetErrorsAndTheServerKeepsServing) {
    struct Case {
        std::string body;
        int code;
    };
    const std::vector<Case> cases = {
        {"not json", PARSE_ERROR},
        {R"({"jsonrpc":"2.0","id":1})", INVALID_REQUEST},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", INVALID_REQUEST},
        {R"({"jsonrpc":"2.0","id":1,"method":42})", INVALID_REQUEST},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", INVALID_REQUEST},
        {R"({"jsonrpc":"2.0","id":1,"method":"nope"})", METHOD_NOT_FOUND},
        {R"([])", INVALID_REQUEST},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"x"})", INVALID_PARAMS},
    };
    for (const auto& c : cases) {
        auto r = post(c.body);
        ASSERT_TRUE(r) << c.body;
        const Json j = Json::parse(r->body);
        EXPECT_EQ(j["error"]["code"], c.code) << c.body;
    }
    // Ten megabytes.
    auto big = post(std::string(10 * 1024 * 1024, ' '));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(Json::parse(big->body)["error"]["code"], INVALID_REQUEST);
    // A notification gets 202 and no body; the server still answers.
    auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->status, 202);
    auto ping = post(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    ASSERT_TRUE(ping);
    EXPECT_EQ(Json::parse(ping->body), Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
}

// Params nested 300,000 arrays deep (600 KB) are a parse error, not a stack
// overflow; the server answers the next call.
TEST_F(McpServerTest, DeeplyNestedBodyIsAParseError) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" +
                             std::string(300000, '[') + std::string(300000, ']') + "}";
    auto r = post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(r->body)["error"]["code"], PARSE_ERROR);
    auto ping = post(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
}

// A ping whose params hold 300,000 members (3.6 MB, close to the body limit)
// is read in one pass and answered like any other.
TEST_F(McpServerTest, APingWithAHugeParamsObjectIsAnswered) {
    std::string body = R"({"jsonrpc":"2.0","id":"wide","method":"ping","params":{)";
    for (int i = 0; i < 300000; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    body += "}}";
    auto r = post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Json::parse(r->body), Json::parse(R"({"jsonrpc":"2.0","id":"wide","result":{}})"));
}

TEST_F(McpServerTest, WrongArgumentsAreToolErrorsNotCrashes) {
    auto r = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_gui_task","arguments":{"task":5}}})");
    ASSERT_TRUE(r);
    const Json j = Json::parse(r->body);
    EXPECT_EQ(j["result"]["isError"], true);
    r = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_gui_task","arguments":{"task":"x"}}})");
    ASSERT_TRUE(r);
    // No window connected in this process: the not-running record.
    const Json rec = Json::parse(Json::parse(r->body)["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(rec, _err("Zephra is not running. Please open the app, log in, then retry."));
}

// Coding agents keep their connections open between calls, and each open
// connection holds a server worker while it idles. Twenty idle callers do not
// make a new one wait past its time-out, and a burst of a hundred callers at
// once is served in full, none waiting past its time-out behind the others.
TEST_F(McpServerTest, OpenConnectionsOfOtherCallersDoNotStarveANewOne) {
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_task_result",)"
        R"("arguments":{"task_id":"t1"}}})";
    const httplib::Headers accept = {{"Accept", "application/json, text/event-stream"}};
    auto answered = [&](httplib::Client& cli) {
        auto r = cli.Post("/mcp", accept, call, "application/json");
        return r && r->status == 200 && r->body.find("Unknown task_id") != std::string::npos;
    };

    std::vector<std::unique_ptr<httplib::Client>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
        idle.back()->set_keep_alive(true);
        ASSERT_TRUE(answered(*idle.back()));  // the connection stays open
    }
    auto fresh = client();
    fresh.set_connection_timeout(std::chrono::seconds(2));
    fresh.set_read_timeout(std::chrono::seconds(2));
    EXPECT_TRUE(answered(fresh));

    constexpr int kCallers = 100;
    std::atomic<int> served{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            auto cli = client();
            cli.set_keep_alive(true);
            cli.set_connection_timeout(std::chrono::seconds(3));
            cli.set_read_timeout(std::chrono::seconds(3));
            for (int i = 0; i < 3; ++i)
                if (answered(cli)) ++served;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(served.load(), kCallers * 3);
}

// A thousand connections that never send a request (a port scanner, a
// stuck client, a flood) do not hold a real call back: each gives its
// worker back within a second and the newest connection is served first.
TEST_F(McpServerTest, AThousandIdleConnectionsDoNotHoldARealCallBack) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
        files.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2200) GTEST_SKIP() << "too few file descriptors for 1000 connections: " << files.rlim_cur;

    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        const int fd = connect_raw(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // The wait is bounded well below what a thousand idle connections held
    // for the library's default five seconds each would cost (about 20 s).
    auto c = client();
    c.set_connection_timeout(std::chrono::seconds(10));
    c.set_read_timeout(std::chrono::seconds(10));
    auto r = c.Post("/mcp", {{"Accept", "application/json, text/event-stream"}},
                    R"({"jsonrpc":"2.0","id":"p","method":"ping"})", "application/json");
    for (const int fd : idle) ::close(fd);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Json::parse(r->body), Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
}

// One body limit, enforced while reading. A declared length over it is
// skipped without being stored; a chunked body is refused as soon as it
// passes the limit, long before the client has sent all of it. Either way
// the reply is 413 with the JSON-RPC error and the server's peak memory
// does not grow by the body's size.
TEST_F(McpServerTest, LargeBodiesAreRefusedWhileReadingNotBuffered) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow memory grows the resident size with every
    // byte the threads touch, so the peak says nothing about buffering there;
    // the refusal and its timing are still checked.
    constexpr bool kPeakRssCountsBuffers = false;
#else
    constexpr bool kPeakRssCountsBuffers = true;
#endif
    constexpr std::size_t kTotal = 64 * 1024 * 1024;
    constexpr std::size_t kPiece = 64 * 1024;
    struct Case {
        const char* name;
        bool chunked;
    };
    for (const Case c : {Case{"declared", false}, Case{"chunked", true}}) {
        const long peak_before = peak_rss_kib();
        const int fd = connect_raw(port);
        ASSERT_GE(fd, 0);
        std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\n";
        head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                          : "Content-Length: " + std::to_string(kTotal) + "\r\n\r\n";
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        std::string piece(kPiece, ' ');
        if (c.chunked) {
            char size_line[32];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", kPiece);
            piece = size_line + piece + "\r\n";
        }
        std::size_t sent = 0;
        bool answered_early = false;
        while (sent < kTotal) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                answered_early = true;  // the reply (or the close) came first
                break;
            }
            std::size_t off = 0;
            while (off < piece.size()) {
                const ssize_t n = ::send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            if (off < piece.size()) {
                answered_early = true;  // the server closed its end
                break;
            }
            sent += kPiece;
        }
        if (!answered_early && c.chunked) ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
        const std::string reply = read_until_closed(fd);
        ::close(fd);
        if (c.chunked) {
            EXPECT_TRUE(answered_early) << c.name;
            EXPECT_LT(sent, kTotal / 2) << c.name;
        }
        // A reset after the reply may cut the text short: what arrived is
        // either the whole refusal or nothing after an early close.
        if (!reply.empty()) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << c.name << ": " << reply.substr(0, 200);
            const auto body_at = reply.find("\r\n\r\n");
            ASSERT_NE(body_at, std::string::npos) << c.name;
            EXPECT_EQ(Json::parse(reply.substr(body_at + 4))["error"]["code"], INVALID_REQUEST) << c.name;
        } else {
            EXPECT_TRUE(c.chunked) << "the declared body got no reply";
        }
        if (kPeakRssCountsBuffers)
            EXPECT_LT(peak_rss_kib() - peak_before, static_cast<long>(kTotal / 1024 / 2)) << c.name;
    }
    // The server still serves.
    auto ping = post(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
}

TEST_F(McpServerTest, RestartRightAfterStopLeavesTheEndpointUp) {
    stop_mcp_server();
    start_mcp_server();  // while the old one may still be stopping
    ASSERT_TRUE(wait_until([] { return mcp_server_running(); }));
    auto r = client().Get("/mcp");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    start_mcp_server();  // harmless while serving
    EXPECT_TRUE(mcp_server_running());
}

}  // namespace
}  // namespace zephra::mcp
