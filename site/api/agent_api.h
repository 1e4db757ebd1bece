// The agent's endpoints, server side: pairing, rules, plan, totals, job and
// its result, undos made on the PC, release information and download,
// problem reports.
#pragma once

namespace sorvel::site::http {
class Routes;
}

namespace sorvel::site {

struct Site;

// Adds the agent's routes. Every refusal is a 4xx with an "error" member in
// plain words; every route but pairing, the release and reports needs the
// access token.
void mountAgentApi(http::Routes& routes, Site& site);

}  // namespace sorvel::site
