#include "app/net/net_transport.h"

#include "app/net/private/curl_exchange.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"

namespace zephra::net {

namespace {

bool is_connect_failure(const TransportError& e) {
    return e.kind() == TransportError::Kind::ConnectError || e.kind() == TransportError::Kind::ConnectTimeout;
}

}  // namespace

double overall_deadline(const Timeout& t) {
    if (t.connect <= 0 || t.write <= 0 || t.read <= 0) return 0;
    return t.connect + t.write + 2 * t.read;
}

double stall_limit(const Timeout& t) { return t.read > 0 ? 2 * t.read : 0; }

HttpReply perform(const TransportRequest& req) {
    for (int attempt = 0;; ++attempt) {
        detail::ExchangeState state;
        try {
            detail::run_exchange(req, state);
        } catch (const TransportError& e) {
            if (is_connect_failure(e) && attempt < req.connect_retries) continue;
            throw;
        }
        return std::move(state.reply);
    }
}

void perform_stream(const TransportRequest& req, const std::function<void(const HttpReply&)>& on_head,
                    const std::function<void(std::string_view)>& on_data, const StopCheck& stop,
                    ReplyOrigin* origin) {
    for (int attempt = 0;; ++attempt) {
        detail::ExchangeState state;
        state.streaming = true;
        state.on_head = &on_head;
        state.on_data = &on_data;
        state.stop = &stop;
        state.origin = origin;
        try {
            detail::run_exchange(req, state);
            return;
        } catch (const TransportError& e) {
            if (!state.head_delivered && is_connect_failure(e) && attempt < req.connect_retries) continue;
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
    std::string ct = utils::ascii_lower(content_type);
    auto p = ct.find("charset=");
    if (p == std::string::npos) return "";
    std::string v = ct.substr(p + 8);
    auto semi = v.find(';');
    if (semi != std::string::npos) v = v.substr(0, semi);
    const auto b = v.find_first_not_of(" \t\r\n");
    v = b == std::string::npos ? std::string() : v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace zephra::net
