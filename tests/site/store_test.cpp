// The stores on real databases: the SQLite file's schema and its refusals of
// files it must not touch, and on both kinds the promises the handlers rely
// on (one claim per code, one waiting job per PC, bounded history, text kept
// verbatim).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "site/store/db.h"
#include "site/store/migrations.h"
#include "site/store/sqlite_store.h"
#include "site/store/store.h"
#include "tests/site/store_backends.h"
#include "tests/support/mount.h"
#include "tests/support/sandbox.h"

namespace sorvel::site {
namespace {

using test::readText;
using test::writeText;

// The clock of these tests. Times are handed to the store as arguments, so a test can stand one
// second before or after an expiry without sleeping.
constexpr std::int64_t kNow = 1'800'000'000;

// For what only the SQLite store has: a file with a mode and a journal, refusals of files by their
// content, and query plans. Each test starts with an empty folder and no database file in it.
class SiteStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir = box.root() + "/data";
        std::filesystem::create_directory(dir);
    }

    // ADD_FAILURE records the reason but does not stop the test, so a failed open comes back as
    // null and the caller has to assert on it before using it.
    std::unique_ptr<Store> open() {
        auto s = openStore(dir);
        if (!s) ADD_FAILURE() << s.error().text();
        return s ? std::move(*s) : nullptr;
    }

    std::string dbFile() const { return databasePath(dir); }

    // A raw connection beside the store's, as another program would have.
    std::unique_ptr<sql::Db> raw() {
        auto db = sql::Db::open(dbFile());
        if (!db) ADD_FAILURE() << db.error().text();
        return db ? std::move(*db) : nullptr;
    }

    // Reads through a connection of its own, so it sees what the store has committed and nothing
    // that is still inside a transaction. The statement is declared after the connection and so
    // goes before it, which SQLite needs to close the connection fully.
    std::int64_t count(const std::string& query) {
        auto db = raw();
        auto st = db->prepare(query);
        EXPECT_TRUE(st) << (st ? "" : st.error().text());
        auto row = st->step();
        EXPECT_TRUE(row && *row);
        return st->int64(0);
    }

    test::Sandbox box;
    std::string dir;
};

// The promises every store keeps, on each kind of database.
class EveryStore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, so no test meets the null
        // `backend` that this leaves.
        if (GetParam() == "postgresql" && !test::postgresMissing().empty()) GTEST_SKIP() << test::postgresMissing();
        backend = test::StoreBackend::make(GetParam(), box.root());
    }

    std::unique_ptr<Store> open() {
        auto s = backend->open();
        if (!s) ADD_FAILURE() << s.error().text();
        return s ? std::move(*s) : nullptr;
    }

    // A query that fails gives -1, which matches none of the counts expected below, so the
    // comparison itself reports the failure.
    std::int64_t count(const std::string& query) { return backend->number(query); }

    // Links a PC through a fresh code; its token digest is "token-<name>".
    std::int64_t link(Store& s, const std::string& name) {
        const std::string code = "code-" + name;
        // Two conventions run through these tests. A call that gives a MaybeError is true when it
        // failed, so EXPECT_FALSE means that it worked. A Result is true when it holds a value, so
        // EXPECT_TRUE means that it worked, and a star in front reads the value, which may itself
        // be false or empty.
        EXPECT_FALSE(s.addCode(code, kNow + 900));
        auto claim = s.claimCode(code, kNow, name, "1.3.0", "token-" + name);
        EXPECT_TRUE(claim && claim->outcome == ClaimOutcome::Linked);
        return claim ? claim->pcId : 0;
    }

    test::Sandbox box;
    // Declared after `box`, so it is destroyed first: the database goes while the sandbox folder
    // is still there.
    std::unique_ptr<test::StoreBackend> backend;
};

// The kind becomes the end of the test's name, as in Kinds/EveryStore.HistoryIsBounded/sqlite.
// GoogleTest takes only letters, digits and underscores there, which a new kind's name has to keep
// to.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryStore, ::testing::ValuesIn(test::kStoreKinds),
                         [](const auto& info) { return info.param; });

TEST_F(SiteStore, AFreshFolderGetsAPrivateDatabaseWithTheWholeSchema) {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(test::modeOf(dbFile()), 0600u);
    EXPECT_EQ(count("SELECT max(version) FROM schema_version"), knownSchemaVersion());
    // The highest version and the number of rows are both the known version, so each schema step
    // left one row. A step that ran twice or left no row would part the two numbers.
    EXPECT_EQ(count("SELECT count(*) FROM schema_version"), knownSchemaVersion());
    auto db = raw();
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    // WAL mode is written into the database file, so this second connection reports what the store
    // chose. In that mode readers go on while one connection writes.
    EXPECT_EQ(mode->text(0), "wal");
    // A second start runs no step again.
    s.reset();
    ASSERT_TRUE(open());
    EXPECT_EQ(count("SELECT count(*) FROM schema_version"), knownSchemaVersion());
}

// The inner block closes the first store before the second opens, so every value checked
// afterwards has come from the database and not from the memory of the store that wrote it.
TEST_P(EveryStore, ReopeningKeepsEverything) {
    std::int64_t pc = 0;
    std::string jobId = "job1";
    {
        auto s = open();
        pc = link(*s, "desk");
        // Totals do more than add a row: their time becomes the PC's last check and a label that
        // is not empty becomes its name. Hence the PC linked as "desk" is expected below as
        // "desk-2", with lastCheck at kNow + 5.
        ASSERT_FALSE(s->addTotals(pc, {kNow + 5, "desk-2", R"([{"id":"temp","bytes":5}])"}));
        ASSERT_TRUE(s->addJob(pc, jobId, {"temp", "logs"}, kNow + 6));
        ASSERT_FALSE(s->setBackupDir(pc, "D:\\Backups"));
        ASSERT_FALSE(s->setPlan(pc, "auto", 3));
        ASSERT_FALSE(s->addReport({0, pc, kNow + 7, "check-failed", "1.3.0", "windows/amd64", true, {"a", "b"}}));
        ASSERT_FALSE(s->setRules(R"({"system":[]})"));
        ASSERT_FALSE(s->setPasswordHash("hash"));
        ASSERT_FALSE(s->setSetupKeyDigest("setup"));
        ASSERT_FALSE(s->addSession("session", kNow, kNow + 100));
    }
    auto s = open();
    ASSERT_TRUE(s);
    auto row = s->pcByToken("token-desk");
    ASSERT_TRUE(row && *row);
    const PcRow& p = **row;
    EXPECT_EQ(p.id, pc);
    EXPECT_EQ(p.name, "desk-2");
    EXPECT_EQ(p.linkedAt, kNow);
    EXPECT_EQ(p.lastCheck, kNow + 5);
    EXPECT_EQ(p.clientVersion, "1.3.0");
    EXPECT_EQ(p.backupDir, "D:\\Backups");
    EXPECT_EQ(p.planMode, "auto");
    EXPECT_EQ(p.planDays, 3);
    auto totals = s->latestTotals(pc);
    ASSERT_TRUE(totals && *totals);
    EXPECT_EQ((*totals)->itemsJson, R"([{"id":"temp","bytes":5}])");
    auto job = s->waitingJob(pc);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->id, jobId);
    EXPECT_EQ((*job)->itemIds, (std::vector<std::string>{"temp", "logs"}));
    auto reports = s->reports(pc, 10);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_EQ((*reports)[0].lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE((*reports)[0].admin);
    EXPECT_EQ(*s->rules(), R"({"system":[]})");
    EXPECT_EQ(*s->passwordHash(), "hash");
    EXPECT_EQ(*s->setupKeyDigest(), "setup");
    auto session = s->session("session", kNow + 1);
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->expiresAt, kNow + 100);
    // Claimed codes stay claimed.
    auto again = s->claimCode("code-desk", kNow + 1, "other", "1.3.0", "token-other");
    ASSERT_TRUE(again);
    // The code would have run until kNow + 900 and is tried at kNow + 1, so this answer comes from
    // the stored claim and not from its expiry.
    EXPECT_EQ(again->outcome, ClaimOutcome::Used);
}

