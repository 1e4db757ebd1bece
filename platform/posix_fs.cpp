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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace sorvel::platform {
namespace {

// Big enough that one call lists a folder of a few hundred entries.
constexpr std::size_t kListBufferBytes = 64 * 1024;

Error sysError(const std::string& what, int err) { return Error::plain(what + ": " + std::strerror(err)); }

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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

// A write lease on an open file, or where the file system refuses leases an
// exclusive flock. The lease is granted only while nobody else has the file
// open, and while it is held anyone else's open waits for its release.
class ExclusiveHold {
public:
    explicit ExclusiveHold(int fd) : fd_(fd) {
        static std::once_flag quietBreaks;
        std::call_once(quietBreaks, ignoreLeaseBreaks);
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
            kind_ = Kind::Lease;
            return;
        }
        // EAGAIN: somebody else has it open. Anything else means the file
        // system (or our standing with this file) does not allow leases.
        if (errno == EAGAIN) return;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) kind_ = Kind::Flock;
    }
    ~ExclusiveHold() {
        if (kind_ == Kind::Lease) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        if (kind_ == Kind::Flock) ::flock(fd_, LOCK_UN);
    }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
    bool held() const { return kind_ != Kind::None; }
    // Nobody has tried to open the file since the hold began. One who did
    // looked the file up before waiting, and would be handed it, deleted or
    // not, the moment the hold ends.
    bool undisturbed() const { return kind_ == Kind::Flock || (kind_ == Kind::Lease && ::fcntl(fd_, F_GETLEASE) == F_WRLCK); }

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

    enum class Kind { None, Lease, Flock };
    int fd_;
    Kind kind_ = Kind::None;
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
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            names.emplace_back(name);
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

// A descriptor closed when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

constexpr unsigned kPrivateFolderMode = 0700;
constexpr const char* kPrivatePrefix = ".sorvel-";
constexpr const char* kParkedPrefix = "f";
// Between moving files aside and deleting them: an open of one of them that
// looked the name up just before the move, and was held up on its way,
// reaches the hold by then, and the file goes back instead.
constexpr std::chrono::milliseconds kOpenGrace{2};
constexpr int kPutBackTries = 100;

// A folder of our own beside the file, which nobody else may add to or
// rename within: what is moved into it stays what was moved until we act.
class PrivateFolder {
public:
    explicit PrivateFolder(int parent) : parent_(parent) {
        auto random = randomBytes(8);
        if (!random) return;
        static const char* hex = "0123456789abcdef";
        name_ = kPrivatePrefix;
        for (unsigned char c : *random) {
            name_ += hex[c >> 4];
            name_ += hex[c & 15];
        }
        if (::mkdirat(parent_, name_.c_str(), kPrivateFolderMode) != 0) return;
        made_ = true;
        fd_ = ::openat(parent_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat st{};
        if (::fstat(fd_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        id_ = idOf(st);
    }
    ~PrivateFolder() {
        if (fd_ >= 0) ::close(fd_);
        if (!made_ || keep_) return;
        // Only the folder made here, and only when empty.
        struct stat st{};
        if (::fstatat(parent_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && idOf(st) == id_)
            ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    bool ready() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // What could not be put back stays here rather than be lost.
    void keep() { keep_ = true; }

private:
    int parent_;
    std::string name_;
    int fd_ = -1;
    FileId id_;
    bool made_ = false;
    bool keep_ = false;
};

// Moves the parked entry back under its own name, or beside it when that
// name has been taken meanwhile; never over anything.
bool putBack(int privateFd, const std::string& parked, int parent, const std::string& name) {
    if (::renameat2(privateFd, parked.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    for (int k = 1; k <= kPutBackTries && errno == EEXIST; ++k) {
        const std::string other = name + ".kept-" + std::to_string(k);
        if (::renameat2(privateFd, parked.c_str(), parent, other.c_str(), RENAME_NOREPLACE) == 0) return true;
    }
    return false;
}

// One file moved aside and held, waiting for its deletion.
struct Parked {
    std::size_t index;
    std::string name, parkedAs;
    std::unique_ptr<Fd> file;
    std::unique_ptr<ExclusiveHold> hold;
};

}  // namespace

struct Folder::Aside : PrivateFolder {
    using PrivateFolder::PrivateFolder;
    std::uint64_t nextNumber() { return next++; }
    std::uint64_t next = 0;
};

MaybeError Folder::removeFile(std::string_view name, const FileStamp& expected) const {
    return removeFiles({{std::string(name), expected}}).front();
}

std::vector<MaybeError> Folder::removeFiles(const std::vector<std::pair<std::string, FileStamp>>& files) const {
    std::vector<MaybeError> out(files.size());
    if (handle_ < 0) {
        for (auto& e : out) e = Error::plain("remove: folder not open");
        return out;
    }
    const int dir = fdOf(handle_);
    // One folder serves every deletion in this one, so that each costs a
    // move and an unlink, not a folder made and removed as well.
    if (!aside_) aside_ = std::make_unique<Aside>(dir);
    if (!aside_->ready()) {
        aside_.reset();
        for (auto& e : out) e = Error::plain("remove: no room to set files aside");
        return out;
    }
    Aside& aside = *aside_;
    bool stuck = false;
    // What cannot be put back stays in the folder, which is then let go.
    auto restore = [&](const Parked& p) {
        if (!putBack(aside.fd(), p.parkedAs, dir, p.name)) stuck = true;
    };

    std::vector<Parked> parked;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& n = files[i].first;
        const FileStamp& expected = files[i].second;
        if (!plainName(n)) {
            out[i] = badName(n);
            continue;
        }
        // Opened, judged and held before anything moves: while the hold
        // lasts nobody else has the file open and nobody else can open it.
        auto file = std::make_unique<Fd>(::openat(dir, n.c_str(), kLockOpenFlags));
        if (file->fd < 0) {
            out[i] = sysError("open " + n, errno);
            continue;
        }
        struct stat st{};
        if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode) || infoOf(st).stamp() != expected) {
            out[i] = Error::plain(n + ": not the selected file");
            continue;
        }
        if (!writable(st.st_mode)) {
            out[i] = Error::plain(n + ": read-only");
            continue;
        }
        auto hold = std::make_unique<ExclusiveHold>(file->fd);
        if (!hold->held()) {
            out[i] = Error::plain(n + ": in use");
            continue;
        }
        // Written to between the open and the hold.
        if (::fstat(file->fd, &st) != 0 || infoOf(st).stamp() != expected) {
            out[i] = Error::plain(n + ": changed");
            continue;
        }
        // The name may lead to another file by now: it is moved aside,
        // without replacing anything, and deleted only when it is the file
        // held.
        Parked p{i, n, kParkedPrefix + std::to_string(aside.nextNumber()), std::move(file), std::move(hold)};
        if (::renameat2(dir, n.c_str(), aside.fd(), p.parkedAs.c_str(), RENAME_NOREPLACE) != 0) {
            out[i] = sysError("move " + n, errno);
            continue;
        }
        struct stat moved{};
        if (::fstatat(aside.fd(), p.parkedAs.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || idOf(moved) != idOf(st)) {
            restore(p);
            out[i] = Error::plain(n + ": replaced before the deletion");
            continue;
        }
        parked.push_back(std::move(p));
    }
    if (!parked.empty()) std::this_thread::sleep_for(kOpenGrace);
    for (const Parked& p : parked) {
        if (!p.hold->undisturbed()) {
            restore(p);
            out[p.index] = Error::plain(p.name + ": opened during the deletion");
            continue;
        }
        if (::unlinkat(aside.fd(), p.parkedAs.c_str(), 0) != 0) {
            const int err = errno;
            restore(p);
            out[p.index] = sysError("remove " + p.name, err);
        }
    }
    parked.clear();  // the holds end with the deletions done
    if (stuck) {
        aside.keep();
        aside_.reset();
    }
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
