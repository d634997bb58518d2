#include "app/net/wire_settings.h"

#include "app/utils/text.h"

namespace zephra::wire_settings {

std::string _normalize_url(std::string_view url) {
    size_t e = url.size();
    while (e > 0 && url[e - 1] == '/') --e;
    return std::string(url.substr(0, e));
}

std::string llm_service_url_from(std::string_view raw, const std::string& api_base_url) {
    if (!utils::trim(raw).empty()) return _normalize_url(raw);
    return api_base_url;
}

std::string issuer_from(std::string_view base) { return _normalize_url(base) + "/"; }

std::string uitars_api_key_from(bool for_a100, bool for_4090, const std::string& a100_key,
                                const std::string& k4090_key, const std::string& default_key) {
    if (for_a100) {
        std::string k = utils::trim(a100_key);
        if (!k.empty()) return k;
    }
    if (for_4090) {
        std::string k = utils::trim(k4090_key);
        if (!k.empty()) return k;
    }
    return default_key;
}

std::string uitars_api_key(bool for_a100, bool for_4090) {
    return uitars_api_key_from(for_a100, for_4090, UITARS_A100_API_KEY, UITARS_4090_API_KEY,
                               UITARS_API_KEY);
}

}  // namespace zephra::wire_settings
