// The Store on one SQLite file in WAL mode: one connection that writes, a
// few for reads (which WAL lets run beside a write, so a page or a token
// check never waits behind a commit, nor behind another read that waits for
// the disk), and one that checkpoints the log into the file in the
// background, so that no request waits for the disk. Each call holds its
// connection for one transaction; the console commands of a second process
// wait for the file's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "site/store/db.h"
#include "site/store/store.h"

namespace sorvel::site {

// How long a call waits for another process's write before it gives up.
inline constexpr int kBusyTimeoutMs = 5000;
// Reads at once: as many as the site's cores keep busy, and a few more for
// those waiting on pages that are not in memory.
inline constexpr int kReaderConnections = 4;

class SqliteStore final : public Store {
public:
    SqliteStore(std::unique_ptr<sql::Db> writer, std::vector<std::unique_ptr<sql::Db>> readers,
                std::unique_ptr<sql::Db> checkpointer);
    ~SqliteStore() override;

    MaybeError addCode(const std::string& codeDigest, std::int64_t expiresAt) override;
    Result<Claim> claimCode(const std::string& codeDigest, std::int64_t now, const std::string& pcName,
                            const std::string& clientVersion, const std::string& tokenDigest) override;

    Result<std::optional<PcRow>> pcByToken(const std::string& tokenDigest) override;
    Result<std::optional<PcRow>> pc(std::int64_t id) override;
    Result<std::vector<PcRow>> pcs() override;
    Result<std::vector<PcRow>> pcsAfter(const std::optional<PcCursor>& after, const std::string& nameHas,
                                        int limit) override;
    Result<bool> unlinkPc(std::int64_t id) override;
    MaybeError setBackupDir(std::int64_t pcId, const std::string& dir) override;
    MaybeError setPlan(std::int64_t pcId, const std::string& mode, int days) override;
    MaybeError setSystem(std::int64_t pcId, const std::string& system) override;

    MaybeError addTotals(std::int64_t pcId, const TotalsRow& totals) override;
    Result<std::optional<TotalsRow>> latestTotals(std::int64_t pcId) override;

    Result<std::optional<JobRow>> addJob(std::int64_t pcId, const std::string& jobId,
                                         const std::vector<std::string>& itemIds, std::int64_t now) override;
    Result<std::optional<JobRow>> waitingJob(std::int64_t pcId) override;
    Result<bool> fetchJob(std::int64_t pcId, const std::string& jobId, std::int64_t now,
                          const std::string& backupDir) override;
    Result<CancelOutcome> cancelJob(std::int64_t pcId, const std::string& jobId) override;
    Result<JobOutcome> finishJob(std::int64_t pcId, const std::string& jobId, std::int64_t now, bool ok,
                                 std::int64_t freedBytes, const std::string& detail, bool undoable) override;
    Result<RestoreOutcome> addRestoreJob(std::int64_t pcId, const std::string& jobId, const std::string& undoes,
                                         std::int64_t now) override;
    MaybeError markUndone(std::int64_t pcId, const std::vector<std::string>& jobIds, std::int64_t now) override;
    Result<std::vector<JobRow>> jobs(std::int64_t pcId, int limit) override;

    Result<std::vector<HistoryPoint>> history(std::int64_t pcId) override;
    MaybeError addOlderHistory(std::int64_t pcId, const std::vector<HistoryEvent>& events) override;
    Result<FleetMonth> fleetMonth(std::int64_t month) override;

    MaybeError addReport(const ReportRow& report) override;
    Result<std::vector<ReportRow>> reports(std::optional<std::int64_t> pcId, int limit) override;
    Result<bool> removeReport(std::optional<std::int64_t> pcId, std::int64_t id) override;
    Result<std::int64_t> removeUnlinkedReports(std::int64_t upTo) override;

    Result<std::string> rules() override;
    MaybeError setRules(const std::string& json) override;

    Result<std::string> passwordHash() override;
    MaybeError setPasswordHash(const std::string& hash) override;
    Result<std::string> setupKeyDigest() override;
    MaybeError setSetupKeyDigest(const std::string& digest) override;
    Result<bool> openSetupKey(const std::string& digest, bool replacing) override;
    Result<bool> claimSetupKey(const std::string& keyDigest, const std::string& passwordHash) override;
    MaybeError addSigninLink(const std::string& digest, std::int64_t expiresAt) override;
    Result<LinkOutcome> signinLink(const std::string& digest, std::int64_t now) override;
    Result<LinkOutcome> useSigninLink(const std::string& digest, std::int64_t now) override;

