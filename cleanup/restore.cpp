// The restore. Each archive is checked against the record before anything
// is written: a zip that is not the one the job wrote is refused whole. Each
// entry is then written beside its place under a name of its own, stopped at
// its recorded size, its SHA-256 checked as it is read, and named only once
// whole; the way to its folder is opened from the category's root, folder
// by folder, never through a link, each folder made on its parent's handle
// and judged there, and every folder judged again as its files go back.
#include "cleanup/restore.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/clock.h"
#include "core/files.h"
#include "core/format.h"
#include "cleanup/archive_entries.h"
#include "cleanup/backup.h"
#include "cleanup/deletion.h"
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
constexpr const char* kNoToken = "nothing restored: the system gave no random bytes for its temporary names";
constexpr const char* kListDamaged = "nothing restored: the list of backup folders cannot be read";
constexpr const char* kNoLongerNewest = "nothing restored: a newer clean-up has run since this one was offered";
constexpr const char* kRestored = "restored %d of %d";
constexpr const char* kWouldRestore = "dry run: would restore %d of %d";
constexpr const char* kBeside = "%d kept beside their new namesakes";
constexpr const char* kInPlace = "%d already in place";
constexpr const char* kDamaged = "%d damaged in the archive, not restored";
constexpr const char* kGone = "%d not restored: their archive is gone";
constexpr const char* kUnreadable = "%d not restored: their archive cannot be read (%s)";
constexpr const char* kForeign = "%d not restored: their archive is not the one this clean-up wrote";
constexpr const char* kBadName = "%d refused for their names in the archive";
constexpr const char* kBadPlace = "%d refused: their folder is protected or cannot be reached safely";
constexpr const char* kFailed = "%d could not be written";
constexpr const char* kStopped = "%d not restored: the restore was stopped";
constexpr const char* kNotOnDisk = "what was put back may not be on the disk yet (%s); the clean-up is still offered";
constexpr const char* kNotNoted = "the undo could not be noted (%s); the clean-up is still offered";
constexpr const char* kNotPlain = "not a plain file";
constexpr const char* kDetailSeparator = "; ";
constexpr const char* kBesideName = "%s.restored-%d";
constexpr const char* kPlanLine = "%s %s -> %s";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr const char* kTempName = "%s%s%08x%s";
constexpr std::size_t kTokenBytes = 4;
constexpr std::size_t kCopyBufferBytes = 64 * 1024;
// Where restores list the folders they write temporaries into, one line
// each: the restore's token and the folder's path in hexadecimal digits.
constexpr std::string_view kTempListFile = "restore-temps.list";
constexpr std::int64_t kMaxTempListBytes = 64 << 20;
constexpr unsigned kNoSetIdBits = 01777;

// The reason an error gives, without the path before it: details never
// name a path.
std::string reasonOf(const Error& e) {
    const std::string& t = e.text();
    const auto cut = t.rfind(": ");
    return cut == std::string::npos ? t : t.substr(cut + 2);
}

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

