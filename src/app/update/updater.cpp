#include "app/update/updater.h"

#include <QUrl>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "app/data/upgrade_choices.h"
#include "app/diag/version.h"
#include "app/net/net_transport.h"
#include "app/net/wire_settings.h"
#include "app/update/private/update_http.h"
#include "app/update/private/update_log.h"
#include "app/update/setup_bundle.h"
#include "app/utils/ascii.h"
#include "app/utils/json_parse.h"
#include "app/utils/text.h"

namespace zephra::update {

namespace detail {
Q_LOGGING_CATEGORY(updater_log, "zephra.updater")
}  // namespace detail

using detail::updater_log;

namespace {

std::mutex g_seam_mutex;
std::optional<std::string> g_base_url_override;
std::optional<bool> g_launch_override;

// A decimal integer with an optional sign and blanks around it.
long long read_integer(std::string_view raw) {
    const std::string s = utils::trim(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) throw VersionFormatError("invalid literal for an integer: '" + std::string(raw) + "'");
    long long v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') throw VersionFormatError("invalid literal for an integer: '" + std::string(raw) + "'");
        if (v > (std::numeric_limits<long long>::max() - 9) / 10)
            throw VersionFormatError("integer too large: '" + std::string(raw) + "'");
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

std::string type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::string: return "string";
        default: return "number";
    }
}

// A string as it is, any other value as its JSON text.
std::string text_form(const Json& v) {
    return v.is_string() ? v.get<std::string>() : utils::dump_text(v);
}

const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool present_and_not_empty(const Json* v) {
    if (!v || v->is_null()) return false;
    if (v->is_string()) return !v->get_ref<const std::string&>().empty();
    return true;
}

std::int64_t read_build(const Json* v) {
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) throw std::invalid_argument("build number out of range");
        return static_cast<std::int64_t>(d);
    }
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_string()) {
        try {
            return read_integer(v->get_ref<const std::string&>());
        } catch (const VersionFormatError& e) {
            throw std::invalid_argument(std::string("build: ") + e.what());
        }
    }
    throw std::invalid_argument("build must be an integer, got " + type_name(*v));
}

}  // namespace

const std::string& APP_VERSION() { return app_version(); }

std::tuple<long long, long long, long long> _version_tuple(std::string_view v) {
    const std::string s = utils::trim(v);
    std::vector<std::string_view> parts;
    std::string_view rest = s;
    for (;;) {
        const auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() != 3) throw VersionFormatError("version '" + std::string(v) + "' is not X.Y.Z");
    return {read_integer(parts[0]), read_integer(parts[1]), read_integer(parts[2])};
}

