// The Linux implementation of the file-system walk, the lock test and the
// deletion: every call relative to a folder handle, never following a link.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace sorvel::platform {
namespace {

// Big enough that one call lists a folder of a few hundred entries.
constexpr std::size_t kListBufferBytes = 64 * 1024;

Error sysError(const std::string& what, int err) { return Error::plain(what + ": " + std::strerror(err)); }

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// "." or "..", which every listing holds.
bool selfOrParent(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// One path element, so that nothing asked of a folder reaches outside it.
bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos && !hasNul(name);
}

Error badName(std::string_view name) { return Error::plain("not a plain name: " + std::string(name)); }

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

void closeHandle(std::intptr_t& h) {
    if (h >= 0) ::close(fdOf(h));
    h = -1;
}

FileId idOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileId idOf(const struct statx& sx) {
    return {static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
            static_cast<std::uint64_t>(sx.stx_ino)};
}

EntryKind kindOf(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK: return EntryKind::SymbolicLink;
        case S_IFDIR: return EntryKind::Folder;
        case S_IFIFO: return EntryKind::NamedPipe;
        case S_IFCHR: return EntryKind::CharacterDevice;
        case S_IFBLK: return EntryKind::BlockDevice;
        case S_IFSOCK: return EntryKind::Socket;
        case S_IFREG: return EntryKind::RegularFile;
        default: return EntryKind::Irregular;
    }
}

EntryInfo infoOf(const struct stat& st) {
    EntryInfo info;
    info.kind = kindOf(st.st_mode);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.modifiedSec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    info.modifiedNsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
    info.changedSec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    info.changedNsec = static_cast<std::int32_t>(st.st_ctim.tv_nsec);
    info.id = idOf(st);
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.mode = st.st_mode & 07777;
    return info;
}

EntryInfo infoOf(const struct statx& sx) {
    EntryInfo info;
    info.kind = kindOf(sx.stx_mode);
    info.size = static_cast<std::int64_t>(sx.stx_size);
    info.modifiedSec = static_cast<std::int64_t>(sx.stx_mtime.tv_sec);
    info.modifiedNsec = static_cast<std::int32_t>(sx.stx_mtime.tv_nsec);
    info.changedSec = static_cast<std::int64_t>(sx.stx_ctime.tv_sec);
    info.changedNsec = static_cast<std::int32_t>(sx.stx_ctime.tv_nsec);
    info.id = idOf(sx);
    info.owner = sx.stx_uid;
    info.group = sx.stx_gid;
    info.mode = sx.stx_mode & 07777;
    return info;
}

constexpr unsigned kStatxWanted = STATX_BASIC_STATS | STATX_MNT_ID;

// The mount a statx answer lies on; 0 where the kernel does not tell.
std::uint64_t mountOf(const struct statx& sx) { return (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0; }

// A folder listed in a folder on mount `parentMount` and device `parentDevice`
// that is the root of a mount: a bind mount of the same file system shows
// only in the mount root flag or the mount id.
bool isMountPoint(const struct statx& sx, std::uint64_t parentMount, std::uint64_t parentDevice) {
    if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
    const std::uint64_t mount = mountOf(sx);
    if (mount != 0 && parentMount != 0 && mount != parentMount) return true;
    return idOf(sx).device != parentDevice;
}

// The identity and mount of an open folder.
MaybeError describeOpenFolder(int fd, FileId* id, std::uint64_t* mount) {
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH, kStatxWanted, &sx) != 0) return sysError("stat", errno);
    *id = idOf(sx);
    *mount = mountOf(sx);
    return {};
}

