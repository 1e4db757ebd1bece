// What the website keeps, behind one narrow interface: the handlers speak
// only this, so another database can take SQLite's place without touching
// them. Every call is one transaction; times are Unix seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "site/store/history.h"

namespace sorvel::site {

// A PC's jobs kept, the waiting one among them: the pages show 20.
inline constexpr int kJobsKept = 20;

// History kept, so the database does not grow with every check: what a
// person looks at. Only the latest totals are shown.
inline constexpr int kTotalsKept = 1;  // per PC
inline constexpr int kReportsKeptPerPc = 200;
inline constexpr int kReportsKeptUnlinked = 500;  // sent by PCs not linked: 32 MiB at most
// Used and expired codes and sign-in links stay this long past their
// expiry, so that a late try is told "expired" or "used" rather than "not
// known".
inline constexpr std::int64_t kCodesKeptSeconds = 24 * 60 * 60;
// An owner signs in from a handful of browsers; a few dozen are plenty.
inline constexpr int kDevicesKept = 50;

// A linked PC (or one that was, until unlinked).
struct PcRow {
    std::int64_t id = 0;
    std::string name;
    std::int64_t linkedAt = 0;
    std::int64_t lastCheck = 0;  // time of the latest totals; 0 when none
    bool unlinked = false;
    std::string clientVersion;
    std::string backupDir;  // empty: no backup folder set
    std::string planMode = "prepare";
    int planDays = 7;
    // "linux" or "windows", as its latest request said; empty until one did.
    std::string system;
};

// One check's totals: the items exactly as the agent sent them (a JSON array).
struct TotalsRow {
    std::int64_t at = 0;
    std::string label;
    std::string itemsJson = "[]";
    std::int64_t foundBytes = 0;  // what could be cleaned: the items' bytes summed
};

enum class JobState { Waiting, Done };

struct JobRow {
    std::string id;  // the job's public id, put by the agent into a path
    std::int64_t pcId = 0;
    std::vector<std::string> itemIds;
    JobState state = JobState::Waiting;
    std::int64_t createdAt = 0;
    std::int64_t doneAt = 0;
    bool ok = false;
    std::int64_t freedBytes = 0;
    std::string detail;
    bool undoable = false;  // a clean-up whose every deleted file the PC can put back
    std::string restores;   // a restore job: the id of the clean-up it puts back; empty for a clean-up
    // When the PC told that it put this clean-up back by itself (from its
    // window or command line); 0 while it has not.
    std::int64_t undoneAt = 0;
    // When the PC first fetched it, and the backup folder it got then; a
    // fetched job is the PC's and can no longer be cancelled.
    std::int64_t fetchedAt = 0;
    std::string backupDir;
};

struct ReportRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> pcId;  // none: sent by a PC that was not linked
    std::int64_t at = 0;
    std::string trigger;
    std::string version;
    std::string os;
    bool admin = false;
    std::vector<std::string> lines;  // masked by the agent, and tokens masked again here
};

// How the store's refusals differ, so the API can answer each in its words.
enum class ClaimOutcome { Linked, Unknown, Expired, Used };
enum class JobOutcome { Done, NotFound, AlreadyDone };
enum class RestoreOutcome { Added, Waiting, NotFound, NotDone, NotUndoable, AlreadyUndone };
enum class LinkOutcome { Open, Unknown, Expired, Used };
enum class CancelOutcome { Cancelled, NotFound, Fetched, Done };

struct Claim {
    ClaimOutcome outcome = ClaimOutcome::Unknown;
    std::int64_t pcId = 0;  // when Linked
};

// Where a list of PCs goes on from: after this PC in the order of the list.
struct PcCursor {
    std::int64_t lastCheck = 0;
    std::int64_t id = 0;
};

// One limit on failed tries: at most `tries` in any `windowSeconds` per key.
// Keys beyond `maxKeys` push out the one whose latest try is the oldest, so
// that rotating addresses cannot grow the table without end.
struct TryRule {
    std::string kind;  // which limit: each counts apart
    int tries = 0;
    std::int64_t windowSeconds = 0;
    int maxKeys = 0;
    // Not 0: the try that uses up the key's tries locks it for this long,
    // whatever tries come meanwhile, and then it starts afresh; a steady
    // trickle of tries cannot keep it locked as it keeps a sliding window full.
    std::int64_t lockSeconds = 0;
};

struct SessionRow {
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
};

class Store {
public:
    virtual ~Store() = default;

    // Connection codes, kept only as digests (SHA-256, hex) until used or expired.
    virtual MaybeError addCode(const std::string& codeDigest, std::int64_t expiresAt) = 0;
    // Uses the code once and links a new PC under the token's digest, in one
    // transaction: two agents racing with one code cannot both win.
    virtual Result<Claim> claimCode(const std::string& codeDigest, std::int64_t now, const std::string& pcName,
                                    const std::string& clientVersion, const std::string& tokenDigest) = 0;

