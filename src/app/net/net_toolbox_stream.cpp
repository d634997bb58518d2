// The request engine's streamed POST: the reply's text handed to the
// consumer as it arrives, with the plain calls' retries and token refresh
// as long as no text has reached the consumer.

#include "app/net/net_toolbox.h"
#include "app/net/private/net_toolbox_p.h"

#include "app/net/net_transport.h"
#include "app/utils/json_text.h"
#include "app/utils/numfmt.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

namespace zephra {

namespace {

enum class Next { attempt_again, stop };

// What one streamed POST keeps across its attempts.
struct StreamCall {
    const NetToolbox& engine;
    const std::string& url;
    const std::string full;
    const std::optional<Json> json_body;  // prepared once per call
    const Timeout timeout;
    const ChunkSink& sink;
    const StopCheck& stop;
    CallState state;
    bool handed_out = false;  // a chunk reached the consumer in this call

    // A stop ends the call where it stands, also between attempts: before a
    // retry's wait, during it (the sleeper is woken) and before connecting.
    bool stopped() const { return stop && stop(); }
};

// One attempt's reply as it arrives: after a success head its text goes to
// the consumer chunk by chunk; an error reply's bytes are kept for judging.
class StreamAttempt {
public:
    explicit StreamAttempt(StreamCall& call) : call_(call), stall_s_(net::stall_limit(call.timeout)) {}

    void on_head(const HttpReply& h) {
        head_ = h;
        success_ = h.status >= 200 && h.status <= 299;
        const std::string cs = net::charset_of(h.header("content-type"));
        latin1_ = cs == "iso-8859-1" || cs == "latin-1" || cs == "latin1";
    }

    void on_data(std::string_view bytes) {
        const auto now = std::chrono::steady_clock::now();
        if (bytes.find('\n') != std::string_view::npos) {
            last_line_end_ = now;
        } else if (stall_s_ > 0 && std::chrono::duration<double>(now - last_line_end_).count() > stall_s_) {
            throw TransportError(TransportError::Kind::ReadTimeout,
                                 "the stream completed no line for " + utils::format_float(stall_s_) + " s");
        }
        if (!success_) {
            err_bytes_.append(bytes);
            return;
        }
        std::string text = latin1_ ? net::latin1_to_utf8(bytes) : decoder_.feed(bytes);
        if (!text.empty()) {
            call_.handed_out = true;
            call_.sink(text);
        }
    }

    // The end of a successful body: what the decoder still holds.
    void finish() {
        std::string tail = decoder_.finish();
        if (!tail.empty()) call_.sink(tail);
    }

    bool success() const { return success_; }
    bool error_reply_began() const { return head_ && !success_; }
    // The error reply (or a redirect, which a stream does not follow) with
    // the body bytes that came.
    HttpReply error_reply() {
        HttpReply reply = *head_;
        reply.body = std::move(err_bytes_);
        return reply;
    }

private:
    StreamCall& call_;
    std::optional<HttpReply> head_;
    bool success_ = false;
    bool latin1_ = false;
    std::string err_bytes_;
    net::Utf8Decoder decoder_;
    const double stall_s_;
    std::chrono::steady_clock::time_point last_line_end_ = std::chrono::steady_clock::now();
};

// The request of one attempt; the headers (and the bearer token) are taken
// anew each time.
net::TransportRequest stream_request(const StreamCall& call, const RequestOptions& opts) {
    net::TransportRequest req;
    req.method = "POST";
    req.url = call.full;
    req.headers = _prepare_headers(call.engine, opts, call.url);
    req.timeout = call.timeout;
    if (opts.params) req.params = *opts.params;
    req.body.json = call.json_body;
    return req;
}

// A transport failure with no error reply under way: another attempt, a
// stop, or the call's error (raised here, the failure nested). Called from
// the handler of that failure.
Next after_stream_failure(StreamCall& call, const RequestOptions& opts, const TransportError& e) {
    if (!e.retryable()) std::throw_with_nested(AuthError(network_failure_message(), 0));
    if (call.handed_out) {
        // Text already reached the consumer: a repeat would show (and bill)
        // the reply twice, so the stream ends here.
        _log_error("[NetToolbox] Stream broken after data: POST " + call.full + " " + e.what());
        std::throw_with_nested(AuthError(network_failure_message(), 0));
    }
    if (opts.no_retry) std::throw_with_nested(AuthError(network_failure_message(), 0));
    if (_can_retry(call.engine, opts, call.state)) {
        if (call.stopped()) return Next::stop;
        _retry_wait(call.engine, opts, call.state, "Stream retry", "POST " + call.full + " error=" + e.what(),
                    call.stop);
        return Next::attempt_again;
    }
    _log_error("[NetToolbox] Stream max retries exceeded (network): POST " + call.full + " " + e.what());
    std::throw_with_nested(AuthError(network_failure_message(), 0));
}

// An error reply: the token refresh after 401, a retry after 429 or 5xx,
// a stop, or the call's error.
Next after_stream_error_reply(StreamCall& call, RequestOptions& opts, const HttpReply& reply) {
    const int S = reply.status;
    const Json body = _parse_error_body(reply);
    const std::string err_msg = _error_message(body, S);
    if (S == 401) {
        refresh_after_401(opts, call.state, err_msg, body);
        return Next::attempt_again;
    }
    if ((S == 429 || S >= 500) && !opts.no_retry) {
        if (_can_retry(call.engine, opts, call.state)) {
            if (call.stopped()) return Next::stop;
            _retry_wait(call.engine, opts, call.state, "Stream retry",
                        "POST " + call.full + " status=" + std::to_string(S), call.stop);
            return Next::attempt_again;
        }
        _log_error("[NetToolbox] Stream max retries exceeded: POST " + call.full + " status=" + std::to_string(S));
    }
    _log_error("[NetToolbox] Stream request failed: POST " + call.full + " status=" + std::to_string(S) +
              " body=" + utils::dump_text(body));
    throw AuthError(err_msg, S, body);
}

}  // namespace

void NetToolbox::stream_post(const std::string& url, const std::optional<Json>& json, RequestOptions opts,
                             const ChunkSink& sink, const StopCheck& stop) {
    StreamCall call{*this, url, full_url(url, opts), _prepare_json_body(json, opts), timeout_for(*this, opts),
                    sink, stop, CallState{}, false};
    for (;;) {
        if (call.stopped()) return;
        const net::TransportRequest req = stream_request(call, opts);
        StreamAttempt attempt(call);
        try {
            net::perform_stream(
                req, [&](const HttpReply& h) { attempt.on_head(h); },
                [&](std::string_view bytes) { attempt.on_data(bytes); }, stop);
            if (call.stopped()) return;
            if (attempt.success()) {
                attempt.finish();
                return;
            }
        } catch (const TransportError& e) {
            // A failure while an error body was read is judged on what came.
            if (!attempt.error_reply_began()) {
                if (after_stream_failure(call, opts, e) == Next::stop) return;
                continue;
            }
        }
        if (after_stream_error_reply(call, opts, attempt.error_reply()) == Next::stop) return;
    }
}

}  // namespace zephra
