// Clean-up jobs: at most one waiting per PC, finished only by that PC.
#include "site/store/sqlite_store.h"

#include <utility>

#include "core/json_record.h"

namespace sorvel::site {
namespace {

// jobOf reads these by position, 0 to 13. A column put in the middle shifts those after it, so
// change both together.
constexpr const char* kJobColumns =
    "id, pc_id, item_ids, waiting, created_at, done_at, ok, freed_bytes, detail, undoable, restores, undone_at, "
    "fetched_at, backup_dir";

JobRow jobOf(const sql::Statement& st) {
    JobRow job;
    job.id = st.text(0);
    job.pcId = st.int64(1);
    // Written by addJob from a list of strings; anything else reads as none.
    (void)json::decodeLenient(st.text(2), job.itemIds);
    job.state = st.boolean(3) ? JobState::Waiting : JobState::Done;
    job.createdAt = st.int64(4);
    job.doneAt = st.int64(5);
    job.ok = st.boolean(6);
    job.freedBytes = st.int64(7);
    job.detail = st.text(8);
    job.undoable = st.boolean(9);
    job.restores = st.text(10);
    job.undoneAt = st.int64(11);
    job.fetchedAt = st.int64(12);
    job.backupDir = st.text(13);
    return job;
}

// `where` becomes part of the SQL as it stands, so it must be fixed text; values go in as bound
// parameters.
std::string select(const char* where) { return std::string("SELECT ") + kJobColumns + " FROM jobs " + where; }

// Looks at the first row only, relying on addJob and addRestoreJob to let no second job wait. The
// row is copied into a JobRow before the handle ends, so one transaction may call this repeatedly
// although the calls share a cached statement.
Result<std::optional<JobRow>> waitingOf(sql::Db& db, std::int64_t pcId) {
    static const std::string query = select("WHERE pc_id = ?1 AND waiting = 1");
    auto st = db.query(query, pcId);
    if (!st) return st.error();
    return st->first(jobOf);
}

// A new waiting job, and the PC's oldest beyond those kept dropped.
MaybeError insertJob(sql::Db& db, std::int64_t pcId, const std::string& jobId, const std::vector<std::string>& itemIds,
                     const std::string& restores, std::int64_t now) {
    // Columns not named here take the table's defaults. Finding the new job through waitingOf
    // depends on `waiting` starting as 1.
    if (auto e = db.run("INSERT INTO jobs (id, pc_id, item_ids, created_at, restores) VALUES (?1, ?2, ?3, ?4, ?5)",
                        jobId, pcId, json::encode(itemIds), now, restores))
        return e;
    // The new job is already in and counts among those kept. If three were kept, a PC with seq 4,
    // 5, 6 and 9 would lose 4. Other PCs' jobs are left alone.
    return db.run("DELETE FROM jobs WHERE pc_id = ?1 AND seq NOT IN "
                  "(SELECT seq FROM jobs WHERE pc_id = ?1 ORDER BY seq DESC LIMIT ?2)",
                  pcId, kJobsKept);
}

}  // namespace

// An empty optional means that a job was already waiting and nothing was added; it is not an
// error. The test and the insert share one write transaction, so two requests cannot both find the
// PC free.
Result<std::optional<JobRow>> SqliteStore::addJob(std::int64_t pcId, const std::string& jobId,
                                                  const std::vector<std::string>& itemIds, std::int64_t now) {
    return writing([&](sql::Db& db) -> Result<std::optional<JobRow>> {
        auto waiting = waitingOf(db, pcId);
        if (!waiting) return waiting.error();
        if (*waiting) return std::optional<JobRow>();
        if (auto e = insertJob(db, pcId, jobId, itemIds, "", now)) return *e;
        // Read back rather than put together here, so that the caller gets the defaults the
        // database filled in.
        return waitingOf(db, pcId);
    });
}

Result<std::optional<JobRow>> SqliteStore::waitingJob(std::int64_t pcId) {
    return reading([&](sql::Db& db) { return waitingOf(db, pcId); });
}

// The first fetch records its time and backup directory; a repeated one changes nothing but still
// answers true. Fetched at 100 with directory A and again at 160 with B, the job keeps 100 and A.
// `now` must not be 0, which stands for not fetched yet.
Result<bool> SqliteStore::fetchJob(std::int64_t pcId, const std::string& jobId, std::int64_t now,
                                   const std::string& backupDir) {
    return writing([&](sql::Db& db) -> Result<bool> {
        if (auto e = db.run("UPDATE jobs SET fetched_at = ?3, backup_dir = ?4 "
                            "WHERE id = ?1 AND pc_id = ?2 AND waiting = 1 AND fetched_at = 0",
                            jobId, pcId, now, backupDir))
            return *e;
        if (db.changes() == 1) return true;
        // No changed row can mean fetched before, or no such waiting job. The count tells the two
        // apart, and only the second answers false.
        auto st = db.query("SELECT count(*) FROM jobs WHERE id = ?1 AND pc_id = ?2 AND waiting = 1", jobId, pcId);
        if (!st) return st.error();
        auto count = st->first([](const sql::Statement& row) { return row.int64(0); });
        if (!count) return count.error();
        return count->value_or(0) > 0;
    });
}

Result<CancelOutcome> SqliteStore::cancelJob(std::int64_t pcId, const std::string& jobId) {
    return writing([&](sql::Db& db) -> Result<CancelOutcome> {
        auto st = db.query("SELECT waiting, fetched_at FROM jobs WHERE id = ?1 AND pc_id = ?2", jobId, pcId);
        if (!st) return st.error();
        auto found = st->first([](const sql::Statement& row) { return std::pair(row.boolean(0), row.int64(1)); });
        if (!found) return found.error();
        if (!*found) return CancelOutcome::NotFound;
        if (!(*found)->first) return CancelOutcome::Done;
        // A fetched job stays: were its row deleted, finishJob would answer NotFound when the PC
        // reports its result.
        if ((*found)->second != 0) return CancelOutcome::Fetched;
        if (auto e = db.run("DELETE FROM jobs WHERE id = ?1 AND pc_id = ?2 AND waiting = 1 AND fetched_at = 0", jobId,
                            pcId))
            return *e;
        return CancelOutcome::Cancelled;
    });
}

Result<JobOutcome> SqliteStore::finishJob(std::int64_t pcId, const std::string& jobId, std::int64_t now, bool ok,
                                          std::int64_t freedBytes, const std::string& detail, bool undoable) {
    return writing([&](sql::Db& db) -> Result<JobOutcome> {
        auto st = db.query("SELECT pc_id, waiting FROM jobs WHERE id = ?1", jobId);
        if (!st) return st.error();
        auto found = st->first([](const sql::Statement& row) { return std::pair(row.int64(0), row.boolean(1)); });
        if (!found) return found.error();
        // Another PC's job is as unknown to this one as a made-up id.
        if (!*found || (*found)->first != pcId) return JobOutcome::NotFound;
        // A PC may report the same result twice. The second report stops here, so its freed bytes
        // are not added to the history and the month again.
        if (!(*found)->second) return JobOutcome::AlreadyDone;
        // A restore is never undone in turn: it deletes nothing.
        if (auto e = db.run("UPDATE jobs SET waiting = 0, done_at = ?3, ok = ?4, freed_bytes = ?5, detail = ?6, "
                            "undoable = CASE WHEN restores = '' THEN ?7 ELSE 0 END "
                            "WHERE id = ?1 AND pc_id = ?2 AND waiting = 1",
                            jobId, pcId, now, ok, freedBytes, detail, undoable))
            return *e;
        // A job is not a check, so it passes no found figure and the last one stands. Freed bytes
        // are counted whatever `ok` says. This runs in the transaction of the update above, which
        // keeps job and history in step.
        if (auto e = addHistory(db, pcId, now, std::nullopt, freedBytes)) return *e;
        return JobOutcome::Done;
    });
}

// Queues a job that puts back what the job `undoes` deleted. The tests run from the target itself
// to the PC's queue, and the first that applies decides the answer: a target still waiting gives
// NotDone, whatever its undoable column holds.
Result<RestoreOutcome> SqliteStore::addRestoreJob(std::int64_t pcId, const std::string& jobId,
                                                  const std::string& undoes, std::int64_t now) {
    return writing([&](sql::Db& db) -> Result<RestoreOutcome> {
        auto st = db.query("SELECT pc_id, waiting, undoable, restores, undone_at FROM jobs WHERE id = ?1", undoes);
        if (!st) return st.error();
        struct Target {
            std::int64_t pcId;
            bool waiting, undoable, isRestore, undoneOnPc;
        };
        auto target = st->first([](const sql::Statement& row) {
            return Target{row.int64(0), row.boolean(1), row.boolean(2), !row.text(3).empty(), row.int64(4) != 0};
        });
        if (!target) return target.error();
        if (!*target || (*target)->pcId != pcId) return RestoreOutcome::NotFound;
        if ((*target)->waiting) return RestoreOutcome::NotDone;
        if (!(*target)->undoable || (*target)->isRestore) return RestoreOutcome::NotUndoable;
        // Set by markUndone, which records an undo without a restore job having to exist; the
        // count below covers the restores queued from here.
        if ((*target)->undoneOnPc) return RestoreOutcome::AlreadyUndone;
        // One that failed put nothing back, so the owner may try again.
        auto earlier = db.query(
            "SELECT count(*) FROM jobs WHERE pc_id = ?1 AND restores = ?2 AND (waiting = 1 OR ok = 1)", pcId, undoes);
        if (!earlier) return earlier.error();
        auto count = earlier->first([](const sql::Statement& row) { return row.int64(0); });
        if (!count) return count.error();
        // Comes before the test for any waiting job: if the one waiting is the restore of this
        // very job, the answer is AlreadyUndone, not Waiting.
        if (count->value_or(0) > 0) return RestoreOutcome::AlreadyUndone;
        auto waiting = waitingOf(db, pcId);
        if (!waiting) return waiting.error();
        if (*waiting) return RestoreOutcome::Waiting;
        // A restore carries no items of its own; the id in `restores` says which job it reverses.
        if (auto e = insertJob(db, pcId, jobId, {}, undoes, now)) return *e;
        return RestoreOutcome::Added;
    });
}

// Ids that match no row to change, such as another PC's, a job still waiting or one already
// marked, are passed over without an error. The list may therefore be sent again: marked at 500
// and again at 900, a job keeps 500.
MaybeError SqliteStore::markUndone(std::int64_t pcId, const std::vector<std::string>& jobIds, std::int64_t now) {
    return writing([&](sql::Db& db) -> MaybeError {
        for (const auto& id : jobIds)
            if (auto e = db.run("UPDATE jobs SET undone_at = ?3 WHERE id = ?1 AND pc_id = ?2 AND waiting = 0 "
                                "AND restores = '' AND undone_at = 0",
                                id, pcId, now))
                return e;
        return {};
    });
}

// Newest first, by seq. SQLite takes a negative LIMIT as no limit at all, so `limit` should not be
// negative.
Result<std::vector<JobRow>> SqliteStore::jobs(std::int64_t pcId, int limit) {
    return reading([&](sql::Db& db) -> Result<std::vector<JobRow>> {
        static const std::string query = select("WHERE pc_id = ?1 ORDER BY seq DESC LIMIT ?2");
        auto st = db.query(query, pcId, limit);
        if (!st) return st.error();
        return st->all(jobOf);
    });
}

}  // namespace sorvel::site