TEST_F(SiteStore, ANewerSchemaIsRefusedAndTheFileLeftAsItIs) {
    // The store is a temporary that closes at the end of this statement. What follows then works
    // on a finished file with no other connection open.
    ASSERT_TRUE(open());
    {
        auto db = raw();
        ASSERT_FALSE(db->run("INSERT INTO schema_version (version, applied_at) VALUES (?1, 0)",
                             knownSchemaVersion() + 7));
    }
    // Read after the block above has closed its connection. When the last connection closes,
    // SQLite moves the -wal file's content into the database file; read earlier, the new row might
    // not be in these bytes yet and the comparison at the end would prove little.
    const std::string before = readText(dbFile());
    auto s = openStore(dir);
    ASSERT_FALSE(s);
    // The message has to name both versions, so that the owner sees how far apart they are: with
    // 10 known here, it says schema 17 and up to 10.
    EXPECT_NE(s.error().text().find("was made by a newer sorvel-site (schema " +
                                    std::to_string(knownSchemaVersion() + 7) + "; this one knows up to " +
                                    std::to_string(knownSchemaVersion()) + ")"),
              std::string::npos)
        << s.error().text();
    EXPECT_EQ(readText(dbFile()), before);
}

TEST_F(SiteStore, FilesThatAreNotOurDatabaseAreRefusedAndLeftAsTheyAre) {
    struct Case {
        const char* what;
        std::string content;
        const char* says;
    };
    // A database of some other program, made by this wrapper in a side file.
    const std::string other = box.root() + "/other.db";
    ASSERT_FALSE(platform::createNewFile(other, 0600));
    {
        auto db = sql::Db::open(other);
        ASSERT_TRUE(db);
        ASSERT_FALSE((*db)->exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me');"));
    }
    std::string header = readText(other);
    // Each case gets past a simpler check than the next. The first has no SQLite header at all.
    // The second has the right 16 bytes, 15 letters and a zero byte, then 4080 bytes of 0xff,
    // which makes one page of 4096. The third is a sound database whose tables are not the
    // store's. The zero byte is added as a string of its own because a literal would end at it.
    const Case cases[] = {
        {"text", std::string(8192, 'x'), "is not a sorvel-site database or it is damaged"},
        {"a damaged header", "SQLite format 3" + std::string(1, '\0') + std::string(4080, '\xff'),
         "is not a sorvel-site database or it is damaged"},
        {"another program's database", header, "tables of another program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the file of the case before; in the first round there is none, and remove() then
        // just returns false.
        std::filesystem::remove(dbFile());
        writeText(dbFile(), c.content);
        auto s = openStore(dir);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().text().find(c.says), std::string::npos) << s.error().text();
        EXPECT_NE(s.error().text().find(dbFile()), std::string::npos) << s.error().text();
        // Compares every byte, so even a change of journal mode before the refusal would show:
        // SQLite notes WAL in the header of the file. The store therefore has to look at the
        // tables before it sets anything up.
        EXPECT_EQ(readText(dbFile()), c.content);
    }
}

TEST_F(SiteStore, AReadOnlyFolderIsRefused) {
    // The database has to exist with its whole schema first, so that the refusal below is about
    // writing and not about a file that cannot be created.
    ASSERT_TRUE(open());
    const std::string before = readText(dbFile());
    // The superuser writes through file modes, so the folder is shown again
    // on a read-only mount; without the right to mount, modes do it.
    const std::string view = box.root() + "/view";
    std::filesystem::create_directory(view);
    // Lives to the end of the test, because both the refusal of the existing file and that of the
    // empty folder below are tried through this mount.
    auto bound = test::Mount::bind(dir, view);
    std::string readOnlyDir;
    if (bound.mounted()) {
        // Linux takes the read-only flag of a bind mount in a second step, the remount. It applies
        // to `view` alone; the same files stay writable through `dir`.
        auto remount = platform::runAndWait({"mount", {"-o", "remount,bind,ro", view}, {}, {}});
        ASSERT_TRUE(remount && remount->exitStatus == 0) << (remount ? remount->output : remount.error().text());
        readOnlyDir = view;
    } else if (!platform::isAdmin()) {
        std::filesystem::permissions(dbFile(), std::filesystem::perms::owner_read);
        // The folder loses its write right as well as the file, since SQLite also creates its -wal
        // and -shm files there. The execute right stays, as without it nothing inside could be
        // opened.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        readOnlyDir = dir;
    } else {
        GTEST_SKIP() << "no read-only place can be made here";
    }
    auto s = openStore(readOnlyDir);
    ASSERT_FALSE(s);
    const std::string& why = s.error().text();
    // Either wording will do: the mount and the file modes refuse a write with different errors,
    // and the test does not know beforehand which of the two ways it got.
    EXPECT_TRUE(why.find("read-only") != std::string::npos || why.find("cannot be written") != std::string::npos)
        << why;
    EXPECT_EQ(readText(dbFile()), before);

    // A folder where the file cannot even be made.
    if (bound.mounted()) {
        // Made through `dir`, which can still be written, and then opened through `view`, which
        // cannot. With file modes in place of a mount there is no such second way in, so this part
        // needs the mount.
        std::filesystem::create_directory(dir + "/empty");
        auto none = openStore(view + "/empty");
        ASSERT_FALSE(none);
        EXPECT_NE(none.error().text().find("cannot create the database"), std::string::npos) << none.error().text();
    }
}

TEST_F(SiteStore, AFileLockedByAnotherProgramIsRefusedOnceTheWaitRunsOut) {
    ASSERT_TRUE(open());
    auto holder = raw();
    // Holds the write lock until the COMMIT below, as a program in the middle of a long change
    // would.
    ASSERT_FALSE(holder->exec("BEGIN EXCLUSIVE"));
    // The second argument is how long to wait for the lock; a small one keeps the test quick.
    // openStore takes no such argument, which is why this test calls openSqliteStore itself.
    auto s = openSqliteStore(dbFile(), 50);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("is locked by another program"), std::string::npos) << s.error().text();
    ASSERT_FALSE(holder->exec("COMMIT"));
    // The same call works once the lock is gone, so the refusal above came from the lock and left
    // nothing behind in the file.
    EXPECT_TRUE(openSqliteStore(dbFile(), 50));
}

