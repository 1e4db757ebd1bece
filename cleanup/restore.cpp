// The restore. Each archive is checked against the record before anything
// is written: a zip that is not the one the job wrote is refused whole. Each
// entry is then written beside its place under a name of its own, its CRC-32
// checked as it is read, and named only once whole; the way to its folder is
// opened from the category's root, folder by folder, never through a link.
#include "cleanup/restore.h"

#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/format.h"
#include "cleanup/backup.h"
#include "cleanup/guard.h"
#include "cleanup/job.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

constexpr const char* kNoRecord = "nothing restored: this PC has no record of that clean-up";
constexpr const char* kRecordDamaged = "nothing restored: this PC's record of its clean-ups cannot be read";
constexpr const char* kNoBackup = "nothing restored: that clean-up kept no backup of what it deleted";
constexpr const char* kNoArchive = "nothing restored: that clean-up did not write this archive";
constexpr const char* kBusy = "nothing restored: another clean-up is running";
constexpr const char* kNoTurn = "nothing restored: the clean-up lock could not be taken";
constexpr const char* kListDamaged = "nothing restored: the list of backup folders cannot be read";
constexpr const char* kRestored = "restored %d of %d";
constexpr const char* kWouldRestore = "dry run: would restore %d of %d";
constexpr const char* kBeside = "%d kept beside their new namesakes";
constexpr const char* kInPlace = "%d already in place";
constexpr const char* kDamaged = "%d damaged in the archive, not restored";
constexpr const char* kGone = "%d not restored: their archive is gone";
constexpr const char* kForeign = "%d not restored: their archive is not the one this clean-up wrote";
constexpr const char* kBadName = "%d refused for their names in the archive";
constexpr const char* kBadPlace = "%d refused: their folder is protected or cannot be reached safely";
constexpr const char* kFailed = "%d could not be written";
constexpr const char* kDetailSeparator = "; ";
constexpr const char* kBesideName = "%s.restored-%d";
constexpr const char* kPlanLine = "%s %s -> %s";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr const char* kTempName = "%s%s%s";
constexpr std::size_t kTempRandomBytes = 8;
constexpr std::size_t kCopyBufferBytes = 64 * 1024;

