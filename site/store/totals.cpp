// Each check's totals, the latest kTotalsKept per PC.
#include "site/store/sqlite_store.h"

namespace sorvel::site {

MaybeError SqliteStore::addTotals(std::int64_t pcId, const TotalsRow& totals) {
    return writing([&](sql::Db& db) -> MaybeError {
        if (auto e = db.run("UPDATE pcs SET last_check = ?2, name = CASE WHEN ?3 = '' THEN name ELSE ?3 END "
                            "WHERE id = ?1",
                            pcId, totals.at, totals.label))
            return e;
        // The UPDATE doubles as the check that the PC exists, since SQLite counts a matched row as
        // changed even when its values stay the same. The count is of the latest statement, so it
        // is read before the INSERT replaces it.
        if (db.changes() != 1) return Error::plain("There is no PC with the id " + std::to_string(pcId) + ".");
        if (auto e = db.run("INSERT INTO totals (pc_id, at, label, items) VALUES (?1, ?2, ?3, ?4)", pcId, totals.at,
                            totals.label, totals.itemsJson))
            return e;
        if (auto e = addHistory(db, pcId, totals.at, totals.foundBytes, 0)) return e;
        // Newest goes by id, the order of arrival, not by `at`; latestTotals picks its row the
        // same way.
        return db.run("DELETE FROM totals WHERE pc_id = ?1 AND id NOT IN "
                      "(SELECT id FROM totals WHERE pc_id = ?1 ORDER BY id DESC LIMIT ?2)",
                      pcId, kTotalsKept);
    });
}

Result<std::optional<TotalsRow>> SqliteStore::latestTotals(std::int64_t pcId) {
    return reading([&](sql::Db& db) -> Result<std::optional<TotalsRow>> {
        auto st = db.query("SELECT at, label, items FROM totals WHERE pc_id = ?1 ORDER BY id DESC LIMIT 1", pcId);
        if (!st) return st.error();
        // foundBytes is not read back and stays 0 here; addTotals put that figure into the history
        // instead.
        return st->first([](const sql::Statement& row) { return TotalsRow{row.int64(0), row.text(1), row.text(2)}; });
    });
}

}  // namespace sorvel::site