TEST_P(EveryStore, TwoStoresOnOneDatabaseSeeEachOthersWrites) {
    // The console commands open the file while the site has it open.
    auto site = open();
    auto console = open();
    ASSERT_TRUE(site && console);
    ASSERT_FALSE(console->addCode("typed", kNow + 900));
    auto claim = site->claimCode("typed", kNow, "desk", "1.3.0", "token");
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->outcome, ClaimOutcome::Linked);
    ASSERT_TRUE(console->unlinkPc(claim->pcId));
    auto gone = site->pcByToken("token");
    // Two answers in one: the Result says that the query worked, the value inside it whether a PC
    // was found. A token without a PC is an ordinary empty answer, not an error.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST_P(EveryStore, CodesAreTellApartAsUnknownExpiredUsedOrLinked) {
    auto s = open();
    ASSERT_FALSE(s->addCode("fresh", kNow + 900));
    // Ends one second before the time at which the codes are claimed below, so it is already over
    // although nobody used it.
    ASSERT_FALSE(s->addCode("old", kNow - 1));
    auto claim = [&](const std::string& code, const std::string& token) {
        auto c = s->claimCode(code, kNow, "pc", "1.3.0", token);
        EXPECT_TRUE(c) << c.error().text();
        return c ? c->outcome : ClaimOutcome::Unknown;
    };
    EXPECT_EQ(claim("nothing", "t0"), ClaimOutcome::Unknown);
    EXPECT_EQ(claim("old", "t1"), ClaimOutcome::Expired);
    EXPECT_EQ(claim("fresh", "t2"), ClaimOutcome::Linked);
    EXPECT_EQ(claim("fresh", "t3"), ClaimOutcome::Used);
    // Only the claim that won made a PC.
    EXPECT_EQ(s->pcs()->size(), 1u);
    EXPECT_TRUE(*s->pcByToken("t2"));
    EXPECT_FALSE(*s->pcByToken("t1"));
    EXPECT_FALSE(*s->pcByToken("t3"));

    // Adding a code clears those that ended a day before it.
    ASSERT_FALSE(s->addCode("later", kNow + 900 + kCodesKeptSeconds + 1));
    // addCode is given no clock, so the new code's own end is the measure. "later" ends at kNow +
    // 900 + kCodesKeptSeconds + 1; take kCodesKeptSeconds off and kNow + 901 is left, one second
    // past the end of "fresh". The code is therefore forgotten, and its answer turns from Used
    // into Unknown.
    EXPECT_EQ(claim("fresh", "t4"), ClaimOutcome::Unknown);
    EXPECT_EQ(count("SELECT count(*) FROM codes"), 1);
}

