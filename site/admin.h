// The console's commands on a data folder, for scripts and for a person.
#pragma once

#include <iosfwd>

#include "site/flags.h"
#include "site/store/store.h"

namespace sorvel::site {

// Exit statuses: 0 done, 1 refused (with why on err), 2 wrong arguments
// (with the usage).
int runAdminCommand(const SiteFlags& flags, Store& store, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace sorvel::site
