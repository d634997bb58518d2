#pragma once

// Per-checkout routing of LLM gateway and upload traffic.
//
// An optional file "endpoint_map.json" in the directory that holds the
// application package directory `app` (in a development checkout: the
// `src` folder of the working copy) can send LLM traffic, upload traffic or
// both to a test back end:
//
//   {"llm": "test", "upload": "production", "test_backend_url": "http://127.0.0.1:8001"}
//
// The file is read once per process, at the first request for a base URL,
// and the result is kept for the life of the process (`reload` reads it
// again). A missing or unusable file routes everything to production. Every
// load prints one summary line (and any warnings) on standard output:
//
//   [endpoint_map] llm=production  upload=production  test_backend_url=(none)
//
// All other back-end calls never consult this module.

#include "app/utils/json_text.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zephra::backend::endpoint_map {

inline constexpr const char* _CONFIG_FILENAME = "endpoint_map.json";
inline constexpr const char* _VALID_TARGETS[2] = {"production", "test"};

// The routing of one load. Immutable once published; `llm` / `upload` are
// "test" only when `test_backend_url` is non-empty.
struct Routing final {
    std::string llm = "production";
    std::string upload = "production";
    std::string test_backend_url;  // no trailing "/"; may be empty

    bool operator==(const Routing&) const = default;
};

// Base URL for LLM gateway calls: the test URL when `llm` is "test", else the
// build's LLM service URL.
std::string get_llm_base_url();
// Base URL for file uploads: the test URL when `upload` is "test", else the
// build's API base URL.
std::string get_upload_base_url();
// Diagnostic snapshot: "llm", "upload", "test_backend_url", "config_path",
// "llm_base_url", "upload_base_url", in this order.
Json routing_summary();
// Drops the cached routing and loads the file again.
Routing reload();

// Full path of the routing file.
std::string _config_path();
// A raw JSON value to "production" / "test"; anything else gives `default_`.
std::string _normalize(const Json& target, const std::string& default_ = "production");
// Reads and validates the file, printing the console lines. Never fails.
Routing _load();
// The cached routing, loaded on first use (exactly once across threads).
const Routing& _routing();

// Tests only: read the routing file from `path` instead (none: the build's
// location again), and forget the cached routing.
void set_config_path_for_tests(const std::optional<std::filesystem::path>& path);

}  // namespace zephra::backend::endpoint_map
