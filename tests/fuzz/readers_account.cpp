// The account's readers of what the identity provider hands over (access
// tokens and their claims, the user record) and of what reaches the sign-in
// listener (requests from the browser or any local process).

#include "readers.h"

#include "app/account/auth_internal.h"
#include "app/utils/json_parse.h"

#include <QByteArray>
#include <QUrl>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace zephra::fuzz {

void feed_account_token(std::string_view bytes) {
    // A token as given; claims, also sealed into a token of their own; a
    // user record.
    const auto pieces = split_pieces(bytes, 3);
    const QByteArray claims_b64 = QByteArray::fromStdString(pieces[1]).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const std::string sealed = "eyJhbGciOiJub25lIn0." + claims_b64.toStdString() + ".sig";
    std::optional<Json> userinfo;
    try {
        userinfo = utils::parse_json_limited(pieces[2]);
    } catch (const Json::parse_error&) {
    }
    for (const std::string& token : {pieces[0], sealed}) {
        (void)auth::_looks_like_jwt(token);
        (void)auth::_identity_from_jwt(auth::_jwt_claims(token));
        (void)auth::_token_exp(token);
        (void)auth::_is_expired(token, 60);
        (void)auth::_is_expired(token, -5);
        (void)auth::_resolve_identity(token, userinfo, "user", "");
    }
    if (userinfo) (void)auth::detail::expiry_from(*userinfo);
}

namespace {

constexpr char kFuzzState[] = "fuzz-state";
constexpr char kFuzzAuthorize[] = "http://127.0.0.1:9/oidc/auth?state=fuzz-state";

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A sign-in waiting on one loopback port of this process. A request that
// ends the wait (a redirect with the state and cookie, a spent start link)
// gets a new wait on the same port before the next input.
struct LiveSignIn {
    int port = -1;
    std::string opener_nonce;
    std::string cookie;  // "zephra_sign_in=<value>", learnt through the copy link
    std::future<auth::AuthResult> wait;

    void start() {
        if (port < 0) port = free_loopback_port();
        if (port < 0) throw std::runtime_error("no free loopback port");
        const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";
        auto listening = std::make_shared<std::promise<auth::StartLinks>>();
        wait = std::async(std::launch::async, [redirect, listening] {
            return auth::_wait_for_code(redirect, kFuzzAuthorize, kFuzzState, 3600,
                                        [listening](const auth::StartLinks& l) { listening->set_value(l); });
        });
        auto links_future = listening->get_future();
        if (links_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("the sign-in listener did not start: " + wait.get().second);
        const auth::StartLinks links = links_future.get();
        opener_nonce = links.for_opener.substr(links.for_opener.find("?n=") + 3);
        // The copy link is spent here, so that inputs can name its cookie.
        const QUrl copy(QString::fromStdString(links.for_copying));
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get((copy.path() + "?" + copy.query(QUrl::FullyEncoded)).toStdString());
        if (!r || r->status != 302) throw std::runtime_error("the start link did not lead on");
        const std::string set = r->get_header_value("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
    }
    // A new wait when the last one has ended (within `patience`).
    void ensure(std::chrono::milliseconds patience) {
        if (wait.valid() && wait.wait_for(patience) != std::future_status::ready) return;
        if (wait.valid()) (void)wait.get();
        start();
    }
};

LiveSignIn& live_sign_in() {
    static LiveSignIn* live = [] {
        auto* l = new LiveSignIn;
        // Before the account module's own statics go at exit: the wait ends
        // and its listener is joined.
        std::atexit([] {
            auth::cancel_browser_login();
            LiveSignIn& l = live_sign_in();
            if (l.wait.valid()) l.wait.wait();
        });
        return l;
    }();
    return *live;
}


void replace_all(std::string& text, std::string_view what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

void feed_sign_in_listener(std::string_view bytes) {
    // The bytes of one connection to the listener of a waiting sign-in, as a
    // browser or any local process writes them. "PORT", "NONCE", "STATE"
    // and "COOKIE" stand for the listener's port, the opener's start-link
    // nonce, the sign-in's state and its cookie ("zephra_sign_in=..."),
    // which change from run to run.
    (void)auth::_cookie_header_has(bytes, "zephra_sign_in", "v4lue");
    LiveSignIn& live = live_sign_in();
    live.ensure(std::chrono::milliseconds(0));
    std::string request(bytes);
    replace_all(request, "PORT", std::to_string(live.port));
    replace_all(request, "NONCE", live.opener_nonce);
    replace_all(request, "STATE", kFuzzState);
    replace_all(request, "COOKIE", live.cookie);
    if (!send_loopback_request(live.port, request)) {
        // The request before ended the wait and its listener is gone.
        live.ensure(std::chrono::seconds(5));
        if (!send_loopback_request(live.port, request)) throw std::runtime_error("the sign-in listener does not listen");
    }
}

}  // namespace zephra::fuzz
