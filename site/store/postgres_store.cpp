/*
 * Keeps the site's data in a PostgreSQL database. Opening checks the address, then brings the
 * tables up to the known schema before the store is handed out. After that, the methods that read
 * or write data pass a lambda to call(), which borrows a connection from the read or the write
 * pool, runs the lambda, commits a write if it succeeded and gives the connection back. Errors
 * thrown by libpqxx become Error values there. Processes that share the database take turns
 * through its row locks, advisory locks and unique indexes, not through anything in memory.
 */
#include "site/store/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/json_record.h"
#include "platform/platform.h"
#include "site/store/migrations.h"
#include "site/store/postgres_schema.h"

namespace sorvel::site {
namespace {

// One number for the whole program: the advisory lock that keeps two
// processes starting at once from running the same step twice.
constexpr std::int64_t kMigrationLock = 0x736f7276656c;  // "sorvel"

// Rows of the fleet's month that checks write to side by side; enough that
// two site processes' writes seldom meet on one.
constexpr std::int64_t kFleetMonthParts = 64;

// An option given with an empty value falls back just like one that is missing.
std::string optionOf(const std::map<std::string, std::string>& options, const char* name, const char* fallback) {
    auto it = options.find(name);
    return it == options.end() || it->second.empty() ? fallback : it->second;
}

// The words of a failure to connect, in what the owner can do about it.
// libpq's message on one line: its own lines joined by a space.
std::string oneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = c == '\n' || c == '\t' || c == '\r' || c == ' ';
        // Drops leading space and shortens each run to one, so at most one space is left for the
        // loop below to trim: "a\n\t b\n" becomes "a b".
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Tells the causes apart by fragments of the message, tested in order; a message with none of them
// gets the general advice at the end. Each text names the database by target.shown, which carries
// no password.
Error connectRefusal(const PgTarget& target, const std::string& cause) {
    const std::string why = oneLine(cause);
    if (why.find("password authentication failed") != std::string::npos ||
        why.find("no password supplied") != std::string::npos ||
        why.find("authentication failed") != std::string::npos)
        return Error::plain(fmt::format(
            "the database {} refused the credentials ({}); give the password in PGPASSWORD or a password file "
            "(~/.pgpass, or the one PGPASSFILE names), never on the command line",
            target.shown, why));
    if (why.find("does not exist") != std::string::npos)
        return Error::plain(fmt::format("the database {} cannot be used ({}); create it first, then start again",
                                        target.shown, why));
    return Error::plain(fmt::format(
        "cannot connect to the database {} ({}); is the server running, and are the host and port right?",
        target.shown, why));
}

// Marked as a network error, so that prepareSchema and openPostgresStore can tell it by isNetErr()
// from a refusal that this code decided on.
Error lost(const std::string& what) {
    return Error::netErr(Error::plain("the database cannot be reached just now: " + oneLine(what)));
}

// A statement the server refused (a full disk, a broken index...): the
// site's own failure, answered 503 like an outage, its words only logged.
Error refusedStatement(const std::string& what) { return Error::netErr(Error::plain("database: " + oneLine(what))); }

}  // namespace

namespace pg {

// The reference handed back stays valid without the lock: a std::map does not move its entries,
// and none is erased.
const std::string& Sql::prepare(std::string_view text) {
    // Names that are the same in every connection, made once per text.
    static std::mutex mutex;
    // Grows by one entry per distinct text and is never emptied, so a statement's text must be
    // fixed, with its values passed as parameters. std::less<> lets a string_view be looked up
    // without copying it.
    static std::map<std::string, std::string, std::less<>> names;
    const std::string* name = nullptr;
    {
        std::lock_guard lock(mutex);
        auto it = names.find(text);
        // The number is the map's size before the insert: the first text becomes s0, the second
        // s1.
        if (it == names.end()) it = names.emplace(std::string(text), "s" + std::to_string(names.size())).first;
        name = &it->second;
        // The server keeps prepared statements per connection, so a new connection starts with an
        // empty set and prepares again under the same name. The name is noted after prepare()
        // returns, so that a refused statement is not taken for a prepared one.
        if (!conn_.prepared.count(*name)) {
            conn_.c.prepare(*name, it->first);
            conn_.prepared.insert(*name);
        }
    }
    return *name;
}

}  // namespace pg

// Lets libpq take the address apart, then builds two things from it: the text shown in messages,
// and the address with the site's defaults appended where it gives none.
Result<PgTarget> parsePgAddress(const std::string& uri) {
    if (uri.rfind("postgresql://", 0) != 0 && uri.rfind("postgres://", 0) != 0)
        return Error::plain("-db needs a postgresql:// address, such as postgresql://sorvel@db.example:5432/sorvel");
    // Both the message and the option array belong to libpq and must be released by its own
    // functions. The message stays null when memory ran out.
    char* problem = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &problem);
    if (!parsed) {
        std::string why = problem ? problem : "out of memory";
        PQfreemem(problem);
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return Error::plain("-db: the address cannot be read (" + why + ")");
    }
    std::map<std::string, std::string> options;
    // The array ends at an entry with a null keyword. Options that the address does not give have
    // a null val and are left out, so that count() below means "given in the address".
    for (PQconninfoOption* o = parsed; o->keyword; ++o)
        if (o->val) options[o->keyword] = o->val;
    PQconninfoFree(parsed);
    // Tested on the parsed options, so a password is found both before the @ and as a password=
    // parameter.
    if (!optionOf(options, "password", "").empty())
        return Error::plain(
            "-db: the address carries a password, which every user of this machine can read on a command line; "
            "leave it out and give it in PGPASSWORD or a password file (~/.pgpass, or the one PGPASSFILE names)");
    PgTarget t;
    t.shown = fmt::format("{}@{}:{}/{}", optionOf(options, "user", "(your user name)"),
                          optionOf(options, "host", "localhost"), optionOf(options, "port", "5432"),
                          optionOf(options, "dbname", optionOf(options, "user", "(your user name)").c_str()));
    t.conninfo = uri;
    // The first addition starts the query part unless there is one. An address without "?" gets
    // ?connect_timeout=... and then &application_name=...; if it has parameters already, both are
    // joined by "&".
    const char* sep = uri.find('?') == std::string::npos ? "?" : "&";
    if (!options.count("connect_timeout")) {
        t.conninfo += sep + fmt::format("connect_timeout={}", kPgConnectSeconds);
        sep = "&";
    }
    if (!options.count("application_name")) t.conninfo += std::string(sep) + "application_name=sorvel-site";
    return t;
}

// Connects to nothing yet: take() opens connections as calls need them.
PostgresStore::PostgresStore(PgTarget target) : target_(std::move(target)) {}
PostgresStore::~PostgresStore() = default;

