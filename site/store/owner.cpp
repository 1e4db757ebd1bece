// The owner's account: password hash, set-up key, sign-in links and
// signed-in sessions.
#include "site/store/sqlite_store.h"

#include <utility>

#include "platform/platform.h"

namespace sorvel::site {
namespace {

// The transactions below bind these names in their own SQL while the plain getters and setters go
// through setting() and setSetting(), so both paths must use the same name to meet on one row.
constexpr const char* kPasswordHash = "password_hash";
constexpr const char* kSetupKeyDigest = "setup_key_digest";

// An empty value counts as no password, the same as a missing row.
Result<bool> passwordSet(sql::Db& db) {
    auto st = db.query("SELECT 1 FROM settings WHERE name = ?1 AND value <> ''", kPasswordHash);
    if (!st) return st.error();
    return st->step();
}

// A used link reports Used even when it has also expired, since the flag is tested before the
// time.
Result<LinkOutcome> linkState(sql::Db& db, const std::string& digest, std::int64_t now) {
    auto st = db.query("SELECT expires_at, used FROM signin_links WHERE digest = ?1", digest);
    if (!st) return st.error();
    auto found = st->first([](const sql::Statement& row) { return std::pair(row.int64(0), row.boolean(1)); });
    if (!found) return found.error();
    if (!*found) return LinkOutcome::Unknown;
    if ((*found)->second) return LinkOutcome::Used;
    // The expiry second itself is too late: with expires_at 1000, a now of 999 gives Open and 1000
    // gives Expired.
    return now < (*found)->first ? LinkOutcome::Open : LinkOutcome::Expired;
}

}  // namespace

Result<std::string> SqliteStore::passwordHash() { return setting(kPasswordHash); }
MaybeError SqliteStore::setPasswordHash(const std::string& hash) { return setSetting(kPasswordHash, hash); }
Result<std::string> SqliteStore::setupKeyDigest() { return setting(kSetupKeyDigest); }
MaybeError SqliteStore::setSetupKeyDigest(const std::string& digest) { return setSetting(kSetupKeyDigest, digest); }

// Gives false, with nothing written, once a password is set. The test and the upsert share one
// write transaction, so no password can be set between them.
Result<bool> SqliteStore::openSetupKey(const std::string& digest, bool replacing) {
    return writing([&](sql::Db& db) -> Result<bool> {
        auto set = passwordSet(db);
        if (!set || *set) return set ? Result<bool>(false) : set.error();
        // Not replacing, the upsert changes only a closed key: the first
        // process's stays open.
        const std::string upsert = std::string("INSERT INTO settings (name, value) VALUES (?1, ?2) "
                                               "ON CONFLICT (name) DO UPDATE SET value = excluded.value") +
                                   (replacing ? "" : " WHERE settings.value = ''");
        if (auto e = db.run(upsert, kSetupKeyDigest, digest)) return *e;
        // An upsert held back by its WHERE changes no row, so the caller learns here that its key
        // was not the one stored.
        return db.changes() == 1;
    });
}

// Sets the first password in exchange for the open key. False covers a password already set, a
// closed key and a wrong key alike.
Result<bool> SqliteStore::claimSetupKey(const std::string& keyDigest, const std::string& passwordHash) {
    return writing([&](sql::Db& db) -> Result<bool> {
        // A key opened by a process that started as the password was set
        // must not set it again.
        auto set = passwordSet(db);
        if (!set || *set) return set ? Result<bool>(false) : set.error();
        auto st = db.query("SELECT value FROM settings WHERE name = ?1", kSetupKeyDigest);
        if (!st) return st.error();
        auto open = st->first([](const sql::Statement& row) { return row.text(0); });
        if (!open) return open.error();
        // A closed key is stored as an empty value, so both sides are tested for emptiness first:
        // otherwise an empty keyDigest would equal a closed key and pass.
        if (!*open || (*open)->empty() || keyDigest.empty() || !platform::constantTimeEquals(**open, keyDigest))
            return false;
        // Closing the key and storing the password belong to one transaction, so a failure in
        // between leaves the key open and usable.
        if (auto e = db.run("UPDATE settings SET value = '' WHERE name = ?1", kSetupKeyDigest)) return *e;
        if (auto e = db.run("INSERT INTO settings (name, value) VALUES (?1, ?2) "
                            "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                            kPasswordHash, passwordHash))
            return *e;
        // Whoever was signed in before this password was set has to sign in again with it.
        if (auto e = db.run("DELETE FROM sessions")) return *e;
        return true;
    });
}

MaybeError SqliteStore::addSigninLink(const std::string& digest, std::int64_t expiresAt) {
    return writing([&](sql::Db& db) -> MaybeError {
        // The cutoff is counted back from the new link's expiry, not from the clock. Links past
        // their time stay a while, so that linkState can still answer Used or Expired instead of
        // Unknown.
        if (auto e = db.run("DELETE FROM signin_links WHERE expires_at < ?1", expiresAt - kCodesKeptSeconds)) return e;
        return db.run("INSERT INTO signin_links (digest, expires_at) VALUES (?1, ?2)", digest, expiresAt);
    });
}

// Looks without using the link up; by the time it is used the answer may have changed, so
// useSigninLink tests again.
Result<LinkOutcome> SqliteStore::signinLink(const std::string& digest, std::int64_t now) {
    return reading([&](sql::Db& db) { return linkState(db, digest, now); });
}

Result<LinkOutcome> SqliteStore::useSigninLink(const std::string& digest, std::int64_t now) {
    return writing([&](sql::Db& db) -> Result<LinkOutcome> {
        // The write lock is held since the transaction began: no other use
        // comes between the test and the update.
        auto state = linkState(db, digest, now);
        // An error, or a state other than Open, goes back as it is and the row stays untouched.
        if (!state || *state != LinkOutcome::Open) return state;
        if (auto e = db.run("UPDATE signin_links SET used = 1 WHERE digest = ?1", digest)) return *e;
        return LinkOutcome::Open;
    });
}

MaybeError SqliteStore::addSession(const std::string& digest, std::int64_t now, std::int64_t expiresAt) {
    return writing([&](sql::Db& db) -> MaybeError {
        // Each sign-in clears out the sessions that have ended, so they do not pile up.
        if (auto e = db.run("DELETE FROM sessions WHERE expires_at <= ?1", now)) return e;
        return db.run("INSERT INTO sessions (digest, created_at, expires_at) VALUES (?1, ?2, ?3)", digest, now,
                      expiresAt);
    });
}

Result<std::optional<SessionRow>> SqliteStore::session(const std::string& digest, std::int64_t now) {
    return reading([&](sql::Db& db) -> Result<std::optional<SessionRow>> {
        // The time is part of the query, since an ended session stays in the table until the next
        // addSession.
        auto st = db.query("SELECT created_at, expires_at FROM sessions WHERE digest = ?1 AND expires_at > ?2", digest,
                           now);
        if (!st) return st.error();
        return st->first([](const sql::Statement& row) { return SessionRow{row.int64(0), row.int64(1)}; });
    });
}

MaybeError SqliteStore::removeSession(const std::string& digest) {
    return writing([&](sql::Db& db) { return db.run("DELETE FROM sessions WHERE digest = ?1", digest); });
}

MaybeError SqliteStore::removeAllSessions() {
    return writing([&](sql::Db& db) { return db.run("DELETE FROM sessions"); });
}

MaybeError SqliteStore::addDevice(const std::string& digest, std::int64_t now) {
    return writing([&](sql::Db& db) -> MaybeError {
        // A browser known already keeps its first created_at, so signing in again does not move it
        // up among the newest.
        if (auto e = db.run("INSERT INTO devices (digest, created_at) VALUES (?1, ?2) ON CONFLICT (digest) DO NOTHING",
                            digest, now))
            return e;
        // Keeps the newest kDevicesKept rows. Among rows of the same second the lower digest
        // stays, so the choice is definite.
        return db.run("DELETE FROM devices WHERE digest NOT IN "
                      "(SELECT digest FROM devices ORDER BY created_at DESC, digest LIMIT ?1)",
                      kDevicesKept);
    });
}

Result<bool> SqliteStore::deviceKnown(const std::string& digest) {
    return reading([&](sql::Db& db) -> Result<bool> {
        auto st = db.query("SELECT 1 FROM devices WHERE digest = ?1", digest);
        if (!st) return st.error();
        auto row = st->step();
        if (!row) return row.error();
        return *row;
    });
}

}  // namespace sorvel::site
