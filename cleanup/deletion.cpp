#include "cleanup/deletion.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "cleanup/data_lock.h"
#include "cleanup/walk.h"

namespace sorvel {
namespace {

// Where the private folders that deletions make are listed, and the lock
// that a deletion holds while it adds to the list.
constexpr std::string_view kSetAsideListFile = "set-aside.list";
constexpr std::string_view kSetAsideLockFile = "set-aside.lock";
// Far beyond the folders of any deletion; a larger list is not ours.
constexpr std::int64_t kMaxSetAsideListBytes = 64 << 20;
constexpr const char* kPutBackWarning =
    "put back %d files that an interrupted clean-up had set aside (%d could not go back yet)";

// Goes through the list, with its lock held: every folder on it that is
// still there gives its files back; only those with files that could not go
// back stay on the list.
void recoverListed() {
    const std::string list = dataFile(kSetAsideListFile);
    auto size = platform::fileSize(list);
    if (!size) return;
    if (*size > kMaxSetAsideListBytes) {
        (void)platform::removeFile(list);
        return;
    }
    auto text = platform::readFile(list);
    if (!text) return;
    std::string keep;
    int putBack = 0, stuck = 0;
    const char sep = platform::pathSeparator();
    for (std::size_t at = 0; at < text->size();) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(at, end - at);
        at = end + 1;
        const auto cut = line.rfind(sep);
        if (cut == std::string::npos || !platform::isAbsolutePath(line)) continue;
        const std::string name = line.substr(cut + 1), parent = cut == 0 ? line.substr(0, 1) : line.substr(0, cut);
        if (!platform::Folder::isSetAsideFolder(name)) continue;
        // Through links too: the files go back into whatever folder holds
        // the private folder, which is the one they came from.
        auto folder = platform::Folder::open(parent, true);
        if (!folder) continue;
        const platform::SetAsideRecovery r = folder->recoverSetAside(name);
        putBack += r.putBack;
        stuck += r.stuck;
        if (r.stuck > 0) keep += line + "\n";
    }
    if (putBack > 0 || stuck > 0) logLine(Level::Warn, kPutBackWarning, putBack, stuck);
    if (keep.empty()) (void)platform::removeFile(list);
    else (void)platform::writeFile(list, keep, kFileMode);
}

// Files of one folder taken by one task at a time; a larger folder is
// shared among the tasks in pieces of this size.
constexpr std::size_t kChunkFiles = 1024;
// A folder's place is judged again before its first deletion and after
// this many more, so that one moved into a protected folder while it is
// emptied loses at most a few files there.
constexpr int kRejudgeEvery = 16;
// Held files may take this share of the descriptors the process may have;
// the rest stay for the folders on the way and everything else.
constexpr std::size_t kHeldShareOfDescriptors = 2;
// A held file costs its own descriptor; the private folder it waits in costs
// two more, shared by the files of that folder that wait with it.
constexpr std::size_t kDescriptorsPerFolder = 2;
constexpr std::size_t kMaxDescriptorsPerTask = 16384;

struct Chunk {
    std::size_t first, end;  // into the file list
};

// The pieces of work: runs of files of one folder, cut to kChunkFiles.
std::vector<Chunk> chunksOf(const CandList& files) {
    std::vector<Chunk> chunks;
    for (std::size_t first = 0; first < files.size();) {
        std::size_t end = first + 1;
        while (end < files.size() && end - first < kChunkFiles && files[end].folder == files[first].folder) ++end;
        chunks.push_back({first, end});
        first = end;
    }
    return chunks;
}

// One deleting task: it holds files as it goes and finishes the oldest once
// they have waited long enough, so the wait overlaps the next files' work.
class Deleter {
public:
    Deleter(const Guard& guard, const CandList& files, std::size_t descriptors)
        : guard_(guard), files_(files), descriptors_(descriptors) {}

    void take(const Chunk& c) {
        if (out.stopped) return;
        const Cand& head = files_[c.first];
        const platform::Folder* dir = head.folder ? cursor_.reach(head.folder) : nullptr;
        // Gone, or no longer the folder walked: nothing more is taken from it.
        if (!dir) return;
        for (std::size_t i = c.first; i < c.end; ++i) {
            if (platform::StopSignals::requested()) {
                stop();
                return;
            }
            const Cand& file = files_[i];
            platform::HoldOutcome h = dir->hold(file.name, file.stamp);
            if (!h.file) {
                if (h.refusal == platform::HoldRefusal::InUse) ++out.inUse;
                continue;
            }
            const bool newFolder = held_.empty() || held_.back().file.folderToken() != h.file->folderToken();
            descriptorsHeld_ += 1 + (newFolder ? kDescriptorsPerFolder : 0);
            held_.push_back({std::move(*h.file), &file});
            finishReady();
        }
    }

