// Token claims, the identity rules and the short texts for failed
// connections.

#include "app/account/auth_internal.h"
#include "app/utils/json_parse.h"

#include "app/i18n/i18n.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"
#include "app/net/wire_line.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace zephra::auth {

using utils::trim;

namespace detail {

std::string json_text(const Json& v) {
    if (!utils::json_truthy(v)) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return "True";
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return utils::dump_text(v);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::optional<long long> expiry_from(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("expires_in");
    if (it == body.end() || !it->is_number_integer()) return std::nullopt;
    long long in = it->is_number_unsigned() ? static_cast<long long>(std::min<unsigned long long>(
                                                  it->get<unsigned long long>(), 1ULL << 40))
                                            : it->get<long long>();
    if (in < 0) in = 0;
    return auth_hooks().now() + in;
}

}  // namespace detail

bool _looks_like_jwt(std::string_view token) {
    return !token.empty() && std::count(token.begin(), token.end(), '.') >= 2;
}

Json _jwt_claims(std::string_view token) {
    const auto a = token.find('.');
    if (a == std::string_view::npos) return Json::object();
    const auto b = token.find('.', a + 1);
    std::string seg(token.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
    while (seg.size() % 4) seg += '=';
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(seg), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return Json::object();
    try {
        Json v = utils::parse_json_limited(decoded.decoded.toStdString());
        return v.is_object() ? v : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

namespace {

// The first member of `keys` in `obj` that is present and not empty, as text.
std::string first_of(const Json& obj, std::initializer_list<const char*> keys) {
    if (!obj.is_object()) return "";
    for (const char* k : keys) {
        auto it = obj.find(k);
        if (it != obj.end() && utils::json_truthy(*it)) return detail::json_text(*it);
    }
    return "";
}

bool is_placeholder(const std::string& s) {
    return std::find(_PLACEHOLDER_IDS.begin(), _PLACEHOLDER_IDS.end(), s) != _PLACEHOLDER_IDS.end();
}

// Whole seconds of a claim the way int() reads it: numbers truncated, a text
// of digits accepted.
std::optional<long long> whole_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(v.get<unsigned long long>(), 1ULL << 62));
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 4e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        const std::string t = trim(v.get<std::string>());
        size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        if (i == t.size() || t.size() - i > 18) return std::nullopt;
        for (size_t k = i; k < t.size(); ++k)
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
        return std::stoll(t);
    }
    return std::nullopt;
}

}  // namespace

Identity _identity_from_jwt(const Json& claims) {
    if (!claims.is_object() || claims.empty()) return {"", ""};
    const Json nested = (claims.contains("user") && claims["user"].is_object()) ? claims["user"] : Json::object();
    std::string id = first_of(claims, {"sub"});
    if (id.empty()) id = first_of(nested, {"id"});
    id = trim(id);
    std::string name = trim(first_of(nested, {"preferred_username", "username"}));
    if (name.empty()) name = trim(first_of(nested, {"primaryEmail", "email"}));
    if (name.empty()) name = trim(first_of(nested, {"name"}));
    if (name.empty()) name = trim(first_of(claims, {"preferred_username", "email"}));
    if (name.empty()) name = id;
    return {name, id};
}

Identity _resolve_identity(const std::string& access_token, const std::optional<Json>& userinfo,
                           const std::string& username, const std::string& user_id) {
    Identity jwt{"", ""};
    if (_looks_like_jwt(access_token)) jwt = _identity_from_jwt(_jwt_claims(access_token));
    const Json info = (userinfo && userinfo->is_object()) ? *userinfo : Json::object();

    std::string id = trim(first_of(info, {"sub"}));
    if (id.empty()) id = trim(first_of(info, {"id"}));
    if (id.empty()) id = jwt.second;
    if (id.empty() && !is_placeholder(trim(user_id))) id = trim(user_id);

    std::string name;
    for (const char* k : {"preferred_username", "username", "name", "email"}) {
        name = trim(first_of(info, {k}));
        if (!name.empty()) break;
    }
    if (name.empty()) name = jwt.first;
    if (name.empty() && !is_placeholder(trim(username))) name = trim(username);
    if (name.empty()) name = id;

    if (id.empty()) id = name.empty() ? "user" : name;
    if (name.empty()) name = id;
    return {name, id};
}

Identity _canonical_identity(const std::string& access_token, const std::optional<Json>& userinfo,
                             const std::string& username, const std::string& user_id) {
    auto [name, id] = _resolve_identity(access_token, userinfo, username, user_id);
    std::string be_id, be_name;
    try {
        const BackendUser u = auth_hooks().backend_user();
        be_id = trim(u.id);
        be_name = trim(!u.username.empty() ? u.username : u.email);
    } catch (const std::exception& e) {
        qCDebug(lcAuth, "[auth] GET /api/v1/user failed: %s", e.what());
        be_id.clear();
        be_name.clear();
    }
    const std::string merged_id = id;
    if (!be_id.empty()) id = be_id;
    if (!be_name.empty()) name = be_name;
    if (id.empty()) id = name.empty() ? "user" : name;
    if (name.empty()) name = id;
    if (!be_id.empty() && !merged_id.empty() && be_id != merged_id)
        qCInfo(lcAuth, "[auth] using backend user_id %s (JWT sub was %s)", detail::quoted(be_id).c_str(),
               detail::quoted(merged_id).c_str());
    return {name, id};
}

std::optional<long long> _token_exp(std::string_view token) {
    const Json claims = _jwt_claims(token);
    auto it = claims.find("exp");
    if (it == claims.end()) return std::nullopt;
    return whole_number(*it);
}

bool _is_expired(std::string_view token, long long margin_s) {
    const auto exp = _token_exp(token);
    if (!exp) return false;
    if (margin_s < 0) margin_s = 0;
    return auth_hooks().now() >= *exp - margin_s;
}

// ---------------------------------------------------------------------------
// Connection failure texts

namespace {

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// Walks e, its nested cause, that one's cause, ... (bounded).
std::vector<std::exception_ptr> chain_of(std::exception_ptr p) {
    std::vector<std::exception_ptr> out;
    while (p && out.size() < 32) {
        out.push_back(p);
        std::exception_ptr next;
        try {
            std::rethrow_exception(p);
        } catch (const std::nested_exception& n) {
            next = n.nested_ptr();
        } catch (...) {
        }
        if (next == p) break;
        p = next;
    }
    return out;
}

template <class F>
bool any_in(const std::vector<std::exception_ptr>& chain, F&& pred) {
    for (const auto& p : chain) {
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            if (pred(e)) return true;
        } catch (...) {
        }
    }
    return false;
}

}  // namespace