// One element of a recorded place: nothing that leads elsewhere on this
// system. A backslash is a plain character of a name here, a separator on
// Windows.
bool plainElement(std::string_view e) {
    const char* separators = platform::pathSeparator() == '\\' ? "/\\:" : "/";
    return !e.empty() && e != "." && e != ".." && e.find_first_of(separators) == std::string_view::npos &&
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

bool isTempOf(std::string_view name, std::string_view token) {
    if (!isRandomName(name, kRestoreTempPrefix, kTokenBytes * 2, kTempSuffix)) return false;
    return name.substr(kRestoreTempPrefix.size(), token.size()) == token;
}

// The SHA-256 of the file now at `name`, read through the folder's handle.
std::optional<std::string> digestOf(const platform::Folder& dir, std::string_view name, const platform::EntryInfo& e) {
    auto f = dir.openFile(name, e.stamp());
    if (!f) return std::nullopt;
    platform::Sha256 sha;
    std::unique_ptr<char[]> buf(new char[kCopyBufferBytes]);
    for (;;) {
        auto got = f->read(buf.get(), kCopyBufferBytes);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        sha.update(std::string_view(buf.get(), *got));
    }
    return sha.hexDigest();
}

// Where an entry's folder is: opened (to write), or only named (a dry run
// that would make folders).
struct Reached {
    bool ok = false;
    std::optional<platform::Folder> folder;
    std::string path;
    int sinceJudged = 0;
    std::string judgedAt{};  // where the folder was when it was last judged
    bool listed = false;     // in the list of folders with temporaries
};

// One archive as its tasks share it: read-only once they start, but for
// the place in its entries that they take work from.
struct ArchiveWork {
    ArchiveWork(const UndoEntries& e, std::string p, ArchiveBytes b) : entries(e), path(std::move(p)), bytes(std::move(b)) {}
    const UndoEntries& entries;
    std::string path;
    ArchiveBytes bytes;
    std::vector<EntrySpan> spans;
    std::vector<bool> refused;  // its own name is refused: left out
    std::mutex claimLock;       // guards next
    std::size_t next = 0;
};

// What all tasks of one restore share. Each value has one owner: the
// restore that made it; the tasks read the rest and take their share of
// `count` and `tempList` as said there.
struct Shared {
    explicit Shared(const Guard& g) : guard(g) {}
    const Guard& guard;
    bool dryRun = false;
    bool admin = false;
    std::string token;
    std::atomic<std::uint32_t> count{0};  // of the temporary names given
    std::mutex listLock;                  // guards tempList
    platform::AppendFile tempList;
    std::atomic<bool> stopped{false};
};

// The counts of an outcome, summed over the tasks.
constexpr int RestoreOutcome::* kCounts[] = {
    &RestoreOutcome::restored, &RestoreOutcome::beside, &RestoreOutcome::inPlace,  &RestoreOutcome::damaged,
    &RestoreOutcome::badName,  &RestoreOutcome::badPlace, &RestoreOutcome::failed,  &RestoreOutcome::stopped};

// One task of a restore: it takes runs of entries of one folder at a time
// and puts them back, with folders, counts and flushes of its own.
class Task {
public:
    Task(Shared& shared, std::size_t foldersOpen) : s_(shared), foldersOpen_(foldersOpen) {}

    // Takes runs of entries until none is left or a stop signal came.
    void run(ArchiveWork& w) {
        open_.clear();
        lru_.clear();
        rootsJudged_.clear();
        above_.reset();
        lastLooked_ = nullptr;
        for (;;) {
            std::size_t from = 0, to = 0;
            {
                std::lock_guard lock(w.claimLock);
                from = w.next;
                const std::size_t n = w.entries.size();
                to = from;
                const std::uint32_t folder = from < n ? w.entries.file(from).folder : 0;
                while (to < n && to - from < kRestoreRunFiles && w.entries.file(to).folder == folder) ++to;
                w.next = to;
            }
            if (from == to) break;
            for (std::size_t i = from; i < to; ++i) {
                if (s_.stopped || (!s_.dryRun && platform::StopSignals::requested())) {
                    s_.stopped = true;
                    break;
                }
                ++handled_;
                if (w.refused[i]) {
                    ++out_.badName;
                    continue;
                }
                const UndoEntries::File& f = w.entries.file(i);
                putBack(w, i, f, reachCached(w.entries, f.folder));
            }
            if (s_.stopped) break;
        }
        open_.clear();
        lru_.clear();
        above_.reset();
        lastLooked_ = nullptr;
    }

    RestoreOutcome& outcome() { return out_; }
    std::size_t handled() const { return handled_; }
    std::map<std::uint64_t, platform::Folder>& syncOn() { return syncOn_; }

private:
    // The folder may be written into: where a clean-up root may be, not
    // protected, on a file system that answers for itself, and the very
    // folder that is open.
    bool judged(const platform::Folder& dir, std::string* at = nullptr) const {
        auto place = dir.place();
        if (!place || place->foreignLink) return false;
        platform::FileId id;
        if (judgeRoot(s_.guard, place->path, &id) != RootVerdict::Walk || id != dir.id()) return false;
        if (at) *at = place->path;
        return true;
    }

    // The folder is still where it was judged, or is judged again where it
    // is now: asked for each file, a look at the folder's place costs far
    // less than a judgement.
    bool stillJudged(Reached& where) const {
        auto place = where.folder->place();
        if (place && place->path == where.judgedAt) return true;
        return judged(*where.folder, &where.judgedAt);
    }

    // A folder may be made inside this one: it lies in no protected folder,
    // and no link of another account leads to it. It may hold protected
    // folders: a root's parent often does.
    bool mayMakeIn(const platform::Folder& dir) const {
        auto place = dir.place();
        return place && !place->foreignLink && place->id == dir.id() && !guarded(s_.guard, place->path) &&
               place->unreliableKind.empty();
    }

    // The folder `name` inside `dir`, made when missing (judged on its
    // parent's handle first), never a link; `owner` is whose it was.
    std::optional<platform::Folder> stepInto(const platform::Folder& dir, const std::string& name,
                                             const UndoOwner& owner) const {
        auto e = dir.entry(name);
        bool made = false;
        if (!e) {
            if (!mayMakeIn(dir)) return std::nullopt;
            const unsigned mode = owner.known ? static_cast<unsigned>(owner.mode) & kNoSetIdBits : kRestoredFolderMode;
            // Made by someone else meanwhile (another task too) is as good:
            // it is looked at below.
            made = !dir.makeFolder(name, mode);
            e = dir.entry(name);
        }
        if (!e || e->kind != platform::EntryKind::Folder) return std::nullopt;
        auto next = dir.openFolder(name);
        if (!next || next->id() != e->id) return std::nullopt;
        // The parent moved where nothing may be made just as this one was
        // made: it goes again, still empty.
        if (made && !mayMakeIn(dir)) {
            { platform::Folder closed = std::move(*next); }  // Windows removes no folder held open
            (void)dir.removeEmptyFolder(name);
            return std::nullopt;
        }
        if (made && owner.known) giveBack(*next, owner);
        return std::move(*next);
    }

    // A folder made again is whose it was, where this process may say so.
    void giveBack(const platform::Folder& dir, const UndoOwner& o) const {
        (void)dir.setOwnerAndMode(s_.admin ? o.owner : -1, s_.admin ? o.group : -1,
                                  static_cast<std::uint32_t>(o.mode) & kNoSetIdBits);
    }

    // The category's root, made again from its nearest folder when it is gone.
    Reached reachRoot(const UndoEntries& entries, const UndoEntries::Folder& f) {
        Reached r;
        const std::string root(entries.name(f.root));
        r.path = root;
        if (!platform::isAbsolutePath(root) || root.find('\0') != std::string::npos) return r;
        if (platform::pathInfo(root, false)) {
            // A root is judged once for the folders of an archive below it;
            // each of them is judged where it really is once reached.
            auto known = rootsJudged_.find(root);
            platform::FileId id;
            if (known != rootsJudged_.end()) {
                id = known->second;
            } else {
                if (judgeRoot(s_.guard, root, &id) != RootVerdict::Walk) return r;
                rootsJudged_.emplace(root, id);
            }
            auto dir = platform::Folder::open(root, true);
            if (!dir || dir->id() != id) {
                rootsJudged_.erase(root);
                return r;
            }
            r.folder = std::move(*dir);
            r.ok = true;
            return r;
        }
        if (guarded(s_.guard, root) || !unreliableKindAt(root).empty()) return r;
        std::vector<std::string> missing;
        std::string head = root;
        while (!platform::pathInfo(head, false)) {
            const std::string up = parentOf(head);
            if (up.empty() || up == head) return r;
            missing.push_back(elementOf(head));
            head = up;
        }
        // The folder the way starts from: no link of another account on
        // the way to it, and the very folder that was looked at.
        auto place = platform::realPlace(head);
        if (!place || place->foreignLink) return r;
        if (s_.dryRun) {
            r.ok = true;
            return r;
        }
        auto dir = platform::Folder::open(head, true);
        if (!dir || dir->id() != place->id) return r;
        std::reverse(missing.begin(), missing.end());
        for (const auto& e : missing) {
            if (!plainElement(e)) return r;
            auto next = stepInto(*dir, e, entries.owner(f.root.owner));
            if (!next) return r;
            dir = std::move(*next);
        }
        if (!judged(*dir)) return r;
        r.folder = std::move(*dir);
        r.ok = true;
        return r;
    }

    Reached reach(const UndoEntries& entries, const UndoEntries::Folder& f) {
        if (Reached r = reachFromAbove(entries, f); r.ok) return finishReach(std::move(r));
        Reached r = reachRoot(entries, f);
        if (!r.ok) return r;
        for (std::uint32_t k = 0; k < f.below; ++k) {
            const UndoEntries::Element& el = entries.below(f, k);
            const std::string e(entries.name(el));
            std::string up = std::move(r.path);
            r.path = platform::joinPath(up, e);
            if (!plainElement(e)) return Reached{false, std::nullopt, r.path};
            if (!r.folder) continue;  // a dry run below a folder it would make
            if (s_.dryRun) {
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
            auto next = stepInto(*r.folder, e, entries.owner(el.owner));
            if (!next) return Reached{false, std::nullopt, r.path};
            if (k + 1 == f.below) above_ = Above{std::move(up), std::move(*r.folder)};
            r.folder = std::move(*next);
        }
        return finishReach(std::move(r));
    }

    // The folder is judged where it was reached, or where it would be made.
    Reached finishReach(Reached r) const {
        if (r.folder && !judged(*r.folder, &r.judgedAt)) return Reached{false, std::nullopt, r.path};
        if (!r.folder && (guarded(s_.guard, r.path) || !unreliableKindAt(r.path).empty()))
            return Reached{false, std::nullopt, r.path};
        r.sinceJudged = 1;  // judged just now
        return r;
    }

    // The folder reached through the one above the folder reached last,
    // while that one is still where the record says (folders of one parent
    // come one after another): not ok when it is another or has moved.
    Reached reachFromAbove(const UndoEntries& entries, const UndoEntries::Folder& f) const {
        Reached r;
        if (s_.dryRun || f.below == 0 || !above_) return r;
        std::string up(entries.name(f.root));
        for (std::uint32_t k = 0; k + 1 < f.below; ++k) up = platform::joinPath(up, std::string(entries.name(entries.below(f, k))));
        if (up != above_->path) return r;
        auto place = above_->folder.place();
        if (!place || place->path != up || place->id != above_->folder.id()) return r;
        const UndoEntries::Element& el = entries.below(f, f.below - 1);
        const std::string e(entries.name(el));
        if (!plainElement(e)) return r;
        auto next = stepInto(above_->folder, e, entries.owner(el.owner));
        if (!next) return r;
        r.ok = true;
        r.folder = std::move(*next);
        r.path = platform::joinPath(up, e);
        return r;
    }

    // The folder of an entry, opened at most once while its files go back;
    // only the few used last stay open.
    Reached& reachCached(const UndoEntries& entries, std::uint32_t index) {
        auto found = open_.find(index);
        if (found != open_.end()) {
            lru_.splice(lru_.begin(), lru_, found->second.second);
            return found->second.first;
        }
        while (open_.size() >= foldersOpen_ && !lru_.empty()) {
            if (lastLooked_ == &open_.find(lru_.back())->second.first) lastLooked_ = nullptr;
            open_.erase(lru_.back());
            lru_.pop_back();
        }
        Reached r;
        if (const UndoEntries::Folder* f = entries.folder(index)) r = reach(entries, *f);
        if (r.folder && !s_.dryRun) keepForSync(*r.folder);
        lru_.push_front(index);
        Reached& reached = open_.emplace(index, std::make_pair(std::move(r), lru_.begin())).first->second.first;
        // Judged where it is just now: that serves as the look before its first file.
        lastLooked_ = &reached;
        return reached;
    }

    // One folder for each file system written to, for the flush at the end.
    void keepForSync(const platform::Folder& dir) {
        const std::uint64_t device = dir.id().device;
        if (syncOn_.count(device)) return;
        if (auto place = dir.place()) {
            if (auto held = platform::Folder::open(place->path, false); held && held->id() == dir.id())
                syncOn_.emplace(device, std::move(*held));
        }
    }

    // Listed before its first temporary, so that a kill leaves nothing that
    // the next run cannot find.
    // Where it is was looked at just before: that place is listed.
    bool listFolder(Reached& where) {
        if (where.listed) return true;
        std::lock_guard lock(s_.listLock);
        if (!s_.tempList.isOpen()) {
            auto opened = platform::AppendFile::open(dataFile(kTempListFile), kFileMode);
            if (!opened) return false;
            s_.tempList = std::move(*opened);
        }
        if (s_.tempList.append(s_.token + " " + hexOf(where.judgedAt) + "\n")) return false;
        where.listed = true;
        return true;
    }

    // The digest the record holds matches the one computed.
    static bool sameDigest(const UndoEntries::File& f, platform::Sha256& sha) {
        if (f.digest == UndoEntries::Digest::None) return true;
        if (f.digest == UndoEntries::Digest::Unmatchable) return false;
        return sha.hexDigest() == hexOf(std::string_view(reinterpret_cast<const char*>(f.sha256.data()), f.sha256.size()));
    }

    // The bytes are there already under this name: the same digest (or,
    // in a record of an earlier version, the same size and time).
    bool sameBytes(const platform::Folder& dir, const std::string& name, const UndoEntries::File& f) const {
        auto e = dir.entry(name);
        if (!e || e->kind != platform::EntryKind::RegularFile || e->size != f.size) return false;
        if (f.digest == UndoEntries::Digest::None)
            return e->modifiedSec == f.modifiedSec && e->modifiedNsec == f.modifiedNsec;
        if (f.digest == UndoEntries::Digest::Unmatchable) return false;
        auto digest = digestOf(dir, name, *e);
        return digest &&
               *digest == hexOf(std::string_view(reinterpret_cast<const char*>(f.sha256.data()), f.sha256.size()));
    }

    enum class Written { Whole, Damaged, Failed, Stopped };
    Written copyEntry(ArchiveWork& w, std::size_t index, const UndoEntries::File& f, platform::NewFile& file);
    void putBack(ArchiveWork& w, std::size_t index, const UndoEntries::File& f, Reached& where);

    Shared& s_;
    std::size_t foldersOpen_;
    RestoreOutcome out_;
    std::size_t handled_ = 0;  // entries counted in out_, of every archive
    EntryReader reader_;
    std::unordered_map<std::uint32_t, std::pair<Reached, std::list<std::uint32_t>::iterator>> open_;
    std::list<std::uint32_t> lru_;  // most recently used first
    // The folder whose place was looked at as this task's last file was
    // named there: that look serves for its next file.
    Reached* lastLooked_ = nullptr;
    std::map<std::uint64_t, platform::Folder> syncOn_;
    std::map<std::string, platform::FileId> rootsJudged_;  // for the archive at hand
    struct Above {
        std::string path;  // as the record names it
        platform::Folder folder;
    };
    std::optional<Above> above_;  // of the folder reached last, for the archive at hand
};

// Copies the entry into the new file, never past its recorded size, its
// CRC-32 compared at its end and its digest here.
Task::Written Task::copyEntry(ArchiveWork& w, std::size_t index, const UndoEntries::File& f, platform::NewFile& file) {
    platform::Sha256 sha;
    Written stoppedAs = Written::Whole;
    const auto sink = [&](std::string_view piece) {
        if (platform::StopSignals::requested()) {
            stoppedAs = Written::Stopped;
            return false;
        }
        sha.update(piece);
        if (file.append(piece)) {
            stoppedAs = Written::Failed;
            return false;
        }
        return true;
    };
    const std::string entryName = archiveEntryName(static_cast<std::int64_t>(index), w.entries.name(f));
    switch (reader_.read(w.bytes, w.spans[index], entryName, static_cast<std::uint64_t>(f.size),
                         static_cast<std::uint32_t>(f.crc), sink)) {
        case EntryRead::Damaged: return Written::Damaged;
        case EntryRead::Refused: return stoppedAs;
        case EntryRead::Whole: break;
    }
    return sameDigest(f, sha) ? Written::Whole : Written::Damaged;
}

void Task::putBack(ArchiveWork& w, std::size_t index, const UndoEntries::File& f, Reached& where) {
    Reached* const looked = lastLooked_;
    lastLooked_ = nullptr;
    if (!where.ok) {
        ++out_.badPlace;
        return;
    }
    const std::string name(w.entries.name(f));
    if (s_.dryRun) {
        // The same bytes under the name, or beside it from an earlier undo.
        for (int k = 0; k <= kMaxBesideNames && where.folder; ++k) {
            const std::string candidate = k == 0 ? name : formatf(kBesideName, name, k);
            if (!where.folder->entry(candidate)) break;
            if (sameBytes(*where.folder, candidate, f)) {
                ++out_.inPlace;
                return;
            }
        }
        std::string free = name;
        for (int k = 1; k <= kMaxBesideNames && where.folder && where.folder->entry(free); ++k)
            free = formatf(kBesideName, name, k);
        out_.plan.push_back(formatf(kPlanLine, w.path, archiveEntryName(static_cast<std::int64_t>(index), name),
                                    platform::joinPath(where.path, free)));
        ++out_.restored;
        if (free != name) ++out_.beside;
        return;
    }
    const platform::Folder& dir = *where.folder;
    // Judged again now and then, and its place looked at before each file
    // (the look as the file before it was named serves) and once the file
    // is named: a folder moved into a protected one while its files go back
    // keeps none of them there.
    const auto movedAway = [&] {
        where.ok = false;
        ++out_.badPlace;
    };
    const bool judgeNow = where.sinceJudged++ % kRestoreRejudgeEvery == 0;
    if (judgeNow ? !judged(dir, &where.judgedAt) : looked != &where && !stillJudged(where)) {
        movedAway();
        return;
    }
    if (!listFolder(where)) {
        ++out_.failed;
        return;
    }
    auto file = dir.createFile(formatf(kTempName, kRestoreTempPrefix, s_.token, s_.count++, kTempSuffix),
                               kRestoredFileMode);
    if (!file) {
        ++out_.failed;
        return;
    }
    // From here on a file that is not placed is removed as it goes.
    switch (copyEntry(w, index, f, *file)) {
        case Written::Damaged: ++out_.damaged; return;
        case Written::Failed: ++out_.failed; return;
        case Written::Stopped:
            s_.stopped = true;
            ++out_.stopped;
            return;
        case Written::Whole: break;
    }
    if (f.owner != 0) {
        // An account's own file goes back as its own, where this process may
        // say so; the bits that run a program as its owner never come back.
        const UndoOwner o = w.entries.owner(f.owner);
        const auto mode = static_cast<std::uint32_t>(o.mode) & kNoSetIdBits;
        if (file->setOwnerAndMode(s_.admin ? o.owner : -1, s_.admin ? o.group : -1, mode)) {
            ++out_.failed;
            return;
        }
    }
    if (file->finish(f.modifiedSec, f.modifiedNsec)) {
        ++out_.failed;
        return;
    }
    // A name taken may hold these very bytes (an earlier undo put them
    // there): then the new file goes again. Asked only of a name taken, so
    // that a folder being filled is not asked first for each of its names.
    for (int k = 0; k <= kMaxBesideNames; ++k) {
        const std::string placed = k == 0 ? name : formatf(kBesideName, name, k);
        bool taken = false;
        const MaybeError err = file->place(placed, &taken);
        if (err && taken && sameBytes(dir, placed, f)) {
            ++out_.inPlace;
            return;
        }
        if (!err) {
            // Moved while it was written or named: the name goes again.
            if (!stillJudged(where)) {
                (void)file->unplace();
                movedAway();
                return;
            }
            lastLooked_ = &where;
            ++out_.restored;
            if (k > 0) ++out_.beside;
            return;
        }
        if (!taken) break;
    }
    ++out_.failed;
}

class Restorer {
public:
    Restorer(const Guard& guard, bool dryRun, RestoreOutcome& out) : shared_(guard), out_(out) {
        shared_.dryRun = dryRun;
        shared_.admin = platform::isAdmin();
    }

    // The restore's own token, and the list its temporaries go on.
    MaybeError begin() {
        if (shared_.dryRun) return {};
        auto random = platform::randomBytes(kTokenBytes);
        if (!random) return random.error();
        shared_.token = hexOf(*random);
        return {};
    }
    void restoreArchive(const UndoArchive& a, const UndoEntries& entries);
    // Every file put back reaches the disk; an error when it may not have.
    MaybeError sync();
    const std::string& unreadableWhy() const { return unreadableWhy_; }

private:
    // The tasks an archive of n entries is worth: a dry run keeps the
    // archive's order in its plan with one.
    std::size_t tasksFor(std::size_t n) const {
        if (shared_.dryRun) return 1;
        return std::min<std::size_t>(kRestoreTasks, 1 + n / kRestoreFilesPerTask);
    }
    void runTasks(ArchiveWork& w, std::size_t n);

    Shared shared_;
    RestoreOutcome& out_;
    std::vector<std::unique_ptr<Task>> tasks_;  // kept for their flushes at the end
    std::string unreadableWhy_;
};

void Restorer::runTasks(ArchiveWork& w, std::size_t n) {
    const std::size_t wanted = tasksFor(n);
    const std::size_t open = std::max<std::size_t>(1, kRestoreFoldersOpen / kRestoreTasks);
    while (tasks_.size() < wanted) tasks_.push_back(std::make_unique<Task>(shared_, open));
    std::vector<std::size_t> before;
    for (const auto& t : tasks_) before.push_back(t->handled());
    // Every task ends before this returns; a task that cannot start leaves
    // its share to the others.
    std::vector<std::thread> others;
    for (std::size_t k = 1; k < wanted; ++k) {
        try {
            others.emplace_back([&w, t = tasks_[k].get()] { t->run(w); });
        } catch (const std::system_error&) {
            break;
        }
    }
    tasks_[0]->run(w);
    for (auto& t : others) t.join();
    std::size_t handled = 0;
    for (std::size_t k = 0; k < tasks_.size(); ++k) handled += tasks_[k]->handled() - before[k];
    // What no task reached, a stop signal kept from it.
    out_.stopped += static_cast<int>(n - handled);
}

void Restorer::restoreArchive(const UndoArchive& a, const UndoEntries& entries) {
    const std::size_t count = entries.size();
    const int n = static_cast<int>(count);
    out_.total += n;
    if (shared_.stopped) {
        out_.stopped += n;
        return;
    }
    const std::string path = nameFromKept(a.path);
    auto info = platform::pathInfo(path, false);
    if (!info) {
        out_.gone += n;
        return;
    }
    if (info->kind != platform::EntryKind::RegularFile) {
        out_.unreadable += n;
        unreadableWhy_ = kNotPlain;
        return;
    }
    auto file = platform::RandomAccessFile::openForReading(path);
    auto size = file ? file->size() : Result<std::int64_t>(file.error());
    if (!file || !size) {
        out_.unreadable += n;
        unreadableWhy_ = reasonOf(file ? size.error() : file.error());
        return;
    }
    ArchiveWork w(entries, path,
                  ArchiveBytes{[&file](std::int64_t at, char* buf, std::size_t k) { return file->readAt(at, buf, k); },
                               *size});
    auto directory = CentralDirectory::open(w.bytes);
    if (!directory) {
        out_.damaged += n;
        return;
    }
    // Every entry must be the one the record names, but for those whose own
    // name is refused: they are left out one by one.
    w.spans.resize(count);
    w.refused.assign(count, false);
    bool same = directory->entries() == count;
    CentralEntry e;
    for (std::size_t i = 0; same && i < count; ++i) {
        auto more = directory->next(e);
        if (!more || !*more) {
            if (!more) {
                out_.damaged += n;
                return;
            }
            same = false;
            break;
        }
        const UndoEntries::File& f = entries.file(i);
        w.spans[i] = EntrySpan{e.localAt, e.compressed, e.method, e.flags};
        const std::string_view own = entries.name(f);
        if (unsafeEntryName(e.name) || !plainElement(own)) {
            w.refused[i] = true;
            continue;
        }
        same = archiveEntryName(static_cast<std::int64_t>(i), own) == e.name &&
               e.size == static_cast<std::uint64_t>(f.size) && static_cast<std::int64_t>(e.crc) == f.crc;
    }
    if (!same) {
        out_.foreign += n;
        return;
    }
    runTasks(w, count);
}

MaybeError Restorer::sync() {
    MaybeError first;
    // Once per file system, rather than a flush of every file.
    std::map<std::uint64_t, platform::Folder> syncOn;
    for (auto& t : tasks_) {
        RestoreOutcome& o = t->outcome();
        for (auto count : kCounts) out_.*count += o.*count;
        for (auto& line : o.plan) out_.plan.push_back(std::move(line));
        for (auto& [device, dir] : t->syncOn()) syncOn.emplace(device, std::move(dir));
    }
    tasks_.clear();
    for (auto& [device, dir] : syncOn)
        if (auto err = dir.syncFileSystem(); err && !first) first = err;
    if (shared_.tempList.isOpen()) (void)shared_.tempList.finish();
    // Every temporary of this restore is named or gone by now.
    if (!shared_.dryRun && !shared_.token.empty()) (void)platform::removeFile(dataFile(kTempListFile));
    return first;
}

std::string detailOf(const RestoreOutcome& o, bool dryRun, const std::string& unreadableWhy) {
    std::string d = formatf(dryRun ? kWouldRestore : kRestored, o.restored, o.total);
    const std::pair<int, const char*> clauses[] = {{o.beside, kBeside},     {o.inPlace, kInPlace}, {o.damaged, kDamaged},
                                                   {o.gone, kGone},         {o.foreign, kForeign}, {o.badName, kBadName},
                                                   {o.badPlace, kBadPlace}, {o.failed, kFailed},   {o.stopped, kStopped}};
    for (const auto& [count, text] : clauses) {
        if (count > 0) d += kDetailSeparator + formatf(text, count);
        if (text == kGone && o.unreadable > 0) d += kDetailSeparator + formatf(kUnreadable, o.unreadable, unreadableWhy);
    }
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
        // Files that a killed deletion held are the very files it meant to
        // delete: they go back under their own names first, and are found
        // in place, rather than come back later beside their copies.
        recoverSetAsideFiles();
        removeRestoreLeftovers();
    }
    if (options.onlyWhileNewest) {
        const std::vector<UndoJob> offered = undoableJobs();
        if (offered.empty() || offered.front().job != jobId) return refusal(kNoLongerNewest);
    }
    auto loaded = loadUndoPlan(jobId);
    if (!loaded) return refusal(kRecordDamaged);
    if (!*loaded) return refusal(kNoRecord);
    const UndoJob& job = (*loaded)->job;
    if (job.archives.empty()) return refusal(kNoBackup);

    Rules rules;
    rules.neverTouch = job.neverTouch;
    rules.neverTouch.insert(rules.neverTouch.end(), options.neverTouch.begin(), options.neverTouch.end());
    Guard guard = guardOf(rules);
    // The backup folders stay out: an archive is never a file to put back.
    if (protectBackupFolders(guard)) return refusal(kListDamaged);

    // Folders are held a few at a time, but a restore beside a deletion's
    // held files still wants room.
    (void)platform::raiseOpenFileLimit();
    RestoreOutcome out;
    Restorer restorer(guard, options.dryRun, out);
    if (restorer.begin()) return refusal(kNoToken);
    bool any = false;
    for (std::size_t k = 0; k < job.archives.size(); ++k) {
        const UndoArchive& a = job.archives[k];
        if (!onlyArchive.empty() && nameFromKept(a.path) != onlyArchive) continue;
        any = true;
        restorer.restoreArchive(a, (*loaded)->entries[k]);
    }
    const MaybeError synced = restorer.sync();
    if (!any) return refusal(kNoArchive);
    out.detail = detailOf(out, options.dryRun, restorer.unreadableWhy());
    if (options.dryRun) return out;
    if (synced) {
        out.notOnDisk = true;
        out.detail += kDetailSeparator + formatf(kNotOnDisk, reasonOf(*synced));
        return out;
    }
    // Put back whole: no longer offered (one archive alone is the whole job
    // only when the job wrote no other).
    const bool whole = onlyArchive.empty() || job.archives.size() == 1;
    if (whole && out.restored + out.inPlace == out.total) {
        if (auto err = markRestored(jobId, unixNow(), options.askedBySite)) {
            out.notNoted = true;
            out.detail += kDetailSeparator + formatf(kNotNoted, reasonOf(*err));
        }
    }
    return out;
}

}  // namespace