bool writable(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

// A write lease on an open file. The kernel grants it only while nobody
// else has the file open, and while it is held anyone else's open waits for
// its release. When the lease cannot be taken, for any reason (somebody has
// the file open, no right to lease another account's file, a file system
// without leases), there is no telling whether the file is in use: it is.
class ExclusiveHold {
public:
    explicit ExclusiveHold(int fd) : fd_(fd) { held_ = take(fd); }
    // A lease on the file, kept until the descriptor closes or it is let go.
    static bool take(int fd) {
        static std::once_flag quietBreaks;
        std::call_once(quietBreaks, ignoreLeaseBreaks);
        return ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    }
    ~ExclusiveHold() {
        if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
    bool held() const { return held_; }
    // Nobody has tried to open the file since the hold began. One who did
    // looked the file up before waiting, and would be handed it, deleted or
    // not, the moment the hold ends.
    static bool undisturbed(int fd) { return ::fcntl(fd, F_GETLEASE) == F_WRLCK; }

private:
    // Somebody opening a file we hold a lease on sends us SIGIO, whose
    // default is to end the process; the hold is let go within moments
    // anyway. A handler (unlike an ignored signal) does not pass on to
    // the programs we start.
    static void ignoreLeaseBreaks() {
        struct sigaction old{};
        if (::sigaction(SIGIO, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
        struct sigaction quiet{};
        quiet.sa_handler = [](int) {};
        quiet.sa_flags = SA_RESTART;
        ::sigemptyset(&quiet.sa_mask);
        ::sigaction(SIGIO, &quiet, nullptr);
    }

    int fd_;
    bool held_ = false;
};

// The lock test on an open descriptor of a regular file.
bool lockedOpenFile(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || !writable(st.st_mode)) return true;
    return !ExclusiveHold(fd).held();
}

constexpr int kLockOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

// --------------------------------------------------------------- entry info

Result<EntryInfo> pathInfo(const std::string& path, bool followLinks) {
    if (path.empty() || hasNul(path)) return Error::plain("no such path: " + path);
    struct stat st{};
    const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return sysError("stat " + path, errno);
    return infoOf(st);
}

// ----------------------------------------------------------------- ReadFile

ReadFile::ReadFile(ReadFile&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
    if (this != &o) {
        closeHandle(handle_);
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

ReadFile::~ReadFile() { closeHandle(handle_); }

bool ReadFile::unchanged(const FileStamp& expected) const {
    struct stat st{};
    return handle_ >= 0 && ::fstat(fdOf(handle_), &st) == 0 && S_ISREG(st.st_mode) && infoOf(st).stamp() == expected;
}

Result<std::size_t> ReadFile::read(char* buffer, std::size_t n) {
    if (handle_ < 0) return Error::plain("read: file not open");
    for (;;) {
        ssize_t got = ::read(fdOf(handle_), buffer, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return sysError("read", errno);
    }
}

// ------------------------------------------------------------------- Folder

Folder::Folder() = default;

Folder::Folder(std::intptr_t h, FileId id, std::uint64_t mount) : handle_(h), id_(id), mount_(mount) {}

Folder::Folder(Folder&& o) noexcept
    : handle_(o.handle_), id_(o.id_), mount_(o.mount_), aside_(std::move(o.aside_)) {
    o.handle_ = -1;
}

Folder& Folder::operator=(Folder&& o) noexcept {
    if (this != &o) {
        aside_.reset();  // it is removed through the handle
        closeHandle(handle_);
        handle_ = o.handle_;
        id_ = o.id_;
        mount_ = o.mount_;
        aside_ = std::move(o.aside_);
        o.handle_ = -1;
    }
    return *this;
}

Folder::~Folder() {
    aside_.reset();
    closeHandle(handle_);
}

Result<Folder> Folder::open(const std::string& path, bool followLast) {
    if (path.empty() || hasNul(path)) return Error::plain("no such folder: " + path);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return sysError("open " + path, errno);
    FileId id;
    std::uint64_t mount = 0;
    if (auto err = describeOpenFolder(fd, &id, &mount)) {
        ::close(fd);
        return *err;
    }
    return Folder(fd, id, mount);
}

Result<std::vector<std::string>> Folder::list() const {
    if (handle_ < 0) return Error::plain("list: folder not open");
    const int fd = fdOf(handle_);
    if (::lseek(fd, 0, SEEK_SET) < 0) return sysError("list", errno);
    std::vector<std::string> names;
    // A heap buffer: the walk runs on tasks with ordinary stacks.
    std::unique_ptr<char[]> buf(new char[kListBufferBytes]);
    for (;;) {
        ssize_t n = ::getdents64(fd, buf.get(), kListBufferBytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("list", errno);
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf.get() + off);
            off += d->d_reclen;
            if (selfOrParent(d->d_name)) continue;
            names.emplace_back(d->d_name);
        }
    }
    // std::string compares as unsigned bytes, which is the order the walk needs.
    std::sort(names.begin(), names.end());
    return names;
}

Result<EntryInfo> Folder::entry(std::string_view name) const {
    if (handle_ < 0) return Error::plain("stat: folder not open");
    if (!plainName(name)) return badName(name);
    const std::string n(name);
    struct statx sx{};
    if (::statx(fdOf(handle_), n.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxWanted, &sx) != 0)
        return sysError("stat " + n, errno);
    EntryInfo info = infoOf(sx);
    if (info.kind == EntryKind::Folder && isMountPoint(sx, mount_, id_.device)) info.kind = EntryKind::SymbolicLink;
    return info;
}

Result<Folder> Folder::openFolder(std::string_view name) const {
    if (handle_ < 0) return Error::plain("open: folder not open");
    if (!plainName(name)) return badName(name);
    const std::string n(name);
    int fd = ::openat(fdOf(handle_), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sysError("open " + n, errno);
    FileId id;
    std::uint64_t mount = 0;
    if (auto err = describeOpenFolder(fd, &id, &mount)) {
        ::close(fd);
        return *err;
    }
    return Folder(fd, id, mount);
}

Result<ReadFile> Folder::openFile(std::string_view name, const FileStamp& expected) const {
    if (handle_ < 0) return Error::plain("open: folder not open");
    if (!plainName(name)) return badName(name);
    const std::string n(name);
    int fd = ::openat(fdOf(handle_), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return sysError("open " + n, errno);
    ReadFile file(fd);
    if (!file.unchanged(expected)) return Error::plain(n + ": not the selected file");
    return file;
}

bool Folder::isLocked(std::string_view name, const FileStamp& expected) const {
    if (handle_ < 0 || !plainName(name)) return true;
    const std::string n(name);
    int fd = ::openat(fdOf(handle_), n.c_str(), kLockOpenFlags);
    if (fd < 0) return true;
    struct stat st{};
    bool locked = ::fstat(fd, &st) != 0 || infoOf(st).stamp() != expected || lockedOpenFile(fd, st);
    ::close(fd);
    return locked;
}

namespace {

constexpr unsigned kPrivateFolderMode = 0700;
constexpr std::string_view kPrivatePrefix = ".sorvel-";
constexpr std::size_t kPrivateHexDigits = 16;
// Between setting a file aside and deleting it. An open of it that looked
// the name up just before the move, and was held up on its way (a page
// fault, a busy machine, a stopped process), reaches the lease by then and
// the file goes back instead of taking a write into a deleted file. Paid
// once per batch of thousands, not per file: the files wait together.
constexpr std::chrono::milliseconds kHoldBeforeDeletion{40};
constexpr int kPutBackTries = 100;

std::string keptName(const std::string& name, int k) { return name + ".kept-" + std::to_string(k); }

// Moves `from` in folder `fromDir` to `name` in `toDir`, or beside it when
// that name is taken; never over anything.
bool moveBack(int fromDir, const std::string& from, int toDir, const std::string& name) {
    if (::renameat2(fromDir, from.c_str(), toDir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    for (int k = 1; k <= kPutBackTries && errno == EEXIST; ++k) {
        if (::renameat2(fromDir, from.c_str(), toDir, keptName(name, k).c_str(), RENAME_NOREPLACE) == 0) return true;
    }
    return false;
}

bool ownPrivateFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

constexpr int kPrivateNameTries = 8;
// The list of private folders is the user's alone, like every file of the
// data directory.
constexpr unsigned kSetAsideListMode = 0600;

std::mutex noteLock;
AppendFile noteFile;

// One line for a private folder just made, or moved to `parent`, before
// anything moves into it.
void noteSetAsideFolder(int parent, const std::string& name) {
    std::lock_guard lock(noteLock);
    if (!noteFile.isOpen()) return;
    char link[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(parent)).c_str(), link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link || link[0] != '/') return;
    std::string line(link, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) return;  // a name with a line break cannot stand on a line
    line += (line == "/" ? "" : "/") + name + "\n";
    (void)noteFile.append(line);
}

// Names of private folders: a random start for the process, counted up from
// there, so that a folder costs no call for randomness of its own.
std::string nextPrivateName() {
    static std::atomic<std::uint64_t> next = [] {
        std::uint64_t start = 0;
        if (auto random = randomBytes(sizeof start)) std::memcpy(&start, random->data(), sizeof start);
        return start;
    }();
    const std::uint64_t n = next.fetch_add(1);
    static const char* hex = "0123456789abcdef";
    std::string name(kPrivatePrefix);
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(n >> shift) & 15];
    return name;
}

// An empty private folder of ours where it stands: `parent` holds it as
// `name`, and `fd` is the folder itself.
struct EmptyAside {
    int parent = -1;
    int fd = -1;
    std::string name;
    FileId id;
    std::uint64_t mount = 0;  // the mount of `parent`, 0 when not known
};

// The entry `name` of `parent` is still the folder `id`.
bool standsAt(int parent, const std::string& name, const FileId& id) {
    struct stat st{};
    return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && idOf(st) == id;
}

// Nothing but "." and ".." in the open folder.
bool emptyFolder(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    alignas(struct dirent64) char buf[1024];
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            off += d->d_reclen;
            if (!selfOrParent(d->d_name)) return false;
        }
    }
}

// Removes the folder where it stands, only while it is still ours there.
void removeEmptyAside(EmptyAside& a) {
    if (a.fd >= 0) ::close(a.fd);
    if (a.parent >= 0) {
        if (standsAt(a.parent, a.name, a.id)) ::unlinkat(a.parent, a.name.c_str(), AT_REMOVEDIR);
        ::close(a.parent);
    }
    a.fd = a.parent = -1;
}

// Private folders emptied while their list is kept, waiting to be moved on
// to the next folder that needs one: on a journaling disk one rename costs
// a small part of making a folder and removing it again, and the making
// scans ever more recently freed inodes. Every move is listed first, so a
// kill leaves none where the list does not lead. A few suffice, as the
// deletion finishes one folder about as often as it starts another; when
// the list closes, those still waiting are removed.
constexpr std::size_t kEmptyAsidesKept = 32;
std::mutex emptyLock;
bool keepEmpty = false;
std::vector<EmptyAside> emptyAsides;

bool keepForReuse(EmptyAside& a) {
    std::lock_guard lock(emptyLock);
    if (!keepEmpty || emptyAsides.size() >= kEmptyAsidesKept) return false;
    emptyAsides.push_back(std::move(a));
    return true;
}

// A waiting folder on the same mount as `mount`, if any.
std::optional<EmptyAside> takeForReuse(std::uint64_t mount, std::uint64_t device) {
    std::lock_guard lock(emptyLock);
    for (auto it = emptyAsides.rbegin(); it != emptyAsides.rend(); ++it) {
        if (it->id.device != device || it->mount != mount) continue;
        EmptyAside a = std::move(*it);
        emptyAsides.erase(std::next(it).base());
        return a;
    }
    return std::nullopt;
}

void removeWaitingAsides() {
    std::vector<EmptyAside> waiting;
    {
        std::lock_guard lock(emptyLock);
        keepEmpty = false;
        waiting.swap(emptyAsides);
    }
    for (auto& a : waiting) removeEmptyAside(a);
}

// A folder of our own beside the files taken for deletion, which nobody
// else may add to or rename within: what is moved into it stays what was
// moved until we act. It lives while files are held in it, also after the
// folder that made it is closed, and is removed (or kept for the next
// folder) once empty.
struct PrivateFolder {
    PrivateFolder(int folderFd, std::uint64_t folderMount, std::uint64_t folderDevice) : mount(folderMount) {
        parent = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
        if (parent < 0) return;
        if (moveWaitingHere(folderDevice)) return;
        for (int tries = 0;; ++tries) {
            name = nextPrivateName();
            // Listed before it exists: a kill right after the mkdir leaves
            // no folder of ours that the list does not name.
            noteSetAsideFolder(parent, name);
            if (::mkdirat(parent, name.c_str(), kPrivateFolderMode) == 0) break;
            // Taken: somebody guessed it, or an old one of ours is waiting
            // for its walk.
            if (errno != EEXIST || tries == kPrivateNameTries) return;
        }
        made = true;
        fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !ownPrivateFolder(st)) {
            ::close(fd);
            fd = -1;
            return;
        }
        id = idOf(st);
    }
    ~PrivateFolder() {
        // Only the folder made here, only when empty, and only while it still
        // stands where it was made.
        EmptyAside a{parent, fd, name, id, mount};
        if (made && !keep && fd >= 0 && emptyFolder(fd) && standsAt(parent, name, id) && keepForReuse(a)) return;
        if (fd >= 0) ::close(fd);
        if (made && !keep && standsAt(parent, name, id)) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        if (parent >= 0) ::close(parent);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    bool ready() const { return fd >= 0; }

    // Takes an emptied folder of an earlier one, listed here before it
    // moves, then checked to be the one moved.
    bool moveWaitingHere(std::uint64_t device) {
        std::optional<EmptyAside> a = takeForReuse(mount, device);
        if (!a) return false;
        noteSetAsideFolder(parent, a->name);
        if (::renameat2(a->parent, a->name.c_str(), parent, a->name.c_str(), RENAME_NOREPLACE) != 0) {
            removeEmptyAside(*a);
            return false;
        }
        struct stat st{};
        if (::fstatat(parent, a->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || idOf(st) != a->id ||
            !ownPrivateFolder(st)) {
            // Ours is out of reach by name: it goes as any left behind does.
            ::close(a->fd);
            ::close(a->parent);
            return false;
        }
        ::close(a->parent);
        fd = a->fd;
        name = std::move(a->name);
        id = a->id;
        made = true;
        return true;
    }

    int parent = -1;  // the folder the files came from
    int fd = -1;
    std::string name;
    FileId id;
    std::uint64_t mount = 0;
    bool made = false;
    std::atomic<bool> keep{false};  // something could not go back: the folder stays
};

}  // namespace

struct Folder::Aside : PrivateFolder {
    using PrivateFolder::PrivateFolder;
};

struct HeldFile::Impl {
    std::shared_ptr<PrivateFolder> aside;
    int fd = -1;  // holds the lease; closing it ends the hold
    std::string name;
    std::chrono::steady_clock::time_point since;
    bool done = false;

    ~Impl() {
        if (!done) (void)putBack();
        closeFd();
    }
    bool putBack() {
        done = true;
        const bool back = moveBack(aside->fd, name, aside->parent, name);
        if (!back) aside->keep = true;
        closeFd();
        return back;
    }
    void closeFd() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

HeldFile::HeldFile() = default;
HeldFile::HeldFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

bool HeldFile::ready() const {
    return !impl_ || std::chrono::steady_clock::now() - impl_->since >= kHoldBeforeDeletion;
}

MaybeError HeldFile::finish() {
    if (!impl_ || impl_->done) return Error::plain("delete: the file is not held");
    Impl& f = *impl_;
    const auto due = f.since + kHoldBeforeDeletion;
    if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
    if (!ExclusiveHold::undisturbed(f.fd)) {
        f.putBack();
        return Error::plain(f.name + ": opened during the deletion");
    }
    if (auto err = injected(faults::kDelete, f.name)) {
        f.putBack();
        return err;
    }
    if (::unlinkat(f.aside->fd, f.name.c_str(), 0) != 0) {
        const int err = errno;
        f.putBack();
        return sysError("remove " + f.name, err);
    }
    f.done = true;
    f.closeFd();
    return {};
}

bool HeldFile::putBack() { return impl_ && !impl_->done && impl_->putBack(); }

Result<RealPlace> HeldFile::folderPlace() const {
    if (!impl_) return Error::plain("place: the file is not held");
    return placeOfOpenFolder(impl_->aside->parent);
}

std::uintptr_t HeldFile::folderToken() const { return impl_ ? reinterpret_cast<std::uintptr_t>(impl_->aside.get()) : 0; }

HoldOutcome Folder::hold(std::string_view name, const FileStamp& expected) const {
    HoldOutcome out;
    auto refuse = [&](HoldRefusal r, std::string why) {
        out.refusal = r;
        out.why = std::move(why);
        return std::move(out);
    };
    if (handle_ < 0) return refuse(HoldRefusal::Failed, "hold: folder not open");
    if (!plainName(name)) return refuse(HoldRefusal::NotSelected, badName(name).text());
    const int dir = fdOf(handle_);
    const std::string n(name);
    // Opened and held before anything moves: while the lease lasts nobody
    // else has the file open and nobody else can open it unnoticed.
    const int fd = ::openat(dir, n.c_str(), kLockOpenFlags);
    if (fd < 0) {
        const int err = errno;
        return refuse(err == ENOENT || err == ELOOP ? HoldRefusal::NotSelected : HoldRefusal::InUse,
                      sysError("open " + n, err).text());
    }
    auto impl = std::make_unique<HeldFile::Impl>();
    impl->fd = fd;
    impl->done = true;  // nothing to put back until it has moved
    if (!ExclusiveHold::take(fd)) return refuse(HoldRefusal::InUse, n + ": in use");
    // Judged under the lease, so that a write before it shows here and none
    // can come after it unnoticed.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || infoOf(st).stamp() != expected)
        return refuse(HoldRefusal::NotSelected, n + ": not the selected file");
    if (!writable(st.st_mode)) return refuse(HoldRefusal::InUse, n + ": read-only");
    if (!aside_) aside_ = std::make_shared<Aside>(dir, mount_, id_.device);
    if (!aside_->ready()) {
        aside_.reset();
        return refuse(HoldRefusal::Failed, "no room to set files aside");
    }
    // The name may lead to another file by now: it is moved aside, without
    // replacing anything, and deleted only when it is the file held.
    if (::renameat2(dir, n.c_str(), aside_->fd, n.c_str(), RENAME_NOREPLACE) != 0)
        return refuse(HoldRefusal::Failed, sysError("move " + n, errno).text());
    impl->aside = aside_;
    impl->name = n;
    impl->done = false;
    struct stat moved{};
    if (::fstatat(aside_->fd, n.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || idOf(moved) != idOf(st)) {
        impl->putBack();
        return refuse(HoldRefusal::NotSelected, n + ": replaced before the deletion");
    }
    impl->since = std::chrono::steady_clock::now();
    out.file = HeldFile(std::move(impl));
    return out;
}

Result<RealPlace> Folder::place() const {
    if (handle_ < 0) return Error::plain("place: folder not open");
    return placeOfOpenFolder(fdOf(handle_));
}

void noteSetAsideFoldersIn(const std::string& listPath) {
    removeWaitingAsides();
    std::lock_guard lock(noteLock);
    noteFile = AppendFile();
    if (listPath.empty()) return;
    if (auto f = AppendFile::open(listPath, kSetAsideListMode)) {
        noteFile = std::move(*f);
        std::lock_guard keeping(emptyLock);
        keepEmpty = true;
    }
}

bool Folder::isSetAsideFolder(std::string_view name) {
    if (!name.starts_with(kPrivatePrefix) || name.size() != kPrivatePrefix.size() + kPrivateHexDigits) return false;
    return std::all_of(name.begin() + kPrivatePrefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

SetAsideRecovery Folder::recoverSetAside(std::string_view name) const {
    SetAsideRecovery out;
    if (handle_ < 0 || !isSetAsideFolder(name)) return out;
    const int dir = fdOf(handle_);
    const std::string n(name);
    struct stat st{};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ownPrivateFolder(st)) return out;
    const int fd = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    Folder aside(fd, idOf(st), 0);
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || idOf(opened) != idOf(st) || !ownPrivateFolder(opened)) return out;
    out.ours = true;
    auto names = aside.list();
    if (!names) {
        out.stuck = 1;
        return out;
    }
    for (const auto& entry : *names) {
        struct stat e{};
        // Only what this program sets aside goes back: plain files.
        if (::fstatat(fd, entry.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(e.st_mode) ||
            !moveBack(fd, entry, dir, entry)) {
            ++out.stuck;
            continue;
        }
        ++out.putBack;
    }
    if (out.stuck == 0) ::unlinkat(dir, n.c_str(), AT_REMOVEDIR);
    return out;
}

// ---------------------------------------------------------------- lock test

bool isLocked(const std::string& path) {
    if (path.empty() || hasNul(path)) return true;
    int fd = ::open(path.c_str(), kLockOpenFlags);
    if (fd < 0) return true;
    struct stat st{};
    bool locked = ::fstat(fd, &st) != 0 || lockedOpenFile(fd, st);
    ::close(fd);
    return locked;
}

// --------------------------------------------------------- RandomAccessFile

RandomAccessFile::RandomAccessFile(RandomAccessFile&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& o) noexcept {
    if (this != &o) {
        closeHandle(handle_);
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

RandomAccessFile::~RandomAccessFile() { closeHandle(handle_); }

Result<RandomAccessFile> RandomAccessFile::open(const std::string& path) {
    if (path.empty() || hasNul(path)) return Error::plain("no such file: " + path);
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return sysError("open " + path, errno);
    RandomAccessFile file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return sysError("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) return Error::plain(path + ": not a regular file");
    return file;
}

Result<std::int64_t> RandomAccessFile::size() const {
    struct stat st{};
    if (::fstat(fdOf(handle_), &st) != 0) return sysError("stat", errno);
    return static_cast<std::int64_t>(st.st_size);
}

MaybeError RandomAccessFile::readAt(std::int64_t offset, char* buffer, std::size_t n) const {
    while (n > 0) {
        ssize_t got = ::pread(fdOf(handle_), buffer, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return sysError("read", errno);
        }
        if (got == 0) return Error::plain("read: unexpected end of file");
        buffer += got;
        offset += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

MaybeError RandomAccessFile::writeAt(std::int64_t offset, std::string_view data) const {
    while (!data.empty()) {
        ssize_t put = ::pwrite(fdOf(handle_), data.data(), data.size(), static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return sysError("write", errno);
        }
        offset += put;
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

// ------------------------------------------------------- special locations

std::string hibernationFile() { return {}; }

std::string recycleBinFolder() {
    std::string base = getEnv("XDG_DATA_HOME");
    if (base.empty()) base = joinPath(homeDir(), ".local/share");
    return joinPath(base, "Trash");
}

std::int64_t peakResidentBytes() {
    auto status = readFile("/proc/self/status");
    if (!status) return 0;
    const std::string& text = *status;
    auto at = text.find("VmHWM:");
    if (at == std::string::npos) return 0;
    return std::strtoll(text.c_str() + at + 6, nullptr, 10) * 1024;
}

}  // namespace sorvel::platform
