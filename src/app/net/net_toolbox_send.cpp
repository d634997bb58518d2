// The request engine's plain calls: one attempt on the wire, and the loop
// around it (retries within the call's time, the one token refresh after
// HTTP 401, unwrapping) behind the verbs.

#include "app/net/net_toolbox.h"
#include "app/net/private/net_toolbox_p.h"

#include "app/net/net_transport.h"
#include "app/utils/json_text.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace zephra {

HttpReply _request_once(const NetToolbox& engine, const std::string& method, const std::string& url,
                        const RequestOptions& opts, const RequestBody& body, double time_left) {
    net::TransportRequest req;
    req.method = method;
    req.url = full_url(url, opts);
    req.headers = _prepare_headers(engine, opts, url);
    if (body.files) req.headers.erase("Content-Type");
    req.timeout = timeout_for(engine, opts);
    req.deadline = net::overall_deadline(req.timeout);
    if (time_left > 0 && (req.deadline <= 0 || time_left < req.deadline)) req.deadline = time_left;
    if (opts.params) req.params = *opts.params;
    req.body = body;
    return net::perform(req);
}

namespace {

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One call through the loop: its attempts, what the last one brought, and
// the time they have spent.
class SendCall {
public:
    SendCall(const NetToolbox& engine, const std::string& method, const std::string& url, RequestOptions& opts,
             const RequestBody& body)
        : engine_(engine), method_(method), url_(url), opts_(opts), M_(upper(method)), full_(full_url(url, opts)),
          wire_(body),
          // The whole call's time on the wire: the time-out's limit for one
          // whole exchange, shared by every attempt (the retries' waits come
          // on top). A server that sends a byte now and then would otherwise
          // keep each of the attempts going up to its own limit.
          budget_(net::overall_deadline(timeout_for(engine, opts))) {
        if (!body.files) wire_.json = _prepare_json_body(body.json, opts);  // once per call
    }

    SendResult run();

private:
    void _attempt();
    double _time_left() const { return budget_ - spent_; }
    // An attempt cut off at the limit may stop a hair before it: what is
    // left then is too little for another attempt.
    bool _out_of_time() const { return budget_ > 0 && _time_left() <= 0.05 * budget_; }
    bool _try_retry(const std::string& reason);
    void _after_transport_failure();
    void _after_error_reply();

    const NetToolbox& engine_;
    const std::string& method_;
    const std::string& url_;
    RequestOptions& opts_;
    const std::string M_;
    const std::string full_;
    RequestBody wire_;
    const double budget_;
    double spent_ = 0;
    CallState state_;
    std::optional<HttpReply> reply_;
    std::exception_ptr failure_;
};

SendResult SendCall::run() {
    _attempt();
    for (;;) {
        if (failure_) {
            _after_transport_failure();
            _attempt();
            continue;
        }
        const int S = reply_->status;
        if (S >= 200 && S <= 299) {
            if (opts_.raw_response) return *reply_;
            return _unwrap(*reply_, opts_);
        }
        if (!opts_.raise_on_http_error && opts_.raw_response) return *reply_;
        _after_error_reply();
        _attempt();
    }
}

void SendCall::_attempt() {
    reply_.reset();
    failure_ = nullptr;
    const auto started = std::chrono::steady_clock::now();
    try {
        reply_ = _request_once(engine_, method_, url_, opts_, wire_, budget_ > 0 ? _time_left() : 0);
    } catch (const TransportError&) {
        failure_ = std::current_exception();
    }
    spent_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

bool SendCall::_try_retry(const std::string& reason) {
    if (opts_.no_retry || !_can_retry(engine_, opts_, state_) || _out_of_time()) return false;
    _retry_wait(engine_, opts_, state_, "Retrying", reason);
    return true;
}

// A transport failure: a retry after its wait, or the call's error with the
// failure nested.
void SendCall::_after_transport_failure() {
    try {
        std::rethrow_exception(failure_);
    } catch (const TransportError& e) {
        if (!e.retryable()) std::throw_with_nested(AuthError(network_failure_message(), 0));
        if (opts_.no_retry) std::throw_with_nested(AuthError(network_failure_message(), 0));
        if (_out_of_time()) {
            _log_error("[NetToolbox] Call time-out reached (network): " + M_ + " " + full_ + " " + e.what());
            std::throw_with_nested(AuthError(network_failure_message(), 0));
        }
        if (!_try_retry(std::string("error=") + e.what())) {
            _log_error("[NetToolbox] Max retries exceeded (network): " + M_ + " " + full_ + " " + e.what());
            std::throw_with_nested(AuthError(network_failure_message(), 0));
        }
    }
}

// An error reply: the token refresh after 401, a retry after 429 or 5xx
// (both return for another attempt), or the call's error.
void SendCall::_after_error_reply() {
    const int S = reply_->status;
    Json err_body = _parse_error_body(*reply_);
    const std::string err_msg = _error_message(err_body, S);
    std::string rid = reply_->header("x-request-id");
    if (rid.empty()) rid = "-";
    _log_error("[NetToolbox] Request failed: " + M_ + " " + full_ + " status=" + std::to_string(S) +
               " request_id=" + rid + " body=" + utils::dump_text(err_body));

    if (S == 401) {
        refresh_after_401(opts_, state_, err_msg, err_body);
        return;
    }
    if ((S == 429 || S >= 500) && !opts_.no_retry) {
        if (_try_retry("status=" + std::to_string(S))) return;
        _log_error("[NetToolbox] Max retries exceeded: " + M_ + " " + full_ + " status=" + std::to_string(S));
    }
    if (S < 400 || S >= 500) _log_error("[net_toolbox] " + M_ + " " + full_ + " " + err_msg);
    throw AuthError(err_msg, S, err_body);
}

Json result_as_json(SendResult&& r) {
    if (auto* j = std::get_if<Json>(&r)) return std::move(*j);
    if (auto* t = std::get_if<std::string>(&r)) return Json(std::move(*t));
    throw std::logic_error("raw replies are returned by _send only");
}

}  // namespace

SendResult _send(const NetToolbox& engine, const std::string& method, const std::string& url, RequestOptions& opts,
                 const RequestBody& body) {
    return SendCall(engine, method, url, opts, body).run();
}

Json NetToolbox::get(const std::string& url, RequestOptions opts) {
    return result_as_json(_send(*this, "GET", url, opts, {}));
}

Json NetToolbox::post(const std::string& url, const std::optional<Json>& json, RequestOptions opts,
                      std::optional<std::vector<FilePart>> files) {
    RequestBody b;
    b.json = json;
    b.files = std::move(files);
    return result_as_json(_send(*this, "POST", url, opts, b));
}

Json NetToolbox::put(const std::string& url, const std::optional<Json>& json, RequestOptions opts) {
    RequestBody b;
    b.json = json;
    return result_as_json(_send(*this, "PUT", url, opts, b));
}

Json NetToolbox::del(const std::string& url, const std::optional<Json>& json, RequestOptions opts) {
    RequestBody b;
    b.json = json;
    return result_as_json(_send(*this, "DELETE", url, opts, b));
}

}  // namespace zephra
