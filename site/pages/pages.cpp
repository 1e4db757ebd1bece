// Placeholder until the pages land.
#include "site/pages/pages.h"
namespace sorvel::site {
void mountPages(httplib::Server&, Site&) {}
}  // namespace sorvel::site
