#include "app/net/private/curl_exchange.h"

#include "app/net/body_text.h"
#include "app/net/form_encoding.h"
#include "app/utils/json_text.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace zephra::net::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The exchange as libcurl's callbacks see it.
struct Transfer {
    CURL* easy = nullptr;
    ExchangeState* state = nullptr;
    std::exception_ptr callback_error;
    // idle tracking
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_ul = 0;
    curl_off_t last_dl = 0;
    bool upload_done = false;

    void deliver_head() {
        if (state->head_delivered) return;
        state->head_delivered = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        state->reply.status = static_cast<int>(code);
        if (state->origin) {
            char* url = nullptr;
            curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
            state->origin->url = url ? url : "";
            state->origin->reason = state->reason;
        }
        if (state->on_head && *state->on_head) (*state->on_head)(state->reply);
    }

    bool stop_asked() const { return state->stop && *state->stop && (*state->stop)(); }
};

std::string trim_ascii(std::string_view s) {
    size_t b = 0, e = s.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    t->last_activity = Clock::now();
    HttpReply& reply = t->state->reply;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after 1xx or a redirect) starts a new block.
        reply.headers.clear();
        t->state->reason.clear();
        const auto sp1 = line.find(' ');
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) t->state->reason = trim_ascii(line.substr(sp2 + 1));
        return len;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        reply.headers.emplace_back(utils::ascii_lower(trim_ascii(line.substr(0, colon))),
                                   trim_ascii(line.substr(colon + 1)));
    return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->last_activity = Clock::now();
    ExchangeState& st = *t->state;
    if (!st.streaming) {
        st.reply.body.append(data, len);
        return len;
    }
    try {
        t->deliver_head();
        if (t->stop_asked()) {
            st.stopped = true;
            return 0;
        }
        if (len) (*st.on_data)(std::string_view(data, len));
        if (t->stop_asked()) {
            st.stopped = true;
            return 0;
        }
    } catch (...) {
        t->callback_error = std::current_exception();
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (ulnow != t->last_ul || dlnow != t->last_dl) {
        t->last_ul = ulnow;
        t->last_dl = dlnow;
        t->last_activity = Clock::now();
    }
    t->upload_done = ultotal <= 0 || ulnow >= ultotal;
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

void set_target(CURL* e, const TransportRequest& req, char* errbuf) {
    std::string url = req.url;
    if (!req.params.empty()) {
        url += (url.find('?') == std::string::npos) ? "?" : "&";
        url += form_encode_pairs(req.params);
    }
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());  // libcurl copies the text
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (req.max_redirects > 0) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (!req.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.user_agent.c_str());
    if (req.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (!req.trust_env) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (req.timeout.connect > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout.connect * 1000));
    if (req.deadline > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.deadline * 1000));
    if (req.receive_buffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, req.receive_buffer);
}

void set_callbacks(CURL* e, Transfer& t) {
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
}

// The body and the method. `payload` must outlive the transfer.
void set_body(CURL* e, const TransportRequest& req, CurlHandles& h, std::string& payload) {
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
        payload = json_body_text(*req.body.json);
        has_payload = true;
    } else if (req.body.data) {
        payload = form_encode_pairs(*req.body.data);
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
}

// The caller's headers, no "Expect: 100-continue", and no default Accept
// beyond libcurl's own.
void set_headers(CURL* e, const TransportRequest& req, CurlHandles& h) {
    for (const auto& [k, v] : req.headers) {
        const std::string line = v.empty() ? k + ";" : k + ": " + v;
        h.headers = curl_slist_append(h.headers, line.c_str());
    }
    h.headers = curl_slist_append(h.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
}

struct LoopEnd {
    CURLcode result = CURLE_OK;
    bool connected = false;
    bool idle_timeout = false;
    bool idle_while_uploading = false;
};

// Drives the transfer until it ends, a callback fails, a stop is asked or
// the connection stays idle past its phase's limit.
LoopEnd drive(const TransportRequest& req, CurlHandles& h, Transfer& t) {
    LoopEnd end;
    ExchangeState& st = *t.state;
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(h.multi, &running);
        if (mc != CURLM_OK) throw TransportError(TransportError::Kind::Other, curl_multi_strerror(mc));
        if (t.callback_error || st.stopped) break;
        if (!running) {
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(h.multi, &left))
                if (m->msg == CURLMSG_DONE) end.result = m->data.result;
            break;
        }
        if (t.stop_asked()) {
            st.stopped = true;
            break;
        }
        if (!end.connected) {
            curl_off_t ct = 0;
            curl_easy_getinfo(h.easy, CURLINFO_CONNECT_TIME_T, &ct);
            if (ct > 0) {
                end.connected = true;
                t.last_activity = Clock::now();
            }
        } else {
            const bool uploading = !t.upload_done && st.reply.status == 0;
            const double limit = uploading ? req.timeout.write : req.timeout.read;
            if (limit > 0 && std::chrono::duration<double>(Clock::now() - t.last_activity).count() > limit) {
                end.idle_timeout = true;
                end.idle_while_uploading = uploading;
                break;
            }
        }
        int fds = 0;
        curl_multi_poll(h.multi, nullptr, 0, 20, &fds);
    }
    return end;
}

}  // namespace

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void run_exchange(const TransportRequest& req, ExchangeState& state) {
    ensure_curl_global();
    CurlHandles h;
    h.easy = curl_easy_init();
    h.multi = curl_multi_init();
    if (!h.easy || !h.multi) throw TransportError(TransportError::Kind::Other, "cannot create an HTTP client");
    Transfer t;
    t.easy = h.easy;
    t.state = &state;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string payload;
    set_target(h.easy, req, errbuf);
    set_callbacks(h.easy, t);
    set_body(h.easy, req, h, payload);
    set_headers(h.easy, req, h);
    curl_multi_add_handle(h.multi, h.easy);

    const LoopEnd end = drive(req, h, t);
    if (t.callback_error) std::rethrow_exception(t.callback_error);
    if (state.stopped) return;
    if (end.idle_timeout) {
        throw TransportError(
            end.idle_while_uploading ? TransportError::Kind::WriteTimeout : TransportError::Kind::ReadTimeout,
            end.idle_while_uploading ? "timed out while sending the request" : "timed out while reading the reply");
    }
    if (end.result != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(h.easy, CURLINFO_OS_ERRNO, &os_errno);
        curl_off_t ct = 0;
        curl_easy_getinfo(h.easy, CURLINFO_CONNECT_TIME_T, &ct);
        const std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(end.result);
        throw TransportError(kind_for(end.result, end.connected || ct > 0, os_errno), msg);
    }
    t.deliver_head();
}

}  // namespace zephra::net::detail
