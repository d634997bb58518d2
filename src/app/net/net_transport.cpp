#include "app/net/net_transport.h"

#include "app/utils/json_text.h"
#include "app/utils/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

namespace zephra::net {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string trim_ascii(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string escape(CURL* h, const std::string& s) {
    char* e = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
    std::string r = e ? e : "";
    curl_free(e);
    return r;
}

std::string encode_pairs(CURL* h, const QueryParams& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += escape(h, k) + "=" + escape(h, v);
    }
    return out;
}

// State of one exchange, shared with the libcurl callbacks.
struct Exchange {
    CURL* easy = nullptr;
    bool streaming = false;
    // head
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool head_delivered = false;
    // body (whole mode)
    std::string body;
    // callbacks (stream mode)
    const std::function<void(const HttpReply&)>* on_head = nullptr;
    const std::function<void(std::string_view)>* on_data = nullptr;
    const StopCheck* stop = nullptr;
    bool stopped = false;
    std::exception_ptr callback_error;
    // idle tracking
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_ul = 0;
    curl_off_t last_dl = 0;
    bool upload_done = false;

    void deliver_head() {
        if (head_delivered) return;
        head_delivered = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        status = static_cast<int>(code);
        if (on_head && *on_head) {
            HttpReply h;
            h.status = status;
            h.headers = headers;
            (*on_head)(h);
        }
    }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    ex->last_activity = Clock::now();
    if (line.rfind("HTTP/", 0) == 0) {
        ex->headers.clear();  // a new status line (after 1xx) starts a new block
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        ex->headers.emplace_back(lower(trim_ascii(line.substr(0, colon))),
                                 trim_ascii(line.substr(colon + 1)));
    }
    return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * n;
    ex->last_activity = Clock::now();
    if (!ex->streaming) {
        ex->body.append(data, len);
        return len;
    }
    try {
        ex->deliver_head();
        if (ex->stop && *ex->stop && (*ex->stop)()) {
            ex->stopped = true;
            return 0;
        }
        if (len) (*ex->on_data)(std::string_view(data, len));
        if (ex->stop && *ex->stop && (*ex->stop)()) {
            ex->stopped = true;
            return 0;
        }
    } catch (...) {
        ex->callback_error = std::current_exception();
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return len;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    auto* ex = static_cast<Exchange*>(user);
    if (ulnow != ex->last_ul || dlnow != ex->last_dl) {
        ex->last_ul = ulnow;
        ex->last_dl = dlnow;
        ex->last_activity = Clock::now();
    }
    ex->upload_done = ultotal <= 0 || ulnow >= ultotal;
    return 0;
}

struct CurlHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    ~CurlHandles() {
        // Removing the handle and cleaning it up closes its connection at once.
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
        if (mime) curl_mime_free(mime);
    }
};

TransportError::Kind kind_for(CURLcode rc, bool connected, long os_errno) {
    using K = TransportError::Kind;
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return K::ConnectError;
        case CURLE_OPERATION_TIMEDOUT:
            return connected ? K::ReadTimeout : K::ConnectTimeout;
        case CURLE_SEND_ERROR:
            if (os_errno == ECONNRESET) return K::ConnectionReset;
            if (os_errno == ECONNABORTED) return K::ConnectionAborted;
            return K::WriteError;
        case CURLE_RECV_ERROR:
            if (os_errno == ECONNRESET) return K::ConnectionReset;
            if (os_errno == ECONNABORTED) return K::ConnectionAborted;
            return K::ReadError;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return K::RemoteProtocolError;
        default:
            return K::Other;
    }
}

