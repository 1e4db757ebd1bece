// Where a store test's database lives: a fresh SQLite data folder, or a
// fresh database in the test cluster of PostgreSQL that scripts/test starts
// (its address in SORVEL_TEST_POSTGRES, postgresql://USER@127.0.0.1:PORT).
// Without that variable the PostgreSQL cases skip, saying why.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::test {

// The kinds every store test runs on, for INSTANTIATE_TEST_SUITE_P.
inline const std::string kStoreKinds[] = {"sqlite", "postgresql"};

// The test cluster's address, or empty when none was started.
std::string testCluster();
// Why a PostgreSQL case cannot run here; empty when it can.
std::string postgresMissing();

class StoreBackend {
public:
    virtual ~StoreBackend() = default;
    // A fresh, empty database of this kind under `root` (a sandbox folder).
    static std::unique_ptr<StoreBackend> make(const std::string& kind, const std::string& root);

    virtual Result<std::unique_ptr<site::Store>> open() = 0;
    // One number that a query gives, on a connection of its own.
    virtual std::int64_t number(const std::string& sql) = 0;
    // SQL run as another program would, beside the store.
    virtual MaybeError exec(const std::string& sql) = 0;
    // What names this database to sorvel-site: -data DIR or -db URI.
    virtual std::vector<std::string> flags() const = 0;
};

// A database of its own in the test cluster, dropped at the end.
class PostgresDatabase {
public:
    PostgresDatabase();
    ~PostgresDatabase();
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;
    const std::string& uri() const { return uri_; }
    const std::string& name() const { return name_; }

private:
    std::string name_, uri_;
};

// SQL on the test cluster, outside any store: "" runs it in the maintenance database.
MaybeError clusterExec(const std::string& database, const std::string& sql);
Result<std::int64_t> clusterNumber(const std::string& database, const std::string& sql);
// One number from a query on the database at a full address.
Result<std::int64_t> numberAt(const std::string& uri, const std::string& sql);

}  // namespace sorvel::test
