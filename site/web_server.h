// The website's HTTP(S) server: the agent's API and the pages on one origin,
// with the security headers, the 1 MiB body limit and the request log
// wrapped around every route once.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "site/site.h"

namespace sorvel::site {

// Bodies beyond this are refused with 413 before any handler sees them.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    std::string tlsCert, tlsKey;  // both set: HTTPS
    int threads = 16;
    bool logRequests = true;  // one line per request on standard error
};

class WebServer {
public:
    // Binds the socket; nothing is served until run().
    static Result<std::unique_ptr<WebServer>> bind(Site& site, const ServeOptions& options);
    ~WebServer();

    int port() const;
    // "http://127.0.0.1:8080/" or with https.
    std::string address() const;
    // Serves until stop(), from any thread.
    void run();
    // Whether run() has begun serving: a stop() before that is not seen by
    // a run() that begins after it.
    bool running() const;
    void stop();

    struct Impl;

private:
    explicit WebServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::site
