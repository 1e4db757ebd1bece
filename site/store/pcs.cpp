// The PCs: linked by a code, known by their token's digest, unlinked for good.
#include "site/store/sqlite_store.h"

#include <utility>

#include "platform/platform.h"

namespace sorvel::site {
namespace {

// pcOf reads these by position, so a change of order must be made in both. Position 1, the token's
// digest, is skipped there and read by pcByToken alone.
constexpr const char* kPcColumns =
    "id, token_digest, name, linked_at, last_check, unlinked, client_version, backup_dir, plan_mode, plan_days, system";

PcRow pcOf(const sql::Statement& st) {
    PcRow pc;
    pc.id = st.int64(0);
    pc.name = st.text(2);
    pc.linkedAt = st.int64(3);
    pc.lastCheck = st.int64(4);
    pc.unlinked = st.boolean(5);
    pc.clientVersion = st.text(6);
    pc.backupDir = st.text(7);
    pc.planMode = st.text(8);
    pc.planDays = static_cast<int>(st.int64(9));
    pc.system = st.text(10);
    return pc;
}

// The callers keep the result in a static, so each query's text is put together once.
std::string select(const char* where) { return std::string("SELECT ") + kPcColumns + " FROM pcs " + where; }

// Must run directly after the UPDATE it judges, as changes() speaks of the latest statement.
// SQLite counts matched rows even if the value stays the same, so saving an unchanged setting is
// not mistaken for a missing PC.
MaybeError changedOne(sql::Db& db, std::int64_t pcId) {
    if (db.changes() == 1) return {};
    return Error::plain("There is no PC with the id " + std::to_string(pcId) + ".");
}

}  // namespace

Result<std::optional<PcRow>> SqliteStore::pcByToken(const std::string& tokenDigest) {
    return reading([&](sql::Db& db) -> Result<std::optional<PcRow>> {
        static const std::string query = select("WHERE token_digest = ?1 AND unlinked = 0");
        auto st = db.query(query, tokenDigest);
        if (!st) return st.error();
        // pcOf leaves the digest out, so it travels beside the row for the comparison below.
        auto found = st->first([](const sql::Statement& row) { return std::pair(row.text(1), pcOf(row)); });
        if (!found) return found.error();
        // The index found it; the comparison that decides leaks no timing.
        if (!*found || !platform::constantTimeEquals((*found)->first, tokenDigest)) return std::optional<PcRow>();
        return std::optional<PcRow>((*found)->second);
    });
}

// Finds unlinked PCs too, unlike pcByToken and pcs, so a caller that cares must look at the
// unlinked field.
Result<std::optional<PcRow>> SqliteStore::pc(std::int64_t id) {
    return reading([&](sql::Db& db) -> Result<std::optional<PcRow>> {
        static const std::string query = select("WHERE id = ?1");
        auto st = db.query(query, id);
        if (!st) return st.error();
        return st->first(pcOf);
    });
}

Result<std::vector<PcRow>> SqliteStore::pcs() {
    return reading([&](sql::Db& db) -> Result<std::vector<PcRow>> {
        static const std::string query = select("WHERE unlinked = 0 ORDER BY last_check DESC, id DESC");
        auto st = db.query(query);
        if (!st) return st.error();
        return st->all(pcOf);
    });
}

// Pages by the last row seen rather than by an offset. After a cursor with last_check 500 and id 7
// come the rows of 500 with ids below 7, then those checked earlier than 500. An empty nameHas
// matches every name.
Result<std::vector<PcRow>> SqliteStore::pcsAfter(const std::optional<PcCursor>& after, const std::string& nameHas,
                                                 int limit) {
    return reading([&](sql::Db& db) -> Result<std::vector<PcRow>> {
        // The order of pcs_by_check, walked from the cursor on; instr() of
        // lower-cased names, since LIKE would read % and _ in what was typed.
        static const std::string query = select(
            "WHERE unlinked = 0 AND (?1 = 0 OR last_check < ?2 OR (last_check = ?2 AND id < ?3)) "
            "AND (?4 = '' OR instr(lower(name), lower(?4)) > 0) "
            "ORDER BY last_check DESC, id DESC LIMIT ?5");
        // Without a cursor ?1 is 0, which lets every row through, and the zeros bound for ?2 and
        // ?3 have no effect.
        auto st = db.query(query, after.has_value(), after ? after->lastCheck : 0, after ? after->id : 0, nameHas,
                           limit);
        if (!st) return st.error();
        return st->all(pcOf);
    });
}

// False for an unknown id and for a PC unlinked before. The row is kept, since totals, jobs,
// reports and history refer to it.
Result<bool> SqliteStore::unlinkPc(std::int64_t id) {
    return writing([&](sql::Db& db) -> Result<bool> {
        if (auto e = db.run("UPDATE pcs SET unlinked = 1 WHERE id = ?1 AND unlinked = 0", id)) return *e;
        return db.changes() == 1;
    });
}

// An unlinked PC can still be changed here, as the condition is on the id alone; the same holds
// for setSystem and setPlan.
MaybeError SqliteStore::setBackupDir(std::int64_t pcId, const std::string& dir) {
    return writing([&](sql::Db& db) -> MaybeError {
        if (auto e = db.run("UPDATE pcs SET backup_dir = ?2 WHERE id = ?1", pcId, dir)) return e;
        return changedOne(db, pcId);
    });
}

MaybeError SqliteStore::setSystem(std::int64_t pcId, const std::string& system) {
    return writing([&](sql::Db& db) -> MaybeError {
        if (auto e = db.run("UPDATE pcs SET system = ?2 WHERE id = ?1", pcId, system)) return e;
        return changedOne(db, pcId);
    });
}

MaybeError SqliteStore::setPlan(std::int64_t pcId, const std::string& mode, int days) {
    return writing([&](sql::Db& db) -> MaybeError {
        // Mode and days change in one statement, so that a reader does not meet the new mode with
        // the old days.
        if (auto e = db.run("UPDATE pcs SET plan_mode = ?2, plan_days = ?3 WHERE id = ?1", pcId, mode, days)) return e;
        return changedOne(db, pcId);
    });
}

}  // namespace sorvel::site