    // The PC holding a token (by its digest); none when unknown or unlinked.
    virtual Result<std::optional<PcRow>> pcByToken(const std::string& tokenDigest) = 0;
    virtual Result<std::optional<PcRow>> pc(std::int64_t id) = 0;
    // Linked PCs, most recently checked first.
    virtual Result<std::vector<PcRow>> pcs() = 0;
    // At most `limit` of them, after `after` (from the first when none), and
    // only those whose name holds `nameHas` (any letter case) when it is not
    // empty: one page of a list that may be a million long.
    virtual Result<std::vector<PcRow>> pcsAfter(const std::optional<PcCursor>& after, const std::string& nameHas,
                                                int limit) = 0;
    // Revokes the token for good; false when no such linked PC.
    virtual Result<bool> unlinkPc(std::int64_t id) = 0;
    virtual MaybeError setBackupDir(std::int64_t pcId, const std::string& dir) = 0;
    virtual MaybeError setPlan(std::int64_t pcId, const std::string& mode, int days) = 0;
    virtual MaybeError setSystem(std::int64_t pcId, const std::string& system) = 0;

    // Stores one check's totals (older checks beyond a bounded history are
    // dropped) and makes its time the PC's last check; a non-empty label
    // becomes the PC's name. Its foundBytes goes into the PC's history and
    // replaces the PC's figure in the fleet's month (see history.h).
    virtual MaybeError addTotals(std::int64_t pcId, const TotalsRow& totals) = 0;
    virtual Result<std::optional<TotalsRow>> latestTotals(std::int64_t pcId) = 0;

    // At most one waiting job per PC: none when one is already waiting.
    virtual Result<std::optional<JobRow>> addJob(std::int64_t pcId, const std::string& jobId,
                                                 const std::vector<std::string>& itemIds, std::int64_t now) = 0;
    virtual Result<std::optional<JobRow>> waitingJob(std::int64_t pcId) = 0;
    // The PC takes its waiting job `jobId`: the first time, its time and
    // the backup folder it is given are kept. False when that job waits no
    // more (cancelled meanwhile): the PC must not get it.
    virtual Result<bool> fetchJob(std::int64_t pcId, const std::string& jobId, std::int64_t now,
                                  const std::string& backupDir) = 0;
    // Takes a waiting job back before the PC fetched it: it is gone, as if
    // never asked for. A fetched or finished job stays as it is.
    virtual Result<CancelOutcome> cancelJob(std::int64_t pcId, const std::string& jobId) = 0;
    // Stores a result only for a waiting job of this very PC; `undoable` is
    // kept for a clean-up only, and the bytes freed go into the PC's history
    // and the fleet's month.
    virtual Result<JobOutcome> finishJob(std::int64_t pcId, const std::string& jobId, std::int64_t now, bool ok,
                                         std::int64_t freedBytes, const std::string& detail,
                                         bool undoable = false) = 0;
    // A waiting restore job `jobId` that puts back the clean-up `undoes`, in
    // one transaction with its checks: that job is this PC's, done, undoable,
    // and no restore of it waits or has succeeded; Added, or which check failed.
    virtual Result<RestoreOutcome> addRestoreJob(std::int64_t pcId, const std::string& jobId, const std::string& undoes,
                                                 std::int64_t now) = 0;
    // Notes, in one transaction, that the PC put these clean-ups back by
    // itself: only its own done clean-ups not noted yet; any other id
    // (another PC's, a restore, a waiting or unknown job) is left alone.
    // A clean-up noted so is undone: no restore of it is added.
    virtual MaybeError markUndone(std::int64_t pcId, const std::vector<std::string>& jobIds, std::int64_t now) = 0;
    // Newest first; a bounded history is kept per PC.
    virtual Result<std::vector<JobRow>> jobs(std::int64_t pcId, int limit) = 0;

    // The PC's thinned history, oldest first; empty when none.
    virtual Result<std::vector<HistoryPoint>> history(std::int64_t pcId) = 0;
    // Demonstration points for a PC's chart, in one transaction: only those
    // older than its oldest kept point (addOlderToHistory); the fleet's
    // month is not touched.
    virtual MaybeError addOlderHistory(std::int64_t pcId, const std::vector<HistoryEvent>& events) = 0;
    // The fleet's figures of the month that starts at `month` (monthOf); zero when none.
    virtual Result<FleetMonth> fleetMonth(std::int64_t month) = 0;

