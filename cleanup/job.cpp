#include "cleanup/job.h"

#include <algorithm>
#include <functional>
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
#include "cleanup/preview.h"
#include "cleanup/restore.h"
#include "cleanup/undo_record.h"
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
// Files that every name to go back under was taken from: the next walk of
// their folder puts them back.
constexpr const char* kSetAside = " (%d set aside until the next run)";
constexpr const char* kStopped = " (stopped)";
constexpr const char* kBackupFolderUnreliableWarning =
    "the backup folder lies on a file system of the kind %s, which cannot be trusted with the only copy; nothing is deleted";
constexpr const char* kStoppedBefore = " stopped before it started";
constexpr const char* kFoldersMovedWarning =
    "rule %s: a folder was moved into or around a never-touch folder while it was emptied and is left alone";
constexpr const char* kNamesChanged = " (names changed for Windows: %d)";
constexpr const char* kDetailSeparator = "; ";
constexpr const char* kListDamaged = " backup list damaged, nothing deleted";
constexpr const char* kNotReached = " not done (the clean-up was stopped)";
constexpr const char* kNoTurn = "could not take the clean-up lock, nothing deleted";
// The list of backup folders must be written before anything is deleted.
constexpr const char* kDataFolderNotWritable = " the data folder cannot be written, nothing deleted";
constexpr const char* kListDamagedWarning =
    "%s cannot be read whole (%v): no clean-up deletes anything until it is mended or removed";
constexpr const char* kNoTurnWarning = "clean-up not started: %v";
constexpr const char* kBackupFolderWarning = "backup folder not usable: %v";
constexpr const char* kNotNotedWarning = "rule %s: the verified archive cannot be noted for undo, nothing deleted: %v";
constexpr const char* kRelativeBackupFolderWarning =
    "the backup folder is not a full path on this system; nothing is deleted where a backup is asked for";

constexpr std::string_view kJobLockFile = "job.lock";

// Later scans and jobs leave the folder alone from now on, before its first
// archive: through the marker inside it, and through the list, which keeps
// the real place so that another spelling or a link does not lead back in.
// `dataFolderFailed` tells that the list in the data folder could not be
// written, rather than the backup folder.
bool prepareBackupFolder(const std::string& backupDir, bool* dataFolderFailed) {
    // A failure here shows in the marker.
    (void)platform::makeDirs(backupDir, kBackupFolderMode);
    MaybeError err = markBackupFolder(backupDir);
    if (!err) {
        auto place = platform::realPlace(backupDir);
        err = rememberBackupFolderPath(place ? place->path : backupDir);
        *dataFolderFailed = err.has_value();
    }
    if (err) logLine(Level::Warn, kBackupFolderWarning, *err);
    return !err;
}

// Tells the caller how the job would read if it stopped now, with the item
// at hand reading `current` and `freedSoFar` more bytes freed by it; false
// when what the caller keeps could not be kept.
using TellProgress = std::function<bool(const std::string& current, std::int64_t freedSoFar)>;

// What every item of one job shares.
struct JobContext {
    std::unordered_map<std::string, const Rule*> table;
    Guard rulesGuard;  // the rule set's entries only
    std::string backupDir;
    bool backupRefused = false;  // the backup folder lies in a protected one
    bool admin = false, dryRun = false;
    const LogFunc& log;
    bool listWarned = false;
    TellProgress tell;  // empty: nobody keeps anything
    KeptSelection* selected = nullptr;  // what the scan before the job selected
    std::vector<CategoryPreview>* preview = nullptr;  // a dry run's files, for the user's eyes
};

// The files the scan before the job selected for this category, when it kept
// them; given up to the category, so each list lives only as long as its use.
std::optional<CandList> keptFor(KeptSelection* selected, const std::string& id) {
    if (!selected) return std::nullopt;
    auto found = selected->files.find(id);
    if (found == selected->files.end()) return std::nullopt;
    CandList files = std::move(found->second);
    selected->files.erase(found);
    return files;
}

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

