/*
 * Gives the store tests one interface over two kinds of database, so that a test can open a store
 * and also read or change its tables by plain SQL from beside it. The SQLite kind works on a
 * folder under the sandbox root; the PostgreSQL kind owns a PostgresDatabase, created with the
 * object and dropped with it. The side SQL opens a connection for every call, so it shares no
 * transaction with the store under test. Its failures come back as an Error or as -1.
 */
#include "tests/site/store_backends.h"

#include <pqxx/pqxx>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "site/store/db.h"

namespace sorvel::test {
namespace {

std::string databaseUri(const std::string& database) {
    return testCluster() + "/" + (database.empty() ? std::string("postgres") : database);
}

class SqliteBackend final : public StoreBackend {
public:
    explicit SqliteBackend(const std::string& root) : dir_(root + "/data") { std::filesystem::create_directories(dir_); }
    Result<std::unique_ptr<site::Store>> open() override { return site::openStore(dir_); }
    // -1 stands for any failure, from a file that does not open to a query without a row, so a
    // test that expects a count of 0 or more fails by itself.
    std::int64_t number(const std::string& sql) override {
        auto db = site::sql::Db::open(site::databasePath(dir_));
        if (!db) return -1;
        auto st = (*db)->prepare(sql);
        if (!st) return -1;
        auto row = st->step();
        return row && *row ? st->int64(0) : -1;
    }
    MaybeError exec(const std::string& sql) override {
        auto db = site::sql::Db::open(site::databasePath(dir_));
        if (!db) return db.error();
        return (*db)->exec(sql);
    }
    std::vector<std::string> flags() const override { return {"-data", dir_}; }

private:
    std::string dir_;
};

class PostgresBackend final : public StoreBackend {
public:
    Result<std::unique_ptr<site::Store>> open() override { return site::openStoreFor("", db_.uri()); }
    std::int64_t number(const std::string& sql) override {
        auto n = clusterNumber(db_.name(), sql);
        return n ? *n : -1;
    }
    MaybeError exec(const std::string& sql) override { return clusterExec(db_.name(), sql); }
    std::vector<std::string> flags() const override { return {"-db", db_.uri()}; }

private:
    PostgresDatabase db_;
};

}  // namespace

std::string testCluster() {
    const char* uri = std::getenv("SORVEL_TEST_POSTGRES");
    return uri ? uri : "";
}

std::string postgresMissing() {
    if (!testCluster().empty()) return "";
    return "SORVEL_TEST_POSTGRES is not set: no test cluster of PostgreSQL (scripts/test starts one)";
}

std::unique_ptr<StoreBackend> StoreBackend::make(const std::string& kind, const std::string& root) {
    if (kind == "sqlite") return std::make_unique<SqliteBackend>(root);
    return std::make_unique<PostgresBackend>();
}

PostgresDatabase::PostgresDatabase() {
    static std::atomic<int> counter{0};
    // The process id keeps test programs that run together apart, the counter the databases within
    // one: process 4711 makes t4711_0, then t4711_1. Ids come round again, hence the DROP before
    // the CREATE.
    name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    uri_ = databaseUri(name_);
    (void)clusterExec("", "DROP DATABASE IF EXISTS " + name_);
    // A constructor returns nothing, so the reason for a failed CREATE travels in the address that
    // the next open is given.
    if (auto e = clusterExec("", "CREATE DATABASE " + name_)) uri_ = "postgresql://cannot-create/" + e->text();
}

// FORCE ends connections still open to the database; PostgreSQL would otherwise refuse the DROP.
PostgresDatabase::~PostgresDatabase() { (void)clusterExec("", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

MaybeError clusterExec(const std::string& database, const std::string& sql) {
    try {
        pqxx::connection c(databaseUri(database));
        // PostgreSQL refuses CREATE DATABASE and DROP DATABASE inside a transaction block, so the
        // statement runs without one.
        pqxx::nontransaction tx(c);
        tx.exec(sql);
        return {};
    } catch (const std::exception& e) {
        return Error::plain(e.what());
    }
}

Result<std::int64_t> clusterNumber(const std::string& database, const std::string& sql) {
    return numberAt(databaseUri(database), sql);
}

Result<std::int64_t> numberAt(const std::string& uri, const std::string& sql) {
    try {
        pqxx::connection c(uri);
        pqxx::nontransaction tx(c);
        auto r = tx.exec(sql);
        return r[0][0].as<std::int64_t>();
    } catch (const std::exception& e) {
        return Error::plain(e.what());
    }
}

}  // namespace sorvel::test