void removeRestoreLeftovers() {
    const std::string list = dataFile(kTempListFile);
    auto info = platform::pathInfo(list, false);
    if (!info) return;
    if (info->kind != platform::EntryKind::RegularFile || info->size > kMaxTempListBytes) return;
    auto text = platform::readFile(list);
    if (!text) return;
    for (std::size_t at = 0; at < text->size();) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        const std::string_view line = std::string_view(*text).substr(at, end - at);
        at = end + 1;
        const auto space = line.find(' ');
        if (space != kTokenBytes * 2) continue;
        const std::string_view token = line.substr(0, space);
        const auto hexFolder = bytesOfHex(line.substr(space + 1));
        if (!hexFolder || !platform::isAbsolutePath(*hexFolder)) continue;
        const std::string& folder = *hexFolder;
        // Only names that this program gave, with the token of that restore:
        // nobody else's file is ever taken for one.
        auto dir = platform::Folder::open(folder, false);
        if (!dir) continue;
        auto names = dir->list();
        if (!names) continue;
        for (const auto& name : *names)
            if (isTempOf(name, token)) (void)dir->removeFile(name);
    }
    (void)platform::removeFile(list);
}

RestoreOutcome restoreJob(const std::string& jobId, const RestoreOptions& options, const LogFunc& log) {
    // A stop signal ends the restore between two files rather than in one.
    std::optional<platform::StopSignals> watch;
    if (!options.dryRun) watch.emplace();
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
            const std::string path = nameFromKept(a.path);
            if (path == archivePath) return {j->job, path};
            auto info = platform::pathInfo(path, true);
            if (given && info && info->id == given->id) return {j->job, path};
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
