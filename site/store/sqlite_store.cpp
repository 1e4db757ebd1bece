// Placeholder until the SQLite store lands.
#include "site/store/store.h"
namespace sorvel::site {
Result<std::unique_ptr<Store>> openStore(const std::string&) { return Error::plain("no store yet"); }
std::string databasePath(const std::string& dataDir) { return dataDir + "/site.db"; }
}  // namespace sorvel::site
