#include "app/clients/endpoint_map.h"

#include "app/utils/text.h"
#include "app/wire_settings.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

namespace zephra::clients::endpoint_map {

namespace {

std::mutex _cache_lock;
// Published with release/acquire; a routing is never freed while the process
// runs (a reload keeps the previous one alive), so readers need no lock.
std::atomic<const Routing*> _cache{nullptr};
std::optional<std::filesystem::path> test_path;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    return utils::dump_text(v);
}

std::string normalized_test_url(const Json& raw) {
    if (!utils::json_truthy(raw)) return "";
    std::string t = utils::trim(text_form(raw));
    while (!t.empty() && t.back() == '/') t.pop_back();
    return t;
}

}  // namespace

std::string _config_path() {
    // `test_path` changes only in tests, before the routing is asked for.
    if (test_path) return test_path->string();
    const std::filesystem::path self = std::filesystem::absolute(__FILE__);
    return (self.parent_path().parent_path().parent_path() / _CONFIG_FILENAME).string();
}

std::string _normalize(const Json& target, const std::string& default_) {
    if (!target.is_string()) return default_;
    std::string t = utils::trim(target.get<std::string>());
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == "production" || t == "test" ? t : default_;
}

Routing _load() {
    const std::string path = _config_path();
    Json raw = Json::object();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        try {
            std::ifstream in(path, std::ios::binary);
            if (!in) throw std::runtime_error("cannot open the file");
            std::stringstream ss;
            ss << in.rdbuf();
            if (in.bad()) throw std::runtime_error("cannot read the file");
            Json parsed = Json::parse(ss.str());
            if (parsed.is_object()) raw = std::move(parsed);
        } catch (const std::exception& e) {
            say("[endpoint_map] WARN couldn't read " + path + ": " + e.what());
        }
    }
    Routing r;
    r.llm = _normalize(raw.contains("llm") ? raw["llm"] : Json());
    r.upload = _normalize(raw.contains("upload") ? raw["upload"] : Json());
    r.test_backend_url = normalized_test_url(raw.contains("test_backend_url") ? raw["test_backend_url"] : Json());
    if (r.test_backend_url.empty()) {
        const std::string tail = " but test_backend_url is empty \u2014 falling back to production";
        if (r.llm == "test") {
            say("[endpoint_map] WARN llm=\"test\"" + tail);
            r.llm = "production";
        }
        if (r.upload == "test") {
            say("[endpoint_map] WARN upload=\"test\"" + tail);
            r.upload = "production";
        }
    }
    say("[endpoint_map] llm=" + r.llm + "  upload=" + r.upload +
        "  test_backend_url=" + (r.test_backend_url.empty() ? std::string("(none)") : r.test_backend_url));
    return r;
}

const Routing& _routing() {
    if (const Routing* r = _cache.load(std::memory_order_acquire)) return *r;
    std::lock_guard<std::mutex> l(_cache_lock);
    if (const Routing* r = _cache.load(std::memory_order_acquire)) return *r;
    const Routing* fresh = new Routing(_load());  // lives for the process
    _cache.store(fresh, std::memory_order_release);
    return *fresh;
}

Routing reload() {
    {
        std::lock_guard<std::mutex> l(_cache_lock);
        _cache.store(nullptr, std::memory_order_release);
    }
    return _routing();
}

std::string get_llm_base_url() {
    const Routing& r = _routing();
    return r.llm == "test" ? r.test_backend_url : BUILD_CONFIG.llm_service_url;
}

std::string get_upload_base_url() {
    const Routing& r = _routing();
    return r.upload == "test" ? r.test_backend_url : BUILD_CONFIG.api_base_url;
}

void set_config_path_for_tests(const std::optional<std::filesystem::path>& path) {
    std::lock_guard<std::mutex> l(_cache_lock);
    test_path = path;
    _cache.store(nullptr, std::memory_order_release);
}

}  // namespace zephra::clients::endpoint_map
