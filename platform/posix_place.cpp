// Where a path really is: links resolved one by one (so that each link's
// owner can be told), and the place within its own file system, so that a
// folder shown elsewhere by a bind mount is known for what it is.
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace sorvel::platform {
namespace {

// As the system's own resolution allows before it gives up.
constexpr int kMaxLinks = 40;
constexpr const char* kMountTable = "/proc/self/mountinfo";

Error placeError(const std::string& what, const std::string& path, int err) {
    return Error::plain(what + " " + path + ": " + std::strerror(err));
}

void pushElements(std::string_view path, std::vector<std::string>& todo) {
    // Kept in reverse, so that the next element is at the back.
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
}

// Another account cannot make an entry that the running user or root owns.
bool trustedOwner(std::int64_t owner) { return owner == static_cast<std::int64_t>(::geteuid()) || owner == 0; }

std::string parentOf(const std::string& resolved) {
    const auto slash = resolved.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : resolved.substr(0, slash);
}

// Spaces, tabs, line breaks and backslashes are written as octal escapes.
std::string unescapeMountField(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct MountRow {
    std::string volume, root, point;
};

// The row of the mount table for one mount id.
bool readMount(std::uint64_t mountId, MountRow* row) {
    auto table = readFile(kMountTable);
    if (!table) return false;
    const std::string id = std::to_string(mountId);
    std::size_t at = 0;
    while (at < table->size()) {
        std::size_t end = table->find('\n', at);
        if (end == std::string::npos) end = table->size();
        std::string_view line(table->data() + at, end - at);
        at = end + 1;
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size() && fields.size() < 5) {
            std::size_t j = line.find(' ', i);
            if (j == std::string_view::npos) j = line.size();
            fields.push_back(line.substr(i, j - i));
            i = j + 1;
        }
        if (fields.size() < 5 || fields[0] != id) continue;
        *row = {std::string(fields[2]), unescapeMountField(fields[3]), unescapeMountField(fields[4])};
        return true;
    }
    return false;
}

// Rows of the mount table already read, by mount id. A root judged afresh
// takes its row as the table is now: the rows are dropped whenever the
// table changed since, which the system marks on a handle of the table held
// open (a poll sees it), rather than read the whole table again for each
// judgement. A mount whose id is cached here cannot go away and hand its id
// to another while a folder on it is open, which is when the cache is asked.
std::mutex mountCacheLock;  // guards mountCache and mountTable
std::unordered_map<std::uint64_t, MountRow> mountCache;
int mountTable = -1;

// The table changed since it was last asked (or cannot tell): lock held.
bool mountTableChanged() {
    if (mountTable < 0) {
        mountTable = ::open(kMountTable, O_RDONLY | O_CLOEXEC);
        return true;
    }
    struct pollfd p{mountTable, POLLPRI, 0};
    return ::poll(&p, 1, 0) != 0;
}

bool findMount(std::uint64_t mountId, MountRow* row, bool fresh) {
    std::lock_guard lock(mountCacheLock);
    if (fresh && mountTableChanged()) mountCache.clear();
    if (auto it = mountCache.find(mountId); it != mountCache.end()) {
        *row = it->second;
        return true;
    }
    // Read with the lock held, so that no row read before a change is kept
    // after it; the table is read again only when it changed.
    if (!readMount(mountId, row)) return false;
    mountCache.emplace(mountId, *row);
    return true;
}

// File systems on which the walk's identity and in-use tests do not hold:
// a stacked one shows files that also live, and are opened, elsewhere; a
// network or user-space one answers for files that others change unseen.
struct UnreliableKind {
    long magic;
    const char* name;
};
constexpr UnreliableKind kUnreliableKinds[] = {
    {OVERLAYFS_SUPER_MAGIC, "overlay"},
    {0x65735546, "fuse"},       // FUSE_SUPER_MAGIC
    {0x61756673, "aufs"},
    {NFS_SUPER_MAGIC, "nfs"},
    {SMB_SUPER_MAGIC, "smb"},
    {static_cast<long>(0xFF534D42), "cifs"},
    {static_cast<long>(0xFE534D42), "smb2"},
    {V9FS_MAGIC, "9p"},
    {CEPH_SUPER_MAGIC, "ceph"},
    {AFS_SUPER_MAGIC, "afs"},
    {CODA_SUPER_MAGIC, "coda"},
    {0x7461636f, "ocfs2"},
    {0x01161970, "gfs2"},
};

std::string unreliableKindOf(long magic) {
    for (const auto& k : kUnreliableKinds)
        if (static_cast<unsigned long>(k.magic) == static_cast<unsigned long>(magic)) return k.name;
    return {};
}

// The resolved path's place within its file system, through the mount that shows it.
// `mountId` is the mount's id when known already, else 0.
void placeOnVolume(RealPlace& place, bool fresh, std::uint64_t mountId = 0) {
    struct statx sx{};
    if (mountId == 0 &&
        ::statx(AT_FDCWD, place.path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID))
        mountId = sx.stx_mnt_id;
    if (mountId != 0) {
        MountRow row;
        if (findMount(mountId, &row, fresh)) {
            const std::string& p = place.path;
            std::string rest;
            if (row.point == "/") rest = p;
            else if (p == row.point) rest = "/";
            else if (p.compare(0, row.point.size(), row.point) == 0 && p[row.point.size()] == '/')
                rest = p.substr(row.point.size());
            if (!rest.empty()) {
                place.volume = row.volume;
                place.inVolume = row.root == "/" ? rest : rest == "/" ? row.root : row.root + rest;
                place.volumeKnown = true;
                place.onBindMount = row.root != "/";
                return;
            }
        }
    }
    // Without the mount table the path itself is the best place known.
    place.volume = "dev " + std::to_string(place.id.device);
    place.inVolume = place.path;
}

}  // namespace

bool isAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

namespace {

// The folders on the way to a path, each held open from "/" down.
class Way {
public:
    Way() { fds_.push_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }
    ~Way() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Way(const Way&) = delete;
    Way& operator=(const Way&) = delete;

    int last() const { return fds_.back(); }
    void push(int fd) { fds_.push_back(fd); }
    void up() {
        if (fds_.size() > 1) drop(fds_.size() - 1);
    }
    void toRoot() {
        while (fds_.size() > 1) drop(fds_.size() - 1);
    }

private:
    void drop(std::size_t i) {
        ::close(fds_[i]);
        fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::vector<int> fds_;
};

}  // namespace

// The place of what the walk reached, held open as `fd`, named `place.path`.
Result<RealPlace> reachedPlace(RealPlace place, int fd) {
    // What was reached, not what the path leads to now.
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0)
        return placeError("stat", place.path, errno);
    place.id = {static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                static_cast<std::uint64_t>(sx.stx_ino)};
    placeOnVolume(place, true, (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0);
    // A file system that cannot even say what it is, is not trusted either.
    struct statfs sf{};
    const bool told = ::fstatfs(fd, &sf) == 0;
    place.unreliableKind = told ? unreliableKindOf(static_cast<long>(sf.f_type)) : "unknown";
    return place;
}

// A path of plain elements that the system resolves in one call, refusing
// any link on the way: the walk below would find just that path, so its
// answer is the walk's. Nothing when a link, a failure or a system without
// that call leaves it to the walk.
std::optional<Result<RealPlace>> placeWithoutLinks(const std::vector<std::string>& reversed) {
#ifdef SYS_openat2
    if (reversed.empty()) return std::nullopt;
    std::string path;
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) {
        if (*it == "." || *it == "..") return std::nullopt;
        path += "/" + *it;
    }
    struct open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) return std::nullopt;
    RealPlace place;
    place.path = std::move(path);
    auto out = reachedPlace(std::move(place), static_cast<int>(fd));
    ::close(static_cast<int>(fd));
    return out;
#else
    (void)reversed;
    return std::nullopt;
#endif
}