// Waits until a connection is idle or there is room for one more, with no time limit. Each
// successful take must be matched by one giveBack, or its place in the pool is lost for good.
Result<std::unique_ptr<pg::Conn>> PostgresStore::take(Pool& pool) {
    {
        std::unique_lock lock(pool.mutex);
        pool.freed.wait(lock, [&] { return !pool.idle.empty() || pool.open < kPgConnections; });
        if (!pool.idle.empty()) {
            // The connection returned last is taken first.
            auto conn = std::move(pool.idle.back());
            pool.idle.pop_back();
            return conn;
        }
        // The place is counted before connecting, which happens outside the lock. A slow connect
        // then holds up nobody else, and callers arriving meanwhile cannot push the pool past
        // kPgConnections.
        ++pool.open;
    }
    try {
        auto conn = std::make_unique<pg::Conn>(target_.conninfo);
        // An answer means the write is on the server's disk, whatever the
        // server's own default: a crash of the database loses nothing that
        // the site acknowledged.
        pqxx::nontransaction(conn->c).exec("SET synchronous_commit = on");
        return conn;
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(pool.mutex);
            // The failed connect gives its place back, and one waiter is woken to try in its turn.
            --pool.open;
        }
        pool.freed.notify_one();
        return connectRefusal(target_, e.what());
    }
}

// Takes a null pointer for a connection to be dropped. pool.open counts idle and borrowed
// connections together, so it falls only when one is gone, not when one becomes idle.
void PostgresStore::giveBack(Pool& pool, std::unique_ptr<pg::Conn> conn) {
    {
        std::lock_guard lock(pool.mutex);
        if (conn && conn->c.is_open()) pool.idle.push_back(std::move(conn));
        else --pool.open;
    }
    // One connection or one place became free, so one waiter is enough to wake.
    pool.freed.notify_one();
}

// Runs work on a borrowed connection and turns what it throws into an Error. Because work may run
// twice, it must start afresh each time and leave nothing behind outside the database, such as a
// variable of the caller's that it adds to.
template <class R, class F>
R PostgresStore::call(Kind kind, F&& work) {
    // A connection that the server dropped (a restart) is only found out
    // when used: one more try on a fresh connection, which is safe since
    // nothing was committed on the dead one.
    for (int attempt = 0;; ++attempt) {
        // Each kind has its own pool, so reads do not wait for connections that writes hold.
        Pool& pool = kind == Kind::Read ? reads_ : writes_;
        auto conn = take(pool);
        // A failure to connect is not tried again here; it goes back at once as a network error.
        if (!conn) return Error::netErr(conn.error());
        std::unique_ptr<pg::Conn> c = std::move(*conn);
        try {
            // The transaction ends before the connection goes back, so that
            // its rollback never runs on a connection another call took.
            std::optional<R> out;
            if (kind == Kind::Read) {
                // Without a transaction around them, statements commit one by one and do not share
                // one view of the data. The reads in this store each run a single statement; one
                // that needs two that agree would need more than this.
                pqxx::nontransaction tx(c->c);
                pg::Sql sql(*c, tx);
                out.emplace(work(sql));
            } else {
                pqxx::work tx(c->c);
                pg::Sql sql(*c, tx);
                out.emplace(work(sql));
                bool failed;
                // The two result types say failure in opposite ways: a MaybeError fails when it
                // holds a value, a Result when ok() is false.
                if constexpr (std::is_same_v<R, MaybeError>) failed = out->has_value();
                else failed = !out->ok();
                // Left uncommitted, the transaction rolls back as tx is destroyed, so work undoes
                // all it wrote just by returning an error. An outcome such as NotFound is a
                // success in this sense and is committed.
                if (!failed) tx.commit();
            }
            giveBack(pool, std::move(c));
            return std::move(*out);
        } catch (const pqxx::in_doubt_error& e) {
            // The commit was sent and no answer came: it may have been made,
            // so it is not made again; the caller is told it failed.
            giveBack(pool, nullptr);
            return lost(e.what());
        } catch (const pqxx::broken_connection& e) {
            // The dead connection leaves the pool's count, which makes room for a new one.
            giveBack(pool, nullptr);
            if (attempt == 0) continue;
            return lost(e.what());
        } catch (const pqxx::transaction_rollback& e) {
            // A deadlock or a serialization failure: nothing was made, so once more.
            const bool open = c->c.is_open();
            // A rollback by the server normally leaves the connection usable, so it goes back to
            // the pool unless it has closed.
            giveBack(pool, open ? std::move(c) : nullptr);
            if (attempt == 0) continue;
            return refusedStatement(e.what());
        } catch (const std::exception& e) {
            // Asked before giveBack, since c is empty after the move. Whether the connection
            // survived also decides between an outage and a refused statement below.
            const bool open = c->c.is_open();
            giveBack(pool, open ? std::move(c) : nullptr);
            if (!open) return lost(e.what());
            return refusedStatement(e.what());
        }
    }
}

MaybeError PostgresStore::prepareSchema() {
    // One transaction: the look at what is there, and the steps. Another
    // program's tables or a newer schema end it with nothing written.
    auto version = call<Result<int>>(Kind::Write, [&](pg::Sql& sql) -> Result<int> {
        // The lock ends with the transaction, by commit or rollback. A second process waits here,
        // and its look at the schema below then finds the steps done.
        sql("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
        auto found = pg::schemaVersion(sql);
        if (!found) return found;
        // A newer schema leaves as a plain success with its number, and the message is made from
        // that number after the call.
        if (*found > knownSchemaVersion()) return *found;
        // At start a refused step is told with the database it left alone.
        try {
            // The server's refusal of a step is caught here, before call() can turn it into a
            // network error. Returned as a plain error it still makes call() roll back, so the
            // steps before it are undone too.
            if (auto e = pg::migrate(sql, *found)) return *e;
        } catch (const pqxx::sql_error& e) {
            return Error::plain("database: " + oneLine(e.what()));
        }
        return *found;
    });
    if (!version) {
        // An outage says nothing about what the database holds, so it is passed on without the
        // words that it was left as it was.
        if (version.error().isNetErr()) return version.error();
        return Error::plain(fmt::format("the database {} was left as it is: {}", target_.shown, version.error().text()));
    }
    if (*version > knownSchemaVersion()) return newerSchema("the database " + target_.shown, *version);
    return {};
}

// The schema is prepared before the store is returned, so no caller holds a store whose tables are
// missing or out of date.
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& uri) {
    auto target = parsePgAddress(uri);
    if (!target) return target.error();
    auto store = std::make_unique<PostgresStore>(*target);
    if (auto e = store->prepareSchema()) {
        // At start the reason counts, not that the agents would retry.
        if (e->isNetErr()) return Error::plain(e->text());
        return *e;
    }
    return std::unique_ptr<Store>(std::move(store));
}

// ---- settings: the rule set, the owner's password hash, the set-up key

