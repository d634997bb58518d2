// Exact texts: connection failure messages, PKCE, the authorize URL and the
// legacy proxy access.

#include <gtest/gtest.h>

#include <system_error>

#include "app/agents/model_ids_proxy.h"
#include "app/i18n/i18n.h"
#include "app/net/wire_settings.h"
#include "app/net/wire_line.h"
#include "unit/account/auth_test_util.h"

namespace zephra::auth {
namespace {

template <class Outer, class Inner>
std::exception_ptr nested(Outer outer, Inner inner) {
    try {
        throw inner;
    } catch (...) {
        try {
            std::throw_with_nested(outer);
        } catch (...) {
            return std::current_exception();
        }
    }
}

TEST(AuthWireForms, ConnectErrorMessageTable) {
    using K = TransportError::Kind;
    struct Case {
        std::exception_ptr error;
        std::string want;
    };
    const std::string timeout = tr("auth.err_network_timeout"), dns = tr("auth.err_network_dns"),
                      unreachable = tr("auth.err_network_unreachable"), unavailable = tr("auth.err_network_unavailable");
    const std::string discovery = "GET http://x/oidc/.well-known/openid-configuration -> HTTP 404: nope";
    const std::vector<Case> cases = {
        {std::make_exception_ptr(BackendError(discovery, 404)), discovery},
        {std::make_exception_ptr(BackendError("  ")), unavailable},
        {nested(BackendError("[Errno 8] nodename nor servname provided"), std::runtime_error("x")), dns},
        {nested(BackendError("ERRNO 61 something"), TransportError(K::ConnectError, "refused")), unreachable},
        {std::make_exception_ptr(TransportError(K::ReadTimeout, "timed out while reading the reply")), timeout},
        {nested(std::runtime_error("wrap"), TransportError(K::PoolTimeout, "pool")), timeout},
        {std::make_exception_ptr(TransportError(K::ConnectError, "Could not resolve host: nowhere.invalid")), dns},
        {std::make_exception_ptr(std::runtime_error("getaddrinfo failed")), dns},
        {std::make_exception_ptr(TransportError(K::ConnectError, "Failed to connect to 127.0.0.1 port 9")), unreachable},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::network_unreachable))), unreachable},
        {std::make_exception_ptr(std::runtime_error("Connection refused")), unreachable},
        {std::make_exception_ptr(TransportError(K::ReadError, "reset")), unavailable},
        {std::make_exception_ptr(std::runtime_error("boom")), unavailable},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(connect_error_message(cases[i].error), cases[i].want) << i;
}

TEST(AuthWireForms, PkceMatchesRfc7636) {
    EXPECT_EQ(_pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto [v1, c1] = _pkce_pair();
    const auto [v2, c2] = _pkce_pair();
    EXPECT_EQ(v1.size(), 86u);
    EXPECT_EQ(c1.size(), 43u);
    EXPECT_EQ(c1, _pkce_challenge(v1));
    EXPECT_NE(v1, v2);
    EXPECT_EQ(v1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(AuthWireForms, AuthorizeUrlParametersInOrder) {
    test::AuthEnv env;
    ProviderSettings s;
    s.issuer = "https://id.example/";
    s.client_id = "client0123456789abcde";
    s.scopes = "openid profile email offline_access";
    s.resource = "https://api.example/api/";
    set_provider_settings_for_tests(s);
    EXPECT_EQ(_authorize_url("https://id.example/oidc/auth", "st-1", "ch_2"),
              "https://id.example/oidc/auth?client_id=client0123456789abcde"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A57643%2Fcallback&response_type=code"
              "&scope=openid+profile+email+offline_access&state=st-1&code_challenge=ch_2"
              "&code_challenge_method=S256&resource=https%3A%2F%2Fapi.example%2Fapi&prompt=login");
    EXPECT_EQ(_issuer(), "https://id.example");

    s.redirect_path = "cb";
    s.redirect_port = 4000;
    set_provider_settings_for_tests(s);
    EXPECT_EQ(_redirect_uri(), "http://127.0.0.1:4000/cb");
    s.redirect_uri = "http://localhost:5000/x";
    s.resource = "";
    set_provider_settings_for_tests(s);
    EXPECT_EQ(_redirect_uri(), "http://localhost:5000/x");
    EXPECT_EQ(_api_resource(), BUILD_CONFIG.api_base_url + "/api");
}

TEST(AuthWireForms, LegacyProxyToken) {
    test::AuthEnv env;
    EXPECT_EQ(agents::_proxy_token_or(""), "");
    EXPECT_EQ(agents::_proxy_token_or(" legacy "), "legacy");
    EXPECT_EQ(agents::get_proxy_token(), "tstprx");  // the test build's setting
    _activate_and_save("Ann", "u1", "a.b.c");
    EXPECT_EQ(agents::_proxy_token_or("legacy"), "a.b.c");
    EXPECT_EQ(agents::get_proxy_token(), "a.b.c");
    const auto client = agents::make_proxy_wire_line();
    EXPECT_EQ(client.base_url(), BUILD_CONFIG.llm_service_url);
    EXPECT_FALSE(client.trust_env());
}

}  // namespace
}  // namespace zephra::auth
