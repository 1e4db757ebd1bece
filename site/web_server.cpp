#include "site/web_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/json_record.h"
#include "platform/platform.h"
#include "site/api/agent_api.h"
#include "site/pages/pages.h"

namespace sorvel::site {
namespace {

// No script, style, frame or form target from elsewhere, and no framing of
// ours by anyone.
const httplib::Headers kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

bool isApiPath(const std::string& path) { return path.rfind("/api/", 0) == 0 || path.rfind("/download/", 0) == 0; }

std::string statusText(int status) {
    switch (status) {
    case 400: return "The request is malformed.";
    case 404: return "There is nothing here.";
    case 405: return "That method is not allowed here.";
    case 413: return "The request is larger than 1 MiB.";
    case 414: return "The address is too long.";
    default: return fmt::format("The request failed ({}).", status);
    }
}

// The error page or JSON for answers that no handler filled, such as the
// body limit's 413 or an unknown path.
httplib::Server::HandlerResponse fillError(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (isApiPath(req.path)) {
        res.set_content(json::dump(json::Value{{"error", statusText(res.status)}}), "application/json");
    } else {
        res.set_content(statusText(res.status) + "\n", "text/plain; charset=utf-8");
    }
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

struct WebServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::string host;
    int port = 0;
    bool https = false;
};

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebServer::~WebServer() { stop(); }

Result<std::unique_ptr<WebServer>> WebServer::bind(Site& site, const ServeOptions& options) {
    auto impl = std::make_unique<Impl>();
    if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
        if (options.tlsCert.empty() || options.tlsKey.empty())
            return Error::plain("HTTPS needs both -tls-cert and -tls-key");
        auto tls = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
        if (!tls->is_valid())
            return Error::plain(fmt::format("the certificate {} or its key {} cannot be used", options.tlsCert,
                                            options.tlsKey));
        impl->server = std::move(tls);
        impl->https = true;
    } else {
        impl->server = std::make_unique<httplib::Server>();
    }
    site.https = impl->https;
    httplib::Server& server = *impl->server;

    const int threads = options.threads > 0 ? options.threads : 1;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    // Small answers go out at once, not after the peer's delayed ACK.
    server.set_tcp_nodelay(true);
    // A second site started on the same port must fail, not share it.
    auto listening = std::make_shared<std::intptr_t>(-1);
    server.set_socket_options([listening](socket_t s) {
        platform::reuseAddressAlone(s);
        *listening = s;
    });
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_default_headers(kSecurityHeaders);
    server.set_error_handler(httplib::Server::HandlerWithResponse(fillError));
    server.set_read_timeout(30, 0);
    server.set_write_timeout(30, 0);
    if (options.logRequests) {
        // The path only: a query may carry the one-time set-up key.
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
        });
    }

    mountAgentApi(server, site);
    mountPages(server, site);

    impl->host = options.host;
    if (options.port == 0) {
        impl->port = server.bind_to_any_port(options.host);
    } else {
        impl->port = server.bind_to_port(options.host, options.port) ? options.port : -1;
    }
    if (impl->port <= 0)
        return Error::plain(fmt::format("cannot listen on {}:{} (in use, or not an address of this machine)",
                                        options.host, options.port));
    // The library's queue of 5 drops a burst of agents connecting at once.
    if (*listening != -1) platform::widenAcceptQueue(*listening);
    return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

int WebServer::port() const { return impl_->port; }

std::string WebServer::address() const {
    std::string host = impl_->host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("{}://{}:{}/", impl_->https ? "https" : "http", host, impl_->port);
}

void WebServer::run() { impl_->server->listen_after_bind(); }

bool WebServer::running() const { return impl_->server->is_running(); }

void WebServer::stop() {
    if (impl_ && impl_->server) impl_->server->stop();
}

}  // namespace sorvel::site