namespace {

constexpr const char* kRules = "rules";
constexpr const char* kPasswordHash = "password_hash";
constexpr const char* kSetupKeyDigest = "setup_key_digest";

using pg::Bytes;
using pg::bytes;

// A missing row and an empty value both mean that no password is set. Errors are not returned but
// thrown, for call() to catch.
bool passwordSet(pg::Sql& sql) {
    return !sql("SELECT 1 FROM settings WHERE name = $1 AND value <> ''::bytea", kPasswordHash).empty();
}

// pcOf reads these by position. The token's digest at 9 is skipped there and read by pcByToken, so
// a new column is best added at the end.
constexpr const char* kPcColumns =
    "SELECT id, name, linked_at, last_check, unlinked, client_version, backup_dir, plan_mode, plan_days, "
    "token_digest, system FROM pcs ";

PcRow pcOf(const pqxx::row& r) {
    PcRow pc;
    pc.id = r[0].as<std::int64_t>();
    pc.name = bytes(r[1]);
    pc.linkedAt = r[2].as<std::int64_t>();
    pc.lastCheck = r[3].as<std::int64_t>();
    pc.unlinked = r[4].as<bool>();
    pc.clientVersion = bytes(r[5]);
    pc.backupDir = bytes(r[6]);
    pc.planMode = bytes(r[7]);
    pc.planDays = r[8].as<int>();
    pc.system = bytes(r[10]);
    return pc;
}

std::vector<PcRow> pcsOf(const pqxx::result& rows) {
    std::vector<PcRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(pcOf(r));
    return out;
}

// Takes the count from the statement's own result. PostgreSQL counts matched rows even when the
// value stays the same, so saving an unchanged setting is not reported as a missing PC.
MaybeError changedOne(std::int64_t changed, std::int64_t pcId) {
    if (changed == 1) return {};
    return Error::plain("There is no PC with the id " + std::to_string(pcId) + ".");
}

// In the order in which jobOf reads them; the two must change together.
constexpr const char* kJobColumns =
    "SELECT id, pc_id, item_ids, waiting, created_at, done_at, ok, freed_bytes, detail, undoable, restores, undone_at, "
    "fetched_at, backup_dir FROM jobs ";

JobRow jobOf(const pqxx::row& r) {
    JobRow job;
    job.id = bytes(r[0]);
    job.pcId = r[1].as<std::int64_t>();
    (void)json::decodeLenient(bytes(r[2]), job.itemIds);
    // The table knows just waiting or not; that a job was fetched shows in fetchedAt alone.
    job.state = r[3].as<bool>() ? JobState::Waiting : JobState::Done;
    job.createdAt = r[4].as<std::int64_t>();
    job.doneAt = r[5].as<std::int64_t>();
    job.ok = r[6].as<bool>();
    job.freedBytes = r[7].as<std::int64_t>();
    job.detail = bytes(r[8]);
    job.undoable = r[9].as<bool>();
    job.restores = bytes(r[10]);
    job.undoneAt = r[11].as<std::int64_t>();
    job.fetchedAt = r[12].as<std::int64_t>();
    job.backupDir = bytes(r[13]);
    return job;
}

std::optional<JobRow> firstJob(const pqxx::result& rows) {
    if (rows.empty()) return std::nullopt;
    return jobOf(rows[0]);
}

// A new waiting job unless one waits (the partial unique index decides,
// whoever adds one at the same time), and the PC's oldest beyond those kept
// dropped; its sequence number, or none.
std::optional<std::int64_t> insertJob(pg::Sql& sql, std::int64_t pcId, const std::string& jobId,
                                      const std::vector<std::string>& itemIds, const std::string& restores,
                                      std::int64_t now) {
    const std::string items = json::encode(itemIds);
    // On a conflict DO NOTHING returns no row, which is how the caller learns that a job waits.
    // Naming pc_id with WHERE waiting picks the partial index, so a PC's finished jobs do not
    // count as conflicts.
    auto added = sql("INSERT INTO jobs (id, pc_id, item_ids, created_at, restores) VALUES ($1, $2, $3, $4, $5) "
                     "ON CONFLICT (pc_id) WHERE waiting DO NOTHING RETURNING seq",
                     Bytes{jobId}, pcId, Bytes{items}, now, Bytes{restores});
    if (added.empty()) return std::nullopt;
    // Reached only after an insert. At most one job of a PC waits, and that is the row just added,
    // so the older rows dropped here are finished ones.
    sql("DELETE FROM jobs WHERE pc_id = $1 AND seq NOT IN "
        "(SELECT seq FROM jobs WHERE pc_id = $1 ORDER BY seq DESC LIMIT $2)",
        pcId, kJobsKept);
    return added[0][0].as<std::int64_t>();
}

// A PC without a history row is decoded from an empty text.
std::vector<HistoryPoint> pointsIn(const pqxx::result& r) {
    return decodeHistory(r.empty() ? std::string() : bytes(r[0][0]));
}

std::vector<HistoryPoint> pointsOf(pg::Sql& sql, std::int64_t pcId) {
    return pointsIn(sql("SELECT points FROM history WHERE pc_id = $1", pcId));
}

// The PC's history and the fleet's month, from the PC's points as read
// inside the caller's transaction, which holds the PC's row locked: two
// results of one PC take turns.
void addHistory(pg::Sql& sql, std::int64_t pcId, std::vector<HistoryPoint> points, std::int64_t at,
                std::optional<std::int64_t> foundBytes, std::int64_t freedBytes) {
    // Must come before addToHistory: the change is measured against the points as they were, and
    // afterwards the new figure is among them. Without a found figure the month's sum does not
    // change.
    const std::int64_t found = foundBytes ? foundChange(points, at, *foundBytes) : 0;
    addToHistory(points, at, foundBytes, freedBytes);
    const std::string text = encodeHistory(points);
    // One round trip for both rows; the month's row only when it changes.
    static const std::string q = fmt::format(
        "WITH month AS (INSERT INTO fleet_months (month, part, found_bytes, freed_bytes) "
        "SELECT $3::bigint, $4::integer, $5::bigint, $6::bigint WHERE $5::bigint <> 0 OR $6::bigint > 0 "
        "ON CONFLICT (month, part) DO UPDATE SET found_bytes = {}, freed_bytes = {}) "
        "INSERT INTO history (pc_id, points) VALUES ($1, $2) ON CONFLICT (pc_id) DO UPDATE SET points = excluded.points",
        saturatedSumSql("fleet_months.found_bytes", "excluded.found_bytes"),
        saturatedSumSql("fleet_months.freed_bytes", "excluded.freed_bytes"));
    // The part is fixed by the PC, so its own results land on one row while different PCs spread
    // out: PC 130 writes to part 2, since 130 = 2 * 64 + 2. A negative freedBytes is entered as 0,
    // so it cannot lower the month's sum.
    sql(q, pcId, Bytes{text}, monthOf(at), static_cast<int>(pcId % kFleetMonthParts), found,
        std::max<std::int64_t>(freedBytes, 0));
}

}  // namespace

// A name that was never set reads as an empty text, not as an error; the set-up key relies on
// this, where empty means closed.
Result<std::string> PostgresStore::setting(const char* name) {
    return call<Result<std::string>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::string> {
        auto r = sql("SELECT value FROM settings WHERE name = $1", name);
        return r.empty() ? std::string() : bytes(r[0][0]);
    });
}

MaybeError PostgresStore::setSetting(const char* name, const std::string& value) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        sql("INSERT INTO settings (name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
            name, Bytes{value});
        return {};
    });
}

