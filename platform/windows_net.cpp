// TCP on the loopback interface, for the app window's control server.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows_internal.h"

#include <mutex>
#include <thread>

namespace sorvel::platform {
namespace {

// After running out of buffers, before the next accept.
constexpr std::chrono::milliseconds kAcceptBackoff{10};
constexpr std::intptr_t kNoSocket = -1;  // INVALID_SOCKET as our handle value

// Winsock's error numbers are ordinary system error codes, so the shared helper can give their
// text.
Error netError(const std::string& what, int err) { return win::sysError(what, static_cast<DWORD>(err)); }

SOCKET sockOf(std::intptr_t h) { return static_cast<SOCKET>(h); }

// Winsock must be started before a process makes its first socket; call_once also holds a second
// thread back until the first has finished starting it.
void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// The IPv4 address as text with the port in host byte order: port bytes 0x1F 0x90 come back as
// 8080. A failed lookup or another address family gives an empty text and -1, which onLoopback
// relies on to notice a missing port.
std::pair<std::string, int> addressOf(SOCKET s, bool local) {
    sockaddr_in a{};
    int len = sizeof a;
    const int rc = local ? ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len)
                         : ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN] = {};
    if (rc != 0 || a.sin_family != AF_INET || !::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return {"", -1};
    return {text, ntohs(a.sin_port)};
}

// Resets the caller's handle, so that a second call does nothing instead of closing an unrelated
// socket that has since been given the same value.
void closeSocket(std::intptr_t& h) {
    if (h != kNoSocket) ::closesocket(sockOf(h));
    h = kNoSocket;
}

}  // namespace

TcpConnection::TcpConnection(TcpConnection&& o) noexcept : handle_(o.handle_) { o.handle_ = kNoSocket; }

TcpConnection& TcpConnection::operator=(TcpConnection&& o) noexcept {
    if (this != &o) {
        closeSocket(handle_);
        handle_ = o.handle_;
        o.handle_ = kNoSocket;
    }
    return *this;
}

TcpConnection::~TcpConnection() { closeSocket(handle_); }

// With a limit, polls until something arrives and only then calls recv; without one, recv itself
// blocks. A limit of zero gives TimedOut even if data is waiting. `n` must be above zero, since a
// recv of no bytes returns 0 and would be reported as End.
TcpConnection::ReadOutcome TcpConnection::read(char* buffer, std::size_t n, std::optional<std::chrono::milliseconds> limit) {
    const SOCKET s = sockOf(handle_);
    if (limit) {
        const auto deadline = std::chrono::steady_clock::now() + *limit;
        for (;;) {
            // Rounded up, so that 0.4 ms left still waits 1 ms; cut down to 0 it would time out
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {ReadStatus::TimedOut, 0};
            WSAPOLLFD p{s, POLLRDNORM, 0};
            // WSAPoll takes an int, so a longer limit is waited out in slices: a result of 0 goes
            // round again and the deadline decides.
            const int r = ::WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left.count(), 0x7fffffff)));
            // A hangup or socket error also counts as ready; the recv below tells which it is.
            if (r > 0) break;
            if (r < 0) return {ReadStatus::Failed, 0};
        }
    }
    const int got = ::recv(s, buffer, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    if (got > 0) return {ReadStatus::Data, static_cast<std::size_t>(got)};
    if (got == 0) return {ReadStatus::End, 0};
    return {ReadStatus::Failed, 0};
}

// Asks without waiting. True also when the peer has closed or the connection has failed, so it
// does not promise data.
bool TcpConnection::readable() const {
    WSAPOLLFD p{sockOf(handle_), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, 0) > 0;
}

// send may take only part of the data, so the loop drops what went out and goes on with the rest.
// After an error, some of the data may already have been sent.
MaybeError TcpConnection::sendAll(std::string_view data) {
    while (!data.empty()) {
        const int n = ::send(sockOf(handle_), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
        if (n == SOCKET_ERROR) return netError("send", WSAGetLastError());
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The peer sees the end of the stream after the data already sent, while this side can still read.
void TcpConnection::endSending() { ::shutdown(sockOf(handle_), SD_SEND); }

// Ends both directions but keeps the handle open, so its value cannot pass to a new socket while
// another thread is still using this one; closing stays with the destructor.
void TcpConnection::interrupt() const { ::shutdown(sockOf(handle_), SD_BOTH); }

std::pair<std::string, int> TcpConnection::localAddress() const { return addressOf(sockOf(handle_), true); }

std::pair<std::string, int> TcpConnection::peerAddress() const { return addressOf(sockOf(handle_), false); }

TcpListener::TcpListener(TcpListener&& o) noexcept : handle_(o.handle_), port_(o.port_) { o.handle_ = kNoSocket; }

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        closeSocket(handle_);
        handle_ = o.handle_;
        port_ = o.port_;
        o.handle_ = kNoSocket;
    }
    return *this;
}

TcpListener::~TcpListener() { closeSocket(handle_); }

Result<TcpListener> TcpListener::onLoopback() {
    startWinsock();
    // Not inheritable: a child started meanwhile must not keep the port.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return netError("socket", WSAGetLastError());
    TcpListener l;
    // From here `l` owns the socket, and every early return below closes it. The error code is
    // read before that close can change it.
    l.handle_ = static_cast<std::intptr_t>(s);
    // Nobody else may bind the same port beside us.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, which is read back once the socket is bound.
    a.sin_port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return netError("bind 127.0.0.1", WSAGetLastError());
    if (::listen(s, SOMAXCONN) != 0) return netError("listen 127.0.0.1", WSAGetLastError());
    l.port_ = addressOf(s, true).second;
    if (l.port_ <= 0) return Error::plain("listen 127.0.0.1: no port");
    return l;
}

// On failure `*retry` tells the caller whether calling again makes sense; the error is returned
// either way. `retry` must not be null.
Result<TcpConnection> TcpListener::accept(bool* retry) {
    *retry = false;
    const SOCKET s = ::accept(sockOf(handle_), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        // A child process started later would otherwise keep the connection open after it is
        // closed here.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        // Small writes go out at once instead of being held back to be joined with later ones.
        const BOOL on = TRUE;
        (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        return TcpConnection(static_cast<std::intptr_t>(s));
    }
    // Saved at once, because the sleep below could change the thread's last error.
    const int e = WSAGetLastError();
    switch (e) {
        case WSAEINTR:
        case WSAEWOULDBLOCK:
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETDOWN:
        case WSAEHOSTUNREACH:
            *retry = true;  // that one connection failed, not the listener
            break;
        // Sockets or buffers have run out, so an immediate retry would probably fail again and
        // keep the caller spinning.
        case WSAEMFILE:
        case WSAENOBUFS:
            std::this_thread::sleep_for(kAcceptBackoff);
            *retry = true;
            break;
        default: break;
    }
    return netError("accept", e);
}

MaybeError sharePort(std::intptr_t) {
    // SO_REUSEADDR there lets a second listener take the port from the first.
    return Error::plain("several processes cannot share one port on Windows");
}

}  // namespace sorvel::platform