Result<RealPlace> realPlace(const std::string& path) {
    if (!isAbsolutePath(path) || path.find('\0') != std::string::npos)
        return Error::plain("not an absolute path: " + path);
    RealPlace place;
    std::vector<std::string> todo;
    pushElements(path, todo);
    if (auto plain = placeWithoutLinks(todo)) return std::move(*plain);
    // Each element is looked up in the very folder that the one before it
    // led to, held open, never through the path again: a folder on the way
    // exchanged with a link meanwhile cannot lead the rest elsewhere unseen.
    Way way;
    if (way.last() < 0) return placeError("open", "/", errno);
    std::string resolved;  // empty for "/"
    int links = 0;
    while (!todo.empty()) {
        const std::string el = std::move(todo.back());
        todo.pop_back();
        if (el == ".") continue;
        if (el == "..") {
            // What is resolved so far holds no link, so its parent is lexical.
            resolved = resolved.empty() ? resolved : parentOf(resolved);
            if (resolved == "/") resolved.clear();
            way.up();
            continue;
        }
        const std::string next = resolved + "/" + el;
        const int fd = ::openat(way.last(), el.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return placeError("stat", next, errno);
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return placeError("stat", next, err);
        }
        if (!S_ISLNK(st.st_mode)) {
            way.push(fd);
            resolved = next;
            continue;
        }
        if (++links > kMaxLinks) {
            ::close(fd);
            return placeError("resolve", path, ELOOP);
        }
        if (!trustedOwner(st.st_uid)) place.foreignLink = true;
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
        const int err = errno;
        ::close(fd);
        if (n < 0) return placeError("read link", next, err);
        if (static_cast<std::size_t>(n) >= target.size()) return placeError("read link", next, ENAMETOOLONG);
        const std::string_view to(target.data(), static_cast<std::size_t>(n));
        if (!to.empty() && to[0] == '/') {
            resolved.clear();
            way.toRoot();
        }
        pushElements(to, todo);
    }
    place.path = resolved.empty() ? "/" : resolved;
    return reachedPlace(std::move(place), way.last());
}

bool ownedByUserOrAdmins(const std::string&, const EntryInfo& info) { return trustedOwner(info.owner); }

bool Folder::entryOwnedByUserOrAdmins(std::string_view, const EntryInfo& info) const { return trustedOwner(info.owner); }

Result<RealPlace> placeOfOpenFolder(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
        if (n < 0) return placeError("resolve", self, errno);
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    RealPlace place;
    place.path.assign(buf.begin(), buf.end());
    struct statx opened{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &opened) != 0) return placeError("stat", self, errno);
    place.id = {static_cast<std::uint64_t>(makedev(opened.stx_dev_major, opened.stx_dev_minor)),
                static_cast<std::uint64_t>(opened.stx_ino)};
    // A folder deleted, or moved where this process cannot name it, has no
    // place that could be judged; nor has one that its path no longer leads to.
    struct stat named{};
    if (!isAbsolutePath(place.path) || ::lstat(place.path.c_str(), &named) != 0 ||
        static_cast<std::uint64_t>(named.st_dev) != place.id.device ||
        static_cast<std::uint64_t>(named.st_ino) != place.id.inode)
        return Error::plain("the folder has no place that can be named");
    placeOnVolume(place, false, (opened.stx_mask & STATX_MNT_ID) ? opened.stx_mnt_id : 0);
    // No folder moves to another file system: its kind is the one its walk
    // root was judged on, and needs no asking again.
    return place;
}

}  // namespace sorvel::platform