Result<std::string> PostgresStore::rules() { return setting(kRules); }
MaybeError PostgresStore::setRules(const std::string& json) { return setSetting(kRules, json); }
Result<std::string> PostgresStore::passwordHash() { return setting(kPasswordHash); }
MaybeError PostgresStore::setPasswordHash(const std::string& hash) { return setSetting(kPasswordHash, hash); }
Result<std::string> PostgresStore::setupKeyDigest() { return setting(kSetupKeyDigest); }
// Overwrites whatever is there, without the look at the password that openSetupKey takes first.
MaybeError PostgresStore::setSetupKeyDigest(const std::string& digest) { return setSetting(kSetupKeyDigest, digest); }

// True when this digest is now the open key; false when a password is set or, not replacing, when
// another key is open.
Result<bool> PostgresStore::openSetupKey(const std::string& digest, bool replacing) {
    return call<Result<bool>>(Kind::Write, [&](pg::Sql& sql) -> Result<bool> {
        if (passwordSet(sql)) return false;
        // Not replacing, the upsert changes only a closed key: of processes
        // starting together, the later ones wait for the first one's row
        // and leave it as it is.
        static const std::string upsert =
            "INSERT INTO settings (name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET value = excluded.value";
        static const std::string ifClosed = upsert + " WHERE settings.value = ''";
        // The conflict's WHERE leaves an open key alone, and then no row counts as affected.
        return sql(replacing ? upsert : ifClosed, kSetupKeyDigest, Bytes{digest}).affected_rows() == 1;
    });
}

// Sets the first password in exchange for the open key, and does all of it or nothing: if storing
// the password fails, the key is open again.
Result<bool> PostgresStore::claimSetupKey(const std::string& keyDigest, const std::string& passwordHash) {
    return call<Result<bool>>(Kind::Write, [&](pg::Sql& sql) -> Result<bool> {
        // The row's lock makes racing posts wait here, and see it closed.
        auto r = sql("SELECT value FROM settings WHERE name = $1 FOR UPDATE", kSetupKeyDigest);
        // A key that was never made and one that was closed both come out empty here.
        const std::string open = r.empty() ? std::string() : bytes(r[0][0]);
        // The tests for emptiness come first because an empty keyDigest would otherwise equal a
        // closed key and pass.
        if (open.empty() || keyDigest.empty() || !platform::constantTimeEquals(open, keyDigest)) return false;
        // A key opened by a process that started as the password was set
        // must not set it again.
        if (passwordSet(sql)) return false;
        // Closing empties the value and keeps the row, so later claims still have a row to lock.
        const std::string closed;
        sql("UPDATE settings SET value = $2 WHERE name = $1", kSetupKeyDigest, Bytes{closed});
        sql("INSERT INTO settings (name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
            kPasswordHash, Bytes{passwordHash});
        // Sessions from before this password end with it, in the same transaction.
        sql("DELETE FROM sessions");
        return true;
    });
}

// ---- sign-in links

namespace {

// Both callers must select expires_at first and used second. Used wins over Expired, and the
// expiry second is already too late: with 1000 stored, a now of 1000 gives Expired.
LinkOutcome linkState(const pqxx::result& r, std::int64_t now) {
    if (r.empty()) return LinkOutcome::Unknown;
    if (r[0][1].as<bool>()) return LinkOutcome::Used;
    return now < r[0][0].as<std::int64_t>() ? LinkOutcome::Open : LinkOutcome::Expired;
}

}  // namespace

MaybeError PostgresStore::addSigninLink(const std::string& digest, std::int64_t expiresAt) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // Counted back from the new link's expiry: if kCodesKeptSeconds were 100, a link that ends
        // at 1000 would clear those that ended before 900. The rest stay, so that they are still
        // told as Used or Expired and not as Unknown.
        sql("DELETE FROM signin_links WHERE expires_at < $1", expiresAt - kCodesKeptSeconds);
        sql("INSERT INTO signin_links (digest, expires_at) VALUES ($1, $2)", Bytes{digest}, expiresAt);
        return {};
    });
}

// Neither locks nor uses the link, so the answer can be out of date at once; useSigninLink decides
// again.
Result<LinkOutcome> PostgresStore::signinLink(const std::string& digest, std::int64_t now) {
    return call<Result<LinkOutcome>>(Kind::Read, [&](pg::Sql& sql) -> Result<LinkOutcome> {
        return linkState(sql("SELECT expires_at, used FROM signin_links WHERE digest = $1", Bytes{digest}), now);
    });
}

Result<LinkOutcome> PostgresStore::useSigninLink(const std::string& digest, std::int64_t now) {
    return call<Result<LinkOutcome>>(Kind::Write, [&](pg::Sql& sql) -> Result<LinkOutcome> {
        // Locked for the transaction: a second use, in any process, waits
        // and then reads it used.
        const auto state =
            linkState(sql("SELECT expires_at, used FROM signin_links WHERE digest = $1 FOR UPDATE", Bytes{digest}), now);
        if (state == LinkOutcome::Open) sql("UPDATE signin_links SET used = true WHERE digest = $1", Bytes{digest});
        // This is the state before the update, so Open tells the caller that its own call used the
        // link up.
        return state;
    });
}

// ---- codes and PCs

MaybeError PostgresStore::addCode(const std::string& codeDigest, std::int64_t expiresAt) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // The same margin as for sign-in links: a code just past its time is still known, and
        // claimCode can say why it fails.
        sql("DELETE FROM codes WHERE expires_at < $1", expiresAt - kCodesKeptSeconds);
        sql("INSERT INTO codes (digest, expires_at) VALUES ($1, $2)", Bytes{codeDigest}, expiresAt);
        return {};
    });
}

Result<Claim> PostgresStore::claimCode(const std::string& codeDigest, std::int64_t now, const std::string& pcName,
                                       const std::string& clientVersion, const std::string& tokenDigest) {
    return call<Result<Claim>>(Kind::Write, [&](pg::Sql& sql) -> Result<Claim> {
        // Locked for the transaction: a second claim, in this process or
        // another, waits and then reads it used.
        auto r = sql("SELECT expires_at, used FROM codes WHERE digest = $1 FOR UPDATE", Bytes{codeDigest});
        // These refusals are successful results to call(), which commits a transaction that wrote
        // nothing.
        if (r.empty()) return Claim{ClaimOutcome::Unknown};
        if (r[0][1].as<bool>()) return Claim{ClaimOutcome::Used};
        if (now >= r[0][0].as<std::int64_t>()) return Claim{ClaimOutcome::Expired};
        // The code is used up and the PC added in one transaction, so if the insert fails the code
        // can be claimed again.
        sql("UPDATE codes SET used = true WHERE digest = $1", Bytes{codeDigest});
        auto id = sql("INSERT INTO pcs (token_digest, name, linked_at, client_version) VALUES ($1, $2, $3, $4) "
                      "RETURNING id",
                      Bytes{tokenDigest}, Bytes{pcName}, now, Bytes{clientVersion});
        return Claim{ClaimOutcome::Linked, id[0][0].as<std::int64_t>()};
    });
}