    void finishAll() {
        while (!held_.empty()) finishOldest();
    }

    RemoveOutcome out;
    // The same two counts, for the task that tells how far the deletion got.
    std::atomic<int> removedNow{0};
    std::atomic<std::int64_t> freedNow{0};

private:
    struct Held {
        platform::HeldFile file;
        const Cand* cand;
    };

    void finishReady() {
        while (!held_.empty() && (descriptorsHeld_ > descriptors_ || held_.front().file.ready())) finishOldest();
    }

    void finishOldest() {
        Held h = std::move(held_.front());
        held_.pop_front();
        const std::uintptr_t token = h.file.folderToken();
        const bool lastOfFolder = held_.empty() || held_.front().file.folderToken() != token;
        descriptorsHeld_ -= 1 + (lastOfFolder ? kDescriptorsPerFolder : 0);
        if (platform::StopSignals::requested()) out.stopped = true;
        if (out.stopped || !folderStillSafe(h)) {
            if (!h.file.putBack()) ++out.setAside;
            return;
        }
        if (h.file.finish()) return;  // opened meanwhile, or gone: it went back
        ++out.removed;
        out.freed += h.cand->size();
        removedNow.fetch_add(1, std::memory_order_relaxed);
        freedNow.fetch_add(h.cand->size(), std::memory_order_relaxed);
    }

    // Judged on the folder's own handle, wherever it is now. A folder too
    // deep to be named in one path is safe while the walk's way to it still
    // leads to it, from a root that is still safe itself.
    bool judgeFolder(const Held& h) {
        if (auto place = h.file.folderPlace()) return judgePlace(guard_, *place) == RootVerdict::Walk;
        // The way is followed afresh from the root, its place judged again,
        // as often as a folder's place is; in between, folders below those
        // already followed cost one step each.
        if (++deepJudged_ > kRejudgeEvery) {
            deepWay_ = FolderCursor();
            deepJudged_ = 1;
        }
        if (deepJudged_ == 1) {
            std::shared_ptr<const Trail> root = h.cand->folder;
            while (root && root->parent) root = root->parent;
            if (!root) return false;
            auto rootPlace = platform::realPlace(root->name);
            deepRootSafe_ = rootPlace && rootPlace->id == root->id && judgePlace(guard_, *rootPlace) == RootVerdict::Walk;
        }
        return deepRootSafe_ && deepWay_.reach(h.cand->folder) != nullptr;
    }

    bool folderStillSafe(const Held& h) {
        const std::uintptr_t token = h.file.folderToken();
        if (token != judgedToken_ || sinceJudged_ >= kRejudgeEvery) {
            const bool safe = judgeFolder(h);
            if (!safe && (token != judgedToken_ || judgedSafe_)) ++out.foldersStopped;
            judgedToken_ = token;
            judgedSafe_ = safe;
            sinceJudged_ = 0;
        }
        ++sinceJudged_;
        return judgedSafe_;
    }

    void stop() {
        out.stopped = true;
        finishAll();  // each goes back now
    }

