#include "cleanup/walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "cleanup/backup_folders.h"
#include "cleanup/utf8.h"

namespace sorvel {
namespace {

// Folders kept open by one cursor: the deepest ones, and at most as many
// again spaced evenly above them. Deeper trees still walk: a closed folder
// is reopened, step by checked step, from the nearest open one above it.
constexpr std::size_t kDeepestOpen = 32;
constexpr std::size_t kSpacedOpen = 32;

// A key that a child's key extends by one separator and the child's name.
bool extendable(const std::string& key) { return !key.empty() && key.back() != '.' && key.back() != ':'; }

bool plainName(std::string_view name) { return name.find(kKeySeparator) == std::string_view::npos; }

using EntryList = std::vector<const std::string*>;

// The listing names the backups' marker; whether it is the marker (and
// nothing in the folder the walk's) is asked of the entry itself.
bool listsBackupMarker(const std::vector<std::string>& names) {
    return std::binary_search(names.begin(), names.end(), std::string(kBackupMarkerName));
}

}  // namespace

// ----------------------------------------------------------------- trail

Trail::~Trail() {
    std::shared_ptr<const Trail> p = std::move(parent);
    while (p && p.use_count() == 1) p = std::move(p->parent);
}

// ----------------------------------------------------------------- cursor

void FolderCursor::truncate(std::size_t n) {
    if (levels_.size() > n) levels_.resize(n);
}

void FolderCursor::close(std::size_t i) { levels_[i].folder.reset(); }

bool FolderCursor::spaced(std::size_t j, std::size_t top) const {
    return j + kDeepestOpen > top || j % stride_ == 0;
}

void FolderCursor::thin(std::size_t i, std::size_t top) {
    // Only levels above `i` close: `i` has just opened and the next step starts from it.
    std::size_t stride = stride_;
    while (top / stride > kSpacedOpen) stride *= 2;
    if (stride != stride_) {
        for (std::size_t j = stride_; j < i && j + kDeepestOpen <= top; j += stride_)
            if (j % stride != 0) close(j);
        stride_ = stride;
    }
    if (i > 0 && !spaced(i - 1, top)) close(i - 1);
    if (top >= kDeepestOpen && top - kDeepestOpen < i && !spaced(top - kDeepestOpen, top)) close(top - kDeepestOpen);
}

void FolderCursor::enter(std::shared_ptr<const Trail> trail, platform::Folder folder) {
    const std::size_t depth = trail->depth;
    truncate(depth);
    if (depth == 0) stride_ = 1;
    if (levels_.size() != depth) {
        // Not below the folder reached last: keep it closed, reopened on demand.
        return;
    }
    levels_.push_back({std::move(trail), std::move(folder)});
    thin(depth, depth);
}

bool FolderCursor::openLevel(std::size_t d) {
    std::size_t first = d;
    while (first > 0 && !levels_[first - 1].folder) --first;
    // The deepest levels of another branch that stay open above `first`
    // belong to no deepest few any more.
    for (std::size_t j = first >= kDeepestOpen + 1 ? first - kDeepestOpen - 1 : 0; j + 1 < first; ++j)
        if (!spaced(j, d)) close(j);
    for (std::size_t i = first; i <= d; ++i) {
        const Trail& t = *levels_[i].trail;
        if (i > 0 && !levels_[i - 1].folder) return false;
        Result<platform::Folder> f =
            i == 0 ? platform::Folder::open(t.name, t.followPath) : levels_[i - 1].folder->openFolder(t.name);
        if (!f || f->id() != t.id) {
            truncate(i);
            return false;
        }
        levels_[i].folder = std::move(*f);
        thin(i, d);
    }
    return true;
}

const platform::Folder* FolderCursor::reach(const std::shared_ptr<const Trail>& trail) {
    const std::size_t d = trail->depth;
    if (d < levels_.size() && levels_[d].trail.get() == trail.get()) {
        truncate(d + 1);
    } else {
        std::vector<std::shared_ptr<const Trail>> chain(d + 1);
        for (auto t = trail; t; t = t->parent) {
            if (t->depth > d) return nullptr;
            chain[t->depth] = t;
        }
        std::size_t k = 0;
        while (k < levels_.size() && k <= d && levels_[k].trail.get() == chain[k].get()) ++k;
        truncate(k);
        for (std::size_t i = k; i <= d; ++i) levels_.push_back({chain[i], std::nullopt});
    }
    if (!levels_[d].folder && !openLevel(d)) return nullptr;
    return &*levels_[d].folder;
}

// ------------------------------------------------------------------- walk

// The never-touch view of one folder. Below a folder that no entry lies in,
// a plain name needs no key at all: nothing below can match.
struct NeverScope {
    bool under = false;
    bool longWay = false;  // the folder's key cannot be extended: child keys come from their paths
    std::string key;       // kept only while entries lie inside
    EntryList inside;      // entries strictly inside the folder
};

struct Piece;

// What one task hands on, in walk order: runs of entries, and between them
// the pieces that other tasks took over.
struct Output {
    struct Slot {
        std::unique_ptr<WalkSink> run;
        std::unique_ptr<Piece> piece;  // when `run` is null
    };
    std::vector<Slot> slots;
};

using Names = std::shared_ptr<const std::vector<std::string>>;

// Names of one folder that another task walks, and what it makes of them.
// That task reaches the folder again by its trail, each step checked.
struct Piece {
    std::shared_ptr<const Trail> trail;
    Names names;  // shared with the task that handed them on
    std::size_t first = 0, end = 0;
    std::string path;
    NeverScope scope;
    Output out;
};

class Crew;

class Walk {
public:
    // `crew` is null for a walk on one task.
    Walk(const WalkOptions& options, WalkFindings* findings, Crew* crew, const NewWalkSink& newSink)
        : options_(options), findings_(findings), crew_(crew), newSink_(newSink) {
        if (options_.never)
            for (const auto& e : *options_.never) all_.push_back(&e);
    }

