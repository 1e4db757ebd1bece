// The one route table: method and path pattern to handler, in the order the
// routes are added, each with the worker pool it runs on.
#pragma once

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "site/http/message.h"

namespace sorvel::site::http {

using Handler = std::function<void(const Request&, Response&)>;

// Where a handler runs. A write may wait for the database's one writer, so
// writes have workers of their own and a slow moment of the disk never keeps
// reads waiting; password hashing takes a core for a long moment, so it has a
// small pool of its own and cannot take the agents' workers.
enum class Lane { Reads, Writes, Hashing };

class Routes {
public:
    // The whole path must match the pattern; its groups land in req.matches.
    void Get(const std::string& pattern, Handler handler, Lane lane = Lane::Reads);
    // `maxBody` above the server's limit lets this route's bodies be larger
    // (0: the server's limit).
    void Post(const std::string& pattern, Handler handler, Lane lane = Lane::Writes, std::size_t maxBody = 0);

    struct Found {
        const Handler* handler = nullptr;  // none: status says why
        Lane lane = Lane::Reads;
        int status = 404;  // 405 when the path is known for another method
    };
    // Fills req.matches for the route found.
    Found find(Request& req) const;
    // The body limit of the route of `method` and `path`; 0 for the server's.
    std::size_t bodyLimit(const std::string& method, const std::string& path) const;
    // The largest of every route's own body limit.
    std::size_t largestBodyLimit() const { return largestBody_; }

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
        Lane lane;
        std::size_t maxBody = 0;
    };
    std::vector<Route> routes_;
    std::size_t largestBody_ = 0;
};

}  // namespace sorvel::site::http
