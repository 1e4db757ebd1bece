#include "site/web_server.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/json_record.h"
#include "site/api/agent_api.h"
#include "site/http/routes.h"
#include "site/http/server.h"
#include "site/pages/pages.h"
#include "site/pages/render.h"

namespace sorvel::site {
namespace {

// No script, style, frame or form target from elsewhere, and no framing of
// ours by anyone.
const std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

// Over HTTPS, browsers are told to come back only that way for a year.
constexpr const char* kStrictTransport = "max-age=31536000";

bool isApiPath(const std::string& path) { return path.rfind("/api/", 0) == 0 || path.rfind("/download/", 0) == 0; }

// A title (for the page) and a sentence (for the page and the JSON) per status.
struct StatusWords {
    std::string_view title;
    std::string text;
};

// `bodyLimit`: the limit that a 413 met.
StatusWords statusWords(int status, std::size_t bodyLimit) {
    switch (status) {
    case 400: return {"Request refused", "The request is malformed."};
    case 404: return {"Not found", "There is nothing here."};
    case 405: return {"Not allowed", "That method is not allowed here."};
    case 413: return {"Too large", fmt::format("The request is larger than {} KiB.", bodyLimit / 1024)};
    case 414: return {"Address too long", "The address is too long."};
    case 431: return {"Header too large", "The request's header is too large."};
    default: return {"Something went wrong", fmt::format("The request failed ({}).", status)};
    }
}

// The error page or JSON for answers that no handler filled, such as the
// body limit's 413 or an unknown path: a browser gets the site's own page.
void fillError(const http::Request& req, http::Response& res, const http::Routes& routes) {
    if (res.status < 400 || res.bodySize() != 0) return;
    // Only a post has a body; a refused head tells no method.
    const StatusWords words = statusWords(res.status, std::max(kMaxBodyBytes, routes.bodyLimit("POST", req.path)));
    if (isApiPath(req.path)) {
        res.set_content(json::dump(json::Value{{"error", words.text}}), "application/json");
    } else {
        sendMessage(res, res.status, words.title, words.text);
    }
}

}  // namespace

WebServer::~WebServer() {
    // The connections go before the routes that their handlers run.
    if (server_) server_->stop();
    server_.reset();
}

Result<std::unique_ptr<WebServer>> WebServer::bind(Site& site, const ServeOptions& options) {
    std::unique_ptr<WebServer> web(new WebServer);
    web->routes_ = std::make_unique<http::Routes>();
    http::ServerConfig config;
    config.host = options.host;
    config.port = options.port;
    config.tlsCert = options.tlsCert;
    config.tlsKey = options.tlsKey;
    config.workers = options.threads;
    config.limits = options.limits;
    config.sharePort = options.sharePort;
    config.limits.maxBodyBytes = kMaxBodyBytes;

    const bool https = !options.tlsCert.empty() && !options.tlsKey.empty();
    const bool log = options.logRequests;
    http::Finish finish = [https, log, routes = web->routes_.get()](const http::Request& req, http::Response& res) {
        fillError(req, res, *routes);
        for (const auto& [name, value] : kSecurityHeaders)
            if (!res.headers.count(name)) res.headers.emplace(name, value);
        if (https) res.set_header("Strict-Transport-Security", kStrictTransport);
        // The path only: a query may carry the one-time set-up key.
        if (log) std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    };
    site.https = https;
    mountAgentApi(*web->routes_, site);
    mountPages(*web->routes_, site);

    auto server = http::Server::bind(config, *web->routes_, std::move(finish));
    if (!server) return server.error();
    web->server_ = std::move(*server);
    web->host_ = options.host;
    return web;
}

std::string WebServer::address() const {
    std::string host = host_;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("{}://{}:{}/", server_->https() ? "https" : "http", host, port());
}

}  // namespace sorvel::site
