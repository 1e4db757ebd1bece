#include "cleanup/job.h"

#include <optional>
#include <unordered_map>

#include "core/clock.h"
#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "cleanup/backup.h"
#include "cleanup/backup_folders.h"
#include "cleanup/data_lock.h"
#include "cleanup/deletion.h"
#include "cleanup/methods.h"
#include "cleanup/walk.h"

namespace sorvel {
namespace {

constexpr const char* kUnknown = " unknown";
constexpr const char* kAdvancedSkipped = " skipped (advanced, manual)";
constexpr const char* kNeedsAdmin = " needs administrator";
constexpr const char* kUseSettings = " skipped (use Windows Settings, Storage)";
constexpr const char* kRecycleBinSkipped = "recyclebin skipped (empty it from the desktop)";
constexpr const char* kNeedsBackupFolder = " skipped (needs a backup folder)";
constexpr const char* kNothingToRemove = " nothing to remove";
constexpr const char* kDryRun = "%s dry run: %d files";
constexpr const char* kBackupFailed = " backup verify FAILED, nothing deleted";
constexpr const char* kBackupVerified = "backup verified %s";
constexpr const char* kRemoved = "%s removed %d of %d";
constexpr const char* kDetailSeparator = "; ";
constexpr const char* kListDamaged = " backup list damaged, nothing deleted";
// For the job as a whole: it waited before any item was looked at.
constexpr const char* kAnotherJobRunning = "another clean-up is running";
constexpr const char* kNoTurn = "could not take the clean-up lock, nothing deleted";
constexpr const char* kListDamagedWarning =
    "%s cannot be read whole (%v): no clean-up deletes anything until it is mended or removed";
constexpr const char* kNoTurnWarning = "clean-up not started: %v";
constexpr const char* kBackupFolderWarning = "backup folder not usable: %v";

constexpr std::string_view kJobLockFile = "job.lock";

constexpr const char* kArchiveName = "%s-%s.zip";
// Used only when that name is taken: an archive already written is never
// replaced, since the files it holds may be gone.
constexpr const char* kArchiveNameAgain = "%s-%s-%d.zip";
constexpr int kMaxArchiveNameTries = 100;
constexpr const char* kArchiveStamp = "%04d%02d%02d-%02d%02d%02d";
constexpr unsigned kBackupFolderMode = 0700;

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Claims a new archive name in the backup folder, creating the file there;
// empty when no archive can be made there.
std::string archivePathFor(const std::string& backupDir, const std::string& id) {
    // An id that names a path element of its own would put the archive
    // outside the backup folder. Windows takes "/" as a separator too, and
    // "name:x" as a stream of the file "name".
    const char* notInId = platform::pathSeparator() == '\\' ? "\\/:" : "/";
    if (hasNul(backupDir) || hasNul(id) || id.find_first_of(notInId) != std::string::npos) return {};
    // A failure here shows as a failed backup.
    (void)platform::makeDirs(backupDir, kBackupFolderMode);
    const platform::CivilTime t = platform::localTime(clock().now());
    const std::string stamp = formatf(kArchiveStamp, t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::string path = platform::joinPath(backupDir, formatf(kArchiveName, id, stamp));
    for (int k = 1;; ++k) {
        if (!platform::createNewFile(path, kArchiveMode)) return path;
        // Anything but a name already taken is a folder that cannot hold it.
        if (k > kMaxArchiveNameTries || !platform::pathInfo(path, false)) return {};
        path = platform::joinPath(backupDir, formatf(kArchiveNameAgain, id, stamp, k));
    }
}

// Later scans and jobs leave the folder alone from now on, before its first
// archive: through the marker inside it, and through the list, which keeps
// the real place so that another spelling or a link does not lead back in.
bool prepareBackupFolder(const std::string& backupDir) {
    // A failure here shows in the marker.
    (void)platform::makeDirs(backupDir, kBackupFolderMode);
    MaybeError err = markBackupFolder(backupDir);
    if (!err) {
        auto place = platform::realPlace(backupDir);
        err = rememberBackupFolderPath(place ? place->path : backupDir);
    }
    if (err) logLine(Level::Warn, kBackupFolderWarning, *err);
    return !err;
}

// What every item of one job shares.
struct JobContext {
    std::unordered_map<std::string, const Rule*> table;
    Guard rulesGuard;  // the rule set's entries only
    std::string backupDir;
    bool backupRefused = false;  // the backup folder lies in a protected one
    bool admin = false, dryRun = false;
    const LogFunc& log;
    bool listWarned = false;
};

// What a category must leave alone at this moment: the backup folders are
// read again each time, so that an archive written since the job started
// (by another job, or another copy of the program) is protected too.
Result<Guard> guardNow(JobContext& job) {
    Guard guard = job.rulesGuard;
    if (auto err = protectBackupFolders(guard)) {
        if (!job.listWarned) logLine(Level::Warn, kListDamagedWarning, dataFile(kBackupFoldersFile), *err);
        job.listWarned = true;
        return *err;
    }
    alsoProtect(guard, job.backupDir);
    return guard;
}

std::string cleanItem(const std::string& id, JobContext& job, std::int64_t& freed) {
    const auto& table = job.table;
    const std::string& backupDir = job.backupDir;
    auto found = table.find(id);
    if (found == table.end()) return id + kUnknown;
    const Rule& rule = *found->second;
    if (rule.tier == kTierAdvanced) return id + kAdvancedSkipped;
    if (rule.admin && !job.admin) return id + kNeedsAdmin;
    if (rule.method == kMethodWindowsOld || rule.method == kMethodDism || rule.method == kMethodPowercfg)
        return id + kUseSettings;
    if (rule.method == kMethodRecycleBin) return kRecycleBinSkipped;
    if (rule.tier != kTierSafe && backupDir.empty()) return id + kNeedsBackupFolder;

    // A list that cannot be read whole may have protected anything; a dry
    // run says so too, since the real job would.
    const Result<Guard> guard = guardNow(job);
    if (!guard) return id + kListDamaged;
    const std::vector<Cand> kept = keepUnlocked(candidates(*guard, rule));
    const auto n = static_cast<std::int64_t>(kept.size());
    if (n == 0) return id + kNothingToRemove;
    if (job.dryRun) return formatf(kDryRun, id, n);

    if (!backupDir.empty()) {
        if (job.backupRefused || !prepareBackupFolder(backupDir)) return id + kBackupFailed;
        const std::string archive = archivePathFor(backupDir, id);
        if (archive.empty() || !backupZip(kept, archive).verified) {
            if (!archive.empty()) (void)platform::removeFile(archive);
            return id + kBackupFailed;
        }
        if (job.log) job.log(formatf(kBackupVerified, archive));
    }

    const RemoveOutcome removed = removeFiles(kept);
    freed += removed.freed;
    return formatf(kRemoved, id, removed.removed, n);
}

}  // namespace

Result<platform::FileLock> takeJobTurn(bool* busy) { return lockDataFile(kJobLockFile, busy); }

JobOutcome doJob(const Rules& rules, const std::vector<std::string>& itemIds, const std::string& backupDir,
                 bool admin, bool dryRun, const LogFunc& log, const JobProgress& progress) {
    JobOutcome out;
    // Held to the end: a job that ran alongside could take this one's fresh
    // archive, and the files it holds, for something to clean.
    std::optional<platform::FileLock> turn;
    if (!dryRun && !itemIds.empty()) {
        bool busy = false;
        auto taken = takeJobTurn(&busy);
        if (!taken) {
            if (busy) {
                out.detail = kAnotherJobRunning;
                out.waitedInVain = true;
            } else {
                logLine(Level::Warn, kNoTurnWarning, taken.error());
                out.detail = kNoTurn;
            }
            return out;
        }
        turn = std::move(*taken);
    }

    JobContext job{{}, guardOf(rules), backupDir, false, admin, dryRun, log};
    // Judged before the folders of backups join the guard, which would
    // make every backup folder protected.
    job.backupRefused = !backupDir.empty() && guarded(job.rulesGuard, backupDir);
    // When two rules share an id, the later one wins.
    for (const auto& rule : rules.system) job.table[rule.id] = &rule;

    for (std::size_t i = 0; i < itemIds.size(); ++i) {
        if (i) out.detail += kDetailSeparator;
        out.detail += cleanItem(itemIds[i], job, out.freed);
        if (progress) progress(out, i + 1);
    }
    return out;
}

}  // namespace sorvel
