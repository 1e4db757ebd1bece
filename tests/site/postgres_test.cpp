// sorvel-site on PostgreSQL, started as the real program: the addresses and
// databases it refuses at start, each with a message that says why and the
// database left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "site/store/migrations.h"
#include "site/store/store.h"
#include "tests/site/site_process.h"
#include "tests/site/store_backends.h"
#include "tests/support/sandbox.h"

namespace sorvel::test {
namespace {

// Base of the tests that need a PostgreSQL server. The database under test is the one named in the
// address each run gets; the sandbox only supplies a path to pass as the data folder.
class OnPostgres : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so a machine without PostgreSQL reports
    // skipped tests with the reason instead of failures.
    void SetUp() override {
        if (!postgresMissing().empty()) GTEST_SKIP() << postgresMissing();
    }
    // siteCommand puts -data in front of whatever flags it gets, so it needs some path; nothing
    // exists at this one, and the console test checks that it stays so.
    CommandRun pcs(const std::string& uri) { return siteCommand(box.root() + "/unused", {"-db", uri, "pcs"}); }
    Sandbox box;
};

TEST_F(OnPostgres, AddressesThatCannotServeAreRefusedAtStartWithTheReason) {
    PostgresDatabase db;
    // A role with a password, and the right one given only where it belongs.
    (void)clusterExec("", "DROP ROLE IF EXISTS sorvel_pw");
    // False means that the statement ran. Roles belong to the whole cluster and outlive a test's
    // database, so one left by an earlier run would make this fail if it were not dropped first.
    ASSERT_FALSE(clusterExec("", "CREATE ROLE sorvel_pw LOGIN PASSWORD 'right password'"));
    const std::string cluster = testCluster();  // postgresql://USER@127.0.0.1:PORT
    const std::string hostPort = cluster.substr(cluster.find('@') + 1);
    struct Case {
        const char* what;
        std::string uri;
        const char* password;  // in PGPASSWORD; null: unset
        const char* says;
    };
    const Case cases[] = {
        {"a password in the address", "postgresql://sorvel_pw:right%20password@" + hostPort + "/" + db.name(), nullptr,
         "the address carries a password"},
        {"not an address", "host=127.0.0.1 dbname=x", nullptr, "-db needs a postgresql:// address"},
        {"no server there", "postgresql://sorvel_test@127.0.0.1:1/x", nullptr, "cannot connect to the database"},
        {"a wrong password", "postgresql://sorvel_pw@" + hostPort + "/" + db.name(), "wrong", "refused the credentials"},
        {"no password at all", "postgresql://sorvel_pw@" + hostPort + "/" + db.name(), nullptr,
         "refused the credentials"},
        {"a database that is not there", cluster + "/no_such_database", nullptr, "create it first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The program inherits this process's environment through fork and execv, so the variable
        // is set or cleared before each run. Without the unset, "wrong" would carry over into the
        // case that has no password at all.
        if (c.password) setenv("PGPASSWORD", c.password, 1);
        else unsetenv("PGPASSWORD");
        auto run = pcs(c.uri);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The address spells the password with %20 while this looks for the decoded form, so it
        // catches a message that quotes the parsed address.
        EXPECT_EQ(run.err.find("right password"), std::string::npos) << "never shown again: " << run.err;
    }
    unsetenv("PGPASSWORD");
    // Three of the cases name this database; a start that made tables before it was refused would
    // show here as a count above 0.
    EXPECT_EQ(*clusterNumber(db.name(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), 0)
        << "nothing was made in the database";

    // The right password from the environment, as libpq reads it.
    ASSERT_FALSE(clusterExec(db.name(), "GRANT ALL ON SCHEMA public TO sorvel_pw"));
    setenv("PGPASSWORD", "right password", 1);
    // This is the first start the database accepts, so it also makes the schema, for which the
    // role needs the grant on public. A new database has no PCs, hence the empty list.
    auto ok = pcs("postgresql://sorvel_pw@" + hostPort + "/" + db.name());
    unsetenv("PGPASSWORD");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "[]\n");
}

TEST_F(OnPostgres, ANewerSchemaOrAnotherProgramsTablesAreRefusedAndLeftAsTheyAre) {
    PostgresDatabase newer, foreign;
    ASSERT_EQ(pcs(newer.uri()).status, 0);
    // The run above made the schema, so the row added below is all that sets this database apart
    // from a good one. If the program knew version 3, the row would say 10.
    const int future = site::knownSchemaVersion() + 7;
    ASSERT_FALSE(clusterExec(newer.name(), "INSERT INTO schema_version VALUES (" + std::to_string(future) + ", 0)"));
    ASSERT_FALSE(clusterExec(foreign.name(), "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me')"));

    auto tooNew = pcs(newer.uri());
    EXPECT_EQ(tooNew.status, 1);
    EXPECT_NE(tooNew.err.find("was made by a newer sorvel-site (schema " + std::to_string(future) +
                              "; this one knows up to " + std::to_string(site::knownSchemaVersion()) + ")"),
              std::string::npos)
        << tooNew.err;
    // One row for each known version, from the first run, plus the one inserted here: the refused
    // start neither added nor removed any.
    EXPECT_EQ(*clusterNumber(newer.name(), "SELECT count(*) FROM schema_version"), site::knownSchemaVersion() + 1);

    auto other = pcs(foreign.uri());
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find(site::kForeignTables), std::string::npos) << other.err;
    EXPECT_NE(other.err.find(foreign.name()), std::string::npos) << "names the database: " << other.err;
    // Only the notes table is there, so no table was made beside it before the refusal.
    EXPECT_EQ(*clusterNumber(foreign.name(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), 1);
    EXPECT_EQ(*clusterNumber(foreign.name(), "SELECT count(*) FROM notes WHERE body = 'keep me'"), 1);
}

TEST_F(OnPostgres, TheConsoleCommandsWorkOnTheDatabase) {
    PostgresDatabase db;
    const std::vector<std::string> at = {"-db", db.uri()};
    // Takes its arguments by value because it puts the -db flag and the address in front of them;
    // the command word has to come after the flags.
    auto with = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), at.begin(), at.end());
        return siteCommand(box.root() + "/unused", args, input);
    };
    auto code = with({"code"});
    ASSERT_EQ(code.status, 0) << code.err;
    // Four symbols, a hyphen, four symbols and a newline make 10.
    EXPECT_EQ(code.out.size(), 10u) << code.out;  // XXXX-XXXX and the line's end
    EXPECT_EQ(with({"password"}, "a long enough password\n").status, 0);
    EXPECT_EQ(*clusterNumber(db.name(), "SELECT count(*) FROM settings WHERE name = 'password_hash'"), 1);
    EXPECT_EQ(with({"rules"}).status, 0);
    EXPECT_EQ(with({"pcs"}).out, "[]\n");
    auto unlink = with({"unlink", "7"});
    EXPECT_EQ(unlink.status, 1);
    EXPECT_NE(unlink.err.find("There is no linked PC with the id 7."), std::string::npos) << unlink.err;
    auto clean = with({"clean", "7", "temp"});
    EXPECT_EQ(clean.status, 1) << clean.out;
    EXPECT_FALSE(std::filesystem::exists(box.root() + "/unused")) << "no data folder is made for a database";
}

