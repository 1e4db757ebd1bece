// A bare TCP client on loopback, for the tests that must send what no HTTP
// library would: heads that trickle in, never end, or break the rules.
#pragma once

#include <chrono>
#include <string>

namespace sorvel::test {

class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False once the site has closed the connection (or reset it).
    bool send(const std::string& bytes);
    // Sends what fits without waiting: the count sent (0 when the site's
    // window is full, or closed()).
    std::size_t sendSome(const std::string& bytes);
    // What arrives within `limit` or until the site closes; closed() tells which.
    std::string read(std::chrono::milliseconds limit);
    // Reads until the first answer's head and body are in (by Content-Length).
    std::string readAnswer(std::chrono::milliseconds limit);
    bool closed() const { return closed_; }
    // Waits for the site to close the connection, reading what it sends;
    // false when it is still open after `limit`.
    bool waitClosed(std::chrono::milliseconds limit);

private:
    int fd_ = -1;
    bool closed_ = false;
};

// The status of an answer's first line; 0 when there is none.
int statusOf(const std::string& answer);

}  // namespace sorvel::test