Result<std::optional<PcRow>> PostgresStore::pcByToken(const std::string& tokenDigest) {
    return call<Result<std::optional<PcRow>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::optional<PcRow>> {
        // An unlinked PC's token finds nothing, although its row still exists.
        static const std::string q = std::string(kPcColumns) + "WHERE token_digest = $1 AND NOT unlinked";
        auto r = sql(q, Bytes{tokenDigest});
        // The index found it; the comparison that decides leaks no timing.
        if (r.empty() || !platform::constantTimeEquals(bytes(r[0][9]), tokenDigest)) return std::optional<PcRow>();
        return std::optional<PcRow>(pcOf(r[0]));
    });
}

// Also finds unlinked PCs, so the caller has to look at the unlinked field.
Result<std::optional<PcRow>> PostgresStore::pc(std::int64_t id) {
    return call<Result<std::optional<PcRow>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::optional<PcRow>> {
        static const std::string q = std::string(kPcColumns) + "WHERE id = $1";
        auto r = sql(q, id);
        if (r.empty()) return std::optional<PcRow>();
        return std::optional<PcRow>(pcOf(r[0]));
    });
}

Result<std::vector<PcRow>> PostgresStore::pcs() {
    return call<Result<std::vector<PcRow>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::vector<PcRow>> {
        static const std::string q = std::string(kPcColumns) + "WHERE NOT unlinked ORDER BY last_check DESC, id DESC";
        return pcsOf(sql(q));
    });
}

Result<std::vector<PcRow>> PostgresStore::pcsAfter(const std::optional<PcCursor>& after, const std::string& nameHas,
                                                   int limit) {
    return call<Result<std::vector<PcRow>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::vector<PcRow>> {
        // The order of pcs_by_check, from the cursor on. Names are bytes:
        // the search folds ASCII letters only, as the SQLite file's does,
        // on the names' escaped form, in which % and _ are plain letters.
        static const std::string q = std::string(kPcColumns) +
                                     "WHERE NOT unlinked AND (NOT $1 OR (last_check, id) < ($2, $3)) "
                                     "AND (length($4::bytea) = 0 OR position(lower(encode($4::bytea, 'escape')) IN "
                                     "lower(encode(name, 'escape'))) > 0) "
                                     "ORDER BY last_check DESC, id DESC LIMIT $5";
        // The pair is compared as a whole: after a cursor with last_check 500 and id 7, the row
        // (500, 6) and the row (499, 90) follow, but (500, 8) does not. Without a cursor $1 is
        // false and the two zeros have no effect.
        return pcsOf(sql(q, after.has_value(), after ? after->lastCheck : std::int64_t{0},
                         after ? after->id : std::int64_t{0}, Bytes{nameHas}, limit));
    });
}

Result<bool> PostgresStore::unlinkPc(std::int64_t id) {
    return call<Result<bool>>(Kind::Write, [&](pg::Sql& sql) -> Result<bool> {
        // The second condition makes a repeated unlink return false. The row itself stays, as
        // other tables' rows carry its id.
        return sql("UPDATE pcs SET unlinked = true WHERE id = $1 AND NOT unlinked", id).affected_rows() == 1;
    });
}

MaybeError PostgresStore::setBackupDir(std::int64_t pcId, const std::string& dir) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) {
        // A wrong id comes back from changedOne as an error, which also keeps call() from
        // committing. The same holds for setSystem and setPlan.
        return changedOne(sql("UPDATE pcs SET backup_dir = $2 WHERE id = $1", pcId, Bytes{dir}).affected_rows(), pcId);
    });
}

MaybeError PostgresStore::setSystem(std::int64_t pcId, const std::string& system) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) {
        return changedOne(sql("UPDATE pcs SET system = $2 WHERE id = $1", pcId, Bytes{system}).affected_rows(), pcId);
    });
}

MaybeError PostgresStore::setPlan(std::int64_t pcId, const std::string& mode, int days) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) {
        // Both columns change in one statement, so that no reader sees the new mode with the old
        // days.
        return changedOne(
            sql("UPDATE pcs SET plan_mode = $2, plan_days = $3 WHERE id = $1", pcId, Bytes{mode}, days).affected_rows(),
            pcId);
    });
}

// ---- totals

MaybeError PostgresStore::addTotals(std::int64_t pcId, const TotalsRow& totals) {
    // A check's result also moves last_check on and renames the PC to the label, unless the label
    // is empty.
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // Three statements. The PC's row is locked first, so two checks of
        // one PC take turns, and the new totals go in with it.
        auto r = sql("WITH pc AS (UPDATE pcs SET last_check = $2, "
                     "name = CASE WHEN length($3::bytea) = 0 THEN name ELSE $3 END WHERE id = $1 RETURNING id), "
                     "added AS (INSERT INTO totals (pc_id, at, label, items) SELECT id, $2, $3, $4 FROM pc "
                     "RETURNING pc_id) "
                     "SELECT count(*) FROM added",
                     pcId, totals.at, Bytes{totals.label}, Bytes{totals.itemsJson});
        // The insert draws its row from the update, so an unknown PC yields a count of 0 and no
        // totals are stored for it.
        if (auto e = changedOne(r[0][0].as<std::int64_t>(), pcId)) return e;
        // A statement of its own, begun once the lock is held, so that it sees
        // what another check of this PC committed while this one waited.
        auto points = sql("WITH dropped AS (DELETE FROM totals WHERE pc_id = $1 AND id NOT IN "
                          "(SELECT id FROM totals WHERE pc_id = $1 ORDER BY id DESC LIMIT $2)) "
                          "SELECT points FROM history WHERE pc_id = $1",
                          pcId, kTotalsKept);
        // The points were read under the PC's lock, so no other check can write them between that
        // read and this write. A check frees nothing, hence the 0.
        addHistory(sql, pcId, pointsIn(points), totals.at, totals.foundBytes, 0);
        return {};
    });
}

Result<std::optional<TotalsRow>> PostgresStore::latestTotals(std::int64_t pcId) {
    return call<Result<std::optional<TotalsRow>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::optional<TotalsRow>> {
        // The latest is the one stored last, by id, even if the times at disagree. What was found
        // is not kept in this table, so foundBytes is not filled in here.
        auto r = sql("SELECT at, label, items FROM totals WHERE pc_id = $1 ORDER BY id DESC LIMIT 1", pcId);
        if (r.empty()) return std::optional<TotalsRow>();
        return std::optional<TotalsRow>(TotalsRow{r[0][0].as<std::int64_t>(), bytes(r[0][1]), bytes(r[0][2])});
    });
}

// ---- jobs

Result<std::optional<JobRow>> PostgresStore::addJob(std::int64_t pcId, const std::string& jobId,
                                                    const std::vector<std::string>& itemIds, std::int64_t now) {
    return call<Result<std::optional<JobRow>>>(Kind::Write, [&](pg::Sql& sql) -> Result<std::optional<JobRow>> {
        // The empty text marks a clean-up; a restore carries the id of the job it undoes there.
        auto seq = insertJob(sql, pcId, jobId, itemIds, "", now);
        if (!seq) return std::optional<JobRow>();
        static const std::string q = std::string(kJobColumns) + "WHERE seq = $1";
        // Read back instead of built from the arguments, so that the columns the database filled
        // in are right too.
        return firstJob(sql(q, *seq));
    });
}

