#pragma once

// A loopback update server: the manifest, the installer with byte ranges,
// redirect hops, chosen failures and a body that stalls part-way. Every
// request is recorded.

#include <QCryptographicHash>
#include <QByteArray>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/update/setup_bundle.h"
#include "support/loopback_server.h"

namespace zephra::test {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string range;
};

class UpdateServer final {
public:
    // What the server does; change it under lock() between requests.
    struct Script {
        int manifest_status = 200;
        std::string manifest_body = "{}";
        int head_status = 0;          // HEAD on the installer: 0 serve normally
        bool head_length = true;      // HEAD names the length
        int get_status = 0;           // GET on the installer: 0 serve normally
        bool honour_range = true;     // false: answer 200 with the whole body
        bool unknown_total = false;   // Content-Range total "*"
        long long stall_after = -1;   // stop sending at this byte offset
    };

    explicit UpdateServer(std::string blob) : blob_(std::move(blob)) {
        auto& s = server_.server();
        s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
            // Ranges are answered by the handlers themselves.
            const_cast<httplib::Request&>(req).ranges.clear();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.Get("/agent/download/latest/version.json", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::lock_guard lock(mutex_);
            res.status = script_.manifest_status;
            if (res.status == 302) res.set_header("Location", "/elsewhere/version.json");
            res.set_content(script_.manifest_body, "application/json");
        });
        s.Get("/hop1", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 302;
            res.set_header("Location", "/hop2");
        });
        s.Get("/hop2", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 307;
            res.set_header("Location", installer_url());
        });
        s.Get("/away", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 302;
            res.set_header("Location", "http://updates.example.com/agent/download/latest/x.exe");
        });
        s.Get(installer_path(), [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        server_.start();
    }

    ~UpdateServer() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        server_.stop();
    }

    std::string url() const { return server_.url(); }
    static std::string installer_path() {
        return "/agent/download/latest/" + update::setup_bundle::installer_basename();
    }
    std::string installer_url() const { return url() + installer_path(); }
    const std::string& blob() const { return blob_; }
    std::string sha256() const {
        return QCryptographicHash::hash(QByteArray::fromStdString(blob_), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    }

    template <class F>
    void edit(F f) {
        std::lock_guard lock(mutex_);
        f(script_);
    }
    void set_blob(std::string b) {
        std::lock_guard lock(mutex_);
        blob_ = std::move(b);
    }
    // Lets a stalled body end (the connection then closes short).
    void release_stall() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void forget_requests() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.get_header_value("Range")});
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard lock(mutex_);
        const bool head = req.method == "HEAD";
        const long long size = static_cast<long long>(blob_.size());
        if (head && script_.head_status) {
            res.status = script_.head_status;
            return;
        }
        if (!head && script_.get_status) {
            res.status = script_.get_status;
            return;
        }
        long long start = 0;
        const std::string range = req.get_header_value("Range");
        if (!range.empty() && script_.honour_range) {
            // "bytes=N-" or "bytes=N-M"
            const auto eq = range.find('=');
            const auto dash = range.find('-');
            start = std::stoll(range.substr(eq + 1, dash - eq - 1));
            long long end = size - 1;
            if (dash + 1 < range.size()) end = std::min(end, std::stoll(range.substr(dash + 1)));
            if (start >= size) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                (script_.unknown_total ? std::string("*") : std::to_string(size)));
            return provide(res, start, end + 1 - start);
        }
        res.status = 200;
        if (head && !script_.head_length) return;
        provide(res, 0, size);
    }

    void provide(httplib::Response& res, long long start, long long length) {
        const long long stall = script_.stall_after;
        res.set_content_provider(
            static_cast<size_t>(length), "application/octet-stream",
            [this, start, stall](size_t offset, size_t len, httplib::DataSink& sink) {
                long long at = start + static_cast<long long>(offset);
                if (stall >= 0 && at >= stall) {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return released_; });
                    return false;
                }
                size_t n = std::min<size_t>(len, 65536);
                if (stall >= 0 && at + static_cast<long long>(n) > stall) n = static_cast<size_t>(stall - at);
                std::string piece;
                {
                    std::lock_guard lock(mutex_);
                    if (static_cast<size_t>(at) >= blob_.size()) return false;  // the blob changed meanwhile
                    piece = blob_.substr(static_cast<size_t>(at), n);
                }
                return sink.write(piece.data(), piece.size());
            });
    }

    std::string blob_;
    Script script_;
    std::vector<SeenRequest> seen_;
    bool released_ = false;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    LoopbackServer server_;
};

// Deterministic bytes of a given length.
inline std::string make_blob(size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace zephra::test
