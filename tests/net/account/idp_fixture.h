#pragma once

// A loopback fake of the identity provider (discovery, token and userinfo
// endpoints under "/oidc") for the exact-wire cases of the account session.

#include <gtest/gtest.h>

#include <httplib.h>

#include <QUrl>
#include <QUrlQuery>

#include "app/data/paths.h"
#include "support/browser_stub.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "unit/account/auth_test_util.h"

namespace zephra::test {

// Decoded form fields of a request body, in order.
inline std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    QString raw = QString::fromStdString(body);
    raw.replace('+', "%20");
    QUrlQuery q(raw);
    for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded)) out.emplace_back(k.toStdString(), v.toStdString());
    return out;
}

// The query of a URL, decoded, in order.
inline std::vector<std::pair<std::string, std::string>> url_query(const std::string& url) {
    QUrl u(QString::fromStdString(url));
    return form_fields(u.query(QUrl::FullyEncoded).toStdString());
}

struct IdpFixture : ::testing::Test {
    AuthEnv env;
    FakeBackend idp;
    LogCapture logs;
    auth::ProviderSettings settings;

    void SetUp() override {
        idp.start();
        settings.issuer = idp.url() + "/";
        settings.client_id = "cid";
        settings.scopes = "openid profile email offline_access";
        settings.resource = "https://api.test/api/";
        settings.redirect_port = free_loopback_port();
        auth::set_provider_settings_for_tests(settings);
        idp.on("GET", "/oidc/.well-known/openid-configuration", {Reply::json(200, discovery())});
    }

    Json discovery() const {
        return {{"issuer", idp.url() + "/oidc"},
                {"authorization_endpoint", idp.url() + "/oidc/auth"},
                {"token_endpoint", idp.url() + "/oidc/token"},
                {"userinfo_endpoint", idp.url() + "/oidc/me"}};
    }
    std::string jwt(const std::string& sub, long long ttl = 3600, const std::string& name = "") const {
        Json c = {{"sub", sub}, {"exp", env.now + ttl}};
        if (!name.empty()) c["preferred_username"] = name;
        return make_jwt(c);
    }
    static Reply token_reply(const std::string& access, const std::string& refresh = "", Json expires_in = 3600) {
        Json b = {{"access_token", access}, {"token_type", "Bearer"}};
        if (!refresh.empty()) b["refresh_token"] = refresh;
        if (!expires_in.is_null()) b["expires_in"] = expires_in;
        return Reply::json(200, b);
    }
    std::vector<Recorded> token_requests() const {
        std::vector<Recorded> out;
        for (const auto& r : idp.requests())
            if (r.path == "/oidc/token") out.push_back(r);
        return out;
    }
    std::vector<std::string> auth_lines() const { return logs.texts("app.auth"); }
    bool logged(const std::string& line) const {
        const auto l = auth_lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    // A saved session as a sign-in leaves it, with the MCP and user state of
    // a fresh start.
    void save_session(const std::string& name, const std::string& id, const std::string& access,
                      const std::string& refresh) {
        auth::_activate_and_save(name, id, access, refresh);
        auth::reset_for_tests();
        auth::set_provider_settings_for_tests(settings);
        paths::clear_current_user();
    }
};

}  // namespace zephra::test
