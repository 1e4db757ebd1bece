// Problem reports with their masked lines, a bounded number per PC.
#include "site/store/sqlite_store.h"

#include "core/json_record.h"

namespace sorvel::site {

// Insert and prune share one write transaction, so if the prune fails the new report is rolled
// back too. The prune keeps the highest ids of the same pc_id: with a limit of 3 and ids 4, 7, 8
// and 9, row 4 goes.
MaybeError SqliteStore::addReport(const ReportRow& report) {
    return writing([&](sql::Db& db) -> MaybeError {
        if (auto e = db.run("INSERT INTO reports (pc_id, at, trigger, version, os, admin, lines) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            report.pcId, report.at, report.trigger, report.version, report.os, report.admin,
                            json::encode(report.lines)))
            return e;
        // "pc_id IS ?1" matches NULL too: the reports of PCs not linked.
        return db.run("DELETE FROM reports WHERE pc_id IS ?1 AND id NOT IN "
                      "(SELECT id FROM reports WHERE pc_id IS ?1 ORDER BY id DESC LIMIT ?2)",
                      report.pcId, report.pcId ? kReportsKeptPerPc : kReportsKeptUnlinked);
    });
}

// Newest first by id. An empty pcId selects only the reports without a PC, not those of all PCs.
Result<std::vector<ReportRow>> SqliteStore::reports(std::optional<std::int64_t> pcId, int limit) {
    return reading([&](sql::Db& db) -> Result<std::vector<ReportRow>> {
        auto st = db.query("SELECT id, pc_id, at, trigger, version, os, admin, lines FROM reports "
                           "WHERE pc_id IS ?1 ORDER BY id DESC LIMIT ?2",
                           pcId, limit);
        if (!st) return st.error();
        return st->all([](const sql::Statement& row) {
            ReportRow r;
            r.id = row.int64(0);
            // A NULL pc_id has to stay an empty optional; read as a number it would come back as
            // 0.
            if (!row.isNull(1)) r.pcId = row.int64(1);
            r.at = row.int64(2);
            r.trigger = row.text(3);
            r.version = row.text(4);
            r.os = row.text(5);
            r.admin = row.boolean(6);
            (void)json::decodeLenient(row.text(7), r.lines);
            return r;
        });
    });
}

// The id alone is not enough: pcId must match the row as well, so a report of another PC stays and
// the answer is false.
Result<bool> SqliteStore::removeReport(std::optional<std::int64_t> pcId, std::int64_t id) {
    return writing([&](sql::Db& db) -> Result<bool> {
        if (auto e = db.run("DELETE FROM reports WHERE id = ?1 AND pc_id IS ?2", id, pcId)) return *e;
        return db.changes() == 1;
    });
}

// The bound spares reports stored after the caller's list was read: with upTo 40, report 41 stays.
Result<std::int64_t> SqliteStore::removeUnlinkedReports(std::int64_t upTo) {
    return writing([&](sql::Db& db) -> Result<std::int64_t> {
        if (auto e = db.run("DELETE FROM reports WHERE pc_id IS NULL AND id <= ?1", upTo)) return *e;
        // Read before another statement on this connection changes the count; zero matches is a
        // success.
        return std::int64_t{db.changes()};
    });
}

}  // namespace sorvel::site
