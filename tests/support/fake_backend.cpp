#include "support/fake_backend.h"

#include "app/net/net_toolbox.h"

#include <memory>
#include <thread>

namespace zephra::test {

void Gate::open() {
    {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
    }
    cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return open_; });
}

bool Gate::is_open() {
    std::lock_guard<std::mutex> l(m_);
    return open_;
}

std::string Recorded::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
}

nlohmann::ordered_json Recorded::json() const { return nlohmann::ordered_json::parse(body); }

Reply Reply::json(int status, const nlohmann::ordered_json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply Reply::envelope(const nlohmann::ordered_json& data, int code) {
    nlohmann::ordered_json env;
    env["code"] = code;
    env["data"] = data;
    env["message"] = "ok";
    return json(200, env);
}

Reply Reply::with_status(int status, const std::string& body) {
    Reply r;
    r.status = status;
    r.body = body;
    if (body.empty()) r.content_type = "text/plain";
    return r;
}

Reply Reply::stream(std::vector<std::string> pieces, const std::string& content_type) {
    Reply r;
    r.content_type = content_type;
    r.chunks = std::move(pieces);
    return r;
}

FakeBackend::FakeBackend() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.server().Get(".*", h);
    server_.server().Post(".*", h);
    server_.server().Put(".*", h);
    server_.server().Delete(".*", h);
    server_.server().Patch(".*", h);
}

FakeBackend::~FakeBackend() { stop(); }

void FakeBackend::on(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> l(m_);
    Route r;
    r.replies = std::move(replies);
    routes_[{method, path}] = std::move(r);
}

void FakeBackend::on(const std::string& method, const std::string& path,
                     std::function<Reply(const Recorded&)> fn) {
    std::lock_guard<std::mutex> l(m_);
    Route r;
    r.fn = std::move(fn);
    routes_[{method, path}] = std::move(r);
}

void FakeBackend::start() { server_.start(); }
void FakeBackend::stop() {
    stopping_ = true;
    server_.stop();
}

std::vector<Recorded> FakeBackend::requests() const {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
}

size_t FakeBackend::count(const std::string& path) const {
    std::lock_guard<std::mutex> l(m_);
    size_t n = 0;
    for (const auto& r : requests_)
        if (r.path == path) ++n;
    return n;
}

int FakeBackend::disconnects() const {
    std::lock_guard<std::mutex> l(m_);
    return disconnects_;
}

int FakeBackend::pieces_sent() const {
    std::lock_guard<std::mutex> l(m_);
    return pieces_sent_;
}

bool FakeBackend::wait_disconnects(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return disconnects_ >= n; });
}

void FakeBackend::handle(const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [k, v] : req.params) rec.query.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) {
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rec.headers.emplace(name, v);
    }
    rec.body = req.body;
    for (const auto& [name, f] : req.files)
        rec.files.push_back({f.name, f.filename, f.content_type, f.content});

    Reply reply;
    {
        std::unique_lock<std::mutex> l(m_);
        requests_.push_back(rec);
        auto it = routes_.find({req.method, req.path});
        if (it == routes_.end()) {
            reply = Reply::json(404, {{"code", 404}});
        } else if (it->second.fn) {
            auto fn = it->second.fn;
            l.unlock();
            reply = fn(rec);
            // Taken again once the handler has returned, before the reply
            // goes out: a test that has its answer and then reads the fake
            // (requests(), count()) is ordered after everything the handler
            // read of its locals, in a way ThreadSanitizer sees.
            l.lock();
        } else {
            Route& r = it->second;
            if (r.replies.empty()) {
                reply = Reply::json(404, {{"code", 404}});
            } else {
                reply = r.replies[std::min(r.next, r.replies.size() - 1)];
                ++r.next;
            }
        }
    }

    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);

    if (reply.chunks.empty() && !reply.drop && !reply.hold_open) {
        res.set_content(reply.body, reply.content_type.c_str());
        return;
    }
    auto shared = std::make_shared<Reply>(reply);
    res.set_chunked_content_provider(
        reply.content_type.c_str(), [this, shared, i = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            const Reply& r = *shared;
            if (i < r.chunks.size()) {
                if (i < r.gates.size() && r.gates[i]) r.gates[i]->wait();
                if (r.chunk_delay.count() > 0) std::this_thread::sleep_for(r.chunk_delay);
                const std::string& piece = r.chunks[i++];
                if (!piece.empty() && !sink.write(piece.data(), piece.size())) {
                    std::lock_guard<std::mutex> l(m_);
                    ++disconnects_;
                    cv_.notify_all();
                    return false;
                }
                std::lock_guard<std::mutex> l(m_);
                ++pieces_sent_;
                return true;
            }
            if (r.drop) return false;  // closes without the final chunk
            if (r.hold_open) {
                while (!stopping_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    if (!sink.write(":\n", 2)) {
                        std::lock_guard<std::mutex> l(m_);
                        ++disconnects_;
                        cv_.notify_all();
                        return false;
                    }
                }
                return false;
            }
            sink.done();
            return true;
        });
}

void point_net_hooks_at(const FakeBackend& fake) {
    reset_net_hooks();
    net_hooks().access_token = [] { return std::string("tok"); };
    net_hooks().sleep = [](int) {};
    net_hooks().encrypt_body = [](const Json& j) { return j; };
    net_hooks().api_base = [&fake] { return fake.url(); };
}

}  // namespace zephra::test
