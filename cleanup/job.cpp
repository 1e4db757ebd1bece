#include "cleanup/job.h"

#include <unordered_map>

#include "app/clock.h"
#include "app/format.h"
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

// Where this category's archive goes; empty when no archive can be made there.
std::string archivePathFor(const std::string& backupDir, const std::string& id) {
    // An id that names a path element of its own would put the archive
    // outside the backup folder.
    if (hasNul(backupDir) || hasNul(id) || id.find(platform::pathSeparator()) != std::string::npos) return {};
    // A failure here shows as a failed backup.
    (void)platform::makeDirs(backupDir, kBackupFolderMode);
    const platform::CivilTime t = platform::localTime(clock().now());
    const std::string stamp = formatf(kArchiveStamp, t.year, t.month, t.day, t.hour, t.minute, t.second);
    std::string path = platform::joinPath(backupDir, formatf(kArchiveName, id, stamp));
    for (int k = 1; platform::pathInfo(path, false); ++k) {
        if (k > kMaxArchiveNameTries) return {};
        path = platform::joinPath(backupDir, formatf(kArchiveNameAgain, id, stamp, k));
    }
    return path;
}

std::string cleanItem(const std::string& id, const std::unordered_map<std::string, const Rule*>& table,
                      const NeverList& never, const std::string& backupDir, bool admin, bool dryRun,
                      const LogFunc& log, std::int64_t& freed) {
    auto found = table.find(id);
    if (found == table.end()) return id + kUnknown;
    const Rule& rule = *found->second;
    if (rule.tier == kTierAdvanced) return id + kAdvancedSkipped;
    if (rule.admin && !admin) return id + kNeedsAdmin;
    if (rule.method == kMethodWindowsOld || rule.method == kMethodDism || rule.method == kMethodPowercfg)
        return id + kUseSettings;
    if (rule.method == kMethodRecycleBin) return kRecycleBinSkipped;
    if (rule.tier != kTierSafe && backupDir.empty()) return id + kNeedsBackupFolder;

    const std::vector<Cand> kept = keepUnlocked(candidates(never, rule));
    const auto n = static_cast<std::int64_t>(kept.size());
    if (n == 0) return id + kNothingToRemove;
    if (dryRun) return formatf(kDryRun, id, n);

    if (!backupDir.empty()) {
        const std::string archive = archivePathFor(backupDir, id);
        if (archive.empty() || !backupZip(kept, archive).verified) {
            if (!archive.empty()) (void)platform::removeFile(archive);
            return id + kBackupFailed;
        }
        if (log) log(formatf(kBackupVerified, archive));
    }

    const RemoveOutcome removed = removeFiles(kept);
    freed += removed.freed;
    return formatf(kRemoved, id, removed.removed, n);
}

}  // namespace

bool isLocked(const std::string& path) { return platform::isLocked(path); }

bool stillSelected(const platform::Folder& dir, const Cand& file) {
    auto now = dir.entry(file.name());
    return now && now->kind == platform::EntryKind::RegularFile && now->id == file.id && now->size == file.size &&
           now->modifiedSec == file.modifiedSec && now->modifiedNsec == file.modifiedNsec;
}

std::vector<Cand> keepUnlocked(const std::vector<Cand>& files) {
    std::vector<Cand> kept;
    FolderCursor cursor;
    for (const auto& c : files) {
        const platform::Folder* dir = c.folder ? cursor.reach(c.folder) : nullptr;
        if (dir && stillSelected(*dir, c) && !dir->isLocked(c.name(), c.id)) kept.push_back(c);
    }
    return kept;
}

RemoveOutcome removeFiles(const std::vector<Cand>& files) {
    RemoveOutcome out;
    FolderCursor cursor;
    for (const auto& c : files) {
        const platform::Folder* dir = c.folder ? cursor.reach(c.folder) : nullptr;
        if (!dir || !stillSelected(*dir, c) || dir->removeFile(c.name(), c.id)) continue;
        ++out.removed;
        out.freed += c.size;
    }
    return out;
}

JobOutcome doJob(const Rules& rules, const std::vector<std::string>& itemIds, const std::string& backupDir,
                 bool admin, bool dryRun, const LogFunc& log) {
    const NeverList never = neverList(rules);
    // When two rules share an id, the later one wins.
    std::unordered_map<std::string, const Rule*> table;
    for (const auto& rule : rules.system) table[rule.id] = &rule;

    JobOutcome out;
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
        if (i) out.detail += kDetailSeparator;
        out.detail += cleanItem(itemIds[i], table, never, backupDir, admin, dryRun, log, out.freed);
    }
    return out;
}

}  // namespace sorvel
