/*
 * Opens PostgreSQL when dbUri is given, and otherwise the store kept under dataDir.
 */
#include "site/store/postgres_store.h"
#include "site/store/store.h"

namespace sorvel::site {

Result<std::unique_ptr<Store>> openStoreFor(const std::string& dataDir, const std::string& dbUri) {
    if (!dbUri.empty()) return openPostgresStore(dbUri);
    return openStore(dataDir);
}

}  // namespace sorvel::site