Result<std::optional<JobRow>> PostgresStore::waitingJob(std::int64_t pcId) {
    return call<Result<std::optional<JobRow>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::optional<JobRow>> {
        // The partial unique index allows one waiting job per PC, so no order is needed to pick
        // it.
        static const std::string q = std::string(kJobColumns) + "WHERE pc_id = $1 AND waiting";
        return firstJob(sql(q, pcId));
    });
}

// True means that the PC may run the job, also when it asks again after an answer got lost.
Result<bool> PostgresStore::fetchJob(std::int64_t pcId, const std::string& jobId, std::int64_t now,
                                     const std::string& backupDir) {
    return call<Result<bool>>(Kind::Write, [&](pg::Sql& sql) -> Result<bool> {
        // A cancel of the same row waits for this one's lock, and then finds it fetched.
        if (sql("UPDATE jobs SET fetched_at = $3, backup_dir = $4 "
                "WHERE id = $1 AND pc_id = $2 AND waiting AND fetched_at = 0",
                Bytes{jobId}, pcId, now, Bytes{backupDir})
                .affected_rows() == 1)
            return true;
        // Reached when the update matched nothing. A job fetched earlier that still waits is found
        // here, and keeps the time and folder of its first fetch; one that is done, cancelled or
        // another PC's is not.
        return !sql("SELECT 1 FROM jobs WHERE id = $1 AND pc_id = $2 AND waiting", Bytes{jobId}, pcId).empty();
    });
}

Result<CancelOutcome> PostgresStore::cancelJob(std::int64_t pcId, const std::string& jobId) {
    return call<Result<CancelOutcome>>(Kind::Write, [&](pg::Sql& sql) -> Result<CancelOutcome> {
        // The lock holds off a fetch until this is decided; if the job is then deleted, the fetch
        // finds no row.
        auto r = sql("SELECT waiting, fetched_at FROM jobs WHERE id = $1 AND pc_id = $2 FOR UPDATE", Bytes{jobId}, pcId);
        if (r.empty()) return CancelOutcome::NotFound;
        // Tested before fetched_at, which stays set on a finished job: the other way round, such a
        // job would be told as Fetched.
        if (!r[0][0].as<bool>()) return CancelOutcome::Done;
        if (r[0][1].as<std::int64_t>() != 0) return CancelOutcome::Fetched;
        // The row is removed, not marked, so the PC is free for a new job and this id is unknown
        // from now on.
        sql("DELETE FROM jobs WHERE id = $1 AND pc_id = $2", Bytes{jobId}, pcId);
        return CancelOutcome::Cancelled;
    });
}

Result<JobOutcome> PostgresStore::finishJob(std::int64_t pcId, const std::string& jobId, std::int64_t now, bool ok,
                                            std::int64_t freedBytes, const std::string& detail, bool undoable) {
    return call<Result<JobOutcome>>(Kind::Write, [&](pg::Sql& sql) -> Result<JobOutcome> {
        auto r = sql("SELECT pc_id, waiting FROM jobs WHERE id = $1 FOR UPDATE", Bytes{jobId});
        // Another PC's job is as unknown to this one as a made-up id.
        if (r.empty() || r[0][0].as<std::int64_t>() != pcId) return JobOutcome::NotFound;
        // A PC that sends its result twice stops here, so the freed bytes are not added to the
        // history and the month a second time.
        if (!r[0][1].as<bool>()) return JobOutcome::AlreadyDone;
        // The PC's row is locked before its points are read below. A check stored in between would
        // otherwise be lost when the points are written back.
        sql("SELECT 1 FROM pcs WHERE id = $1 FOR UPDATE", pcId);
        // A restore is never undone in turn: it deletes nothing.
        sql("UPDATE jobs SET waiting = false, done_at = $3, ok = $4, freed_bytes = $5, detail = $6, "
            "undoable = CASE WHEN length(restores) = 0 THEN $7 ELSE false END "
            "WHERE id = $1 AND pc_id = $2 AND waiting",
            Bytes{jobId}, pcId, now, ok, freedBytes, Bytes{detail}, undoable);
        // A finished job says nothing about what is left to find, so no found figure goes in.
        addHistory(sql, pcId, pointsOf(sql, pcId), now, std::nullopt, freedBytes);
        return JobOutcome::Done;
    });
}

Result<RestoreOutcome> PostgresStore::addRestoreJob(std::int64_t pcId, const std::string& jobId,
                                                    const std::string& undoes, std::int64_t now) {
    return call<Result<RestoreOutcome>>(Kind::Write, [&](pg::Sql& sql) -> Result<RestoreOutcome> {
        // The PC's row first: restores of one PC, from any process, take turns.
        sql("SELECT 1 FROM pcs WHERE id = $1 FOR UPDATE", pcId);
        auto r = sql("SELECT pc_id, waiting, undoable, length(restores) > 0, undone_at != 0 FROM jobs WHERE id = $1",
                     Bytes{undoes});
        if (r.empty() || r[0][0].as<std::int64_t>() != pcId) return RestoreOutcome::NotFound;
        // Must come before the look at undoable, which stays false until finishJob sets it: a
        // waiting clean-up would otherwise be told as not undoable.
        if (r[0][1].as<bool>()) return RestoreOutcome::NotDone;
        // A restore is refused here by its own restores text as well as by the flag.
        if (!r[0][2].as<bool>() || r[0][3].as<bool>()) return RestoreOutcome::NotUndoable;
        // Covers clean-ups that the PC put back by itself, as noted by markUndone; those undone by
        // a restore job are found by the count below.
        if (r[0][4].as<bool>()) return RestoreOutcome::AlreadyUndone;
        // One that failed put nothing back, so the owner may try again.
        if (sql("SELECT count(*) FROM jobs WHERE pc_id = $1 AND restores = $2 AND (waiting OR ok)", pcId,
                Bytes{undoes})[0][0]
                .as<std::int64_t>() > 0)
            return RestoreOutcome::AlreadyUndone;
        // A restore names no items, just the clean-up in restores. No number back means that some
        // other job of this PC waits, which the caller can try again after.
        if (!insertJob(sql, pcId, jobId, {}, undoes, now)) return RestoreOutcome::Waiting;
        return RestoreOutcome::Added;
    });
}

MaybeError PostgresStore::markUndone(std::int64_t pcId, const std::vector<std::string>& jobIds,
                                     std::int64_t now) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // Ids that are unknown, another PC's, still waiting or a restore's are passed over without
        // an error. One marked before keeps its first time, so the same list can be sent again.
        for (const auto& id : jobIds)
            sql("UPDATE jobs SET undone_at = $3 WHERE id = $1 AND pc_id = $2 AND NOT waiting "
                "AND length(restores) = 0 AND undone_at = 0",
                Bytes{id}, pcId, now);
        return {};
    });
}