    const Guard& guard_;
    const CandList& files_;
    const std::size_t descriptors_;  // held files and their folders' descriptors at most
    std::size_t descriptorsHeld_ = 0;
    FolderCursor cursor_;
    std::deque<Held> held_;
    // Folders too deep to be named in one path: the way to them, followed
    // from the root, and how many were judged on it.
    FolderCursor deepWay_;
    int deepJudged_ = 0;
    bool deepRootSafe_ = false;
    // The folder judged last; held files come folder by folder.
    std::uintptr_t judgedToken_ = 0;
    bool judgedSafe_ = false;
    int sinceJudged_ = 0;
};

RemoveOutcome removeOnTasks(const Guard& guard, const CandList& files, const std::vector<Chunk>& chunks,
                            std::size_t tasks, const RemoveProgress& progress) {
    // Held files wait in the stop watch: a stop signal puts them back rather
    // than leaving them set aside.
    const platform::StopSignals watch;
    const std::size_t limit = platform::raiseOpenFileLimit();
    const std::size_t perTask =
        std::clamp<std::size_t>(limit / kHeldShareOfDescriptors / tasks, kDescriptorsPerFolder + 1, kMaxDescriptorsPerTask);

    std::atomic<std::size_t> next{0};
    std::vector<std::unique_ptr<Deleter>> deleters;
    for (std::size_t t = 0; t < tasks; ++t) deleters.push_back(std::make_unique<Deleter>(guard, files, perTask));
    auto work = [&](Deleter& d) {
        for (std::size_t i; (i = next.fetch_add(1)) < chunks.size();) d.take(chunks[i]);
        d.finishAll();
    };
    // With someone to tell, this task tells and the others delete.
    std::atomic<std::size_t> running{0};
    std::mutex doneLock;
    std::condition_variable done;
    auto workAndSay = [&](Deleter& d) {
        work(d);
        const std::lock_guard<std::mutex> hold(doneLock);
        running.fetch_sub(1);
        done.notify_all();
    };
    std::vector<std::thread> threads;
    for (std::size_t t = progress ? 0 : 1; t < tasks; ++t) {
        try {
            running.fetch_add(1);
            threads.emplace_back(workAndSay, std::ref(*deleters[t]));
        } catch (const std::system_error&) {
            running.fetch_sub(1);
            break;  // no task to be had: the others share the work
        }
    }
    if (!progress || threads.empty()) {
        work(*deleters[0]);
    } else {
        auto said = [&] {
            int removed = 0;
            std::int64_t freed = 0;
            for (const auto& d : deleters) {
                removed += d->removedNow.load(std::memory_order_relaxed);
                freed += d->freedNow.load(std::memory_order_relaxed);
            }
            progress(removed, freed);
        };
        std::unique_lock<std::mutex> hold(doneLock);
        while (running.load() > 0) {
            if (!done.wait_for(hold, kRemoveProgressEvery, [&] { return running.load() == 0; })) {
                hold.unlock();
                said();
                hold.lock();
            }
        }
    }
    for (auto& th : threads) th.join();

    RemoveOutcome out;
    for (const auto& d : deleters) {
        const RemoveOutcome& o = d->out;
        out.removed += o.removed;
        out.freed += o.freed;
        out.inUse += o.inUse;
        out.setAside += o.setAside;
        out.foldersStopped += o.foldersStopped;
        out.stopped = out.stopped || o.stopped;
    }
    return out;
}

}  // namespace

bool isLocked(const std::string& path) { return platform::isLocked(path); }

bool stillSelected(const platform::Folder& dir, const Cand& file) {
    auto now = dir.entry(file.name);
    return now && now->kind == platform::EntryKind::RegularFile && now->stamp() == file.stamp;
}

void keepUnlocked(CandList& files) {
    FolderCursor cursor;
    files.keepIf([&](const Cand& c) {
        const platform::Folder* dir = c.folder ? cursor.reach(c.folder) : nullptr;
        return dir && stillSelected(*dir, c) && !dir->isLocked(c.name, c.stamp);
    });
}

void recoverSetAsideFiles() {
    if (!platform::pathInfo(dataFile(kSetAsideListFile), false)) return;
    bool busy = false;
    auto turn = platform::FileLock::acquire(dataFile(kSetAsideLockFile), kFileMode, [] { return false; }, &busy);
    if (turn) recoverListed();
}

RemoveOutcome removeFiles(const Guard& guard, const CandList& files, const RemoveProgress& progress) {
    const std::vector<Chunk> chunks = chunksOf(files);
    const std::size_t tasks = std::min<std::size_t>(kMaxParallelDeletions, chunks.size());
    if (tasks == 0) return {};
    // Every private folder made from here on is listed, so that a kill
    // cannot hide its files where no later walk goes.
    auto listTurn = lockDataFile(kSetAsideLockFile);
    if (listTurn) {
        recoverListed();
        platform::noteSetAsideFoldersIn(dataFile(kSetAsideListFile));
    }
    RemoveOutcome out = removeOnTasks(guard, files, chunks, tasks, progress);
    if (listTurn) {
        platform::noteSetAsideFoldersIn({});
        // Every private folder is gone again unless a file is left in one.
        if (out.setAside == 0) (void)platform::removeFile(dataFile(kSetAsideListFile));
    }
    return out;
}

}  // namespace sorvel
