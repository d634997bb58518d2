#include "app/net/wire_line.h"
#include "app/utils/json_parse.h"

#include "app/net/net_transport.h"
#include "app/net/private/curl_exchange.h"
#include "app/net/private/net_toolbox_p.h"
#include "app/data/paths.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace zephra::wire_line {

namespace {

bool is_absolute(std::string_view url) {
    return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://";
}

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
    std::string text(url);
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (text.rfind("//", 0) == 0) text = "http:" + text;  // a network-path reference: the host follows "//"
    const auto scheme_end = text.find("://");
    const auto first_slash = text.find('/');
    if (scheme_end == std::string::npos || (first_slash != std::string::npos && first_slash < scheme_end)) {
        // A relative reference ("/v1/models", "models"): no host.
        for (unsigned char c : text)
            if (c <= 0x20 || c == 0x7F) return std::nullopt;
        return std::string();
    }
    // "scheme:///path" or "scheme://": an empty authority, so no host.
    const std::string_view rest = std::string_view(text).substr(scheme_end + 3);
    if (rest.empty() || rest.front() == '/') return std::string();
    net::detail::ensure_curl_global();
    UrlHandle u;
    if (!u.h) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    char* host = nullptr;
    const CURLUcode rc = curl_url_get(u.h, CURLUPART_HOST, &host, 0);
    if (rc == CURLUE_NO_HOST) return std::string();
    if (rc != CURLUE_OK || !host) return std::nullopt;
    std::string h = host;
    curl_free(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return utils::ascii_lower(h);
}

bool trust_env_for(std::string_view url) {
    const auto host = url_host(url);
    if (!host) return true;
    static const char* const kLoopback[] = {"127.0.0.1", "localhost", "::1", "0.0.0.0", ""};
    return std::none_of(std::begin(kLoopback), std::end(kLoopback), [&](const char* h) { return *host == h; });
}

// ---------------------------------------------------------------------------

WireClient::WireClient(std::string base_url, Timeout timeout, bool trust_env, int transport_retries)
    : base_url_(std::move(base_url)),
      timeout_(timeout),
      trust_env_(trust_env),
      transport_retries_(std::max(0, transport_retries)) {}

std::string WireClient::resolve(const std::string& url) const {
    if (is_absolute(url)) return url;
    if (base_url_.empty())
        throw TransportError(TransportError::Kind::Other, "request URL is not absolute: " + url);
    std::string base = base_url_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string_view rest = url;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return base + "/" + std::string(rest);
}

HttpReply WireClient::request(const std::string& method, const std::string& url, const CallArgs& args) const {
    if (closed_) throw TransportError(TransportError::Kind::Other, "the HTTP client is closed");
    net::TransportRequest req;
    req.method = method;
    req.url = resolve(url);
    if (args.params) req.params = *args.params;
    if (args.headers) req.headers = *args.headers;
    req.body.json = args.json;
    req.body.data = args.data;
    req.body.files = args.files;
    req.timeout = args.timeout && !args.timeout->is_zero() ? *args.timeout : timeout_;
    req.deadline = net::overall_deadline(req.timeout);
    req.trust_env = trust_env_;
    req.connect_retries = transport_retries_;
    if (req.body.json && !req.headers.count("Content-Type")) req.headers["Content-Type"] = "application/json";
    return net::perform(req);
}

WireClient make_wire_line(const std::optional<std::string>& base_url, const std::optional<Timeout>& timeout) {
    return WireClient(base_url.value_or(""), timeout && !timeout->is_zero() ? *timeout : DEFAULT_TIMEOUT, false,
                      RETRIES);
}

WireClient make_uitars_wire_line(const std::string& base_url, double request_timeout, int transport_retries) {
    const double c = std::min(request_timeout, 5.0);
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return WireClient(base, Timeout(c, request_timeout, c, c), trust_env_for(base_url), transport_retries);
}

// ---------------------------------------------------------------------------

HttpReply request(const std::string& method, const std::string& url, const CallArgs& args,
                  std::optional<int> retries) {
    const int cap = !retries ? RETRIES : std::max(0, *retries);
    RequestOptions opts;
    opts.params = args.params;
    if (args.headers && !args.headers->empty()) opts.headers = *args.headers;
    opts.timeout = args.timeout;
    opts.raw_response = true;
    opts.unwrap_data = false;
    opts.no_auth = true;
    opts.encrypt_request = false;
    opts.max_retries = cap;
    opts.no_retry = cap == 0;
    opts.raise_on_http_error = false;

    RequestBody body;
    body.json = args.json;
    body.data = args.data;
    body.files = args.files;
    SendResult result;
    try {
        result = _send(net_toolbox(), method, url, opts, body);
    } catch (const AuthError& e) {
        std::optional<int> status;
        if (e.status != 0) status = e.status;
        std::throw_with_nested(BackendError(e.what(), status));
    }
    if (auto* reply = std::get_if<HttpReply>(&result)) return std::move(*reply);
    throw BackendError(method + " " + url + ": unexpected response type");
}

Json request_json(const std::string& method, const std::string& url, const CallArgs& args,
                  std::optional<int> retries) {
    const HttpReply resp = request(method, url, args, retries);
    const std::string text = resp.text();
    if (resp.status >= 400) {
        throw BackendError(method + " " + url + " -> HTTP " + std::to_string(resp.status) + ": " +
                               utils::cut_code_points(text, 300),
                           resp.status);
    }
    Json value;
    try {
        value = utils::parse_json_limited(resp.body);
    } catch (const Json::exception&) {
        std::throw_with_nested(BackendError(method + " " + url + " returned non-JSON: " + utils::cut_code_points(text, 200)));
    }
    if (value.is_object()) return value;
    Json wrapped = Json::object();
    wrapped["_raw"] = std::move(value);
    return wrapped;
}

std::string user_id() {
    const auto id = paths::current_user_id();
    if (id && !id->empty()) return *id;
    return "local";
}

}  // namespace zephra::wire_line
