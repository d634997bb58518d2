#pragma once

// Network settings fixed at build time: endpoints, limits and keys. Every
// value comes from the build (CMake cache variables, see
// cmake/BuildConfig.cmake) and never changes while the process runs; nothing
// here reads the environment, a file or the command line.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <zephra/build_config.h>

namespace zephra {

// The two base URLs every back-end and gateway caller reads. Immutable: the
// fields are const, so assigning to one does not compile.
struct BuildConfig final {
    const std::string api_base_url;
    const std::string llm_service_url;

    bool operator==(const BuildConfig&) const = default;
};

namespace wire_settings {

// The URL without its trailing "/" characters (however many); nothing else
// changes: no trimming, no check of scheme or host, no change of case.
std::string _normalize_url(std::string_view url);

// LLM_SERVICE_URL from its raw value: the raw value normalised when it holds
// any non-whitespace character, otherwise the API base.
std::string llm_service_url_from(std::string_view raw, const std::string& api_base_url);

// LOGTO_ISSUER from the issuer base: normalised, then exactly one "/".
std::string issuer_from(std::string_view base);

inline const std::string API_BASE_URL = _normalize_url(build::kApiBaseUrl);
inline const std::string _LLM_SERVICE_URL_RAW = "";
inline const std::string LLM_SERVICE_URL = llm_service_url_from(_LLM_SERVICE_URL_RAW, API_BASE_URL);

inline const std::string UITARS_A100_BASE_URL = _normalize_url(build::kUitarsA100BaseUrl);
inline const std::string UITARS_4090_BASE_URL = std::string("http://") + build::kUitars4090Host + ":8003";
inline const std::string UITARS_DEFAULT_BASE_URL = UITARS_4090_BASE_URL + "/v1";
inline const std::string UITARS_API_KEY = build::kUitarsApiKey;
inline const std::string UITARS_A100_API_KEY = build::kUitarsA100ApiKey;
inline const std::string UITARS_4090_API_KEY = build::kUitars4090ApiKey;
inline const std::string UITARS_A100_UPSTREAM_MODEL = "ui-tars";
inline const std::string UITARS_4090_UPSTREAM_MODEL = "ui-tars";
inline const std::string UITARS_DEFAULT_SERVED_MODEL = "ui-tars";
inline const std::string UITARS_FUNC_MODEL = "ui-tars";
inline constexpr double UITARS_FUNC_TIMEOUT = 15.0;
inline constexpr int UITARS_FUNC_RETRIES = 1;

inline const std::string LOGTO_ISSUER = issuer_from(build::kLogtoIssuerBase);
inline const std::string LOGTO_CLIENT_ID = build::kLogtoClientId;
inline const std::string LOGTO_CLIENT_SECRET = "";
inline const std::string LOGTO_SCOPES = "openid profile email offline_access";
inline const std::string LOGTO_RESOURCE = "";
inline const std::string LOGTO_REDIRECT_URI = "";
inline constexpr int LOGTO_REDIRECT_PORT = 57643;
inline const std::string LOGTO_REDIRECT_PATH = "/callback";

inline const std::string LEGACY_PROXY_TOKEN = build::kLegacyProxyToken;

inline constexpr double HTTP_TIMEOUT = 10.0;
inline constexpr int HTTP_MAX_RETRIES = 3;
inline constexpr int WIRE_LINE_RETRIES = 2;
inline constexpr bool REQUEST_ENCRYPT = build::kRequestEncrypt;
inline const std::string REQUEST_ENCRYPT_KEY_HEX = build::kRequestEncryptKeyHex;

inline const std::string UPDATE_BACKEND_URL = _normalize_url(build::kUpdateBackendUrl);
inline const std::string UPDATE_CHANNEL = "prod";
inline constexpr double _CHECK_TIMEOUT_SEC = 3.0;
inline constexpr double _DOWNLOAD_CONNECT_TIMEOUT_SEC = 10.0;

// The API key for one of the GUI-agent model endpoints: a non-blank A100 key
// (trimmed) when asked for, else a non-blank 4090 key (trimmed) when asked
// for, else UITARS_API_KEY unchanged.
std::string uitars_api_key(bool for_a100 = false, bool for_4090 = false);
// The same selection over given keys (the build's keys are fixed).
std::string uitars_api_key_from(bool for_a100, bool for_4090, const std::string& a100_key,
                                const std::string& k4090_key, const std::string& default_key);

}  // namespace wire_settings

// The one build configuration of the process.
inline const BuildConfig BUILD_CONFIG{wire_settings::API_BASE_URL, wire_settings::LLM_SERVICE_URL};

}  // namespace zephra

template <>
struct std::hash<zephra::BuildConfig> {
    std::size_t operator()(const zephra::BuildConfig& c) const noexcept {
        const std::size_t a = std::hash<std::string>{}(c.api_base_url);
        const std::size_t b = std::hash<std::string>{}(c.llm_service_url);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