TEST_P(EveryStore, ThreadsRacingForOneCodeLinkExactlyOnePc) {
    auto s = open();
    ASSERT_FALSE(s->addCode("shared", kNow + 900));
    constexpr int kThreads = 16;
    // A loser has to be told Used: an error counts as failed, and Unknown or Expired is counted
    // nowhere, so either would leave `used` short of 15.
    std::atomic<int> linked{0}, used{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The loop variable is captured by value. By reference, a thread that starts late would
        // read a later number, and two threads could share a token.
        threads.emplace_back([&, i] {
            auto c = s->claimCode("shared", kNow, "pc", "1.3.0", "token" + std::to_string(i));
            if (!c) ++failed;
            else if (c->outcome == ClaimOutcome::Linked) ++linked;
            else if (c->outcome == ClaimOutcome::Used) ++used;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(linked, 1);
    EXPECT_EQ(used, kThreads - 1);
    EXPECT_EQ(failed, 0);
    // The outcomes are what the callers were told; this checks that the losers left no PC behind
    // in the table either.
    EXPECT_EQ(count("SELECT count(*) FROM pcs"), 1);
}

TEST_P(EveryStore, TwoConnectionsRacingForOneCodeLinkExactlyOnePc) {
    // Two connections, as the site and a console command have: the file's
    // lock, not only the store's mutex, keeps the claim single.
    auto a = open();
    auto b = open();
    ASSERT_FALSE(a->addCode("shared", kNow + 900));
    std::atomic<int> linked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Odd threads use one store and even ones the other, four each, so the race runs both
            // within a connection and between the two.
            Store& s = i % 2 ? *a : *b;
            auto c = s.claimCode("shared", kNow, "pc", "1.3.0", "token" + std::to_string(i));
            // An ASSERT inside a lambda leaves only the lambda. The thread ends, the join below
            // still happens, and the failure is recorded for the test.
            ASSERT_TRUE(c) << c.error().text();
            if (c->outcome == ClaimOutcome::Linked) ++linked;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(linked, 1);
    EXPECT_EQ(count("SELECT count(*) FROM pcs"), 1);
}

TEST_P(EveryStore, SignInLinksAreToldApartAndTwoConnectionsRacingUseOneOnce) {
    // Both stores are opened before the counter named `open` is declared further down, which hides
    // the fixture's open() from there on.
    auto a = open();
    auto b = open();
    ASSERT_FALSE(a->addSigninLink("fresh", kNow + 900));
    ASSERT_FALSE(a->addSigninLink("old", kNow - 1));
    EXPECT_EQ(*b->signinLink("nothing", kNow), LinkOutcome::Unknown);
    EXPECT_EQ(*b->signinLink("old", kNow), LinkOutcome::Expired);
    EXPECT_EQ(*b->useSigninLink("old", kNow), LinkOutcome::Expired);
    // The end is not part of the link's life: at kNow + 899 it is open, at kNow + 900 it has
    // expired. The link was added through the other store, so this one reads it from the database.
    EXPECT_EQ(*b->signinLink("fresh", kNow + 899), LinkOutcome::Open) << "looking does not use it";
    EXPECT_EQ(*b->signinLink("fresh", kNow + 900), LinkOutcome::Expired);

    std::atomic<int> open{0}, used{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto r = (i % 2 ? *a : *b).useSigninLink("fresh", kNow);
            ASSERT_TRUE(r) << r.error().text();
            // For useSigninLink, Open is the winner's answer: the link was open and this call has
            // used it up. The other seven threads find it Used.
            if (*r == LinkOutcome::Open) ++open;
            if (*r == LinkOutcome::Used) ++used;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(open, 1);
    EXPECT_EQ(used, 7);
    EXPECT_EQ(*a->signinLink("fresh", kNow), LinkOutcome::Used);

    // Adding one clears those that ended a day before it.
    ASSERT_FALSE(a->addSigninLink("later", kNow + 900 + kCodesKeptSeconds + 1));
    // The same sum as for codes: the new link's end less kCodesKeptSeconds is kNow + 901, past the
    // end of "fresh" at kNow + 900. "old" ended earlier still, so one row is left.
    EXPECT_EQ(*a->signinLink("fresh", kNow), LinkOutcome::Unknown);
    EXPECT_EQ(count("SELECT count(*) FROM signin_links"), 1);
}

TEST_P(EveryStore, TheFirstSetUpKeyStaysUnlessReplacedAndNoneOpensOrWorksOnceAPasswordIsSet) {
    // Processes starting together on a fresh database: one key opens.
    std::vector<std::unique_ptr<Store>> stores;
    // The stores are opened one after another, before any thread starts, so the schema is complete
    // and the race below is about the key alone.
    for (int i = 0; i < 4; ++i) stores.push_back(open());
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Eight threads over four stores: threads 0 and 4 share the first, 1 and 5 the second.
            // `false` asks to open a key only if there is none; `true`, used further down,
            // replaces the one that is there.
            auto r = stores[i % 4]->openSetupKey("key " + std::to_string(i), false);
            ASSERT_TRUE(r) << r.error().text();
            if (*r) ++opened;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened, 1);
    Store& s = *stores[0];
    const std::string first = *s.setupKeyDigest();
    // Any of the eight may have won, so only the common start of their keys can be expected. The
    // exact digest is kept to check that a late key and the other stores leave it as it is.
    EXPECT_EQ(first.rfind("key ", 0), 0u) << first;
    EXPECT_FALSE(*s.openSetupKey("late", false));
    EXPECT_EQ(*stores[1]->setupKeyDigest(), first);

    ASSERT_TRUE(*s.openSetupKey("fresh", true));
    // Replacing a key ends the old one: a claim with the first digest fails and sets no password,
    // so the claim with the new one can still succeed on the next line.
    EXPECT_FALSE(*s.claimSetupKey(first, "hash")) << "replaced";
    ASSERT_TRUE(*stores[2]->claimSetupKey("fresh", "hash"));
    EXPECT_EQ(*s.passwordHash(), "hash");
    EXPECT_FALSE(*s.openSetupKey("after", false));
    EXPECT_FALSE(*s.openSetupKey("after", true));
    // A successful claim sets the password and clears the key together. The two attempts just
    // above, one of them with `true`, stored nothing either.
    EXPECT_EQ(*s.setupKeyDigest(), "");
    // A key left open by a start that raced with the password does not set it again.
    ASSERT_FALSE(s.setSetupKeyDigest("stale"));
    // This digest does match the stored one, so what refuses the claim is the password already
    // set. A match of the key alone is not enough.
    EXPECT_FALSE(*s.claimSetupKey("stale", "another hash"));
    EXPECT_EQ(*s.passwordHash(), "hash");
}

TEST_P(EveryStore, TokensFindOnlyLinkedPcs) {
    auto s = open();
    const auto desk = link(*s, "desk");
    const auto laptop = link(*s, "laptop");
    EXPECT_EQ(count("SELECT count(*) FROM pcs WHERE token_digest = 'token-desk'"), 1);
    ASSERT_TRUE(*s->unlinkPc(desk));
    EXPECT_FALSE(*s->unlinkPc(desk));  // already
    EXPECT_FALSE(*s->unlinkPc(999));
    EXPECT_FALSE(*s->pcByToken("token-desk"));
    // One letter short of a token that was real: a digest has to match whole, not by its
    // beginning. The empty token after it finds nothing either, even with an unlinked PC in the
    // table.
    EXPECT_FALSE(*s->pcByToken("token-des"));
    EXPECT_FALSE(*s->pcByToken(""));
    ASSERT_TRUE(*s->pcByToken("token-laptop"));
    EXPECT_EQ((*s->pcByToken("token-laptop"))->id, laptop);
    auto list = s->pcs();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, laptop);
    // Its page still knows it was there.
    auto row = s->pc(desk);
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->unlinked);
    EXPECT_FALSE(*s->pc(999));
    // These give a MaybeError, so true means an error: a change to a PC that does not exist is
    // reported, not silently dropped. unlinkPc differs and answers a plain false for the same id.
    EXPECT_TRUE(s->setPlan(999, "auto", 3));
    EXPECT_TRUE(s->setBackupDir(999, "/x"));
}

TEST_P(EveryStore, ThePcsComeMostRecentlyCheckedFirst) {
    auto s = open();
    // Linked in the order a, b, c and expected as a, c, b, so neither the order of linking nor its
    // reverse would pass. b has never checked; its lastCheck stays 0 and puts it last.
    const auto a = link(*s, "a"), b = link(*s, "b"), c = link(*s, "c");
    ASSERT_FALSE(s->addTotals(a, {kNow + 30, "", "[]"}));
    ASSERT_FALSE(s->addTotals(c, {kNow + 20, "", "[]"}));
    auto list = s->pcs();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, a);
    EXPECT_EQ((*list)[1].id, c);
    EXPECT_EQ((*list)[2].id, b);
    EXPECT_EQ((*list)[2].lastCheck, 0);
    EXPECT_EQ((*list)[0].name, "a");  // an empty label keeps the name
}

TEST_P(EveryStore, PcsComeAPageAtATimeAndBySearchOfTheirName) {
    auto s = open();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 120; ++i) {
        ids.push_back(link(*s, (i % 3 == 0 ? "Desk " : "Laptop ") + std::to_string(i)));
        // Pairs of PCs checked at the same second, so the cursor must order by id too.
        ASSERT_FALSE(s->addTotals(ids.back(), {kNow + i / 2, "", "[]"}));
    }
    auto all = s->pcs();
    ASSERT_EQ(all->size(), 120u);

    std::vector<std::int64_t> walked;
    std::optional<PcCursor> after;
    // 120 PCs in pages of 50 come as 50, 50 and 20, and the short third page ends the walk. The
    // limit of ten is there for a cursor that does not move on, which would otherwise loop for
    // ever.
    for (int pages = 0; pages < 10; ++pages) {
        auto page = s->pcsAfter(after, "", 50);
        ASSERT_TRUE(page);
        for (const auto& pc : *page) walked.push_back(pc.id);
        if (page->size() < 50) break;
        // The cursor is the last row seen, by time and id, not a count of rows. The next page
        // starts after that row in the order of the list.
        after = PcCursor{page->back().lastCheck, page->back().id};
    }
    std::vector<std::int64_t> expected;
    for (const auto& pc : *all) expected.push_back(pc.id);
    EXPECT_EQ(walked, expected) << "every PC once, in the order of the whole list";

    struct Case {
        const char* search;
        std::size_t found;
    };
    // A third of the 120 are desks: 0, 3, 6 and so on, which makes 40. "DESK 1" finds 12, 15, 18,
    // 102, 105, 108, 111, 114 and 117, nine in all, whatever the case of the letters. The percent
    // sign and the underscore are wildcards of LIKE and have to be taken as plain characters,
    // which no name here contains.
    const Case cases[] = {{"desk", 40}, {"DESK 1", 9}, {"laptop 119", 1}, {"%", 0}, {"_", 0}, {"Desk 1000", 0}};
    for (const auto& c : cases) EXPECT_EQ(s->pcsAfter(std::nullopt, c.search, 500)->size(), c.found) << c.search;
    // ids[0] is "Desk 0", the only name that the search below fits, so the count drops to 0 as
    // soon as it is unlinked.
    ASSERT_TRUE(s->unlinkPc(ids[0]));
    EXPECT_EQ(s->pcsAfter(std::nullopt, "Desk 0", 500)->size(), 0u) << "unlinked PCs are not listed";
}