std::string connect_error_message(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const BackendError& e) {
        const std::string t = trim(e.what());
        const std::string l = utils::ascii_lower(t);
        if (!t.empty() && !contains(l, "[errno") && !contains(l, "errno ")) return t;
    } catch (...) {
    }
    const auto chain = chain_of(error);
    using K = TransportError::Kind;
    if (any_in(chain, [](const std::exception& e) {
            auto* t = dynamic_cast<const TransportError*>(&e);
            return t && (t->kind() == K::ConnectTimeout || t->kind() == K::ReadTimeout ||
                         t->kind() == K::WriteTimeout || t->kind() == K::PoolTimeout);
        }))
        return tr("auth.err_network_timeout");
    if (any_in(chain, [](const std::exception& e) {
            const std::string l = utils::ascii_lower(e.what());
            // curl's wording of a failed address lookup, then the resolver's own.
            for (std::string_view f : {"could not resolve host", "couldn't resolve host", "nodename nor servname",
                                       "name or service not known", "getaddrinfo", "failed to resolve",
                                       "name resolution"})
                if (contains(l, f)) return true;
            return false;
        }))
        return tr("auth.err_network_dns");
    if (any_in(chain, [](const std::exception& e) {
            if (auto* t = dynamic_cast<const TransportError*>(&e); t && t->kind() == K::ConnectError) return true;
            if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
                const int c = s->code().value();
                if (c == ENETUNREACH || c == ENETDOWN || c == EHOSTUNREACH || c == ECONNREFUSED) return true;
            }
            return contains(utils::ascii_lower(e.what()), "connection refused");
        }))
        return tr("auth.err_network_unreachable");
    return tr("auth.err_network_unavailable");
}

}  // namespace zephra::auth
