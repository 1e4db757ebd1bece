// An in-process stand-in for the Sorvel server: each path answers as the test
// scripts it, and every request is recorded. Listens on 127.0.0.1 with a port
// of its own, so tests point serverURL at origin().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sorvel::test {

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before the answer starts.
    std::chrono::milliseconds delay{0};
    // Held back, before the answer starts, until release() (or the end of the
    // server).
    bool hold = false;
    // Sends the status line, the headers (with the full length) and this many
    // body bytes, then nothing more until the server ends.
    std::optional<std::size_t> stallAfter;

    static Reply json(int status, std::string body);
    static Reply text(int status, std::string body);  // text/html
    static Reply redirect(const std::string& location, int status = 302);
};

struct Recorded {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as requested, query included
    std::string body;
    std::multimap<std::string, std::string> headers;  // names lower-cased

    bool has(std::string_view name) const;
    std::string header(std::string_view name) const;  // first value, any case; empty when absent
    std::vector<std::string> headerNames() const;     // lower-cased, sorted, each once
};

class FakeServer {
public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    std::string origin() const;  // "http://127.0.0.1:PORT"

    // Every request for the method and path gets this reply from now on. The
    // path matches decoded, or as the client sent it.
    void on(const std::string& method, const std::string& path, Reply reply);
    // Successive requests get these replies in turn; the last one then repeats.
    void onSequence(const std::string& method, const std::string& path, std::vector<Reply> replies);
    // Lets held replies go.
    void release();

    std::vector<Recorded> requests() const;
    std::vector<Recorded> requests(const std::string& path) const;
    // Forgets the requests recorded so far, so that a test's next part
    // counts its own.
    void clearRequests();
    // Waits for the nth request to have arrived (its handler has started);
    // false when it has not within the limit.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    struct Script {
        std::vector<Reply> replies;
        std::size_t next = 0;
    };
    void handle(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, Script> scripts_;
    std::vector<Recorded> requests_;
    bool released_ = false;
    bool ending_ = false;
};

// A local port that nothing listens on: connections to it are refused.
int closedPort();

// A server that answers every connection with exactly these bytes (for
// answers that a well-behaved HTTP server cannot produce, such as a status
// line without a reason phrase), then closes it. Runs perl, which every
// Debian system has.
class RawServer {
public:
    explicit RawServer(std::string reply);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string origin() const;

private:
    std::string dir_;
    int port_ = 0;
    std::thread thread_;
};

// A clock whose time moves only when something sleeps on it; it keeps the
// waits asked for.
class RecordingClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override;
    void sleep(std::chrono::milliseconds d) override;
    std::vector<std::chrono::milliseconds> sleeps() const;
    // Runs on every sleep, after it is recorded (a test changes the world
    // between two attempts this way).
    void onSleep(std::function<void()> hook);

private:
    mutable std::mutex lock_;
    std::chrono::system_clock::time_point now_{std::chrono::seconds(1700000000)};
    std::vector<std::chrono::milliseconds> sleeps_;
    std::function<void()> hook_;
};

// For the life of one test: serverURL and accessToken point at a fake server
// and the clock is a RecordingClock; all three are put back afterwards.
class ServerLink {
public:
    explicit ServerLink(const std::string& origin, const std::string& token = "");
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    RecordingClock clock;

private:
    std::string savedServer_;
    std::string savedToken_;
};

// The log lines written after this object was made.
class LogMark {
public:
    LogMark();
    std::vector<std::string> lines() const;
    // Lines that contain the text.
    std::vector<std::string> linesWith(std::string_view text) const;

private:
    std::string marker_;
};

}  // namespace sorvel::test
