#include "app/backend/endpoint_map.h"
#include "app/utils/file_read.h"
#include "app/utils/json_parse.h"

#include "app/diag/console.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"
#include "app/net/wire_settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

// The directory that holds the application package directory `app`, fixed
// by the build (see src/CMakeLists.txt).
#ifndef ZEPHRA_APP_PACKAGE_PARENT
#error "ZEPHRA_APP_PACKAGE_PARENT must name the directory that holds src/app"
#endif

namespace zephra::backend::endpoint_map {

namespace {

namespace fs = std::filesystem;

// Published routing: written once per load under `cache_lock`, read without
// a lock afterwards. Records replaced by `reload` stay alive (readers may
// still hold a reference) until the process ends.
std::atomic<const Routing*> g_cache{nullptr};
std::mutex g_cache_lock;
std::vector<std::unique_ptr<const Routing>>& retired() {
    static std::vector<std::unique_ptr<const Routing>> all;
    return all;
}
std::optional<fs::path>& path_override() {
    static std::optional<fs::path> p;
    return p;
}

using diag::console_line;

// "test_backend_url": falsy values give "", others their text form, then
// surrounding white space and every trailing "/" go.
std::string normalize_test_url(const Json& raw) {
    if (!utils::json_truthy(raw)) return {};
    std::string text = raw.is_string() ? raw.get<std::string>() : utils::dump_text(raw);
    text = utils::trim(text);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Reads the whole file as UTF-8 JSON; throws with a readable message.
Json read_json_file(const fs::path& path) {
    const utils::FileRead read = utils::read_whole_file(path);
    if (!read.ok()) throw std::runtime_error(read.error);
    const std::string& text = read.bytes;
    if (!utils::is_valid_utf8(text)) throw std::runtime_error("'utf-8' codec can't decode the file");
    return utils::parse_json_limited(text);
}

const Routing& publish_locked(Routing r) {
    auto owned = std::make_unique<const Routing>(std::move(r));
    const Routing* p = owned.get();
    retired().push_back(std::move(owned));
    g_cache.store(p, std::memory_order_release);
    return *p;
}

}  // namespace

std::string _config_path() {
    if (path_override()) return path_override()->string();
    return (fs::path(ZEPHRA_APP_PACKAGE_PARENT) / _CONFIG_FILENAME).string();
}

std::string _normalize(const Json& target, const std::string& default_) {
    if (!target.is_string()) return default_;
    const std::string word = utils::ascii_lower(utils::trim(target.get<std::string>()));
    for (const char* valid : _VALID_TARGETS)
        if (word == valid) return word;
    return default_;
}

Routing _load() {
    const std::string path = _config_path();
    Json raw = Json::object();
    std::error_code ec;
    if (fs::exists(fs::path(path), ec)) {
        try {
            Json parsed = read_json_file(path);
            if (parsed.is_object()) raw = std::move(parsed);
        } catch (const std::exception& e) {
            console_line("[endpoint_map] WARN couldn't read " + path + ": " + e.what());
        }
    }
    const Json null_value;
    auto member = [&](const char* key) -> const Json& {
        auto it = raw.find(key);
        return it == raw.end() ? null_value : *it;
    };
    Routing r;
    r.llm = _normalize(member("llm"));
    r.upload = _normalize(member("upload"));
    r.test_backend_url = normalize_test_url(member("test_backend_url"));

    const std::string fallback = " but test_backend_url is empty \xE2\x80\x94 falling back to production";
    if ((r.llm == "test" || r.upload == "test") && r.test_backend_url.empty()) {
        if (r.llm == "test") {
            console_line("[endpoint_map] WARN llm=\"test\"" + fallback);
            r.llm = "production";
        }
        if (r.upload == "test") {
            console_line("[endpoint_map] WARN upload=\"test\"" + fallback);
            r.upload = "production";
        }
    }
    console_line("[endpoint_map] llm=" + r.llm + "  upload=" + r.upload + "  test_backend_url=" +
                 (r.test_backend_url.empty() ? std::string("(none)") : r.test_backend_url));
    return r;
}

const Routing& _routing() {
    if (const Routing* r = g_cache.load(std::memory_order_acquire)) return *r;
    std::lock_guard<std::mutex> lock(g_cache_lock);
    if (const Routing* r = g_cache.load(std::memory_order_acquire)) return *r;
    return publish_locked(_load());
}

Routing reload() {
    {
        std::lock_guard<std::mutex> lock(g_cache_lock);
        g_cache.store(nullptr, std::memory_order_release);
    }
    return _routing();
}

std::string get_llm_base_url() {
    const Routing& r = _routing();
    if (r.llm == "test") return r.test_backend_url;
    return BUILD_CONFIG.llm_service_url;
}

std::string get_upload_base_url() {
    const Routing& r = _routing();
    if (r.upload == "test") return r.test_backend_url;
    return BUILD_CONFIG.api_base_url;
}

Json routing_summary() {
    const Routing& r = _routing();
    Json out = Json::object();
    out["llm"] = r.llm;
    out["upload"] = r.upload;
    out["test_backend_url"] = r.test_backend_url;
    out["config_path"] = _config_path();
    out["llm_base_url"] = get_llm_base_url();
    out["upload_base_url"] = get_upload_base_url();
    return out;
}

void set_config_path_for_tests(const std::optional<std::filesystem::path>& path) {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    path_override() = path;
    g_cache.store(nullptr, std::memory_order_release);
}

}  // namespace zephra::backend::endpoint_map