Result<std::vector<JobRow>> PostgresStore::jobs(std::int64_t pcId, int limit) {
    return call<Result<std::vector<JobRow>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::vector<JobRow>> {
        // seq gives the order in which jobs were added, even where created_at is the same.
        static const std::string q = std::string(kJobColumns) + "WHERE pc_id = $1 ORDER BY seq DESC LIMIT $2";
        std::vector<JobRow> out;
        for (const auto& r : sql(q, pcId, limit)) out.push_back(jobOf(r));
        return out;
    });
}

Result<std::vector<HistoryPoint>> PostgresStore::history(std::int64_t pcId) {
    return call<Result<std::vector<HistoryPoint>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::vector<HistoryPoint>> {
        return pointsOf(sql, pcId);
    });
}

MaybeError PostgresStore::addOlderHistory(std::int64_t pcId, const std::vector<HistoryEvent>& events) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // The PC's row first, as a check takes it: the two take turns.
        sql("SELECT 1 FROM pcs WHERE id = $1 FOR UPDATE", pcId);
        // Read after the lock is held, so that points added by a check that this call waited for
        // are included.
        auto points = pointsOf(sql, pcId);
        // Changes the PC's own history alone; the fleet's months are not touched by older events.
        addOlderToHistory(points, events);
        sql("INSERT INTO history (pc_id, points) VALUES ($1, $2) ON CONFLICT (pc_id) DO UPDATE SET points = excluded.points",
            pcId, Bytes{encodeHistory(points)});
        return {};
    });
}

Result<FleetMonth> PostgresStore::fleetMonth(std::int64_t month) {
    return call<Result<FleetMonth>>(Kind::Read, [&](pg::Sql& sql) -> Result<FleetMonth> {
        // The parts' sum is numeric, and held at kMaxSum like each part.
        static const std::string q = fmt::format(
            "SELECT least(coalesce(sum(found_bytes), 0), {0})::bigint, least(coalesce(sum(freed_bytes), 0), {0})::bigint "
            "FROM fleet_months WHERE month = $1",
            kMaxSum);
        // The sums come without a GROUP BY, so there is exactly one row even for a month with no
        // entries, which then reads 0 and 0. The month must be given as monthOf returns it, since
        // that is how addHistory stores it.
        auto r = sql(q, month);
        return FleetMonth{r[0][0].as<std::int64_t>(), r[0][1].as<std::int64_t>()};
    });
}

// ---- problem reports

MaybeError PostgresStore::addReport(const ReportRow& report) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        const std::string lines = json::encode(report.lines);
        // Reports with and without a PC are kept under limits of their own, so a flood of one kind
        // does not push out the other. They need separate statements because in SQL pc_id = NULL
        // matches no row.
        if (report.pcId) {
            sql("INSERT INTO reports (pc_id, at, trigger, version, os, admin, lines) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                *report.pcId, report.at, Bytes{report.trigger}, Bytes{report.version}, Bytes{report.os}, report.admin,
                Bytes{lines});
            // Runs after the insert, so the new report counts among those kept.
            sql("DELETE FROM reports WHERE pc_id = $1 AND id NOT IN "
                "(SELECT id FROM reports WHERE pc_id = $1 ORDER BY id DESC LIMIT $2)",
                *report.pcId, kReportsKeptPerPc);
        } else {
            sql("INSERT INTO reports (pc_id, at, trigger, version, os, admin, lines) "
                "VALUES (NULL, $1, $2, $3, $4, $5, $6)",
                report.at, Bytes{report.trigger}, Bytes{report.version}, Bytes{report.os}, report.admin, Bytes{lines});
            sql("DELETE FROM reports WHERE pc_id IS NULL AND id NOT IN "
                "(SELECT id FROM reports WHERE pc_id IS NULL ORDER BY id DESC LIMIT $1)",
                kReportsKeptUnlinked);
        }
        return {};
    });
}

Result<std::vector<ReportRow>> PostgresStore::reports(std::optional<std::int64_t> pcId, int limit) {
    return call<Result<std::vector<ReportRow>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::vector<ReportRow>> {
        constexpr const char* kColumns = "SELECT id, pc_id, at, trigger, version, os, admin, lines FROM reports ";
        static const std::string ofPc = std::string(kColumns) + "WHERE pc_id = $1 ORDER BY id DESC LIMIT $2";
        static const std::string unlinked = std::string(kColumns) + "WHERE pc_id IS NULL ORDER BY id DESC LIMIT $1";
        // Without a pcId this lists the reports that belong to no PC, not those of all PCs.
        const pqxx::result rows = pcId ? sql(ofPc, *pcId, limit) : sql(unlinked, limit);
        std::vector<ReportRow> out;
        for (const auto& row : rows) {
            ReportRow r;
            r.id = row[0].as<std::int64_t>();
            // The field stays empty for a report that belongs to no PC.
            if (!row[1].is_null()) r.pcId = row[1].as<std::int64_t>();
            r.at = row[2].as<std::int64_t>();
            r.trigger = bytes(row[3]);
            r.version = bytes(row[4]);
            r.os = bytes(row[5]);
            r.admin = row[6].as<bool>();
            (void)json::decodeLenient(bytes(row[7]), r.lines);
            out.push_back(std::move(r));
        }
        return out;
    });
}

Result<bool> PostgresStore::removeReport(std::optional<std::int64_t> pcId, std::int64_t id) {
    return call<Result<bool>>(Kind::Write, [&](pg::Sql& sql) -> Result<bool> {
        // The owner must match as well as the id, so a report's id given with the wrong PC, or
        // with none, removes nothing and returns false.
        const pqxx::result r = pcId ? sql("DELETE FROM reports WHERE id = $1 AND pc_id = $2", id, *pcId)
                                    : sql("DELETE FROM reports WHERE id = $1 AND pc_id IS NULL", id);
        return r.affected_rows() == 1;
    });
}

// Reports with an id above upTo stay, such as one that came in after the caller read its list.
Result<std::int64_t> PostgresStore::removeUnlinkedReports(std::int64_t upTo) {
    return call<Result<std::int64_t>>(Kind::Write, [&](pg::Sql& sql) -> Result<std::int64_t> {
        return static_cast<std::int64_t>(
            sql("DELETE FROM reports WHERE pc_id IS NULL AND id <= $1", upTo).affected_rows());
    });
}

// ---- sessions and devices

MaybeError PostgresStore::addSession(const std::string& digest, std::int64_t now, std::int64_t expiresAt) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // Clears ended sessions at each sign-in, with the same boundary as session() uses: one
        // that expires at 1000 is over when now is 1000.
        sql("DELETE FROM sessions WHERE expires_at <= $1", now);
        sql("INSERT INTO sessions (digest, created_at, expires_at) VALUES ($1, $2, $3)", Bytes{digest}, now, expiresAt);
        return {};
    });
}

Result<std::optional<SessionRow>> PostgresStore::session(const std::string& digest, std::int64_t now) {
    return call<Result<std::optional<SessionRow>>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::optional<SessionRow>> {
        // An ended session may still be in the table, so the time is tested here and not left to
        // the clearing.
        auto r = sql("SELECT created_at, expires_at FROM sessions WHERE digest = $1 AND expires_at > $2", Bytes{digest},
                     now);
        if (r.empty()) return std::optional<SessionRow>();
        return std::optional<SessionRow>(SessionRow{r[0][0].as<std::int64_t>(), r[0][1].as<std::int64_t>()});
    });
}