    void run(const std::string& root, Output& out);
    void runPiece(Piece& piece);

    const std::shared_ptr<const Trail>& folder() const { return levels_.back().trail; }
    std::string pathOf(std::string_view name) const;
    bool entryUnder(std::string_view name) const;

private:
    struct Level {
        std::shared_ptr<const Trail> trail;
        Names names;
        std::size_t next = 0, end = 0;  // the names of this task: [next, end)
        std::size_t pathLength = 0;
        NeverScope scope;
        // Its names that other tasks took over, in walk order: they come
        // after everything this task visits in and below this folder.
        std::vector<std::unique_ptr<Piece>> handedOn;
    };

    NeverScope scopeOf(const std::string& key, const EntryList& pool) const;
    bool childUnder(const NeverScope& s, std::string_view name, NeverScope* child) const;
    void walkFolder(const std::string& root, const platform::EntryInfo& info);
    void walkLevels();
    void visitRootFile(const std::string& root, const platform::EntryInfo& info);
    // A private folder of an interrupted deletion, met in `dir`.
    void recoverSetAside(const platform::Folder& dir, const std::string& name);
    bool skipBackupFolder(const platform::Folder& dir, const std::vector<std::string>& names);
    void startRun(Output& out);
    void visit(std::string_view name, const platform::EntryInfo& info) { run_->visit(WalkEntry(*this, name, info)); }
    // Half of the names not yet reached of the highest folder that has some
    // go to a task with nothing to do.
    void handOn();
    void leaveLevel();