TEST_P(EveryStore, AJobHistoryIsBoundedPerPc) {
    auto s = open();
    const auto desk = link(*s, "desk"), other = link(*s, "other");
    ASSERT_TRUE(*s->addJob(other, "other-job", {"temp"}, kNow));
    for (int i = 0; i < kJobsKept + 5; ++i) {
        const std::string id = "job" + std::to_string(i);
        ASSERT_TRUE(*s->addJob(desk, id, {"temp"}, kNow + i));
        // Each job is finished before the next is added, because addJob refuses a second one while
        // the first still waits.
        ASSERT_EQ(*s->finishJob(desk, id, kNow + i, true, 1, "", false), JobOutcome::Done);
    }
    // Asks for 1000 so that the count shows what the store keeps and not what the query was
    // limited to.
    auto jobs = s->jobs(desk, 1000);
    ASSERT_EQ(jobs->size(), static_cast<std::size_t>(kJobsKept));
    // Jobs 0 to kJobsKept + 4 were added and the list starts with the newest. The five oldest are
    // the ones that went.
    EXPECT_EQ(jobs->front().id, "job" + std::to_string(kJobsKept + 4));
    EXPECT_EQ(s->jobs(other, 1000)->size(), 1u) << "another PC's history is its own";
}

TEST_F(SiteStore, ExpiredCodesGoByTheirIndex) {
    ASSERT_TRUE(open());
    auto db = sql::Db::open(dbFile());
    ASSERT_TRUE(db);
    // EXPLAIN QUERY PLAN only describes the statement and deletes nothing, so an empty table is
    // enough.
    auto plan = (*db)->query("EXPLAIN QUERY PLAN DELETE FROM codes WHERE expires_at < ?1", kNow);
    ASSERT_TRUE(plan);
    // Column 3 of each row holds the plan's text. A search by the index names it there; a scan of
    // the whole table would not.
    std::string steps;
    while (*plan->step()) steps += plan->text(3) + "\n";
    EXPECT_NE(steps.find("codes_by_expiry"), std::string::npos) << steps;
}

TEST_P(EveryStore, OneJobWaitsPerPcAndOnlyThatPcFinishesIt) {
    auto s = open();
    const auto desk = link(*s, "desk"), laptop = link(*s, "laptop");
    auto first = s->addJob(desk, "j1", {"temp"}, kNow);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->state, JobState::Waiting);
    auto second = s->addJob(desk, "j2", {"logs"}, kNow + 1);
    ASSERT_TRUE(second);
    // A refused second job is an empty value in a good Result, so the caller can tell "one waits
    // already" from a database error.
    EXPECT_FALSE(*second);
    ASSERT_TRUE(*s->addJob(laptop, "j3", {"logs"}, kNow + 1));

    // Another PC's job, or one made up: nothing is stored.
    EXPECT_EQ(*s->finishJob(laptop, "j1", kNow + 2, true, 99, "stolen", false), JobOutcome::NotFound);
    // A job of another PC and one that does not exist get the same answer, so a PC cannot learn
    // from it which ids are in use elsewhere.
    EXPECT_EQ(*s->finishJob(desk, "nope", kNow + 2, true, 99, "made up", false), JobOutcome::NotFound);
    auto still = s->waitingJob(desk);
    ASSERT_TRUE(still && *still);
    EXPECT_EQ((*still)->id, "j1");
    EXPECT_EQ((*still)->detail, "");
    EXPECT_EQ((*still)->freedBytes, 0);
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE detail != ''"), 0);

    EXPECT_EQ(*s->finishJob(desk, "j1", kNow + 3, true, 1234, "temp removed 3 of 3", false), JobOutcome::Done);
    // The first result stands. The history below still shows kNow + 3 and 1234 bytes, not the kNow
    // + 4 and 1 byte told here.
    EXPECT_EQ(*s->finishJob(desk, "j1", kNow + 4, true, 1, "again", false), JobOutcome::AlreadyDone);
    EXPECT_FALSE(*s->waitingJob(desk));
    auto next = s->addJob(desk, "j4", {"logs"}, kNow + 5);
    ASSERT_TRUE(next && *next);

    auto history = s->jobs(desk, 10);
    // Two jobs and not three: j2 was refused, so it never became a row. The newest comes first.
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[0].id, "j4");
    const JobRow& done = (*history)[1];
    EXPECT_EQ(done.state, JobState::Done);
    EXPECT_EQ(done.doneAt, kNow + 3);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.freedBytes, 1234);
    EXPECT_EQ(done.detail, "temp removed 3 of 3");
    EXPECT_EQ(s->jobs(desk, 1)->size(), 1u);
}

// An undo made on the PC itself, as it tells it at a check: only its own
// done clean-ups are marked, each once, and a restore of one is not added.
TEST_P(EveryStore, AnUndoMadeOnThePcMarksOnlyItsOwnDoneCleanUpsOnce) {
    auto s = open();
    const auto desk = link(*s, "desk"), laptop = link(*s, "laptop");
    // Adds and finishes in one go, so that the PC has no waiting job when the next one is added.
    // The final `true` of finishJob matters here: the restore jobs asked for below are of jobs
    // finished this way.
    auto done = [&](std::int64_t pc, const std::string& id) {
        ASSERT_TRUE(*s->addJob(pc, id, {"temp"}, kNow));
        ASSERT_EQ(*s->finishJob(pc, id, kNow + 1, true, 100, "temp removed 1 of 1", true), JobOutcome::Done);
    };
    done(desk, "undone");
    done(desk, "asked");
    ASSERT_EQ(*s->addRestoreJob(desk, "restore", "asked", kNow + 2), RestoreOutcome::Added);
    ASSERT_EQ(*s->finishJob(desk, "restore", kNow + 3, true, 0, "restored 1 of 1", false), JobOutcome::Done);
    done(desk, "kept");
    done(laptop, "laptops");
    ASSERT_TRUE(*s->addJob(desk, "waiting", {"temp"}, kNow + 4));

    // One id in five qualifies. A restore, another PC's job, a job still waiting and an unknown id
    // are passed over without an error, so one odd id does not keep the good one from being
    // marked.
    ASSERT_FALSE(s->markUndone(desk, {"undone", "restore", "laptops", "waiting", "no-such-job"}, kNow + 10));
    ASSERT_FALSE(s->markUndone(desk, {"undone"}, kNow + 20)) << "told again: the first time stays";
    ASSERT_FALSE(s->markUndone(desk, {}, kNow + 30));
    std::map<std::string, std::int64_t> undoneAt;
    for (auto pc : {desk, laptop}) {
        auto jobs = s->jobs(pc, kJobsKept);
        ASSERT_TRUE(jobs);
        for (const auto& j : *jobs) undoneAt[j.id] = j.undoneAt;
    }
    // "asked" stays at 0 although its restore has finished: undoneAt is for undos that the PC told
    // through markUndone, and a restore job is recorded as a job of its own.
    const std::map<std::string, std::int64_t> want = {{"undone", kNow + 10}, {"asked", 0},   {"restore", 0},
                                                      {"kept", 0},           {"laptops", 0}, {"waiting", 0}};
    EXPECT_EQ(undoneAt, want);

    // The waiting job has to be finished first, as it holds the PC's one waiting place and a
    // restore is a job that waits too.
    ASSERT_EQ(*s->finishJob(desk, "waiting", kNow + 40, true, 0, "", false), JobOutcome::Done);
    // Refused because of the mark. The next line also shows that the refusal did not take the
    // waiting place.
    EXPECT_EQ(*s->addRestoreJob(desk, "again", "undone", kNow + 41), RestoreOutcome::AlreadyUndone);
    EXPECT_EQ(*s->addRestoreJob(desk, "other", "kept", kNow + 42), RestoreOutcome::Added);
}

