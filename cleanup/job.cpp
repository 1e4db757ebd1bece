#include "cleanup/job.h"

#include <unordered_map>

#include "core/clock.h"
#include "core/files.h"
#include "core/format.h"
#include "cleanup/backup.h"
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

// Later scans and jobs leave the folder alone from now on; the real place is
// kept, so that another spelling or a link does not lead back into it.
bool rememberBackupFolder(const std::string& backupDir) {
    auto place = platform::realPlace(backupDir);
    return !rememberBackupFolderPath(place ? place->path : backupDir);
}

// What every item of one job shares.
struct JobContext {
    std::unordered_map<std::string, const Rule*> table;
    Guard guard;
    std::string backupDir;
    bool backupRefused = false;  // the backup folder lies in a protected one
    bool admin = false, dryRun = false;
    const LogFunc& log;
};

std::string cleanItem(const std::string& id, const JobContext& job, std::int64_t& freed) {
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

    const std::vector<Cand> kept = keepUnlocked(candidates(job.guard, rule));
    const auto n = static_cast<std::int64_t>(kept.size());
    if (n == 0) return id + kNothingToRemove;
    if (job.dryRun) return formatf(kDryRun, id, n);

    if (!backupDir.empty()) {
        if (job.backupRefused) return id + kBackupFailed;
        const std::string archive = archivePathFor(backupDir, id);
        if (!archive.empty() && !rememberBackupFolder(backupDir)) {
            (void)platform::removeFile(archive);
            return id + kBackupFailed;
        }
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

JobOutcome doJob(const Rules& rules, const std::vector<std::string>& itemIds, const std::string& backupDir,
                 bool admin, bool dryRun, const LogFunc& log) {
    JobContext job{{}, guardOf(rules), backupDir, false, admin, dryRun, log};
    // Judged before the folders of backups join the guard, which would
    // make every backup folder protected.
    job.backupRefused = !backupDir.empty() && guarded(job.guard, backupDir);
    protectBackupFolders(job.guard);
    alsoProtect(job.guard, backupDir);
    // When two rules share an id, the later one wins.
    for (const auto& rule : rules.system) job.table[rule.id] = &rule;

    JobOutcome out;
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
        if (i) out.detail += kDetailSeparator;
        out.detail += cleanItem(itemIds[i], job, out.freed);
    }
    return out;
}

}  // namespace sorvel
