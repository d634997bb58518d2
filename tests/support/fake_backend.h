#pragma once

// A scripted fake of the Ovik back end (and of its LLM gateway) on loopback.
//
//   FakeBackend fake;
//   fake.on("GET", "/api/v1/user", {Reply::envelope({{"id", "u1"}})});
//   fake.on("POST", "/api/v1/chat/stream", {Reply::with_status(503), Reply::stream({"data: {}\n"})});
//   fake.start();
//   ... point the code under test at fake.url() ...
//   fake.requests()  // what arrived, in order
//
// A route answers its replies in order; the last one repeats. A reply can
// wait before it starts, stream its body in pieces (chunked) with a delay or
// a gate before each piece, drop the connection mid-stream, or stay open
// until the client goes away (seen as a disconnect).

#include "support/loopback_server.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zephra::test {

// A one-shot latch that a test opens and a reply waits for (or the reverse).
class Gate final {
public:
    void open();
    // True when opened within the time limit.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool is_open();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct Recorded {
    std::string method;
    std::string path;                                         // decoded
    std::string target;                                       // the request target as sent (path and query, encoded)
    std::vector<std::pair<std::string, std::string>> query;   // decoded
    std::map<std::string, std::string> headers;               // names in lower case
    std::string body;                                         // raw bytes
    struct File {
        std::string name, filename, content_type, content;
    };
    std::vector<File> files;  // multipart parts

    std::string header(const std::string& lower_name) const;
    nlohmann::ordered_json json() const;  // body parsed (throws when not JSON)
};

struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                       // whole body (when `chunks` is empty)
    std::vector<std::string> chunks;        // streamed pieces, sent in order
    std::chrono::milliseconds delay{0};     // before the reply starts
    std::chrono::milliseconds chunk_delay{0};  // before each piece
    std::vector<Gate*> gates;               // gates[i] must be open before piece i
    bool drop = false;                      // close the connection after the pieces, mid-body
    bool hold_open = false;                 // after the pieces, keep writing ":\n" until the client leaves

    static Reply json(int status, const nlohmann::ordered_json& body);
    // {"code": code, "data": data, "message": "ok"} with status 200.
    static Reply envelope(const nlohmann::ordered_json& data, int code = 0);
    static Reply with_status(int status, const std::string& body = "");
    static Reply stream(std::vector<std::string> pieces, const std::string& content_type = "text/event-stream");
};

class FakeBackend final {
public:
    FakeBackend();
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // Replies for method + exact path, answered in order (the last repeats).
    void on(const std::string& method, const std::string& path, std::vector<Reply> replies);
    // A computed reply.
    void on(const std::string& method, const std::string& path, std::function<Reply(const Recorded&)> fn);

    void start();
    void stop();
    std::string url() const { return server_.url(); }
    int port() const { return server_.port(); }

    std::vector<Recorded> requests() const;
    size_t count(const std::string& path) const;
    // Number of replies that saw their client go away while streaming.
    int disconnects() const;
    // Waits until `disconnects()` reaches n.
    bool wait_disconnects(int n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Pieces written so far by streamed replies (all routes).
    int pieces_sent() const;

private:
    struct Route {
        std::vector<Reply> replies;
        size_t next = 0;
        std::function<Reply(const Recorded&)> fn;
    };
    void handle(const httplib::Request& req, httplib::Response& res);

    LoopbackServer server_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<Recorded> requests_;
    int disconnects_ = 0;
    std::atomic<bool> stopping_{false};
    int pieces_sent_ = 0;
};

// Points the request engine's hooks at `fake` for a test: a fixed access
// token "tok", no waits between retries and plain (unsealed) bodies, so the
// test reads what was sent. Undo with reset_net_hooks() in TearDown.
void point_net_hooks_at(const FakeBackend& fake);

}  // namespace zephra::test