    const WalkOptions& options_;
    WalkFindings* findings_;
    Crew* crew_;
    const NewWalkSink& newSink_;
    Output* out_ = nullptr;
    WalkSink* run_ = nullptr;
    EntryList all_;
    FolderCursor cursor_;
    std::vector<Level> levels_;
    std::string path_;  // the path of the folder being listed
    const std::string* rootFile_ = nullptr;
    bool rootFileUnder_ = false;
};

// The tasks of one walk and the pieces that wait for them. A task starts
// only when a piece waits and no task is free, so that a small tree costs
// no more than one task.
class Crew {
public:
    Crew(const WalkOptions& options, std::size_t tasks, const NewWalkSink& newSink)
        : options_(options), newSink_(newSink), findings_(tasks), tasks_(tasks) {
        std::lock_guard hold(lock_);
        update();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Walks the root on this task and helps the others until nothing is left.
    void run(const std::string& root, Output& out) {
        {
            Walk walk(options_, &findings_[0], this, newSink_);
            walk.run(root, out);
        }
        finished();
        work(0);
        std::vector<std::thread> started;
        {
            std::lock_guard hold(lock_);
            started.swap(threads_);
        }
        for (auto& t : started) t.join();
        if (options_.findings)
            for (const WalkFindings& f : findings_) {
                WalkFindings& all = *options_.findings;
                all.putBack += f.putBack;
                all.stuck += f.stuck;
                all.notOurs += f.notOurs;
                all.backupFolders += f.backupFolders;
                all.notOurMarkers += f.notOurMarkers;
            }
    }

    // A task would take a piece now (read without the lock: a late answer
    // only hands on a piece later, or one that waits a moment).
    bool wanted() const { return wanted_.load(std::memory_order_relaxed); }

    void give(Piece* piece) {
        std::lock_guard hold(lock_);
        queue_.push_back(piece);
        ++busy_;
        if (idle_ == 0 && started_ + 1 < tasks_) {
            const std::size_t task = ++started_;
            try {
                threads_.emplace_back([this, task] { work(task); });
            } catch (const std::system_error&) {
                tasks_ = started_--;  // no task to be had: those there take it
            }
        }
        update();
        ready_.notify_one();
    }

private:
    void work(std::size_t task) {
        Walk walk(options_, &findings_[task], this, newSink_);
        while (Piece* piece = take()) {
            walk.runPiece(*piece);
            finished();
        }
    }

    Piece* take() {
        std::unique_lock hold(lock_);
        ++idle_;
        update();
        ready_.wait(hold, [&] { return !queue_.empty() || busy_ == 0; });
        --idle_;
        Piece* piece = nullptr;
        if (!queue_.empty()) {
            piece = queue_.front();
            queue_.pop_front();
        }
        update();
        return piece;
    }

    void finished() {
        std::lock_guard hold(lock_);
        if (--busy_ == 0) ready_.notify_all();
    }

    // Called with the lock held.
    void update() {
        const std::size_t free = idle_ + (tasks_ - 1 - started_);
        wanted_.store(free > queue_.size(), std::memory_order_relaxed);
    }

    const WalkOptions& options_;
    const NewWalkSink& newSink_;
    std::vector<WalkFindings> findings_;  // one per task, added up at the end

    std::mutex lock_;  // guards everything below but `wanted_`
    std::condition_variable ready_;
    std::deque<Piece*> queue_;
    std::vector<std::thread> threads_;
    std::size_t tasks_;
    std::size_t started_ = 0;  // tasks started besides the first
    std::size_t idle_ = 0;
    std::size_t busy_ = 1;  // pieces waiting or being walked, the root's walk included
    std::atomic<bool> wanted_{false};
};

NeverScope Walk::scopeOf(const std::string& key, const EntryList& pool) const {
    NeverScope s;
    for (const std::string* e : pool) {
        if (key == *e || keyInside(key, *e)) s.under = true;
    }
    s.longWay = !extendable(key);
    if (s.longWay) {
        s.inside = all_;
    } else {
        for (const std::string* e : pool)
            if (keyInside(*e, key)) s.inside.push_back(e);
    }
    if (!s.inside.empty()) s.key = key;
    return s;
}

bool Walk::childUnder(const NeverScope& s, std::string_view name, NeverScope* child) const {
    if (!options_.never) return false;
    if (s.under) {
        if (child) child->under = true;
        return true;
    }
    const bool plain = plainName(name);
    if (!s.longWay && plain && s.inside.empty()) {
        if (child) *child = NeverScope{};
        return false;
    }
    std::string key;
    const EntryList* pool;
    if (!s.longWay && plain) {
        key = s.key;
        key += kKeySeparator;
        key += utf8::foldCase(name);
        pool = &s.inside;
    } else {
        key = normPath(pathOf(name));
        pool = &all_;
    }
    NeverScope scope = scopeOf(key, *pool);
    const bool under = scope.under;
    if (child) *child = std::move(scope);
    return under;
}

std::string Walk::pathOf(std::string_view name) const {
    if (rootFile_) return *rootFile_;
    std::string p = path_;
    if (!p.empty() && p.back() != platform::pathSeparator()) p += platform::pathSeparator();
    p.append(name);
    return p;
}

bool Walk::entryUnder(std::string_view name) const {
    if (!options_.never) return false;
    if (rootFile_) return rootFileUnder_;
    return childUnder(levels_.back().scope, name, nullptr);
}

std::string walkRootPath(const std::string& path) {
    // Joining nothing cleans with the system's own rules, which keep a drive's
    // or a share's root whole.
    return path.empty() ? path : platform::joinPath(path, "");
}

void Walk::startRun(Output& out) {
    out_ = &out;
    out.slots.push_back({newSink_(), nullptr});
    run_ = out.slots.back().run.get();
}

void Walk::run(const std::string& given, Output& out) {
    startRun(out);
    const std::string root = walkRootPath(given);
    auto info = platform::pathInfo(root, false);
    if (!info) return;
    if (options_.rootId && info->id != *options_.rootId) return;
    if (info->kind == platform::EntryKind::Folder) walkFolder(root, *info);
    else visitRootFile(root, *info);
}

void Walk::runPiece(Piece& piece) {
    startRun(piece.out);
    path_ = std::move(piece.path);
    levels_.push_back(Level{std::move(piece.trail), std::move(piece.names), piece.first, piece.end, path_.size(),
                            std::move(piece.scope), {}});
    walkLevels();
}

void Walk::visitRootFile(const std::string& root, const platform::EntryInfo& info) {
    // The root is reached through its folder like any other file, so that a
    // job comes back to it the same checked way.
    const auto slash = root.rfind(platform::pathSeparator());
    // A root folder keeps its separator: "C:" alone is drive C's current
    // folder, not its root.
    const bool atRoot = slash != std::string::npos &&
                        (slash == 0 || (platform::pathSeparator() == '\\' && root[slash - 1] == ':'));
    const std::string parent =
        slash == std::string::npos ? std::string(".") : atRoot ? root.substr(0, slash + 1) : root.substr(0, slash);
    const std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
    auto folder = platform::Folder::open(parent, true);
    if (!folder) return;
    auto again = folder->entry(name);
    if (!again || again->id != info.id) return;
    auto trail = std::make_shared<const Trail>(Trail{nullptr, parent, folder->id(), true, 0});
    cursor_.enter(trail, std::move(*folder));
    levels_.push_back(Level{trail, {}, 0, 0, 0, {}, {}});
    rootFile_ = &root;
    rootFileUnder_ = options_.never && underNever(root, *options_.never);
    visit(name, *again);
    levels_.clear();
    rootFile_ = nullptr;
}

void Walk::recoverSetAside(const platform::Folder& dir, const std::string& name) {
    const platform::SetAsideRecovery r = dir.recoverSetAside(name);
    if (!findings_) return;
    WalkFindings& f = *findings_;
    if (!r.ours) ++f.notOurs;
    f.putBack += r.putBack;
    f.stuck += r.stuck;
}

bool Walk::skipBackupFolder(const platform::Folder& dir, const std::vector<std::string>& names) {
    if (!listsBackupMarker(names)) return false;
    const Marker marker = markerIn(dir);
    if (findings_) {
        if (marker == Marker::Ours) ++findings_->backupFolders;
        if (marker == Marker::NotOurs) ++findings_->notOurMarkers;
    }
    return marker == Marker::Ours;
}

void Walk::walkFolder(const std::string& root, const platform::EntryInfo& info) {
    auto folder = platform::Folder::open(root, false);
    if (!folder || folder->id() != info.id) return;
    auto names = folder->list();
    if (!names || skipBackupFolder(*folder, *names)) return;
    auto trail = std::make_shared<const Trail>(Trail{nullptr, root, info.id, false, 0, info.owner, info.group, info.mode});
    cursor_.enter(trail, std::move(*folder));
    path_ = root;
    NeverScope scope = options_.never ? scopeOf(normPath(root), all_) : NeverScope{};
    if (options_.never && !scope.under) scope.under = underNever(root, *options_.never);
    const std::size_t n = names->size();
    levels_.push_back(Level{std::move(trail), std::make_shared<const std::vector<std::string>>(std::move(*names)), 0, n,
                            path_.size(), std::move(scope), {}});
    walkLevels();
}

void Walk::handOn() {
    // Fewer names are not worth a task's trip down to their folder.
    constexpr std::size_t kHandOnAtLeast = 2;
    for (Level& level : levels_) {
        const std::size_t left = level.end - level.next;
        if (left < kHandOnAtLeast) continue;
        auto piece = std::make_unique<Piece>();
        piece->trail = level.trail;
        piece->names = level.names;
        piece->first = level.next + left / 2;
        piece->end = level.end;
        level.end = piece->first;
        piece->path = path_.substr(0, level.pathLength);
        piece->scope = level.scope;
        crew_->give(piece.get());
        // Taken from the end of what was left, so it goes before pieces taken earlier.
        level.handedOn.insert(level.handedOn.begin(), std::move(piece));
        return;
    }
}

void Walk::leaveLevel() {
    std::vector<std::unique_ptr<Piece>> handed = std::move(levels_.back().handedOn);
    levels_.pop_back();
    if (handed.empty()) return;
    for (auto& piece : handed) out_->slots.push_back({nullptr, std::move(piece)});
    startRun(*out_);
}

void Walk::walkLevels() {
    while (!levels_.empty()) {
        if (crew_ && crew_->wanted()) handOn();
        Level& level = levels_.back();
        if (level.next == level.end) {
            leaveLevel();
            continue;
        }
        path_.resize(level.pathLength);
        const std::string& name = (*level.names)[level.next++];
        const platform::Folder* dir = cursor_.reach(level.trail);
        if (!dir) {
            // The folder is gone or is no longer the one listed: nothing more
            // is taken from it.
            level.next = level.end;
            continue;
        }
        auto entry = dir->entry(name);
        if (!entry) continue;
        if (entry->kind == platform::EntryKind::Folder && platform::Folder::isSetAsideFolder(name)) {
            recoverSetAside(*dir, name);
            continue;
        }
        if (entry->kind != platform::EntryKind::Folder) {
            visit(name, *entry);
            continue;
        }
        if (!options_.recurse) continue;
        NeverScope childScope;
        if (childUnder(level.scope, name, &childScope)) continue;
        auto sub = dir->openFolder(name);
        if (!sub || sub->id() != entry->id) continue;
        auto subNames = sub->list();
        if (!subNames || skipBackupFolder(*sub, *subNames)) continue;
        auto subTrail = std::make_shared<const Trail>(Trail{level.trail, name, entry->id, false, level.trail->depth + 1,
                                                              entry->owner, entry->group, entry->mode});
        cursor_.enter(subTrail, std::move(*sub));
        if (!path_.empty() && path_.back() != platform::pathSeparator()) path_ += platform::pathSeparator();
        path_ += name;
        // `level` and `name` refer into levels_, which the push may move.
        const std::size_t n = subNames->size();
        levels_.push_back(Level{std::move(subTrail), std::make_shared<const std::vector<std::string>>(std::move(*subNames)),
                                0, n, path_.size(), std::move(childScope), {}});
    }
}

// The runs of an output and of the pieces in it, in walk order.
void collectRuns(Output& top, std::vector<std::unique_ptr<WalkSink>>& into) {
    // By hand rather than by recursion: pieces may nest as deep as the tree.
    std::vector<std::pair<Output*, std::size_t>> stack{{&top, 0}};
    while (!stack.empty()) {
        auto& [out, i] = stack.back();
        if (i == out->slots.size()) {
            stack.pop_back();
            continue;
        }
        Output::Slot& slot = out->slots[i++];
        if (slot.run) into.push_back(std::move(slot.run));
        else stack.push_back({&slot.piece->out, 0});
    }
}

class VisitorSink : public WalkSink {
public:
    explicit VisitorSink(const WalkVisitor& visit) : visit_(visit) {}
    void visit(const WalkEntry& entry) override { visit_(entry); }

private:
    const WalkVisitor& visit_;
};

// ------------------------------------------------------------------ entry

const std::shared_ptr<const Trail>& WalkEntry::folder() const { return walk_.folder(); }

std::string WalkEntry::path() const { return walk_.pathOf(name); }

bool WalkEntry::underNever() const { return walk_.entryUnder(name); }

void walkRoot(const std::string& root, const WalkOptions& options, const WalkVisitor& visit) {
    const NewWalkSink newSink = [&] { return std::make_unique<VisitorSink>(visit); };
    Walk walk(options, options.findings, nullptr, newSink);
    Output out;
    walk.run(root, out);
}

std::vector<std::unique_ptr<WalkSink>> walkRootOnTasks(const std::string& root, const WalkOptions& options,
                                                       std::size_t tasks, const NewWalkSink& newSink) {
    Output out;
    Crew crew(options, std::clamp<std::size_t>(tasks, 1, kMaxWalkTasks), newSink);
    crew.run(root, out);
    std::vector<std::unique_ptr<WalkSink>> runs;
    collectRuns(out, runs);
    return runs;
}

}  // namespace sorvel