std::string cleanItem(const std::string& id, JobContext& job, JobOutcome& out) {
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
    // A stop signal that ended an earlier category ends the job.
    if (platform::StopSignals::requested()) return id + kStoppedBefore;
    // Without a copy to make, the deletion's own hold is the in-use test,
    // made once per file.
    const bool testFirst = !backupDir.empty() || job.dryRun;
    std::optional<CandList> fromScan = keptFor(job.selected, id);
    CandList kept = fromScan ? std::move(*fromScan) : candidates(*guard, rule);
    if (testFirst) keepUnlocked(kept);
    auto n = static_cast<std::int64_t>(kept.size());
    if (n == 0) return id + kNothingToRemove;
    if (job.dryRun) {
        // The list shows what the job would delete: none where its backup
        // would be refused.
        if (job.preview && !backupDir.empty() && job.backupRefused) return id + kBackupFailed;
        if (job.preview) {
            job.preview->push_back(previewOf(kept));
            job.preview->back().id = id;
        }
        return formatf(kDryRun, id, n);
    }

    int renamed = 0;  // entries named for Windows
    if (!backupDir.empty()) {
        if (job.backupRefused) return id + kBackupFailed;
        bool dataFolderFailed = false;
        const BackupOutcome backup =
            backupZip(kept, backupDir, id, [&] { return prepareBackupFolder(backupDir, &dataFolderFailed); });
        if (!backup.verified) return id + (dataFolderFailed ? kDataFolderNotWritable : kBackupFailed);
        if (job.log) job.log(formatf(kBackupVerified, backup.archive));
        renamed = backup.renamedForWindows;
        // An archive whose note cannot say what it holds could not be put
        // back: nothing of it is deleted.
        auto noted = noteArchive(id, backup.archive, kept, backup.sha256);
        if (!noted) {
            logLine(Level::Warn, kNotNotedWarning, id, noted.error());
            return id + kBackupFailed;
        }
        out.archives.push_back(std::move(*noted));
    } else {
        out.unbacked = true;
    }

    // Kept before the first deletion, and as the deletion goes: a kill at
    // any moment leaves an undo of what was deleted and a result to send.
    const auto stoppedHere = [&](int removedSoFar) { return formatf(kRemoved, id, removedSoFar, n) + kStopped; };
    if (job.tell && !job.tell(stoppedHere(0), 0)) {
        if (!backupDir.empty()) out.archives.pop_back();
        return id + kDataFolderNotWritable;
    }
    RemoveProgress asItGoes;
    if (job.tell)
        asItGoes = [&](int removedSoFar, std::int64_t freedSoFar) { (void)job.tell(stoppedHere(removedSoFar), freedSoFar); };
    const RemoveOutcome removed = removeFiles(*guard, kept, asItGoes);
    out.freed += removed.freed;
    if (!testFirst) n -= removed.inUse;
    if (removed.foldersStopped > 0) logLine(Level::Warn, kFoldersMovedWarning, id);
    if (n == 0 && removed.removed == 0 && !removed.stopped) return id + kNothingToRemove;
    return formatf(kRemoved, id, removed.removed, n) +
           (removed.setAside > 0 ? formatf(kSetAside, removed.setAside) : "") + (removed.stopped ? kStopped : "") +
           (renamed > 0 ? formatf(kNamesChanged, renamed) : "");
}

}  // namespace

Result<platform::FileLock> takeJobTurn(bool* busy) { return lockDataFile(kJobLockFile, busy); }

MaybeError recordForUndo(const std::string& jobId, std::int64_t at, const Rules& rules, const JobOutcome& outcome) {
    // A job without archives is noted too, so that undoing it is refused
    // for what it is: no backup, rather than no record.
    UndoJob job;
    job.job = jobId;
    job.at = at;
    job.complete = !outcome.unbacked;
    job.neverTouch = rules.neverTouch;
    job.archives = outcome.archives;
    for (UndoArchive& a : job.archives) a.name = categoryName(rules, a.category);
    return recordUndoJob(std::move(job));
}