MaybeError PostgresStore::removeSession(const std::string& digest) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // An unknown digest deletes nothing and is no error, so signing out twice succeeds.
        sql("DELETE FROM sessions WHERE digest = $1", Bytes{digest});
        return {};
    });
}

MaybeError PostgresStore::removeAllSessions() {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        sql("DELETE FROM sessions");
        return {};
    });
}

MaybeError PostgresStore::addDevice(const std::string& digest, std::int64_t now) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // A known browser keeps its first created_at, and with it its place by age.
        sql("INSERT INTO devices (digest, created_at) VALUES ($1, $2) ON CONFLICT (digest) DO NOTHING", Bytes{digest},
            now);
        // Keeps the newest kDevicesKept; within one second the lower digest wins, so the outcome
        // does not depend on the order of rows.
        sql("DELETE FROM devices WHERE digest NOT IN "
            "(SELECT digest FROM devices ORDER BY created_at DESC, digest LIMIT $1)",
            kDevicesKept);
        return {};
    });
}

Result<bool> PostgresStore::deviceKnown(const std::string& digest) {
    return call<Result<bool>>(Kind::Read, [&](pg::Sql& sql) -> Result<bool> {
        return !sql("SELECT 1 FROM devices WHERE digest = $1", Bytes{digest}).empty();
    });
}

// ---- failed tries

Result<bool> PostgresStore::takeTry(const TryRule& rule, const std::string& key, std::int64_t now) {
    // Counts a try if the key may make one. Take 3 tries, a window of 60 and a lock of 300, with
    // tries at 100, 110 and 120: the key is refused from then until 419, and at 420 it starts
    // again from none. With a lock of 0 it is free at 160, when the try of 100 has left the
    // window.
    return call<Result<bool>>(Kind::Write, [&](pg::Sql& sql) -> Result<bool> {
        // Tries of one key take turns, across processes, so that racing
        // tries cannot pass the limit together.
        sql("SELECT pg_advisory_xact_lock(hashtextextended($1 || ':' || encode($2::bytea, 'hex'), 0))", rule.kind,
            Bytes{key});
        // A locked key's tries are all younger than this, so none is lost.
        sql("DELETE FROM tries WHERE kind = $1 AND at <= $2", rule.kind, now - rule.windowSeconds - rule.lockSeconds);
        // Tries dated after now, as when a clock was set back, are moved to now; they would
        // otherwise hold the key for longer than the rule says.
        sql("UPDATE tries SET at = $3 WHERE kind = $1 AND who = $2 AND at > $3", rule.kind, Bytes{key}, now);
        const auto counted = sql("SELECT count(*), coalesce(max(at), 0) FROM tries WHERE kind = $1 AND who = $2",
                                 rule.kind, Bytes{key})[0];
        auto taken = counted[0].as<std::int64_t>();
        // With a lock, the newest try decides when it ends. Without one, tries older than the
        // window were deleted above, so those counted are all recent and the key must wait.
        if (taken >= rule.tries) {
            if (rule.lockSeconds == 0 || now < counted[1].as<std::int64_t>() + rule.lockSeconds) return false;
            // The lock is over: its tries are not counted again.
            sql("DELETE FROM tries WHERE kind = $1 AND who = $2", rule.kind, Bytes{key});
            taken = 0;
        } else if (rule.lockSeconds > 0) {
            // With a lock, the first delete keeps tries for the window and the lock together, so
            // the ones that have left the window are taken out here. Tries that reach the limit
            // therefore all lie within one window.
            taken -= sql("DELETE FROM tries WHERE kind = $1 AND who = $2 AND at <= $3", rule.kind, Bytes{key},
                         now - rule.windowSeconds)
                         .affected_rows();
        }
        // No rows are left for this key, so the insert below would add one key more. If the kind
        // is at its limit of keys, the key whose latest try is the oldest makes room.
        if (taken == 0 &&
            sql("SELECT count(DISTINCT who) FROM tries WHERE kind = $1", rule.kind)[0][0].as<std::int64_t>() >=
                rule.maxKeys)
            sql("DELETE FROM tries WHERE kind = $1 AND who = (SELECT who FROM tries WHERE kind = $1 "
                "GROUP BY who ORDER BY max(at), who LIMIT 1)",
                rule.kind);
        // The try is recorded before its outcome is known; refundTry takes it back. A refused try
        // returns earlier and leaves no row, so asking while locked does not prolong the lock.
        sql("INSERT INTO tries (kind, who, at) VALUES ($1, $2, $3)", rule.kind, Bytes{key}, now);
        return true;
    });
}

MaybeError PostgresStore::refundTry(const std::string& kind, const std::string& key) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // Removes the one row added last for the key, or nothing if there is none.
        sql("DELETE FROM tries WHERE id = (SELECT id FROM tries WHERE kind = $1 AND who = $2 ORDER BY id DESC LIMIT 1)",
            kind, Bytes{key});
        return {};
    });
}

Result<std::int64_t> PostgresStore::tryKeys(const std::string& kind) {
    return call<Result<std::int64_t>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::int64_t> {
        // Tries past their time count until the next takeTry of that kind deletes them.
        return sql("SELECT count(DISTINCT who) FROM tries WHERE kind = $1", kind)[0][0].as<std::int64_t>();
    });
}

// Tells when takeTry would next allow the key, without recording or deleting anything. Now itself
// means that it may try at once.
Result<std::int64_t> PostgresStore::tryFreeAt(const TryRule& rule, const std::string& key, std::int64_t now) {
    return call<Result<std::int64_t>>(Kind::Read, [&](pg::Sql& sql) -> Result<std::int64_t> {
        // As takeTry would see the tries: none later than now.
        const auto r = sql("SELECT count(*), coalesce(min(least(at, $3)), 0), coalesce(max(least(at, $3)), 0) "
                           "FROM tries WHERE kind = $1 AND who = $2 AND at > $3 - $4",
                           rule.kind, Bytes{key}, now, rule.windowSeconds + rule.lockSeconds)[0];
        if (r[0].as<std::int64_t>() < rule.tries) return now;
        // With a lock the newest try decides, without one the oldest: for tries at 100, 110 and
        // 120 under a limit of 3, a lock of 300 gives 420, and no lock with a window of 60 gives
        // 160. At 430 the lock's 420 has passed, so the larger value, now, is returned.
        return std::max(now, rule.lockSeconds ? r[2].as<std::int64_t>() + rule.lockSeconds
                                              : r[1].as<std::int64_t>() + rule.windowSeconds);
    });
}

MaybeError PostgresStore::clearTries(const std::string& kind) {
    return call<MaybeError>(Kind::Write, [&](pg::Sql& sql) -> MaybeError {
        // Frees every key of the kind at once, locked ones included.
        sql("DELETE FROM tries WHERE kind = $1", kind);
        return {};
    });
}

}  // namespace sorvel::site