// A database of the schema before the undone mark gains it at the next
// start, its jobs kept and none of them undone.
TEST_P(EveryStore, AnOlderDatabaseGainsTheUndoneMarkAndKeepsItsJobs) {
    {
        auto s = open();
        const auto desk = link(*s, "desk");
        ASSERT_TRUE(*s->addJob(desk, "j1", {"temp"}, kNow));
        ASSERT_EQ(*s->finishJob(desk, "j1", kNow + 1, true, 100, "temp removed 1 of 1", true), JobOutcome::Done);
    }
    // Back to schema 5, as a site of then left it.
    for (const char* undo : {"ALTER TABLE pcs DROP COLUMN system", "ALTER TABLE jobs DROP COLUMN fetched_at",
                             "ALTER TABLE jobs DROP COLUMN backup_dir"})
        ASSERT_FALSE(backend->exec(undo)) << undo;
    ASSERT_FALSE(backend->exec("ALTER TABLE jobs DROP COLUMN undone_at"));
    ASSERT_FALSE(backend->exec("DROP TABLE signin_links"));
    // The next open reads the highest version left, 5, and runs the steps after it again. What
    // those steps add had to be removed above, or they would meet a column or table that is
    // already there.
    ASSERT_FALSE(backend->exec("DELETE FROM schema_version WHERE version >= 6"));
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(count("SELECT max(version) FROM schema_version"), knownSchemaVersion());
    auto pc = s->pcByToken("token-desk");
    ASSERT_TRUE(pc && *pc);
    auto jobs = s->jobs((*pc)->id, kJobsKept);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].detail, "temp removed 1 of 1");
    EXPECT_EQ((*jobs)[0].undoneAt, 0);
    // The regained column has to work as well as exist, so an old job is marked and read back.
    ASSERT_FALSE(s->markUndone((*pc)->id, {"j1"}, kNow + 5));
    EXPECT_EQ((*s->jobs((*pc)->id, 1))[0].undoneAt, kNow + 5);
}

// A waiting job is the owner's to take back until the PC fetches it; from
// then on it is the PC's, and its first fetch keeps the backup folder given.
TEST_P(EveryStore, AWaitingJobIsCancelledOnlyBeforeThePcFetchesIt) {
    auto s = open();
    const auto desk = link(*s, "desk"), laptop = link(*s, "laptop");
    ASSERT_TRUE(*s->addJob(desk, "j1", {"temp"}, kNow));
    EXPECT_EQ(*s->cancelJob(laptop, "j1"), CancelOutcome::NotFound) << "another PC's";
    EXPECT_EQ(*s->cancelJob(desk, "nope"), CancelOutcome::NotFound);
    EXPECT_EQ(*s->cancelJob(desk, "j1"), CancelOutcome::Cancelled);
    EXPECT_FALSE(*s->waitingJob(desk));
    EXPECT_TRUE(s->jobs(desk, kJobsKept)->empty()) << "gone, as if never asked for";
    EXPECT_EQ(*s->cancelJob(desk, "j1"), CancelOutcome::NotFound) << "once";
    // A PC may have seen the job just before it was cancelled. The `false` tells it not to start,
    // and the fetch does not bring the row back.
    EXPECT_FALSE(*s->fetchJob(desk, "j1", kNow + 1, "/b")) << "a cancelled job is not handed out";

    ASSERT_TRUE(*s->addJob(desk, "j2", {"temp"}, kNow + 2)) << "another may wait now";
    EXPECT_FALSE(*s->fetchJob(laptop, "j2", kNow + 3, "/b")) << "another PC's";
    EXPECT_TRUE(*s->fetchJob(desk, "j2", kNow + 3, "/srv/backups"));
    // A PC that fetches again, perhaps because the first answer got lost, is told yes once more.
    // The time and the folder stay those of the first fetch, as the next checks show.
    EXPECT_TRUE(*s->fetchJob(desk, "j2", kNow + 9, "/elsewhere")) << "fetched again at a later check";
    const JobRow fetched = **s->waitingJob(desk);
    EXPECT_EQ(fetched.fetchedAt, kNow + 3);
    EXPECT_EQ(fetched.backupDir, "/srv/backups") << "the folder of the first fetch";
    EXPECT_EQ(*s->cancelJob(desk, "j2"), CancelOutcome::Fetched);
    ASSERT_EQ(*s->finishJob(desk, "j2", kNow + 10, true, 5, "temp removed 1 of 1", false), JobOutcome::Done);
    // This job has been both fetched and finished, and Done is the answer that counts. Before it
    // was finished, the same call said Fetched.
    EXPECT_EQ(*s->cancelJob(desk, "j2"), CancelOutcome::Done);
    EXPECT_FALSE(*s->fetchJob(desk, "j2", kNow + 11, "/b"));
    const JobRow done = (*s->jobs(desk, 1))[0];
    EXPECT_EQ(done.backupDir, "/srv/backups");
    EXPECT_EQ(done.fetchedAt, kNow + 3);

    // The PC's system, as its requests tell it.
    EXPECT_EQ((*s->pc(desk))->system, "");
    ASSERT_FALSE(s->setSystem(desk, "linux"));
    EXPECT_EQ((*s->pc(desk))->system, "linux");
    EXPECT_EQ((*s->pcByToken("token-desk"))->system, "linux");
    EXPECT_EQ((*s->pc(laptop))->system, "");
    // Greater than either id and so nobody's: with ids 1 and 2 it is 4. As with setPlan, an
    // unknown PC is an error.
    EXPECT_TRUE(s->setSystem(desk + laptop + 1, "linux")) << "no such PC";
}

