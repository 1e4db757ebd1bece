/*
 * Look-ups scan the table in order of adding, so the first route fitting both method and path
 * decides handler and body limit alike.
 */
#include "site/http/routes.h"

#include <algorithm>
#include <utility>

namespace sorvel::site::http {

void Routes::Get(const std::string& pattern, Handler handler, Lane lane) {
    routes_.push_back({"GET", std::regex(pattern), std::move(handler), lane});
}

void Routes::Post(const std::string& pattern, Handler handler, Lane lane, std::size_t maxBody) {
    routes_.push_back({"POST", std::regex(pattern), std::move(handler), lane, maxBody});
    largestBody_ = std::max(largestBody_, maxBody);
}

Routes::Found Routes::find(Request& req) const {
    Found found;
    for (const Route& r : routes_) {
        std::smatch m;
        if (!std::regex_match(req.path, m, r.pattern)) continue;
        if (r.method != req.method) {
            // Provisional: with GET and POST on one path, a POST passes the GET entry here and
            // still ends at 200.
            found.status = 405;
            continue;
        }
        // The matches hold iterators into req.path, so it must stay unchanged while they are read.
        req.matches = std::move(m);
        // The handler pointer leads into routes_; adding a route later may invalidate it.
        return {&r.handler, r.lane, 200};
    }
    return found;
}

std::size_t Routes::bodyLimit(const std::string& method, const std::string& path) const {
    for (const Route& r : routes_)
        if (r.method == method && std::regex_match(path, r.pattern)) return r.maxBody;
    return 0;
}

}  // namespace sorvel::site::http
