// The website's HTTP(S) server: the agent's API and the pages on one route
// table, with the security headers, the 1 MiB body limit and the request log
// wrapped around every route once.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "site/http/routes.h"
#include "site/http/server.h"
#include "site/site.h"

namespace sorvel::site {

// Bodies beyond this are refused with 413 before any handler sees them.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    std::string tlsCert, tlsKey;  // both set: HTTPS
    int threads = 16;  // for reads, as many for writes; password hashing has two of its own
    bool logRequests = true;  // one line per request on standard error
    bool sharePort = false;   // other processes may listen on the port too
    http::Limits limits;  // the body limit is always kMaxBodyBytes
};

class WebServer {
public:
    // Binds the socket; nothing is served until run().
    static Result<std::unique_ptr<WebServer>> bind(Site& site, const ServeOptions& options);
    ~WebServer();

    // "http://127.0.0.1:8080/" or with https.
    std::string address() const;
    int port() const { return server_->port(); }
    // Serves until stop(), from any thread; running() tells whether it has
    // begun, as a stop() before that is not seen by a run() that begins after.
    void run() { server_->run(); }
    bool running() const { return server_->running(); }
    void stop() { server_->stop(); }
    std::size_t openConnections() const { return server_->openConnections(); }

private:
    WebServer() = default;
    std::unique_ptr<http::Routes> routes_;
    std::unique_ptr<http::Server> server_;
    std::string host_;
};

}  // namespace sorvel::site