// Runs one exchange to its end (or stop). Fills `ex`; throws TransportError.
void run_exchange(const TransportRequest& req, Exchange& ex) {
    ensure_curl_global();
    CurlHandles h;
    h.easy = curl_easy_init();
    h.multi = curl_multi_init();
    if (!h.easy || !h.multi) throw TransportError(TransportError::Kind::Other, "cannot create an HTTP client");
    ex.easy = h.easy;
    CURL* e = h.easy;
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::string url = req.url;
    if (!req.params.empty()) {
        url += (url.find('?') == std::string::npos) ? "?" : "&";
        url += encode_pairs(e, req.params);
    }
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!req.trust_env) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (req.timeout.connect > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.connect * 1000));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);

    // Body
    std::string payload;
    bool has_payload = false;
    if (req.body.files) {
        h.mime = curl_mime_init(e);
        for (const auto& f : *req.body.files) {
            curl_mimepart* part = curl_mime_addpart(h.mime);
            curl_mime_name(part, f.field.c_str());
            curl_mime_filename(part, f.filename.c_str());
            curl_mime_type(part, f.content_type.c_str());
            curl_mime_data(part, f.content.data(), f.content.size());
        }
        if (req.body.data) {
            for (const auto& [k, v] : *req.body.data) {
                curl_mimepart* part = curl_mime_addpart(h.mime);
                curl_mime_name(part, k.c_str());
                curl_mime_data(part, v.data(), v.size());
            }
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, h.mime);
    } else if (req.body.json) {
        payload = utils::dump_compact(*req.body.json);
        has_payload = true;
    } else if (req.body.data) {
        payload = encode_pairs(e, *req.body.data);
        has_payload = true;
    } else if (req.body.content) {
        payload = *req.body.content;
        has_payload = true;
    }
    if (has_payload) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.data());
    }
    if (req.method == "GET" && !has_payload && !req.body.files) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        if (!has_payload && !req.body.files) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        }
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // Headers: the caller's, no "Expect: 100-continue", and no default Accept
    // beyond curl's own.
    for (const auto& [k, v] : req.headers) {
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        h.headers = curl_slist_append(h.headers, line.c_str());
    }
    h.headers = curl_slist_append(h.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);

    curl_multi_add_handle(h.multi, e);
    const auto idle_limit = [&](bool uploading) {
        double s = uploading ? req.timeout.write : req.timeout.read;
        return s;
    };
    bool connected = false;
    bool idle_timeout = false;
    bool idle_while_uploading = false;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(h.multi, &running);
        if (mc != CURLM_OK) {
            throw TransportError(TransportError::Kind::Other, curl_multi_strerror(mc));
        }
        if (ex.callback_error || ex.stopped) break;
        if (!running) {
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(h.multi, &left)) {
                if (m->msg == CURLMSG_DONE) result = m->data.result;
            }
            break;
        }
        if (ex.stop && *ex.stop && (*ex.stop)()) {
            ex.stopped = true;
            break;
        }
        if (!connected) {
            curl_off_t ct = 0;
            curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &ct);
            if (ct > 0) {
                connected = true;
                ex.last_activity = Clock::now();
            }
        } else {
            const bool uploading = !ex.upload_done && ex.status == 0;
            const double limit = idle_limit(uploading);
            if (limit > 0 &&
                std::chrono::duration<double>(Clock::now() - ex.last_activity).count() > limit) {
                idle_timeout = true;
                idle_while_uploading = uploading;
                break;
            }
        }
        int fds = 0;
        curl_multi_poll(h.multi, nullptr, 0, 20, &fds);
    }

    if (ex.callback_error) std::rethrow_exception(ex.callback_error);
    if (ex.stopped) return;
    if (idle_timeout) {
        throw TransportError(idle_while_uploading ? TransportError::Kind::WriteTimeout
                                                  : TransportError::Kind::ReadTimeout,
                             idle_while_uploading ? "timed out while sending the request"
                                                  : "timed out while reading the reply");
    }
    if (result != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
        curl_off_t ct = 0;
        curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &ct);
        std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(result);
        throw TransportError(kind_for(result, connected || ct > 0, os_errno), msg);
    }
    if (ex.streaming) {
        ex.deliver_head();
    } else {
        long code = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        ex.status = static_cast<int>(code);
    }
}

bool is_connect_failure(const TransportError& e) {
    return e.kind() == TransportError::Kind::ConnectError || e.kind() == TransportError::Kind::ConnectTimeout;
}

}  // namespace

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpReply perform(const TransportRequest& req) {
    for (int attempt = 0;; ++attempt) {
        Exchange ex;
        try {
            run_exchange(req, ex);
        } catch (const TransportError& e) {
            if (is_connect_failure(e) && attempt < req.connect_retries) continue;
            throw;
        }
        HttpReply r;
        r.status = ex.status;
        r.headers = std::move(ex.headers);
        r.body = std::move(ex.body);
        return r;
    }
}

void perform_stream(const TransportRequest& req, const std::function<void(const HttpReply&)>& on_head,
                    const std::function<void(std::string_view)>& on_data, const StopCheck& stop) {
    for (int attempt = 0;; ++attempt) {
        Exchange ex;
        ex.streaming = true;
        ex.on_head = &on_head;
        ex.on_data = &on_data;
        ex.stop = &stop;
        try {
            run_exchange(req, ex);
            return;
        } catch (const TransportError& e) {
            if (!ex.head_delivered && is_connect_failure(e) && attempt < req.connect_retries) continue;
            throw;
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-8

namespace {

// Length of a trailing sequence that is a valid but unfinished UTF-8
// character (0 when the text ends on a character boundary or on bytes that
// can never complete).
size_t incomplete_tail(std::string_view s) {
    const size_t n = s.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len <= back) return 0;
        if (back >= 2) {
            const auto c1 = static_cast<unsigned char>(s[n - back + 1]);
            if (c1 < lo || c1 > hi) return 0;
        }
        return back;
    }
    return 0;
}

}  // namespace

std::string Utf8Decoder::feed(std::string_view bytes) {
    std::string joined = carry_;
    joined.append(bytes);
    const size_t tail = incomplete_tail(joined);
    carry_.assign(joined, joined.size() - tail, tail);
    joined.resize(joined.size() - tail);
    return utils::to_valid_utf8(joined);
}

std::string Utf8Decoder::finish() {
    std::string r = utils::to_valid_utf8(carry_);
    carry_.clear();
    return r;
}

std::string utf8_repair(std::string_view bytes) { return utils::to_valid_utf8(bytes); }

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string charset_of(std::string_view content_type) {
    std::string ct = lower(content_type);
    auto p = ct.find("charset=");
    if (p == std::string::npos) return "";
    std::string v = ct.substr(p + 8);
    auto semi = v.find(';');
    if (semi != std::string::npos) v = v.substr(0, semi);
    v = trim_ascii(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace zephra::net
