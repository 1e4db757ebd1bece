// The walk beneath the scanner and the job: folders are listed in name
// order and entered through the handle of the folder above, never through a
// link, and every folder is remembered by identity so that the job can come
// back to a file later by the same way and no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/rules.h"
#include "platform/platform.h"

namespace sorvel {

// One folder on the way from a walk's first folder to a file.
struct Trail {
    // Mutable only so that a long chain is let go one link at a time: a tree
    // thousands of levels deep must not cost as many nested destructor calls.
    mutable std::shared_ptr<const Trail> parent;  // null for the first folder
    std::string name;                     // the first folder: its path; below it: one element
    platform::FileId id;                  // the folder as the walk opened it
    bool followPath = false;              // the first folder is reached following links
    std::size_t depth = 0;
    // Whose the folder is and its permission bits, as the walk found them
    // (-1 and 0 where unknown), so that a folder made again gets them back.
    std::int64_t owner = -1;
    std::int64_t group = -1;
    std::uint32_t mode = 0;

    ~Trail();
};

// Reaches the folder of a trail again, step by step from its first folder,
// each step relative to the one above and checked against the identity the
// walk recorded. Keeps some folders of the last trail open, a bounded number
// of them: the deepest few, so that files of one folder cost one step, and
// evenly spaced ones above them, so that coming back up a deep tree costs a
// few steps per level rather than a climb from the first folder.
class FolderCursor {
public:
    // The open folder, or nullptr when any folder on the way is gone or is no
    // longer the one the walk opened (replaced by a link, say).
    const platform::Folder* reach(const std::shared_ptr<const Trail>& trail);
    // The walk has opened `folder` (the folder of `trail`) inside the folder
    // it reached last.
    void enter(std::shared_ptr<const Trail> trail, platform::Folder folder);

private:
    struct Level {
        std::shared_ptr<const Trail> trail;
        std::optional<platform::Folder> folder;  // empty when closed
    };
    void truncate(std::size_t n);
    void close(std::size_t i);
    // Level `j` stays open while `top` is reached: among the deepest few or spaced.
    bool spaced(std::size_t j, std::size_t top) const;
    // Level `i` is open and `top` is the level being reached: closes what
    // neither the deepest levels nor the spaced ones need.
    void thin(std::size_t i, std::size_t top);
    bool openLevel(std::size_t i);

    std::vector<Level> levels_;  // index = depth
    std::size_t stride_ = 1;     // spacing of the open levels above the deepest ones
};

class Walk;

// One entry that the walk does not enter: a file, a link, anything else.
class WalkEntry {
public:
    WalkEntry(const Walk& walk, std::string_view name, const platform::EntryInfo& info)
        : name(name), info(info), walk_(walk) {}

    std::string_view name;
    const platform::EntryInfo& info;

    // The folder it lies in, as the walk reached it.
    const std::shared_ptr<const Trail>& folder() const;
    // The full path: the walk root joined with the folders and the name.
    std::string path() const;
    // The entry is a never-touch entry or lies inside one.
    bool underNever() const;

private:
    const Walk& walk_;
};

struct WalkFindings {
    int putBack = 0;       // files put back under their own names
    int stuck = 0;         // files that could not go back yet
    int notOurs = 0;       // such folders of another account, or not plain
    int backupFolders = 0; // folders skipped for the backups' marker
    int notOurMarkers = 0; // entries named as the marker that are no marker (Marker::NotOurs), walked past
};

// Folders that the walk never enters, nor takes anything from: backup
// folders (they hold the marker) and the private folders in which a
// deletion sets files aside, which it empties back into their folder.
struct WalkOptions {
    bool recurse = true;
    // Null: every folder met is entered (no kind or never-touch test on
    // folders) and underNever() is always false.
    const NeverList* never = nullptr;
    // When set, the root must still be this folder or file: the one that
    // was judged before the walk.
    std::optional<platform::FileId> rootId;
    // What the walk found of earlier deletions cut short: files it put back
    // from this program's private folders, and such folders it left alone.
    WalkFindings* findings = nullptr;
};

// The spelling in which a root is judged and walked: cleaned lexically, so
// that ".." takes the element before it whatever that element is (a link
// included), and with no trailing separator or "." that would make the
// system look through a root that is itself a link.
std::string walkRootPath(const std::string& path);

using WalkVisitor = std::function<void(const WalkEntry&)>;

// Visits the root, then depth first the entries of every folder in name
// order. Entries that cannot be read, and folders that cannot be listed, are
// passed over silently.
void walkRoot(const std::string& root, const WalkOptions& options, const WalkVisitor& visit);

// Where one run of a walk on several tasks goes: every entry of the run, in
// walk order, from one task at a time.
class WalkSink {
public:
    virtual ~WalkSink() = default;
    virtual void visit(const WalkEntry& entry) = 0;
};
using NewWalkSink = std::function<std::unique_ptr<WalkSink>()>;

// The most tasks one walk runs on.
inline constexpr std::size_t kMaxWalkTasks = 4;

// The walk of walkRoot on up to `tasks` tasks: a task with nothing to do
// takes over part of a folder that another has not reached yet, and goes
// into it the same checked way. The runs come back in walk order, so that
// their entries one after the other are what walkRoot visits.
std::vector<std::unique_ptr<WalkSink>> walkRootOnTasks(const std::string& root, const WalkOptions& options,
                                                       std::size_t tasks, const NewWalkSink& newSink);

}  // namespace sorvel
