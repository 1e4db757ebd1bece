// The site's connection layer: HTTP/1.1 (and HTTPS) on an event-driven loop,
// so an idle or slow connection costs a little memory and no thread. Heads
// are read and checked here; whole requests go to the route table's
// handlers on bounded worker pools.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "site/http/message.h"
#include "site/http/routes.h"

namespace sorvel::site::http {

struct Limits {
    // A request's whole head (request line and header lines) must arrive
    // within this, counted from the connection's start (or, on a kept-alive
    // connection, from the next request's first byte).
    std::chrono::milliseconds headTime{10'000};
    // A kept-alive connection that starts no next request is closed.
    std::chrono::milliseconds idleTime{5'000};
    // For a body to arrive, and again for an answer to be taken.
    std::chrono::milliseconds bodyTime{30'000};
    std::size_t maxHeadBytes = 64 * 1024;
    std::size_t maxHeaderLines = 100;
    std::size_t maxTargetBytes = 8 * 1024;
    std::size_t maxBodyBytes = 1024 * 1024;
    // Beyond this many open connections, the one longest without progress
    // is closed to make room: idle or silent, or with a head or a body
    // trickling in; never one whose handler runs.
    std::size_t maxConnections = 1024;
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::string tlsCert, tlsKey;  // both set: HTTPS
    int workers = 16;       // threads for the handlers of Lane::Reads, and as many for Lane::Writes
    int hashWorkers = 2;    // threads for the handlers of Lane::Hashing
    int ioThreads = 2;      // threads of the event loop
    // Several processes may listen on the port, each taking its share of
    // the connections; off, a second listener is refused.
    bool sharePort = false;
    Limits limits;
};

// Called on the worker after every handler, and for the answers the layer
// gives itself (404, 405, 413, 431...): the place for the site's common
// headers, error bodies and log.
using Finish = std::function<void(const Request&, Response&)>;

class Server {
public:
    // Binds the socket (and loads the certificate); nothing is served until run().
    static Result<std::unique_ptr<Server>> bind(const ServerConfig& config, const Routes& routes, Finish finish);
    ~Server();

    int port() const;
    bool https() const;
    // Serves until stop(); returns once no handler is running any more.
    void run();
    bool running() const;
    void stop();

    // Connections open now (for tests and the benchmark).
    std::size_t openConnections() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::site::http