// A name as an archive could spell a way out of the folder: "..", an
// absolute path, a drive. Our own entries never hold one.
bool unsafeEntryName(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos || name[0] == '/' || name[0] == '\\') return true;
    if (name.find(':') != std::string_view::npos) return true;  // a drive, or a stream of a file
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find_first_of("/\\", at), name.size());
        if (name.substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

// One element of a recorded place: nothing that leads elsewhere.
bool plainElement(std::string_view e) {
    return !e.empty() && e != "." && e != ".." && e.find_first_of("/\\") == std::string_view::npos &&
           e.find('\0') == std::string_view::npos;
}

std::string parentOf(const std::string& path) {
    const auto cut = path.rfind(platform::pathSeparator());
    if (cut == std::string::npos) return {};
    // A drive's or the system's root keeps its separator.
    if (cut == 0 || (platform::pathSeparator() == '\\' && cut > 0 && path[cut - 1] == ':')) return path.substr(0, cut + 1);
    return path.substr(0, cut);
}

std::string elementOf(const std::string& path) {
    const auto cut = path.rfind(platform::pathSeparator());
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Where an entry's folder is: opened (to write), or only named (a dry run
// that would make folders).
struct Reached {
    bool ok = false;
    std::optional<platform::Folder> folder;
    std::string path;
};

class Restorer {
public:
    Restorer(const Guard& guard, bool dryRun, RestoreOutcome& out) : guard_(guard), dryRun_(dryRun), out_(out) {}

    void restoreArchive(const UndoArchive& a);
    // What was put back may not all be on the disk.
    bool syncFailed() const { return syncFailed_; }

private:
    // The folder is where a clean-up root may be: not protected, on a file
    // system that answers for itself, and the very folder that is open.
    bool judged(const platform::Folder& dir) const {
        auto place = dir.place();
        if (!place) return false;
        platform::FileId id;
        return judgeRoot(guard_, place->path, &id) == RootVerdict::Walk && id == dir.id();
    }

    // The category's root, made again from its nearest folder when it is gone.
    Reached reachRoot(const std::string& root) const {
        Reached r;
        r.path = root;
        if (!platform::isAbsolutePath(root) || root.find('\0') != std::string::npos) return r;
        if (platform::pathInfo(root, true)) {
            platform::FileId id;
            if (judgeRoot(guard_, root, &id) != RootVerdict::Walk) return r;
            auto dir = platform::Folder::open(root, true);
            if (!dir || dir->id() != id) return r;
            r.folder = std::move(*dir);
            r.ok = true;
            return r;
        }
        if (guarded(guard_, root) || !unreliableKindAt(root).empty()) return r;
        std::vector<std::string> missing;
        std::string head = root;
        while (!platform::pathInfo(head, true)) {
            const std::string up = parentOf(head);
            if (up.empty() || up == head) return r;
            missing.push_back(elementOf(head));
            head = up;
        }
        if (dryRun_) {
            r.ok = true;
            return r;
        }
        auto dir = platform::Folder::open(head, true);
        if (!dir) return r;
        std::reverse(missing.begin(), missing.end());
        for (const auto& e : missing) {
            auto next = stepInto(*dir, e);
            if (!next) return r;
            dir = std::move(*next);
        }
        if (!judged(*dir)) return r;
        r.folder = std::move(*dir);
        r.ok = true;
        return r;
    }

    // The folder `name` inside `dir`, made when missing, never a link.
    std::optional<platform::Folder> stepInto(const platform::Folder& dir, const std::string& name) const {
        auto e = dir.entry(name);
        if (!e) {
            // Made by someone else meanwhile is as good: it is looked at below.
            (void)dir.makeFolder(name, kRestoredFolderMode);
            e = dir.entry(name);
        }
        if (!e || e->kind != platform::EntryKind::Folder) return std::nullopt;
        auto next = dir.openFolder(name);
        if (!next) return std::nullopt;
        return std::move(*next);
    }

    Reached reach(const UndoFolder& f) const {
        Reached r = reachRoot(f.root);
        if (!r.ok) return r;
        for (const auto& e : f.below) {
            r.path = platform::joinPath(r.path, e);
            if (!plainElement(e)) return Reached{false, std::nullopt, r.path};
            if (!r.folder) continue;  // a dry run below a folder it would make
            if (dryRun_) {
                auto info = r.folder->entry(e);
                if (!info) {
                    r.folder.reset();
                    continue;
                }
                if (info->kind != platform::EntryKind::Folder) return Reached{false, std::nullopt, r.path};
                auto next = r.folder->openFolder(e);
                if (!next) return Reached{false, std::nullopt, r.path};
                r.folder = std::move(*next);
                continue;
            }
            auto next = stepInto(*r.folder, e);
            if (!next) return Reached{false, std::nullopt, r.path};
            r.folder = std::move(*next);
        }
        if (r.folder && !judged(*r.folder)) return Reached{false, std::nullopt, r.path};
        if (!r.folder && (guarded(guard_, r.path) || !unreliableKindAt(r.path).empty()))
            return Reached{false, std::nullopt, r.path};
        return r;
    }

    const Reached& reachCached(const UndoArchive& a, std::int64_t index) {
        auto found = reached_.find(index);
        if (found != reached_.end()) return found->second;
        Reached r;
        if (index >= 0 && index < static_cast<std::int64_t>(a.folders.size()))
            r = reach(a.folders[static_cast<std::size_t>(index)]);
        if (r.folder && !dryRun_) removeLeftovers(*r.folder);
        return reached_.emplace(index, std::move(r)).first->second;
    }

    // What a restore that was killed left of its files in the folder: it
    // never got its name, so nothing else holds it.
    static void removeLeftovers(const platform::Folder& dir) {
        auto names = dir.list();
        if (!names) return;
        for (const auto& name : *names)
            if (isTempName(name)) (void)dir.removeFile(name);
    }

    static bool isTempName(std::string_view name) {
        return isRandomName(name, kRestoreTempPrefix, kTempRandomBytes, kTempSuffix);
    }

    // The first of NAME, NAME.restored-1, ... that `exists` says is free.
    template <class Exists>
    static std::optional<std::string> freeName(const std::string& name, int from, const Exists& exists) {
        for (int k = from; k <= kMaxBesideNames; ++k) {
            std::string candidate = k == 0 ? name : formatf(kBesideName, name, k);
            if (!exists(candidate)) return candidate;
        }
        return std::nullopt;
    }

    static bool sameFile(const platform::EntryInfo& e, const UndoFile& f) {
        return e.kind == platform::EntryKind::RegularFile && e.size == f.size && e.modifiedSec == f.modifiedSec &&
               e.modifiedNsec == f.modifiedNsec;
    }

    void putBack(zip_t* za, zip_uint64_t index, const std::string& entryName, const std::string& archive,
                 const UndoFile& f, const Reached& where);

    const Guard& guard_;
    bool dryRun_;
    RestoreOutcome& out_;
    std::map<std::int64_t, Reached> reached_;
    bool syncFailed_ = false;
};

enum class Written { Whole, Damaged, Failed };

// Copies the entry into the new file; libzip compares the CRC-32 at its end.
Written copyEntry(zip_t* za, zip_uint64_t index, std::int64_t size, platform::NewFile& file) {
    zip_file_t* entry = zip_fopen_index(za, index, 0);
    if (!entry) return Written::Damaged;
    std::unique_ptr<char[]> buf(new char[kCopyBufferBytes]);
    std::int64_t got = 0;
    Written result = Written::Whole;
    for (;;) {
        const zip_int64_t r = zip_fread(entry, buf.get(), kCopyBufferBytes);
        if (r < 0) {
            result = Written::Damaged;
            break;
        }
        if (r == 0) break;
        got += r;
        if (file.append(std::string_view(buf.get(), static_cast<std::size_t>(r)))) {
            result = Written::Failed;
            break;
        }
    }
    if (zip_fclose(entry) != 0 && result == Written::Whole) result = Written::Damaged;
    if (result == Written::Whole && got != size) result = Written::Damaged;
    return result;
}

Result<std::string> tempName() {
    auto random = platform::randomBytes(kTempRandomBytes);
    if (!random) return random.error();
    return formatf(kTempName, kRestoreTempPrefix, hexOf(*random), kTempSuffix);
}

void Restorer::putBack(zip_t* za, zip_uint64_t index, const std::string& entryName, const std::string& archive,
                       const UndoFile& f, const Reached& where) {
    if (!where.ok) {
        ++out_.badPlace;
        return;
    }
    if (where.folder) {
        if (auto e = where.folder->entry(f.name); e && sameFile(*e, f)) {
            ++out_.inPlace;
            return;
        }
    }
    if (dryRun_) {
        auto name = freeName(f.name, 0, [&](const std::string& n) {
            return where.folder && static_cast<bool>(where.folder->entry(n));
        });
        out_.plan.push_back(formatf(kPlanLine, archive, entryName, platform::joinPath(where.path, name ? *name : f.name)));
        ++out_.restored;
        if (name && *name != f.name) ++out_.beside;
        return;
    }
    const platform::Folder& dir = *where.folder;
    auto temp = tempName();
    if (!temp) {
        ++out_.failed;
        return;
    }
    auto file = dir.createFile(*temp, kRestoredFileMode);
    if (!file) {
        ++out_.failed;
        return;
    }
    // From here on a file that is not placed is removed as it goes.
    switch (copyEntry(za, index, f.size, *file)) {
        case Written::Damaged: ++out_.damaged; return;
        case Written::Failed: ++out_.failed; return;
        case Written::Whole: break;
    }
    if (file->finish(f.modifiedSec, static_cast<std::int32_t>(f.modifiedNsec))) {
        ++out_.failed;
        return;
    }
    for (int k = 0; k <= kMaxBesideNames; ++k) {
        const std::string name = k == 0 ? f.name : formatf(kBesideName, f.name, k);
        bool taken = false;
        const MaybeError err = file->place(name, &taken);
        if (!err) {
            ++out_.restored;
            if (k > 0) ++out_.beside;
            return;
        }
        if (!taken) break;
    }
    ++out_.failed;
}

void Restorer::restoreArchive(const UndoArchive& a) {
    reached_.clear();
    const int n = static_cast<int>(a.files.size());
    out_.total += n;
    auto file = platform::RandomAccessFile::openForReading(a.path);
    auto size = file ? file->size() : Result<std::int64_t>(Error::plain("gone"));
    if (!file || !size) {
        out_.gone += n;
        return;
    }
    const ArchiveBytes bytes{[&file](std::int64_t at, char* buf, std::size_t k) { return file->readAt(at, buf, k); },
                             *size};
    zip_t* za = openArchiveReader(bytes);
    if (!za) {
        out_.damaged += n;
        return;
    }
    // Every entry must be the one the record names, but for those whose own
    // name is refused: they are left out one by one.
    std::vector<std::string> names(a.files.size());
    std::vector<bool> refused(a.files.size(), false);
    bool same = zip_get_num_entries(za, 0) == static_cast<zip_int64_t>(n);
    for (int i = 0; same && i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        const UndoFile& f = a.files[static_cast<std::size_t>(i)];
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            same = false;
            break;
        }
        names[static_cast<std::size_t>(i)] = st.name;
        if (unsafeEntryName(st.name) || !plainElement(f.name)) {
            refused[static_cast<std::size_t>(i)] = true;
            continue;
        }
        same = archiveEntryName(i, f.name) == st.name && (st.valid & ZIP_STAT_SIZE) &&
               st.size == static_cast<zip_uint64_t>(f.size) && (st.valid & ZIP_STAT_CRC) &&
               static_cast<std::int64_t>(st.crc) == f.crc;
    }
    if (!same) {
        zip_discard(za);
        out_.foreign += n;
        return;
    }
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (refused[k]) {
            ++out_.badName;
            continue;
        }
        const UndoFile& f = a.files[k];
        putBack(za, static_cast<zip_uint64_t>(i), names[k], a.path, f, reachCached(a, f.folder));
    }
    zip_discard(za);
    // Once per file system, rather than a flush of every file: what was put
    // back is on the disk before the job counts as restored.
    std::vector<std::uint64_t> synced;
    for (const auto& [index, r] : reached_) {
        if (!r.folder || std::find(synced.begin(), synced.end(), r.folder->id().device) != synced.end()) continue;
        synced.push_back(r.folder->id().device);
        if (!dryRun_ && r.folder->syncFileSystem()) syncFailed_ = true;
    }
}

