// The Store on a PostgreSQL database that several site processes share, on
// a small pool of connections per process. A connection lost with the
// server is dropped and a fresh one made at the next call, so the site comes
// back by itself once the database does; a call that meets the outage fails
// as "not reachable", which the agents take for a site that is down.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "site/store/store.h"

namespace sorvel::site {

namespace pg {
class Conn;
class Sql;
}  // namespace pg

// Connections per process, for reads and as many for writes, so that reads
// never wait for a connection that a write holds through its commit; four
// processes stay well within the server's usual 100.
inline constexpr int kPgConnections = 8;
// A database that does not answer a connection within this is reported
// down, rather than holding a request until the client gives up.
inline constexpr int kPgConnectSeconds = 5;

// What a -db value says, without its password (it may carry none).
struct PgTarget {
    std::string conninfo;  // for libpq, with our connect time-out and name
    std::string shown;     // user@host:port/database, for messages
};
// Refuses what is not a postgresql:// address, and one that carries a
// password: a command line is readable by every user of the machine.
Result<PgTarget> parsePgAddress(const std::string& uri);

class PostgresStore final : public Store {
public:
    explicit PostgresStore(PgTarget target);
    ~PostgresStore() override;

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

    // Brings the schema up to date, or says why this database is not ours
    // to change; nothing is written then. Called once, before any use.
    MaybeError prepareSchema();

private:
    enum class Kind { Read, Write };
    // Runs `work(pg::Sql&)` on a pooled connection, in one transaction for a
    // write; pqxx's exceptions end here and come back as errors.
    template <class R, class F>
    R call(Kind kind, F&& work);

    Result<std::string> setting(const char* name);
    MaybeError setSetting(const char* name, const std::string& value);

    struct Pool {
        std::mutex mutex;
        std::condition_variable freed;
        std::vector<std::unique_ptr<pg::Conn>> idle;
        int open = 0;
    };
    Result<std::unique_ptr<pg::Conn>> take(Pool& pool);
    void giveBack(Pool& pool, std::unique_ptr<pg::Conn> conn);

    PgTarget target_;
    Pool reads_, writes_;
};

// Opens the database at a postgresql:// address: connected, the schema ours
// and brought up to date; a server that cannot be reached, credentials it
// refuses, a newer schema or another program's tables are refused with a
// message that says so, and nothing in the database is changed.
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& uri);

}  // namespace sorvel::site
