#include "site/http/routes.h"

#include <utility>

namespace sorvel::site::http {

void Routes::Get(const std::string& pattern, Handler handler, Lane lane) {
    routes_.push_back({"GET", std::regex(pattern), std::move(handler), lane});
}

void Routes::Post(const std::string& pattern, Handler handler, Lane lane) {
    routes_.push_back({"POST", std::regex(pattern), std::move(handler), lane});
}

Routes::Found Routes::find(Request& req) const {
    Found found;
    for (const Route& r : routes_) {
        std::smatch m;
        if (!std::regex_match(req.path, m, r.pattern)) continue;
        if (r.method != req.method) {
            found.status = 405;
            continue;
        }
        req.matches = std::move(m);
        return {&r.handler, r.lane, 200};
    }
    return found;
}

}  // namespace sorvel::site::http
