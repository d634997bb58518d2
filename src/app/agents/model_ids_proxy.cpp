#include "app/agents/model_ids_proxy.h"

#include "app/account/auth.h"
#include "app/utils/text.h"
#include "app/net/wire_settings.h"

namespace zephra::agents {

std::string _proxy_token_or(const std::string& legacy_token) {
    try {
        std::string t = utils::trim(auth::get_access_token());
        if (!t.empty()) return t;
    } catch (...) {
        // Any failure to read the session's token falls through to the
        // legacy token.
    }
    return utils::trim(legacy_token);
}

std::string get_proxy_token() { return _proxy_token_or(wire_settings::LEGACY_PROXY_TOKEN); }

wire_line::WireClient make_proxy_wire_line() { return wire_line::make_wire_line(BUILD_CONFIG.llm_service_url); }

}  // namespace zephra::agents
