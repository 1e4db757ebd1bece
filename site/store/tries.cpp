// Failed tries of the limits, in the file, so that console commands and
// site processes on it count them together.
#include "site/store/sqlite_store.h"

#include <algorithm>

namespace sorvel::site {

Result<bool> SqliteStore::takeTry(const TryRule& rule, const std::string& key, std::int64_t now) {
    return writing([&](sql::Db& db) -> Result<bool> {
        // A locked key's tries are all younger than this, so none is lost.
        if (auto e = db.run("DELETE FROM tries WHERE kind = ?1 AND at <= ?2", rule.kind,
                            now - rule.windowSeconds - rule.lockSeconds))
            return *e;
        // After a clock step back from 1000 to 400, a try stamped 1000 becomes 400, so with a
        // 60-second window and no lock it stops counting at 460 instead of 1060.
        if (auto e = db.run("UPDATE tries SET at = ?3 WHERE kind = ?1 AND who = ?2 AND at > ?3", rule.kind, key, now))
            return *e;
        auto st = db.query("SELECT count(*), coalesce(max(at), 0) FROM tries WHERE kind = ?1 AND who = ?2", rule.kind,
                           key);
        if (!st) return st.error();
        auto row = st->step();
        if (!row) return row.error();
        std::int64_t taken = st->int64(0);
        const std::int64_t last = st->int64(1);
        // Without a lock, the purge above has left only the window's tries. With one, a full key's
        // older tries stay to hold it: five tries at 0, 10, 20, 30 and 40, with window and lock
        // both 60, refuse until 100, although the first left the window at 60.
        if (taken >= rule.tries) {
            if (rule.lockSeconds == 0 || now < last + rule.lockSeconds) return false;
            // The lock is over: its tries are not counted again.
            if (auto e = db.run("DELETE FROM tries WHERE kind = ?1 AND who = ?2", rule.kind, key)) return *e;
            taken = 0;
        } else if (rule.lockSeconds > 0) {
            // The purge reaches back window plus lock, so a key that is not full drops here what
            // has left the window; otherwise tries spread over both spans would add up to a lock.
            if (auto e = db.run("DELETE FROM tries WHERE kind = ?1 AND who = ?2 AND at <= ?3", rule.kind, key,
                                now - rule.windowSeconds))
                return *e;
            taken -= db.changes();
        }
        // Only a key with no tries left adds a key to the table, so only then is room made, before
        // the insert.
        if (taken == 0) {
            auto keys = db.query("SELECT count(DISTINCT who) FROM tries WHERE kind = ?1", rule.kind);
            if (!keys) return keys.error();
            auto krow = keys->step();
            if (!krow) return krow.error();
            if (keys->int64(0) >= rule.maxKeys) {
                if (auto e = db.run("DELETE FROM tries WHERE kind = ?1 AND who = (SELECT who FROM tries WHERE kind = ?1 "
                                    "GROUP BY who ORDER BY max(at), who LIMIT 1)",
                                    rule.kind))
                    return *e;
            }
        }
        // A refused try returned earlier and left no row, so it cannot move max(at) and lengthen
        // the lock.
        if (auto e = db.run("INSERT INTO tries (kind, who, at) VALUES (?1, ?2, ?3)", rule.kind, key, now)) return *e;
        return true;
    });
}

// The latest is picked by id because several tries can share one `at`; with no tries the subquery
// gives NULL and nothing is deleted.
MaybeError SqliteStore::refundTry(const std::string& kind, const std::string& key) {
    return writing([&](sql::Db& db) {
        return db.run("DELETE FROM tries WHERE id = (SELECT id FROM tries WHERE kind = ?1 AND who = ?2 "
                      "ORDER BY id DESC LIMIT 1)",
                      kind, key);
    });
}

Result<std::int64_t> SqliteStore::tryKeys(const std::string& kind) {
    return reading([&](sql::Db& db) -> Result<std::int64_t> {
        auto st = db.query("SELECT count(DISTINCT who) FROM tries WHERE kind = ?1", kind);
        if (!st) return st.error();
        auto row = st->step();
        if (!row) return row.error();
        return st->int64(0);
    });
}

Result<std::int64_t> SqliteStore::tryFreeAt(const TryRule& rule, const std::string& key, std::int64_t now) {
    return reading([&](sql::Db& db) -> Result<std::int64_t> {
        // As takeTry would see the tries: none later than now.
        auto st = db.query("SELECT count(*), coalesce(min(min(at, ?3)), 0), coalesce(max(min(at, ?3)), 0) FROM tries "
                           "WHERE kind = ?1 AND who = ?2 AND at > ?3 - ?4",
                           rule.kind, key, now, rule.windowSeconds + rule.lockSeconds);
        if (!st) return st.error();
        auto row = st->step();
        if (!row) return row.error();
        if (st->int64(0) < rule.tries) return now;
        // Five tries from 0 to 40 with a window of 60 free the key at 60, or at 100 with a lock of
        // 60. The max covers a lock that ended while its tries are still stored.
        return std::max(now, rule.lockSeconds ? st->int64(2) + rule.lockSeconds : st->int64(1) + rule.windowSeconds);
    });
}

// A lock is nothing but stored tries, so this lifts locks too.
MaybeError SqliteStore::clearTries(const std::string& kind) {
    return writing([&](sql::Db& db) { return db.run("DELETE FROM tries WHERE kind = ?1", kind); });
}

}  // namespace sorvel::site
