// The Linux implementation of the file-system walk, the lock test and the
// deletion: every call relative to a folder handle, never following a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

EntryKind kindOf(const struct stat& st) {
    const mode_t type = st.st_mode & S_IFMT;
    switch (type) {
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
    info.kind = kindOf(st);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.modifiedSec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    info.modifiedNsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
    info.id = idOf(st);
    return info;
}

// The lock test on an open descriptor of a regular file.
bool lockedOpenFile(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return true;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    // EAGAIN: somebody else has it open. Anything else means the file system
    // (or our standing with this file) does not allow leases.
    if (errno == EAGAIN) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
    ::flock(fd, LOCK_UN);
    return false;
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

Result<std::size_t> ReadFile::read(char* buffer, std::size_t n) {
    if (handle_ < 0) return Error::plain("read: file not open");
    for (;;) {
        ssize_t got = ::read(fdOf(handle_), buffer, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return sysError("read", errno);
    }
}

// ------------------------------------------------------------------- Folder

Folder::Folder(Folder&& o) noexcept : handle_(o.handle_), id_(o.id_) { o.handle_ = -1; }

Folder& Folder::operator=(Folder&& o) noexcept {
    if (this != &o) {
        closeHandle(handle_);
        handle_ = o.handle_;
        id_ = o.id_;
        o.handle_ = -1;
    }
    return *this;
}

Folder::~Folder() { closeHandle(handle_); }

Result<Folder> Folder::open(const std::string& path, bool followLast) {
    if (path.empty() || hasNul(path)) return Error::plain("no such folder: " + path);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return sysError("open " + path, errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return sysError("stat " + path, e);
    }
    return Folder(fd, idOf(st));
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
    struct stat st{};
    if (::fstatat(fdOf(handle_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("stat " + n, errno);
    EntryInfo info = infoOf(st);
    if (info.kind == EntryKind::Folder && info.id.device != id_.device) info.kind = EntryKind::SymbolicLink;
    return info;
}

Result<Folder> Folder::openFolder(std::string_view name) const {
    if (handle_ < 0) return Error::plain("open: folder not open");
    if (!plainName(name)) return badName(name);
    const std::string n(name);
    int fd = ::openat(fdOf(handle_), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sysError("open " + n, errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return sysError("stat " + n, e);
    }
    return Folder(fd, idOf(st));
}

Result<ReadFile> Folder::openFile(std::string_view name, const FileId& expected) const {
    if (handle_ < 0) return Error::plain("open: folder not open");
    if (!plainName(name)) return badName(name);
    const std::string n(name);
    int fd = ::openat(fdOf(handle_), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return sysError("open " + n, errno);
    ReadFile file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return sysError("stat " + n, errno);
    if (!S_ISREG(st.st_mode) || idOf(st) != expected) return Error::plain(n + ": not the selected file");
    return file;
}

bool Folder::isLocked(std::string_view name, const FileId& expected) const {
    if (handle_ < 0 || !plainName(name)) return true;
    const std::string n(name);
    int fd = ::openat(fdOf(handle_), n.c_str(), kLockOpenFlags);
    if (fd < 0) return true;
    struct stat st{};
    bool locked = ::fstat(fd, &st) != 0 || idOf(st) != expected || lockedOpenFile(fd, st);
    ::close(fd);
    return locked;
}

MaybeError Folder::removeFile(std::string_view name, const FileId& expected) const {
    if (handle_ < 0) return Error::plain("remove: folder not open");
    if (!plainName(name)) return badName(name);
    const std::string n(name);
    struct stat st{};
    if (::fstatat(fdOf(handle_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("stat " + n, errno);
    if (!S_ISREG(st.st_mode) || idOf(st) != expected) return Error::plain(n + ": not the selected file");
    if (::unlinkat(fdOf(handle_), n.c_str(), 0) != 0) return sysError("remove " + n, errno);
    return {};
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
