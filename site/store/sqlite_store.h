// The Store on one SQLite file. One connection, one lock: each call holds
// both for one transaction, so the web server's threads take turns, and the
// console commands of a second process wait for the file's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "site/store/db.h"
#include "site/store/store.h"

namespace sorvel::site {

// How long a call waits for another process's write before it gives up.
inline constexpr int kBusyTimeoutMs = 5000;

// History kept, so the file does not grow with every check.
// Only the latest is shown; a few more keep the last days of a daily plan
// while a fleet of a million PCs stays within tens of gigabytes.
inline constexpr int kTotalsKept = 5;  // per PC
inline constexpr int kReportsKeptPerPc = 200;
inline constexpr int kReportsKeptUnlinked = 500;  // sent by PCs not linked: 32 MiB at most
// Used and expired codes stay this long past their expiry, so that a late
// try is told "expired" or "used" rather than "not known".
inline constexpr std::int64_t kCodesKeptSeconds = 24 * 60 * 60;
// An owner signs in from a handful of browsers; a few dozen are plenty.
inline constexpr int kDevicesKept = 50;

class SqliteStore final : public Store {
public:
    explicit SqliteStore(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {}

    MaybeError addCode(const std::string& codeDigest, std::int64_t expiresAt) override;
    Result<Claim> claimCode(const std::string& codeDigest, std::int64_t now, const std::string& pcName,
                            const std::string& clientVersion, const std::string& tokenDigest) override;

    Result<std::optional<PcRow>> pcByToken(const std::string& tokenDigest) override;
    Result<std::optional<PcRow>> pc(std::int64_t id) override;
    Result<std::vector<PcRow>> pcs() override;
    Result<bool> unlinkPc(std::int64_t id) override;
    MaybeError setBackupDir(std::int64_t pcId, const std::string& dir) override;
    MaybeError setPlan(std::int64_t pcId, const std::string& mode, int days) override;

    MaybeError addTotals(std::int64_t pcId, const TotalsRow& totals) override;
    Result<std::optional<TotalsRow>> latestTotals(std::int64_t pcId) override;

    Result<std::optional<JobRow>> addJob(std::int64_t pcId, const std::string& jobId,
                                         const std::vector<std::string>& itemIds, std::int64_t now) override;
    Result<std::optional<JobRow>> waitingJob(std::int64_t pcId) override;
    Result<JobOutcome> finishJob(std::int64_t pcId, const std::string& jobId, std::int64_t now, bool ok,
                                 std::int64_t freedBytes, const std::string& detail) override;
    Result<std::vector<JobRow>> jobs(std::int64_t pcId, int limit) override;

    MaybeError addReport(const ReportRow& report) override;
    Result<std::vector<ReportRow>> reports(std::optional<std::int64_t> pcId, int limit) override;

    Result<std::string> rules() override;
    MaybeError setRules(const std::string& json) override;

    Result<std::string> passwordHash() override;
    MaybeError setPasswordHash(const std::string& hash) override;
    Result<std::string> setupKeyDigest() override;
    MaybeError setSetupKeyDigest(const std::string& digest) override;
    Result<bool> claimSetupKey(const std::string& keyDigest, const std::string& passwordHash) override;

    MaybeError addSession(const std::string& digest, std::int64_t now, std::int64_t expiresAt) override;
    Result<std::optional<SessionRow>> session(const std::string& digest, std::int64_t now) override;
    MaybeError removeSession(const std::string& digest) override;
    MaybeError removeAllSessions() override;

    MaybeError addDevice(const std::string& digest, std::int64_t now) override;
    Result<bool> deviceKnown(const std::string& digest) override;

private:
    // Runs `work` (returning a Result or a MaybeError) under the lock in one
    // transaction, committed only when it succeeds.
    template <class F>
    auto inTransaction(sql::Transaction::Kind kind, F&& work) -> decltype(work(std::declval<sql::Db&>())) {
        std::lock_guard lock(mutex_);
        auto tx = sql::Transaction::begin(*db_, kind);
        if (!tx) return tx.error();
        auto out = work(*db_);
        if constexpr (std::is_same_v<decltype(out), MaybeError>) {
            if (out) return out;
        } else {
            if (!out) return out;
        }
        if (auto e = (*tx)->commit()) return *e;
        return out;
    }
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

    std::mutex mutex_;
    std::unique_ptr<sql::Db> db_;
};

// openStore with a busy time-out of the caller's choice (tests of a locked
// file need not wait the full time).
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, int busyTimeoutMs);

}  // namespace sorvel::site
