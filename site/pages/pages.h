// The website's pages: sign-in, the PCs and their clean-ups, the rule
// editor and the release, rendered on the server from template files.
#pragma once

namespace httplib {
class Server;
}

namespace sorvel::site {

struct Site;

void mountPages(httplib::Server& server, Site& site);

}  // namespace sorvel::site
