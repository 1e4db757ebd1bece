#include "cleanup/walk.h"

#include <algorithm>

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

class Walk {
public:
    Walk(const WalkOptions& options, const WalkVisitor& visit) : options_(options), visit_(visit) {
        if (options_.never)
            for (const auto& e : *options_.never) all_.push_back(&e);
    }

    void run(const std::string& root);

    const std::shared_ptr<const Trail>& folder() const { return levels_.back().trail; }
    std::string pathOf(std::string_view name) const;
    bool entryUnder(std::string_view name) const;

private:
    struct Level {
        std::shared_ptr<const Trail> trail;
        std::vector<std::string> names;
        std::size_t next = 0;
        std::size_t pathLength = 0;
        NeverScope scope;
    };

    NeverScope scopeOf(const std::string& key, const EntryList& pool) const;
    bool childUnder(const NeverScope& s, std::string_view name, NeverScope* child) const;
    void walkFolder(const std::string& root, const platform::EntryInfo& info);
    void visitRootFile(const std::string& root, const platform::EntryInfo& info);
    // A private folder of an interrupted deletion, met in `dir`.
    void recoverSetAside(const platform::Folder& dir, const std::string& name);
    bool skipBackupFolder(const platform::Folder& dir, const std::vector<std::string>& names);

    const WalkOptions& options_;
    const WalkVisitor& visit_;
    EntryList all_;
    FolderCursor cursor_;
    std::vector<Level> levels_;
    std::string path_;  // the path of the folder being listed
    const std::string* rootFile_ = nullptr;
    bool rootFileUnder_ = false;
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

void Walk::run(const std::string& given) {
    const std::string root = walkRootPath(given);
    auto info = platform::pathInfo(root, false);
    if (!info) return;
    if (options_.rootId && info->id != *options_.rootId) return;
    if (info->kind == platform::EntryKind::Folder) walkFolder(root, *info);
    else visitRootFile(root, *info);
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
    levels_.push_back(Level{trail, {}, 0, 0, {}});
    rootFile_ = &root;
    rootFileUnder_ = options_.never && underNever(root, *options_.never);
    visit_(WalkEntry(*this, name, *again));
    levels_.clear();
    rootFile_ = nullptr;
}

void Walk::recoverSetAside(const platform::Folder& dir, const std::string& name) {
    const platform::SetAsideRecovery r = dir.recoverSetAside(name);
    if (!options_.findings) return;
    WalkFindings& f = *options_.findings;
    if (!r.ours) ++f.notOurs;
    f.putBack += r.putBack;
    f.stuck += r.stuck;
}

bool Walk::skipBackupFolder(const platform::Folder& dir, const std::vector<std::string>& names) {
    if (!listsBackupMarker(names)) return false;
    const Marker marker = markerIn(dir);
    if (options_.findings) {
        if (marker == Marker::Ours) ++options_.findings->backupFolders;
        if (marker == Marker::NotOurs) ++options_.findings->notOurMarkers;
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
    levels_.push_back(Level{std::move(trail), std::move(*names), 0, path_.size(), std::move(scope)});

    while (!levels_.empty()) {
        Level& level = levels_.back();
        if (level.next == level.names.size()) {
            levels_.pop_back();
            continue;
        }
        path_.resize(level.pathLength);
        const std::string& name = level.names[level.next++];
        const platform::Folder* dir = cursor_.reach(level.trail);
        if (!dir) {
            // The folder is gone or is no longer the one listed: nothing more
            // is taken from it.
            levels_.pop_back();
            continue;
        }
        auto entry = dir->entry(name);
        if (!entry) continue;
        if (entry->kind == platform::EntryKind::Folder && platform::Folder::isSetAsideFolder(name)) {
            recoverSetAside(*dir, name);
            continue;
        }
        if (entry->kind != platform::EntryKind::Folder) {
            visit_(WalkEntry(*this, name, *entry));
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
        levels_.push_back(Level{std::move(subTrail), std::move(*subNames), 0, path_.size(), std::move(childScope)});
    }
}

// ------------------------------------------------------------------ entry

const std::shared_ptr<const Trail>& WalkEntry::folder() const { return walk_.folder(); }

std::string WalkEntry::path() const { return walk_.pathOf(name); }

bool WalkEntry::underNever() const { return walk_.entryUnder(name); }

void walkRoot(const std::string& root, const WalkOptions& options, const WalkVisitor& visit) {
    Walk walk(options, visit);
    walk.run(root);
}

}  // namespace sorvel