std::string detailOf(const RestoreOutcome& o, bool dryRun) {
    std::string d = formatf(dryRun ? kWouldRestore : kRestored, o.restored, o.total);
    const std::pair<int, const char*> clauses[] = {{o.beside, kBeside},   {o.inPlace, kInPlace}, {o.damaged, kDamaged},
                                                   {o.gone, kGone},       {o.foreign, kForeign}, {o.badName, kBadName},
                                                   {o.badPlace, kBadPlace}, {o.failed, kFailed}};
    for (const auto& [count, text] : clauses)
        if (count > 0) d += kDetailSeparator + formatf(text, count);
    return d;
}

RestoreOutcome refusal(const char* why) {
    RestoreOutcome out;
    out.refused = true;
    out.detail = why;
    return out;
}

RestoreOutcome restore(const std::string& jobId, const RestoreOptions& options) {
    const std::string& onlyArchive = options.onlyArchive;
    std::optional<platform::FileLock> turn;
    if (!options.dryRun) {
        bool busy = false;
        auto taken = takeJobTurn(&busy);
        if (!taken) return refusal(busy ? kBusy : kNoTurn);
        turn = std::move(*taken);
    }
    auto record = loadUndoRecord();
    if (!record) return refusal(kRecordDamaged);
    const auto found = std::find_if(record->jobs.begin(), record->jobs.end(),
                                    [&](const UndoJob& j) { return j.job == jobId; });
    if (found == record->jobs.end()) return refusal(kNoRecord);
    const UndoJob& job = *found;
    if (job.archives.empty()) return refusal(kNoBackup);

    Rules rules;
    rules.neverTouch = job.neverTouch;
    rules.neverTouch.insert(rules.neverTouch.end(), options.neverTouch.begin(), options.neverTouch.end());
    Guard guard = guardOf(rules);
    // The backup folders stay out: an archive is never a file to put back.
    if (protectBackupFolders(guard)) return refusal(kListDamaged);

    RestoreOutcome out;
    Restorer restorer(guard, options.dryRun, out);
    bool any = false;
    for (const auto& a : job.archives) {
        if (!onlyArchive.empty() && a.path != onlyArchive) continue;
        any = true;
        restorer.restoreArchive(a);
    }
    if (!any) return refusal(kNoArchive);
    out.detail = detailOf(out, options.dryRun);
    // Put back whole: no longer offered (one archive alone is the whole job
    // only when the job wrote no other).
    const bool whole = onlyArchive.empty() || job.archives.size() == 1;
    if (!options.dryRun && whole && !restorer.syncFailed() && out.restored + out.inPlace == out.total)
        (void)markRestored(jobId, unixNow());
    return out;
}

}  // namespace

RestoreOutcome restoreJob(const std::string& jobId, const RestoreOptions& options, const LogFunc& log) {
    RestoreOutcome out = restore(jobId, options);
    if (log) log(formatf("restore of job %s: %s", jobId, out.detail));
    return out;
}

ArchiveOf findArchive(const std::string& archivePath) {
    auto record = loadUndoRecord();
    if (!record) return {};
    auto given = platform::pathInfo(archivePath, true);
    for (auto j = record->jobs.rbegin(); j != record->jobs.rend(); ++j)
        for (const auto& a : j->archives) {
            if (a.path == archivePath) return {j->job, a.path};
            auto info = platform::pathInfo(a.path, true);
            if (given && info && info->id == given->id) return {j->job, a.path};
        }
    return {};
}

std::vector<UndoJob> undoableJobs() {
    std::vector<UndoJob> out;
    auto record = loadUndoRecord();
    if (!record) return out;
    for (auto j = record->jobs.rbegin(); j != record->jobs.rend(); ++j)
        if (j->restoredAt == 0 && undoable(*record, j->job)) out.push_back(*j);
    return out;
}

}  // namespace sorvel