// Of a fetch and a cancel of one job at once, from two connections, exactly one wins.
TEST_P(EveryStore, AFetchAndACancelRacingForOneJobNeverBothWin) {
    auto owner = open();
    auto agent = open();
    const auto desk = link(*owner, "desk");
    // One race may always fall the same way by chance, so it is run 20 times, each with a new job.
    for (int round = 0; round < 20; ++round) {
        const std::string id = "race" + std::to_string(round);
        ASSERT_TRUE(*owner->addJob(desk, id, {"temp"}, kNow + round));
        // Plain variables are enough: each is written by one thread only and read after both
        // joins. They start as a fetch and a cancel that did not happen.
        Result<bool> fetched = false;
        Result<CancelOutcome> cancelled = CancelOutcome::NotFound;
        std::thread a([&] { fetched = agent->fetchJob(desk, id, kNow + round, ""); });
        std::thread b([&] { cancelled = owner->cancelJob(desk, id); });
        a.join();
        b.join();
        ASSERT_TRUE(fetched && cancelled) << round;
        // Exactly one of the two has to be true. If both won, the PC would run a job its owner
        // believes gone; if neither did, the job would be stuck. Both cases make the sides equal
        // and fail here.
        EXPECT_NE(*fetched, *cancelled == CancelOutcome::Cancelled) << "round " << round;
        // A fetched job still holds the waiting place, so it is finished before the next round
        // adds one. After a cancel the row is gone and the place is free.
        if (*fetched) ASSERT_EQ(*owner->finishJob(desk, id, kNow + round, true, 0, "", false), JobOutcome::Done);
    }
}

// A database of the schema before the fetch mark: a job that waits there
// may be on the PC already, so it counts as fetched and stays.
TEST_P(EveryStore, AJobWaitingInAnOlderDatabaseCountsAsFetched) {
    {
        auto s = open();
        const auto desk = link(*s, "desk");
        ASSERT_TRUE(*s->addJob(desk, "j1", {"temp"}, kNow));
        ASSERT_EQ(*s->finishJob(desk, "j1", kNow + 1, true, 100, "temp removed 1 of 1", false), JobOutcome::Done);
        ASSERT_TRUE(*s->addJob(desk, "j2", {"temp"}, kNow + 2));
    }
    // Takes the database back to schema 7: the three columns go first, then the version rows from
    // 8 on, so that the next open runs those steps on tables without the columns.
    for (const char* undo : {"ALTER TABLE pcs DROP COLUMN system", "ALTER TABLE jobs DROP COLUMN fetched_at",
                             "ALTER TABLE jobs DROP COLUMN backup_dir", "DELETE FROM schema_version WHERE version >= 8"})
        ASSERT_FALSE(backend->exec(undo)) << undo;
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(count("SELECT max(version) FROM schema_version"), knownSchemaVersion());
    const auto desk = (*s->pcByToken("token-desk"))->id;
    auto jobs = s->jobs(desk, kJobsKept);
    ASSERT_EQ(jobs->size(), 2u);
    // The newest job, j2, comes first. The older schema noted no fetch time, so the job's own
    // creation time, kNow + 2, is taken for it.
    EXPECT_EQ((*jobs)[0].fetchedAt, kNow + 2);
    EXPECT_EQ((*jobs)[1].fetchedAt, 0) << "a done job keeps no fetch it did not note";
    EXPECT_EQ(*s->cancelJob(desk, "j2"), CancelOutcome::Fetched);
}

TEST_P(EveryStore, TheWaitingJobRuleHoldsAgainstAnyWriter) {
    auto s = open();
    const auto desk = link(*s, "desk");
    ASSERT_TRUE(*s->addJob(desk, "j1", {"temp"}, kNow));
    // Written past the store, straight into the table, and true means that it failed. The rule
    // that one job waits per PC is thus kept by the database itself, not just by addJob, and holds
    // for the console or any other program too.
    EXPECT_TRUE(backend->exec("INSERT INTO jobs (id, pc_id, item_ids, created_at) VALUES ('j2', " + std::to_string(desk) +
                              ", '[]', 0)"));
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
}

TEST_P(EveryStore, HistoryIsBounded) {
    auto s = open();
    const auto desk = link(*s, "desk"), laptop = link(*s, "laptop");
    for (int i = 0; i < kTotalsKept + 5; ++i)
        ASSERT_FALSE(s->addTotals(desk, {kNow + i, "", "[" + std::to_string(i) + "]"}));
    ASSERT_FALSE(s->addTotals(laptop, {kNow, "", "[]"}));
    EXPECT_EQ(count("SELECT count(*) FROM totals WHERE pc_id = " + std::to_string(desk)), kTotalsKept);
    // The times run from kNow to kNow + kTotalsKept + 4. With the five oldest gone the earliest
    // left is kNow + 5, which shows that it is the old rows that go and not the new.
    EXPECT_EQ(count("SELECT min(at) FROM totals WHERE pc_id = " + std::to_string(desk)), kNow + 5);
    EXPECT_EQ(count("SELECT count(*) FROM totals WHERE pc_id = " + std::to_string(laptop)), 1);
    EXPECT_EQ((*s->latestTotals(desk))->itemsJson, "[" + std::to_string(kTotalsKept + 4) + "]");

    for (int i = 0; i < kReportsKeptPerPc + 3; ++i)
        ASSERT_FALSE(s->addReport({0, desk, kNow + i, "check-failed", "1.3.0", "linux/amd64", false, {}}));
    for (int i = 0; i < kReportsKeptUnlinked + 3; ++i)
        ASSERT_FALSE(s->addReport({0, std::nullopt, kNow + i, "pairing-failed", "1.3.0", "linux/amd64", false, {}}));
    EXPECT_EQ(count("SELECT count(*) FROM reports WHERE pc_id = " + std::to_string(desk)), kReportsKeptPerPc);
    // Reports without a PC share one limit of their own, so they push out neither a linked PC's
    // reports nor the other way round.
    EXPECT_EQ(count("SELECT count(*) FROM reports WHERE pc_id IS NULL"), kReportsKeptUnlinked);
    auto newest = s->reports(std::nullopt, 1);
    ASSERT_EQ(newest->size(), 1u);
    // kReportsKeptUnlinked + 3 were added, counted from 0, so the last one has the offset
    // kReportsKeptUnlinked + 2.
    EXPECT_EQ((*newest)[0].at, kNow + kReportsKeptUnlinked + 2);
    EXPECT_FALSE((*newest)[0].pcId);
    EXPECT_EQ(s->reports(laptop, 10)->size(), 0u);
}