// A check's writes go in few round trips; two processes checking one PC at
// once must still take turns, whatever each saw when its statement began.
TEST_F(OnPostgres, TwoProcessesCheckingOnePcAtOnceKeepItsBound) {
    PostgresDatabase db;
    // Two stores opened on one database, each used by its own thread, stand in for the two
    // processes: they share nothing but what the database holds.
    auto a = site::openStoreFor("", db.uri()), b = site::openStoreFor("", db.uri());
    ASSERT_TRUE(a && b);
    ASSERT_FALSE((*a)->addCode("code", 2'000'000'000));
    auto claim = (*a)->claimCode("code", 1'000'000'000, "desk", "1.3.0", "token");
    ASSERT_TRUE(claim);
    const std::int64_t pc = claim->pcId;
    constexpr int kEach = 100;
    const std::int64_t month = 1'000'000'000;  // every check in one month
    std::vector<std::thread> writers;
    for (site::Store* s : {a->get(), b->get()})
        writers.emplace_back([s, pc, month, first = s == a->get()] {
            for (int n = 0; n < kEach; ++n) {
                // The first store writes the even offsets 0 to 198 and the second the odd ones 1
                // to 199. No two checks share a time, so the row that remains tells which check it
                // came from.
                const std::int64_t at = month + 2 * n + (first ? 0 : 1);
                EXPECT_FALSE(s->addTotals(pc, {at, "", "[]", at})) << "check " << n;
            }
        });
    // What is committed never holds more than the bound, at any moment.
    const std::string of = " WHERE pc_id = " + std::to_string(pc);
    std::atomic<bool> done{false};
    // Needs no lock: only the watcher writes it, and the test reads it after joining that thread.
    std::int64_t most = 0;
    std::thread watcher([&] {
        while (!done) most = std::max(most, *clusterNumber(db.name(), "SELECT count(*) FROM totals" + of));
    });
    for (auto& w : writers) w.join();
    done = true;
    watcher.join();
    EXPECT_LE(most, site::kTotalsKept);
    EXPECT_EQ(*clusterNumber(db.name(), "SELECT count(*) FROM totals" + of), site::kTotalsKept);
    // Whichever writer committed last, its check is the one kept.
    const auto kept = *clusterNumber(db.name(), "SELECT at FROM totals" + of);
    // The last commit is the final check of one writer or the other, at offset 198 or 199, and 2 *
    // 100 - 2 = 198 admits both. A smaller value would mean that an older check had replaced a
    // newer commit.
    EXPECT_GE(kept, month + 2 * kEach - 2);
    // The PC's own row has to agree with the row in totals; a mismatch would mean that the two
    // writes of one check were split by the other writer.
    EXPECT_EQ((*(*a)->pc(pc))->lastCheck, kept);
    // An id that was never linked has to give an error and, as the count below shows, leave no row
    // behind.
    auto again = (*b)->addTotals(pc + 1000, {month, "", "[]", 1});
    ASSERT_TRUE(again.has_value()) << "a PC that is not there";
    EXPECT_EQ(again->text(), "There is no PC with the id " + std::to_string(pc + 1000) + ".");
    EXPECT_EQ(*clusterNumber(db.name(), "SELECT count(*) FROM totals WHERE pc_id <> " + std::to_string(pc)), 0);
}

}  // namespace
}  // namespace sorvel::test
