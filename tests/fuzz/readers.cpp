#include "readers.h"

#include "app/net/net_toolbox.h"
#include "app/update/updater.h"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zephra::fuzz {

const std::vector<Reader>& readers() {
    static const std::vector<Reader> all = {
        {"json_reader", feed_json_reader},
        {"literal_reader", feed_literal_reader},
        {"gui_actions", feed_gui_actions},
        {"finish_judge", feed_finish_judge},
        {"calculator", feed_calculator},
        {"screen_errand", feed_screen_errand},
        {"page_text", feed_page_text},
        {"search_output", feed_search_output},
        {"mcp_request", feed_mcp_request},
        {"mcp_endpoint", feed_mcp_endpoint},
        {"gateway_stream", feed_gateway_stream},
        {"gateway_reply", feed_gateway_reply},
        {"desk_moves", feed_desk_moves},
        {"backend_reply", feed_backend_reply},
        {"site_memory", feed_site_memory},
        {"update_manifest", feed_update_manifest},
        {"patch_doc", feed_patch_doc},
        {"conversation_store", feed_conversation_store},
        {"settings", feed_settings},
        {"checklist", feed_checklist},
        {"recording_files", feed_recording_files},
        {"account_token", feed_account_token},
        {"sign_in_listener", feed_sign_in_listener},
    };
    return all;
}

const Reader* find_reader(std::string_view name) {
    for (const auto& r : readers())
        if (name == r.name) return &r;
    return nullptr;
}

std::vector<std::string> split_pieces(std::string_view bytes, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() + 1 < count) {
        const auto nul = bytes.find('\0');
        if (nul == std::string_view::npos) break;
        out.emplace_back(bytes.substr(0, nul));
        bytes.remove_prefix(nul + 1);
    }
    out.emplace_back(bytes);
    while (out.size() < count) out.emplace_back();
    return out;
}

namespace {

std::string& scratch() {
    static std::string dir;
    return dir;
}

// One loopback HTTP server for the whole process, answering every request
// with the body of the moment. Never destroyed: its thread serves until the
// process ends.
struct Loopback {
    httplib::Server server;
    std::mutex lock;
    std::string body;
    std::string base;
    std::thread thread;
};

Loopback& loopback() {
    static Loopback* lb = [] {
        auto* l = new Loopback;
        auto answer = [l](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> g(l->lock);
            res.status = 200;
            res.set_content(l->body, "application/json");
        };
        l->server.Get(".*", answer);
        l->server.Post(".*", answer);
        l->server.Delete(".*", answer);
        const int port = l->server.bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("the loopback server could not bind a port");
        l->base = "http://127.0.0.1:" + std::to_string(port);
        l->thread = std::thread([l] { l->server.listen_after_bind(); });
        l->thread.detach();
        return l;
    }();
    return *lb;
}

}  // namespace

const std::string& scratch_dir() { return scratch(); }

void write_bytes(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void serve_body(std::string_view body) {
    auto& l = loopback();
    std::lock_guard<std::mutex> g(l.lock);
    l.body.assign(body);
}

const std::string& loopback_base_url() { return loopback().base; }

void prepare_readers(const std::string& home) {
    scratch() = home + "/fuzz";
    std::filesystem::create_directories(scratch());
    const std::string base = loopback_base_url();
    net_hooks().api_base = [base] { return base; };
    net_hooks().sleep = [](int) {};
    update::_set_update_base_url_for_tests(base);
}

}  // namespace zephra::fuzz
