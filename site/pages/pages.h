// The website's pages: sign-in, the PCs and their clean-ups, the rule
// editor and the release, rendered on the server from template files.
#pragma once

namespace sorvel::site::http {
class Routes;
}

namespace sorvel::site {

struct Site;

void mountPages(http::Routes& routes, Site& site);

}  // namespace sorvel::site