    virtual MaybeError addReport(const ReportRow& report) = 0;
    // Newest first; a PC's own, or with no PC those sent while not linked.
    virtual Result<std::vector<ReportRow>> reports(std::optional<std::int64_t> pcId, int limit) = 0;
    // Dismisses one report of the PC (with no PC, one sent while not
    // linked); false when it has no such report.
    virtual Result<bool> removeReport(std::optional<std::int64_t> pcId, std::int64_t id) = 0;
    // Dismisses the reports sent while not linked, up to the id `upTo`: one
    // that came after the owner's page was drawn stays. How many went.
    virtual Result<std::int64_t> removeUnlinkedReports(std::int64_t upTo) = 0;

    // The rule set the agents get, as JSON text; empty until one is saved.
    virtual Result<std::string> rules() = 0;
    virtual MaybeError setRules(const std::string& json) = 0;

    // The owner's password hash (empty when none is set yet).
    virtual Result<std::string> passwordHash() = 0;
    virtual MaybeError setPasswordHash(const std::string& hash) = 0;
    // The one-time set-up key's digest; empty when none is open.
    virtual Result<std::string> setupKeyDigest() = 0;
    virtual MaybeError setSetupKeyDigest(const std::string& digest) = 0;
    // In one transaction, while no password is set: this digest becomes the
    // open set-up key, replacing an open one only when `replacing`. False
    // (and nothing changed) when a password is set or, not replacing, a key
    // is open already: of several processes starting on a fresh database,
    // the first one's key stays.
    virtual Result<bool> openSetupKey(const std::string& digest, bool replacing) = 0;
    // In one transaction: when the open set-up key has this digest and no
    // password is set, the password hash is set, the key closes and every
    // session ends; false (and nothing changed) otherwise, so of several
    // posts racing with one link exactly one wins.
    virtual Result<bool> claimSetupKey(const std::string& keyDigest, const std::string& passwordHash) = 0;

    // One-time sign-in links from the console, kept only as digests.
    virtual MaybeError addSigninLink(const std::string& digest, std::int64_t expiresAt) = 0;
    // Whether the link could sign in now, without using it.
    virtual Result<LinkOutcome> signinLink(const std::string& digest, std::int64_t now) = 0;
    // Uses the link once: Open for the one call that used it.
    virtual Result<LinkOutcome> useSigninLink(const std::string& digest, std::int64_t now) = 0;

    // Signed-in sessions, kept as digests of the cookie's secret.
    virtual MaybeError addSession(const std::string& digest, std::int64_t now, std::int64_t expiresAt) = 0;
    virtual Result<std::optional<SessionRow>> session(const std::string& digest, std::int64_t now) = 0;
    virtual MaybeError removeSession(const std::string& digest) = 0;
    // Every session ends, as when the password changes.
    virtual MaybeError removeAllSessions() = 0;

    // Browsers that signed in, by the digest of their device cookie; the
    // oldest beyond a bounded number are forgotten.
    virtual MaybeError addDevice(const std::string& digest, std::int64_t now) = 0;
    virtual Result<bool> deviceKnown(const std::string& digest) = 0;

    // Failed tries, kept here so that every site process on one database
    // counts them together. Counts one try of `key` unless the rule's tries
    // are used up within its window (false then). A try stamped later than
    // `now` (a clock set back) counts as made now: a lockout stretches by
    // one window at most, not by the step.
    virtual Result<bool> takeTry(const TryRule& rule, const std::string& key, std::int64_t now) = 0;
    // Takes back the latest try of a key, once it has succeeded.
    virtual MaybeError refundTry(const std::string& kind, const std::string& key) = 0;
    // How many keys a limit holds tries of.
    virtual Result<std::int64_t> tryKeys(const std::string& kind) = 0;
    // When a key that takeTry refuses may try again: the end of its lock,
    // or when its oldest try leaves the window; `now` when it may try now.
    virtual Result<std::int64_t> tryFreeAt(const TryRule& rule, const std::string& key, std::int64_t now) = 0;
    // Forgets every try of a limit, as the owner asks at the console.
    virtual MaybeError clearTries(const std::string& kind) = 0;
};

// Opens (creating when missing) the database in the data folder: WAL mode,
// the schema brought up to date. A database of a newer schema, a corrupt
// file, a read-only or locked one is refused with a message that says so,
// and nothing in it is changed.
Result<std::unique_ptr<Store>> openStore(const std::string& dataDir);

// The store a command line names: the PostgreSQL database at `dbUri` when
// it is not empty, else the SQLite file in the data folder (made when missing).
Result<std::unique_ptr<Store>> openStoreFor(const std::string& dataDir, const std::string& dbUri);

// The database file inside a data folder.
std::string databasePath(const std::string& dataDir);

}  // namespace sorvel::site
