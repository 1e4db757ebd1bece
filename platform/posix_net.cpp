// TCP on the loopback interface, for the app window's control server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace sorvel::platform {
namespace {

// After running out of descriptors or memory, before the next accept.
constexpr std::chrono::milliseconds kAcceptBackoff{10};

Error netError(const std::string& what, int err) { return Error::plain(what + ": " + std::strerror(err)); }

// Handles are kept as intptr_t; here they hold a file descriptor, so narrowing one back to int
// loses nothing. A negative one means no socket.
int fdOf(std::intptr_t h) { return static_cast<int>(h); }

// Failure, or an address that isn't IPv4, gives an empty text and port -1, which onLoopback
// catches with its port check.
std::pair<std::string, int> addressOf(int fd, bool local) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
                         : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN] = {};
    if (rc != 0 || a.sin_family != AF_INET || !::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return {"", -1};
    // The port arrives in network byte order: 8080 is stored as bytes 1F 90, which a little-endian
    // machine would read as 36895 without ntohs.
    return {text, ntohs(a.sin_port)};
}

}  // namespace

// ------------------------------------------------------------ connection

TcpConnection::TcpConnection(TcpConnection&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

TcpConnection& TcpConnection::operator=(TcpConnection&& o) noexcept {
    // Without this test, assigning an object to itself would close its own socket and leave it
    // empty.
    if (this != &o) {
        if (handle_ >= 0) ::close(fdOf(handle_));
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    if (handle_ >= 0) ::close(fdOf(handle_));
}

// The limit covers only the wait for the first bytes; without one, recv blocks until something
// comes. n must be above 0, since recv with no room also returns 0, which is reported here as End.
TcpConnection::ReadOutcome TcpConnection::read(char* buffer, std::size_t n,
                                               std::optional<std::chrono::milliseconds> limit) {
    const int fd = fdOf(handle_);
    if (limit) {
        const auto deadline = std::chrono::steady_clock::now() + *limit;
        for (;;) {
            // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired. A
            // limit of 0 gives TimedOut without looking at the socket.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {ReadStatus::TimedOut, 0};
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
            // A hang-up or socket error also ends the wait; recv below then tells which it is. On
            // 0 the loop works out the time left again, as the wait may have been clamped to
            // INT_MAX.
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return {ReadStatus::Failed, 0};
        }
    }
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, n, 0);
        if (got > 0) return {ReadStatus::Data, static_cast<std::size_t>(got)};
        if (got == 0) return {ReadStatus::End, 0};
        if (errno != EINTR) return {ReadStatus::Failed, 0};
    }
}

// Also true at end of stream or on an error, so a following read won't block but may bring no
// data.
bool TcpConnection::readable() const {
    pollfd p{fdOf(handle_), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

MaybeError TcpConnection::sendAll(std::string_view data) {
    while (!data.empty()) {
        // send may take only part: of 10 bytes it takes 4, and the next round offers the other 6.
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fdOf(handle_), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return netError("send", errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void TcpConnection::endSending() { ::shutdown(fdOf(handle_), SHUT_WR); }

// Wakes a thread blocked in read but keeps the descriptor open, so its number can't be reused
// while that thread still holds it.
void TcpConnection::interrupt() const { ::shutdown(fdOf(handle_), SHUT_RDWR); }

std::pair<std::string, int> TcpConnection::localAddress() const { return addressOf(fdOf(handle_), true); }

std::pair<std::string, int> TcpConnection::peerAddress() const { return addressOf(fdOf(handle_), false); }

// -------------------------------------------------------------- listener

TcpListener::TcpListener(TcpListener&& o) noexcept : handle_(o.handle_), port_(o.port_) { o.handle_ = -1; }

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        if (handle_ >= 0) ::close(fdOf(handle_));
        handle_ = o.handle_;
        port_ = o.port_;
        o.handle_ = -1;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (handle_ >= 0) ::close(fdOf(handle_));
}

Result<TcpListener> TcpListener::onLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return netError("socket", errno);
    TcpListener l;
    // The listener owns the descriptor from here, so each early return below closes it.
    l.handle_ = fd;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which is read back after listen.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return netError("bind 127.0.0.1", errno);
    if (::listen(fd, SOMAXCONN) != 0) return netError("listen 127.0.0.1", errno);
    l.port_ = addressOf(fd, true).second;
    if (l.port_ <= 0) return Error::plain("listen 127.0.0.1: no port");
    return l;
}

Result<TcpConnection> TcpListener::accept(bool* retry) {
    *retry = false;
    const int fd = ::accept4(fdOf(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return TcpConnection(fd);
    }
    // Saved at once, because the sleep below may overwrite errno before the message is built.
    const int e = errno;
    switch (e) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
            *retry = true;  // that one connection failed, not the listener
            break;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // The waiting connection stays queued, so an immediate retry would fail again and
            // spin; the pause holds that to about 100 tries a second.
            std::this_thread::sleep_for(kAcceptBackoff);
            *retry = true;
            break;
        default: break;
    }
    return netError("accept", e);
}

// Takes effect only if set before bind. It lets a port with old connections in TIME_WAIT be bound
// again, while Linux still refuses one that another socket listens on.
void reuseAddressAlone(std::intptr_t socket) {
    const int yes = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Every socket sharing the port must set this before its own bind, so a failure is reported here.
MaybeError sharePort(std::intptr_t socket) {
    const int yes = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0)
        return netError("SO_REUSEPORT", errno);
    return {};
}

void widenAcceptQueue(std::intptr_t socket) {
    // Listening again on a listening socket changes only its queue.
    ::listen(static_cast<int>(socket), SOMAXCONN);
}

}  // namespace sorvel::platform
