/*
 * Speaks raw bytes to a server on loopback over one blocking socket, leaving it to the caller what
 * is sent and when. Sending and receiving share one flag, which is set once the peer has closed or
 * the connection has failed and is never cleared. The waiting calls are built on read(), which
 * they repeat in short slices until their own deadline passes or that flag is set.
 */
#include "tests/site/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

namespace sorvel::test {

using Steady = std::chrono::steady_clock;

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error; otherwise SIGPIPE would end the test program.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t RawClient::sendSome(const std::string& bytes) {
    for (;;) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // A full send buffer is no failure: the result is 0 and the connection still counts as
        // open.
        if (errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
        return 0;
    }
}

std::string RawClient::read(std::chrono::milliseconds limit) {
    std::string out;
    const auto end = Steady::now() + limit;
    while (!closed_) {
        // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms; rounded down it would be
        // 0 and end the loop early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Steady::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted wait goes back to the top, where the time left decides.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed_ = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string RawClient::readAnswer(std::chrono::milliseconds limit) {
    std::string out;
    const auto end = Steady::now() + limit;
    while (!closed_ && Steady::now() < end) {
        // read() returns only when its limit is up or the peer closes, so a short slice lets a
        // complete answer be noticed soon after it arrives.
        out += read(std::chrono::milliseconds(20));
        const std::size_t head = out.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        std::smatch m;
        const std::string h = out.substr(0, head);
        std::size_t length = 0;
        if (std::regex_search(h, m, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase)))
            length = std::stoul(m[1].str());
        // The 4 is the blank line's "\r\n\r\n". Without a Content-Length the length stays 0 and
        // the answer ends with its head. Bytes that came in after the body are returned too.
        if (out.size() >= head + 4 + length) break;
    }
    return out;
}

bool RawClient::waitClosed(std::chrono::milliseconds limit) {
    const auto end = Steady::now() + limit;
    while (!closed_ && Steady::now() < end) read(std::chrono::milliseconds(50));
    return closed_;
}

int statusOf(const std::string& answer) {
    std::smatch m;
    if (!std::regex_search(answer, m, std::regex("^HTTP/1\\.[01] ([0-9]{3}) "))) return 0;
    return std::stoi(m[1].str());
}

}  // namespace sorvel::test