int _compare(std::string_view a, std::string_view b) {
    const auto ta = _version_tuple(a);
    const auto tb = _version_tuple(b);
    return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

std::string _current_platform_id() { return setup_bundle::update_platform_id(); }

std::optional<std::string> _resolve_platform_field(const Json* raw, std::string_view field,
                                                   const std::optional<std::string>& missing_key_default) {
    if (!raw || raw->is_null()) return std::nullopt;
    const std::string f(field);
    if (raw->is_object()) {
        const std::string pid = _current_platform_id();
        if (const Json* entry = member(*raw, pid.c_str()); entry && !entry->is_null()) {
            const std::string t = utils::trim(text_form(*entry));
            if (!t.empty()) return t;
        }
        if (missing_key_default) {
            qCInfo(updater_log, "%s has no entry for %s; using default %s", f.c_str(), pid.c_str(),
                   missing_key_default->c_str());
            return missing_key_default;
        }
        qCWarning(updater_log, "%s has no entry for %s", f.c_str(), pid.c_str());
        return std::nullopt;
    }
    if (raw->is_string()) {
        const std::string t = utils::trim(raw->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return t;
    }
    qCWarning(updater_log, "%s must be a string or object, got %s", f.c_str(), type_name(*raw).c_str());
    return std::nullopt;
}

std::optional<std::string> _resolve_min_supported_version(const Json* raw) {
    return _resolve_platform_field(raw, "min_supported_version", std::string("0.0.0"));
}

std::optional<std::string> _resolve_sha256(const Json* raw) { return _resolve_platform_field(raw, "sha256"); }

UpdateDecision decide(std::string_view current_version, const std::optional<Json>& manifest_blob) {
    const UpdateDecision nothing;
    if (!manifest_blob || !manifest_blob->is_object() || manifest_blob->empty()) return nothing;
    const Json& blob = *manifest_blob;
    const Json* latest = member(blob, "version");
    if (!present_and_not_empty(latest)) latest = member(blob, "latest_version");
    if (!present_and_not_empty(latest)) return nothing;

    const auto minimum = _resolve_min_supported_version(member(blob, "min_supported_version"));
    if (!minimum) {
        qCWarning(updater_log, "update manifest missing min_supported_version");
        return nothing;
    }
    const auto sha = _resolve_sha256(member(blob, "sha256"));
    if (!sha || sha->empty()) {
        qCWarning(updater_log, "update manifest missing sha256 for this platform");
        return nothing;
    }

    Manifest m;
    try {
        m.version = utils::trim(text_form(*latest));
        m.build = read_build(member(blob, "build"));
        if (const Json* url = member(blob, "download_url"); url && !url->is_null()) m.download_url = text_form(*url);
        m.sha256 = *sha;
        if (const Json* size = member(blob, "size_bytes")) {
            if (size->is_number_unsigned()) {
                m.size_bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(
                    size->get<std::uint64_t>(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
            } else if (size->is_number_integer() && size->get<std::int64_t>() > 0) {
                m.size_bytes = size->get<std::int64_t>();
            }
        }
    } catch (const std::exception& e) {
        qCWarning(updater_log, "malformed update manifest: %s", e.what());
        return nothing;
    }

    try {
        if (_compare(current_version, m.version) >= 0) return {"none", m};
        if (_compare(current_version, *minimum) < 0) return {"force", m};
        return {"prompt", m};
    } catch (const VersionFormatError& e) {
        qCWarning(updater_log, "version comparison failed: %s", e.what());
        return nothing;
    }
}

bool installer_launch_supported() {
    {
        std::lock_guard lock(g_seam_mutex);
        if (g_launch_override) return *g_launch_override;
    }
    return platform::kIsWindows || platform::kIsMacOs;
}

void _set_installer_launch_supported_for_tests(std::optional<bool> value) {
    std::lock_guard lock(g_seam_mutex);
    g_launch_override = value;
}

bool should_prompt(const UpdateDecision& decision) {
    if (decision.action != "force" && decision.action != "prompt") return false;
    if (!decision.manifest) return false;
    if (!installer_launch_supported()) return false;
    if (decision.action == "force") return true;
    return !upgrade_choices::is_suppressed(decision.manifest->version);
}

// ---- check ------------------------------------------------------------------

std::string update_base_url() {
    std::lock_guard lock(g_seam_mutex);
    if (g_base_url_override) return wire_settings::_normalize_url(*g_base_url_override);
    return wire_settings::UPDATE_BACKEND_URL;
}

void _set_update_base_url_for_tests(std::optional<std::string> url) {
    std::lock_guard lock(g_seam_mutex);
    g_base_url_override = std::move(url);
}

std::string _canonical_download_url() { return setup_bundle::installer_download_url(update_base_url()); }
std::string _local_installer_basename() { return setup_bundle::installer_basename(); }

bool _trust_env_for(std::string_view url) {
    const QUrl u(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    if (!u.isValid()) return true;
    return !detail::is_loopback_host(utils::ascii_lower(u.host().toStdString()));
}

std::optional<std::int64_t> _size_from_headers(const HttpReply& reply) {
    auto digits_value = [](const std::string& t) -> std::optional<std::int64_t> {
        if (t.empty()) return std::nullopt;
        std::int64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    for (const auto& [name, value] : reply.headers) {
        if (name != "content-range") continue;
        const auto slash = value.rfind('/');
        if (slash == std::string::npos) break;
        const auto v = digits_value(utils::trim(std::string_view(value).substr(slash + 1)));
        if (v && *v > 0) return v;
        return std::nullopt;
    }
    for (const auto& [name, value] : reply.headers) {
        if (name != "content-length") continue;
        std::string t = utils::trim(value);
        if (!t.empty() && t[0] == '+') t.erase(0, 1);
        const auto v = digits_value(t);
        if (v && *v > 0) return v;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int64_t> probe_download_size(std::string_view url_in, std::optional<double> timeout) {
    const std::string url = utils::trim(url_in);
    if (url.empty()) return std::nullopt;
    const double limit = timeout.value_or(wire_settings::_CHECK_TIMEOUT_SEC);
    net::TransportRequest req;
    req.url = url;
    req.timeout = Timeout(limit);
    req.trust_env = _trust_env_for(url);
    req.deadline = net::overall_deadline(req.timeout);
    try {
        req.method = "HEAD";
        const HttpReply head = detail::perform_following(req);
        if (head.status < 400)
            if (auto size = _size_from_headers(head)) return size;
    } catch (const TransportError&) {
    }
    try {
        req.method = "GET";
        req.headers["Range"] = "bytes=0-0";
        const HttpReply got = detail::perform_following(req);
        if (got.status == 200 || got.status == 206) return _size_from_headers(got);
    } catch (const TransportError&) {
    }
    return std::nullopt;
}

Json& _probe_installer_size_into_blob(Json& blob) {
    std::string url;
    if (const Json* u = member(blob, "download_url"); u && u->is_string()) url = utils::trim(u->get<std::string>());
    std::optional<std::int64_t> size;
    if (!url.empty()) size = probe_download_size(url);
    blob["size_bytes"] = size.value_or(0);
    if (size) qCInfo(updater_log, "probed installer size %lld bytes for %s", static_cast<long long>(*size), url.c_str());
    return blob;
}

Json _prepare_manifest_blob(const Json& data) {
    if (!data.is_object()) throw std::invalid_argument("update manifest is a " + type_name(data) + ", not an object");
    Json copy = data;
    const Json* v = member(copy, "version");
    if (!present_and_not_empty(v)) v = member(copy, "latest_version");
    std::string latest;
    if (present_and_not_empty(v)) {
        if (!v->is_string()) throw std::invalid_argument("latest version must be a string, got " + type_name(*v));
        latest = utils::trim(v->get<std::string>());
    }
    if (!latest.empty()) copy["version"] = latest;
    copy.erase("size_bytes");
    copy.erase("release_notes");
    copy["download_url"] = _canonical_download_url();
    _probe_installer_size_into_blob(copy);
    return copy;
}

std::optional<Json> fetch_manifest() {
    const std::string base = update_base_url();
    if (utils::trim(base).empty()) {
        // A build made without an update server: there is nobody to ask, and
        // handing the empty address to the transport would only report its
        // refusal as a failed check at every start.
        qCInfo(updater_log, "updates are not checked: no update server is set");
        return std::nullopt;
    }
    const std::string url = base + "/agent/download/latest/version.json";
    net::TransportRequest req;
    req.method = "GET";
    req.url = url;
    req.timeout = Timeout(wire_settings::_CHECK_TIMEOUT_SEC);
    req.deadline = net::overall_deadline(req.timeout);
    req.trust_env = _trust_env_for(url);
    Json data;
    try {
        // Read while it arrives, and stop the transfer once the body passes
        // the limit: a manifest is a few hundred bytes.
        HttpReply reply;
        std::string body;
        const auto too_large = [] {
            return std::runtime_error("the manifest is larger than " + std::to_string(MAX_MANIFEST_BYTES) + " bytes");
        };
        net::perform_stream(
            req,
            [&](const HttpReply& head) {
                reply = head;
                if (reply.status != 200) return;
                const std::string declared = head.header("content-length");
                if (!declared.empty() && declared.size() <= 18 &&
                    declared.find_first_not_of("0123456789") == std::string::npos &&
                    std::stoull(declared) > MAX_MANIFEST_BYTES)
                    throw too_large();
            },
            [&](std::string_view piece) {
                if (reply.status != 200) return;
                if (piece.size() > MAX_MANIFEST_BYTES - body.size()) throw too_large();
                body.append(piece);
            },
            {});
        if (reply.status != 200) {
            qCInfo(updater_log, "update check: HTTP %d from %s", reply.status, url.c_str());
            return std::nullopt;
        }
        data = utils::parse_json_limited(body);
    } catch (const std::exception& e) {
        qCInfo(updater_log, "update check failed: %s", e.what());
        return std::nullopt;
    }
    const bool falsy = data.is_null() || (data.is_boolean() && !data.get<bool>()) ||
                       (data.is_number() && data.get<double>() == 0.0) ||
                       (data.is_string() && data.get_ref<const std::string&>().empty()) ||
                       ((data.is_array() || data.is_object()) && data.empty());
    if (falsy) data = Json::object();
    return _prepare_manifest_blob(data);
}

UpdateDecision _run_check() {
    try {
        const auto blob = fetch_manifest();
        return decide(APP_VERSION(), blob);
    } catch (const std::exception& e) {
        qCCritical(updater_log, "update check thread crashed: %s", e.what());
    } catch (...) {
        qCCritical(updater_log, "update check thread crashed: unknown error");
    }
    return {};
}

void check_async(std::function<void(const UpdateDecision&)> callback) {
    std::thread([cb = std::move(callback)] {
        const UpdateDecision decision = _run_check();
        try {
            if (cb) cb(decision);
        } catch (const std::exception& e) {
            qCCritical(updater_log, "update check callback raised: %s", e.what());
        } catch (...) {
            qCCritical(updater_log, "update check callback raised");
        }
    }).detach();
}

}  // namespace zephra::update
