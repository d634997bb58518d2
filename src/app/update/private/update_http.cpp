#include "app/update/private/update_http.h"

#include <QUrl>

#include "app/utils/ascii.h"

namespace zephra::update::detail {

namespace {

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

TransportError refused(const std::string& why) {
    return TransportError(TransportError::Kind::Other, why);
}

}  // namespace

bool is_loopback_host(std::string_view h) {
    return h.empty() || h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "0.0.0.0";
}

std::string redirect_target(const std::string& from, const std::string& location) {
    const QUrl base(QString::fromStdString(from));
    const QUrl next = base.resolved(QUrl(QString::fromStdString(location)));
    if (!next.isValid() || next.host().isEmpty()) throw refused("redirect to an invalid address: " + location);
    const std::string scheme = utils::ascii_lower(next.scheme().toStdString());
    const std::string target = next.toString(QUrl::FullyEncoded).toStdString();
    if (scheme == "https") return target;
    if (scheme == "http" && is_loopback_host(utils::ascii_lower(base.host().toStdString())) &&
        is_loopback_host(utils::ascii_lower(next.host().toStdString())))
        return target;
    throw refused("redirect to a non-https address refused: " + target);
}

HttpReply perform_following(net::TransportRequest req) {
    req.max_redirects = 0;
    for (int hop = 0;; ++hop) {
        HttpReply reply = net::perform(req);
        const std::string location = reply.header("location");
        if (!is_redirect(reply.status) || location.empty()) return reply;
        if (hop >= kMaxRedirects) throw refused("too many redirects");
        req.url = redirect_target(req.url, location);
        req.params.clear();
        if (reply.status == 303 && req.method != "HEAD") req.method = "GET";
    }
}

void stream_following(net::TransportRequest req, const std::function<void(const HttpReply&)>& on_head,
                      const std::function<void(std::string_view)>& on_data, std::string* final_url) {
    req.max_redirects = 0;
    for (int hop = 0;; ++hop) {
        std::string location;
        bool redirected = false;
        net::perform_stream(
            req,
            [&](const HttpReply& head) {
                location = head.header("location");
                redirected = is_redirect(head.status) && !location.empty();
                if (!redirected) on_head(head);
            },
            [&](std::string_view piece) {
                if (!redirected) on_data(piece);
            },
            [&] { return redirected; });
        if (!redirected) {
            if (final_url) *final_url = req.url;
            return;
        }
        if (hop >= kMaxRedirects) throw refused("too many redirects");
        req.url = redirect_target(req.url, location);
        req.params.clear();
    }
}

}  // namespace zephra::update::detail
