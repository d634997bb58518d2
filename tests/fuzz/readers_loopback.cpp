// Connections to the loopback servers of the readers under test.
#include "readers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zephra::fuzz {

bool send_loopback_request(int port, const std::string& request) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("no socket");
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        const int error = errno;
        ::close(fd);
        // Nobody listens, or the listener closed while the connection
        // waited for it to be taken.
        if (error == ECONNREFUSED || error == ECONNRESET) return false;
        // A signal of the fuzzer's timer, or every port of the loopback
        // address waiting after thousands of connections a second: again.
        if ((error != EINTR && error != EADDRNOTAVAIL) || attempt >= 100)
            throw std::runtime_error(std::string("the loopback server refused a connection: ") + std::strerror(error));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may answer and close before reading all
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    ::close(fd);
    return true;
}

}  // namespace zephra::fuzz