TEST_P(EveryStore, SqlAndHtmlAreStoredVerbatim) {
    // Text that would break out of SQL or HTML, a zero byte, and a character of four bytes in
    // UTF-8. The length 10 is needed: "nul", the zero byte and "inside" are 3 + 1 + 6, and without
    // it the string would end after "nul".
    const std::string hostile[] = {
        "Robert'); DROP TABLE pcs;--",
        "<script>alert('x')</script>&amp;\"",
        std::string("nul\0inside", 10),
        "' OR '1'='1",
        "\xF0\x9F\xA7\xB9 broom",
    };
    auto s = open();
    for (const auto& text : hostile) {
        SCOPED_TRACE(text);
        ASSERT_FALSE(s->addCode(text, kNow + 900));
        auto claim = s->claimCode(text, kNow, text, text, "token" + text);
        ASSERT_TRUE(claim && claim->outcome == ClaimOutcome::Linked);
        const auto id = claim->pcId;
        ASSERT_FALSE(s->setBackupDir(id, text));
        ASSERT_FALSE(s->addTotals(id, {kNow, "", text}));
        ASSERT_TRUE(*s->addJob(id, "job" + text, {text}, kNow));
        ASSERT_EQ(*s->finishJob(id, "job" + text, kNow, true, 1, text, false), JobOutcome::Done);
        ASSERT_FALSE(s->addReport({0, id, kNow, text, text, text, false, {text, text}}));
        ASSERT_FALSE(s->setRules(text));

        auto pc = s->pcByToken("token" + text);
        ASSERT_TRUE(pc && *pc);
        EXPECT_EQ((*pc)->name, text);
        EXPECT_EQ((*pc)->clientVersion, text);
        EXPECT_EQ((*pc)->backupDir, text);
        EXPECT_EQ((*s->latestTotals(id))->itemsJson, text);
        // Every text links a PC of its own, so the newest job and the newest report of this id are
        // the ones just added.
        auto job = (*s->jobs(id, 1))[0];
        EXPECT_EQ(job.id, "job" + text);
        EXPECT_EQ(job.itemIds, std::vector<std::string>{text});
        EXPECT_EQ(job.detail, text);
        auto report = (*s->reports(id, 1))[0];
        EXPECT_EQ(report.trigger, text);
        EXPECT_EQ(report.lines, (std::vector<std::string>{text, text}));
        // There is one rule set for the whole site and the next round overwrites it, so it has to
        // be checked within the round.
        EXPECT_EQ(*s->rules(), text);
    }
    // One PC for each text. Had any of them run as SQL, the table would be gone or the count
    // different.
    EXPECT_EQ(s->pcs()->size(), std::size(hostile));
}

// A report goes only by its own PC's hand (or, with none, only as one of
// the PCs not linked), and "all" of those not linked stops at the newest
// that the owner saw.
TEST_P(EveryStore, ReportsAreDismissedOnlyWhereTheyBelongAndAllOnlyUpToTheNewestSeen) {
    auto s = open();
    const std::int64_t desk = link(*s, "desk"), laptop = link(*s, "laptop");
    auto report = [&](std::optional<std::int64_t> pc, const std::string& trigger) {
        EXPECT_FALSE(s->addReport({0, pc, kNow, trigger, "1.3.0", "linux", false, {"a line"}}));
        // The id comes from reading back the newest report of the same owner. They all carry the
        // time kNow, so the order among equals has to follow the order in which they were added.
        return (*s->reports(pc, 1)).front().id;
    };
    const std::int64_t desks = report(desk, "desk-1"), desks2 = report(desk, "desk-2");
    const std::int64_t laptops = report(laptop, "laptop-1");
    const std::int64_t stray1 = report(std::nullopt, "stray-1"), stray2 = report(std::nullopt, "stray-2");

    struct Case {
        std::optional<std::int64_t> pc;
        std::int64_t id;
    };
    // Reports asked for in the wrong place: another PC's, one without a PC asked for by a PC, a
    // PC's asked for as one without, and an id that does not exist. Each has to answer false
    // without an error and remove nothing.
    const Case elsewhere[] = {{desk, laptops}, {desk, stray1}, {std::nullopt, desks}, {laptop, 999'999}};
    for (const auto& c : elsewhere) {
        auto gone = s->removeReport(c.pc, c.id);
        ASSERT_TRUE(gone) << gone.error().text();
        EXPECT_FALSE(*gone) << c.id;
    }
    EXPECT_TRUE(*s->removeReport(desk, desks));
    EXPECT_FALSE(*s->removeReport(desk, desks)) << "once";
    auto left = s->reports(desk, 10);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().id, desks2);

    const std::int64_t later = report(std::nullopt, "stray-3");  // after the page was drawn
    // The limit counts itself: stray1 and stray2 go, which makes 2, and stray-3, added after them,
    // stays. The owner has not seen that one yet.
    EXPECT_EQ(*s->removeUnlinkedReports(stray2), 2);
    auto strays = s->reports(std::nullopt, 10);
    ASSERT_EQ(strays->size(), 1u);
    EXPECT_EQ(strays->front().id, later);
    EXPECT_EQ(s->reports(laptop, 10)->size(), 1u) << "a linked PC's reports stay";
    EXPECT_EQ(*s->removeUnlinkedReports(stray2), 0);
}

TEST_P(EveryStore, SessionsEndAtTheirTimeOrWhenRemoved) {
    auto s = open();
    ASSERT_FALSE(s->addSession("a", kNow, kNow + 10));
    ASSERT_FALSE(s->addSession("b", kNow, kNow + 10));
    EXPECT_TRUE(*s->session("a", kNow + 9));
    // The end is not part of the session: valid at kNow + 9, over at kNow + 10.
    EXPECT_FALSE(*s->session("a", kNow + 10));
    EXPECT_FALSE(*s->session("c", kNow));
    ASSERT_FALSE(s->removeSession("a"));
    // Asked at kNow, when the session would still have been valid, so it is the removal that ended
    // it. "b" has the same end and lives on.
    EXPECT_FALSE(*s->session("a", kNow));
    EXPECT_TRUE(*s->session("b", kNow));
    ASSERT_FALSE(s->removeAllSessions());
    EXPECT_FALSE(*s->session("b", kNow));
    // Expired ones are swept when the next one is added.
    ASSERT_FALSE(s->addSession("c", kNow + 20, kNow + 30));
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
}

TEST_P(EveryStore, SixteenThreadsWriteAtOnceWithoutLosingAnything) {
    auto s = open();
    // Within the history kept, so every write must still be there.
    constexpr int kThreads = 16, kEach = kTotalsKept;
    // Each PC also gets kEach reports, so their limit must hold that many too. Should either
    // constant change so that it no longer fits, the build stops here instead of the counts below
    // failing for no clear reason.
    static_assert(kEach <= kReportsKeptPerPc);
    std::vector<std::int64_t> pcs;
    for (int i = 0; i < kThreads; ++i) pcs.push_back(link(*s, "pc" + std::to_string(i)));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Thread i writes only to PC i, so no thread's rows count towards another's limit and the
        // last check of each PC can be foretold.
        threads.emplace_back([&, i] {
            for (int n = 0; n < kEach; ++n) {
                if (s->addTotals(pcs[i], {kNow + n, "", "[]"})) ++failures;
                // Negated, unlike the lines around it: this is a Result, which is true when it
                // worked, while the two writes give a MaybeError, which is true when it failed.
                if (!s->pcByToken("token-pc" + std::to_string(i))) ++failures;
                if (s->addReport({0, pcs[i], kNow, "check-failed", "", "", false, {}})) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(count("SELECT count(*) FROM totals"), kThreads * kEach);
    EXPECT_EQ(count("SELECT count(*) FROM reports"), kThreads * kEach);
    // The last round of each thread has n = kEach - 1, and its time has to be the one that stays.
    for (auto id : pcs) EXPECT_EQ((*s->pc(id))->lastCheck, kNow + kEach - 1);
}

}  // namespace
}  // namespace sorvel::site