namespace {

JobOutcome runJob(const Rules& rules, const std::vector<std::string>& itemIds, const std::string& backupDir,
                  bool admin, bool dryRun, const LogFunc& log, const JobProgress& progress, KeptSelection* selected,
                  std::vector<CategoryPreview>* preview) {
    JobOutcome out;
    // Held to the end: a job that ran alongside could take this one's fresh
    // archive, and the files it holds, for something to clean.
    std::optional<platform::FileLock> turn;
    if (!dryRun && !itemIds.empty()) {
        bool busy = false;
        auto taken = takeJobTurn(&busy);
        if (!taken) {
            if (busy) {
                out.detail = std::string(kAnotherJobRunning);
                out.waitedInVain = true;
            } else {
                logLine(Level::Warn, kNoTurnWarning, taken.error());
                out.detail = kNoTurn;
            }
            return out;
        }
        turn = std::move(*taken);
        // Files a killed deletion left set aside go back before anything is
        // selected again.
        recoverSetAsideFiles();
        // And what a killed restore left under its temporary names.
        removeRestoreLeftovers();
    }

    JobContext job{{}, guardOf(rules), backupDir, false, admin, dryRun, log, false, {}, selected, preview};
    // A folder named relative to wherever the program was started (or in
    // another system's spelling, "D:\Backups" here) is no place for the
    // only copy.
    if (!backupDir.empty() && !platform::isAbsolutePath(backupDir)) {
        logLine(Level::Warn, kRelativeBackupFolderWarning);
        job.backupRefused = true;
    }
    // Judged before the folders of backups join the guard, which would
    // make every backup folder protected.
    job.backupRefused = job.backupRefused || (!backupDir.empty() && guarded(job.rulesGuard, backupDir));
    // Archives that may be the only copy left go where the disk under them
    // answers for itself, not onto a stacked or remote file system.
    if (!backupDir.empty() && !job.backupRefused) {
        const std::string kind = unreliableKindAt(backupDir);
        if (!kind.empty()) {
            logLine(Level::Warn, kBackupFolderUnreliableWarning, kind);
            job.backupRefused = true;
        }
    }
    // When two rules share an id, the later one wins.
    for (const auto& rule : rules.system) job.table[rule.id] = &rule;

    // Tells the outcome as it reads if the job stops now: the items done, the
    // one at hand as `current`, the rest not reached. The archives' entries
    // are lent for the call, not copied: a large job's are most of its memory.
    auto tellIfStoppedNow = [&](std::size_t i, const std::string& current, std::int64_t freedSoFar) {
        std::vector<UndoArchive> archives = std::move(out.archives);
        out.archives.clear();
        JobOutcome o = out;
        o.archives = std::move(archives);
        o.freed += freedSoFar;
        if (i) o.detail += kDetailSeparator;
        o.detail += current;
        for (std::size_t k = i + 1; k < itemIds.size(); ++k) o.detail += kDetailSeparator + itemIds[k] + kNotReached;
        const bool kept = progress(o);
        out.archives = std::move(o.archives);
        return kept;
    };
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
        if (progress)
            job.tell = [&, i](const std::string& current, std::int64_t freedSoFar) {
                return tellIfStoppedNow(i, current, freedSoFar);
            };
        std::string text = cleanItem(itemIds[i], job, out);
        // A category that would delete nothing says why, in the job's words.
        if (preview && (preview->empty() || preview->back().id != itemIds[i])) {
            CategoryPreview none;
            none.id = itemIds[i];
            none.note = text.starts_with(itemIds[i] + " ") ? text.substr(itemIds[i].size() + 1) : text;
            preview->push_back(std::move(none));
        }
        if (progress && i + 1 < itemIds.size()) (void)tellIfStoppedNow(i, text, 0);
        if (i) out.detail += kDetailSeparator;
        out.detail += text;
    }
    if (progress) (void)progress(out);
    return out;
}

}  // namespace

JobOutcome doJob(const Rules& rules, const std::vector<std::string>& itemIds, const std::string& backupDir,
                 bool admin, bool dryRun, const LogFunc& log, const JobProgress& progress, KeptSelection* selected) {
    return runJob(rules, itemIds, backupDir, admin, dryRun, log, progress, selected, nullptr);
}

std::vector<CategoryPreview> previewJob(const Rules& rules, const std::string& backupDir, bool admin,
                                        const LogFunc& log) {
    std::vector<std::string> ids;
    for (const Rule& r : rules.system)
        if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) ids.push_back(r.id);
    std::vector<CategoryPreview> preview;
    (void)runJob(rules, ids, backupDir, admin, true, log, {}, nullptr, &preview);
    for (CategoryPreview& p : preview) p.name = categoryName(rules, p.id);
    return preview;
}

}  // namespace sorvel