    MaybeError addSession(const std::string& digest, std::int64_t now, std::int64_t expiresAt) override;
    Result<std::optional<SessionRow>> session(const std::string& digest, std::int64_t now) override;
    MaybeError removeSession(const std::string& digest) override;
    MaybeError removeAllSessions() override;

    MaybeError addDevice(const std::string& digest, std::int64_t now) override;
    Result<bool> deviceKnown(const std::string& digest) override;

    Result<bool> takeTry(const TryRule& rule, const std::string& key, std::int64_t now) override;
    MaybeError refundTry(const std::string& kind, const std::string& key) override;
    Result<std::int64_t> tryKeys(const std::string& kind) override;
    Result<std::int64_t> tryFreeAt(const TryRule& rule, const std::string& key, std::int64_t now) override;
    MaybeError clearTries(const std::string& kind) override;

private:
    // Runs `work` (returning a Result or a MaybeError) on a connection of its
    // own in one transaction, committed only when it succeeds.
    template <class F>
    auto inTransaction(sql::Transaction::Kind kind, F&& work) -> decltype(work(std::declval<sql::Db&>())) {
        if (kind == sql::Transaction::Kind::Write) {
            std::lock_guard lock(mutex_);
            return run(*db_, kind, work);
        }
        ReaderTaken reader(*this);
        return run(reader.db, kind, work);
    }
    template <class F>
    static auto run(sql::Db& db, sql::Transaction::Kind kind, F& work) -> decltype(work(std::declval<sql::Db&>())) {
        auto tx = sql::Transaction::begin(db, kind);
        if (!tx) return tx.error();
        auto out = work(db);
        if constexpr (std::is_same_v<decltype(out), MaybeError>) {
            if (out) return out;
        } else {
            if (!out) return out;
        }
        if (auto e = (*tx)->commit()) return *e;
        return out;
    }
    // A free reader connection, waited for when all are busy, given back at
    // the end of the scope.
    struct ReaderTaken {
        explicit ReaderTaken(SqliteStore& s) : store(s), db(s.takeReader()) {}
        ~ReaderTaken() { store.giveBack(db); }
        ReaderTaken(const ReaderTaken&) = delete;
        ReaderTaken& operator=(const ReaderTaken&) = delete;
        SqliteStore& store;
        sql::Db& db;
    };
    sql::Db& takeReader();
    void giveBack(sql::Db& reader);
    template <class F>
    auto reading(F&& work) {
        return inTransaction(sql::Transaction::Kind::Read, std::forward<F>(work));
    }
    template <class F>
    auto writing(F&& work) {
        return inTransaction(sql::Transaction::Kind::Write, std::forward<F>(work));
    }

    Result<std::string> setting(const char* name);
    MaybeError setSetting(const char* name, const std::string& value);

    void checkpoints();

    std::mutex mutex_;
    std::unique_ptr<sql::Db> db_, checkpointer_;
    std::vector<std::unique_ptr<sql::Db>> readers_;
    std::mutex readMutex_;
    std::condition_variable readerFree_;
    std::vector<sql::Db*> freeReaders_;
    std::mutex waitMutex_;
    std::condition_variable wake_;
    bool closing_ = false;
    std::thread checkpointThread_;
};

// How often the log is copied into the database file, and how many frames
// (pages) at most are left for the moment the writer waits. Rarer turns
// made the writes' tail worse in the benchmark: the log grew, and a write
// waited on the pages the checkpoint was flushing.
inline constexpr std::chrono::milliseconds kCheckpointEvery{1000};
inline constexpr std::int64_t kCheckpointHeldFrames = 256;

// Adds to the PC's history and the fleet's month inside the caller's
// transaction (history.cpp).
MaybeError addHistory(sql::Db& db, std::int64_t pcId, std::int64_t at, std::optional<std::int64_t> foundBytes,
                      std::int64_t freedBytes);

// openStore with a busy time-out of the caller's choice (tests of a locked
// file need not wait the full time).
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, int busyTimeoutMs);

}  // namespace sorvel::site
