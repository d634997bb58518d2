// Password sign-in and registration against the back end's account
// endpoints.

#include "app/account/auth_internal.h"
#include "app/utils/json_parse.h"

#include "app/i18n/i18n.h"
#include "app/utils/text.h"
#include "app/net/wire_line.h"

namespace zephra::auth {

namespace {

AuthResult account_call(const std::string& action, const std::string& username, const std::string& password) {
    const std::string name = utils::trim(username);
    if (name.empty()) return {false, tr("auth.err_no_username")};
    if (password.empty()) return {false, tr("auth.err_no_password")};
    HttpReply resp;
    try {
        wire_line::CallArgs args;
        args.json = Json{{"username", name}, {"password", password}};
        resp = wire_line::request("POST", net_hooks().api_base() + "/auth/" + action, args);
    } catch (const BackendError&) {
        return {false, connect_error_message(std::current_exception())};
    }
    Json body;
    try {
        body = utils::parse_json_limited(resp.body);
    } catch (const std::exception&) {
    }
    if (resp.status == 200) {
        if (!body.is_object() || !body.contains("user_id")) return {false, tr("auth.err_server")};
        const std::string user_id = detail::json_text(body["user_id"]);
        const std::string shown = body.contains("username") ? detail::json_text(body["username"]) : name;
        _activate_and_save(shown, user_id, "");
        return {true, user_id};
    }
    std::string detail_text = body.is_object() ? detail::json_text(body.value("detail", Json(""))) : "";
    if (detail_text.empty()) detail_text = std::to_string(resp.status);
    if (action == "login") {
        if (resp.status == 401) return {false, tr("auth.err_bad_credentials")};
        return {false, tr("auth.err_login_failed", {{"detail", detail_text}})};
    }
    if (resp.status == 409) return {false, tr("auth.err_username_taken")};
    return {false, tr("auth.err_register_failed", {{"detail", detail_text}})};
}

}  // namespace

AuthResult login(const std::string& username, const std::string& password) {
    return account_call("login", username, password);
}

AuthResult register_(const std::string& username, const std::string& password) {
    return account_call("register", username, password);
}

}  // namespace zephra::auth
