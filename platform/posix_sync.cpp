// The Linux side of files written in full before they are named: an
// exclusive flock held from the creation to the close, fsync of the file and
// of its folder, and a rename that never replaces.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace sorvel::platform {
namespace {

// An ArchiveFile is created under a first name and locked, written and read at explicit offsets,
// synced, and then renamed to its final name. For that name and its contents to outlast a crash,
// sync comes before rename and syncFolder after it. Names can change hands while a file is open,
// so nameLeadsTo compares device and inode before a name is removed and after it is renamed.
// removeUnheldFile is the counterpart for leftovers: it asks for the same flock, so a file that a
// live ArchiveFile still holds is left alone.
Error sysError(const std::string& what, int err) { return Error::plain(what + ": " + std::strerror(err)); }

// The system calls stop at the first NUL, so a path containing one would silently mean a shorter
// path.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Inode numbers are unique only within one file system, hence the device as well.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name leads, without following a link, to the open file.
bool nameLeadsTo(int dirFd, const char* name, int fd) {
    // A name that is gone, or a stat that fails, counts as not leading to the file, so callers
    // then remove nothing.
    struct stat byName{}, byHandle{};
    return ::fstatat(dirFd, name, &byName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &byHandle) == 0 &&
           sameFile(byName, byHandle);
}

MaybeError retryingSync(int fd, const std::string& what) {
    // Only an interrupted call is repeated. After a real write error the system may drop the pages
    // it could not write, and a second fsync could then succeed without the data being on disk.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return sysError("sync " + what, errno);
    }
    return {};
}

}  // namespace

Result<ArchiveFile> ArchiveFile::create(const std::string& path, unsigned mode) {
    if (path.empty() || hasNul(path)) return Error::plain("create: bad path");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode & 07777);
    if (fd < 0) return sysError("create " + path, errno);
    ArchiveFile file;
    // Handle and path are set before the lock is tried, since discard needs both to clean up if a
    // step below fails.
    file.handle_ = fd;
    file.path_ = path;
    // Between the creation and the lock another job's clean-up could take
    // it; it then removes the name, and the final rename fails: a failed
    // backup, never a lost file.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before discard, whose own system calls may change errno.
        const int err = errno;
        file.discard();
        return sysError("lock " + path, err);
    }
    if (::fchmod(fd, mode & 07777) != 0) {  // the umask may have taken bits away, never added any
        const int err = errno;
        file.discard();
        return sysError("chmod " + path, err);
    }
    return file;
}

MaybeError ArchiveFile::writeAt(std::int64_t offset, std::string_view data) const {
    // A short write moves both ends on: 10 bytes at offset 100 of which 4 are taken leave 6 bytes
    // for offset 104. pwrite does not use the descriptor's own position, so calls may come in any
    // order of offsets.
    while (!data.empty()) {
        const ssize_t put = ::pwrite(static_cast<int>(handle_), data.data(), data.size(), static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) continue;
            return sysError("write " + path_, errno);
        }
        offset += put;
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

MaybeError ArchiveFile::readAt(std::int64_t offset, char* buffer, std::size_t n) const {
    while (n > 0) {
        const ssize_t got = ::pread(static_cast<int>(handle_), buffer, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return sysError("read " + path_, errno);
        }
        // The caller gets all n bytes or an error, so an end of file before that is a failure,
        // though part of the buffer may already be filled. Asking for 0 bytes succeeds without a
        // read.
        if (got == 0) return Error::plain("read " + path_ + ": unexpected end of file");
        buffer += got;
        offset += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

Result<std::int64_t> ArchiveFile::size() const {
    struct stat st{};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return sysError("stat " + path_, errno);
    return static_cast<std::int64_t>(st.st_size);
}

MaybeError ArchiveFile::sync() const {
    if (handle_ < 0) return Error::plain("sync: file not open");
    return retryingSync(static_cast<int>(handle_), path_);
}

MaybeError ArchiveFile::rename(const std::string& to, bool* taken) {
    if (taken) *taken = false;
    if (handle_ < 0) return Error::plain("rename: file not open");
    if (to.empty() || hasNul(to)) return Error::plain("rename: bad path");
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        // File systems without the flag: a hard link fails on a taken name
        // just the same.
        if (err == EINVAL || err == ENOSYS) {
            if (::link(path_.c_str(), to.c_str()) == 0) {
                ::unlink(path_.c_str());
                err = 0;
            } else {
                // The link's own errno replaces the rename's, so that EEXIST from either way sets
                // taken.
                err = errno;
            }
        }
        if (err != 0) {
            if (taken) *taken = err == EEXIST;
            return sysError("rename " + path_ + " to " + to, err);
        }
    }
    // Set before the check below, so that a discard after its failure looks at the new name, not
    // the one that is gone.
    path_ = to;
    // A rename goes by name, and the old name may have come to mean another file. Only this check
    // tells that the file now named is the one written through the handle. If it fails, taken
    // stays false.
    if (!nameLeadsTo(AT_FDCWD, to.c_str(), static_cast<int>(handle_)))
        return Error::plain("rename " + to + ": the name leads elsewhere");
    return {};
}

// Removes the file under its current name, so after a successful rename it removes the final name
// too; a file to be kept is ended with close. The name goes first, while the lock is still held,
// and only if it still leads here.
void ArchiveFile::discard() {
    if (handle_ < 0) return;
    if (nameLeadsTo(AT_FDCWD, path_.c_str(), static_cast<int>(handle_))) ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

MaybeError ArchiveFile::close() {
    if (handle_ < 0) return {};
    const int fd = static_cast<int>(handle_);
    // Cleared before the close, so that a second close or a later discard does nothing. The name
    // stays, and the lock ends with the descriptor.
    handle_ = -1;
    // The descriptor is gone whatever close answers, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return sysError("close " + path_, errno);
    return {};
}

MaybeError syncFolder(const std::string& path) {
    if (path.empty() || hasNul(path)) return Error::plain("sync: bad path");
    // A new or changed name is an entry of its folder, and fsync of the file alone need not write
    // that entry out.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysError("open " + path, errno);
    MaybeError out = retryingSync(fd, path);
    ::close(fd);
    return out;
}

MaybeError removeUnheldFile(const std::string& folder, std::string_view name) {
    const std::string n(name);
    if (folder.empty() || hasNul(folder) || n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
        hasNul(n))
        return Error::plain("remove: not a plain name: " + n);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return sysError("open " + folder, errno);
    MaybeError out;
    // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO under this name from
    // blocking the open until a writer comes.
    const int fd = ::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st{};
    // The order of the tests matters: the name is compared only once the lock is held, since it
    // could have been given to another file between the open and the lock. Each failure skips the
    // removal and falls through to the closes below.
    if (fd < 0) {
        out = sysError("open " + n, errno);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out = Error::plain(n + ": not a regular file");
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        out = Error::plain(n + ": held by another process");
    } else if (!nameLeadsTo(dir, n.c_str(), fd)) {
        out = Error::plain(n + ": replaced meanwhile");
    } else if (::unlinkat(dir, n.c_str(), 0) != 0) {
        out = sysError("remove " + n, errno);
    }
    // Closing releases the lock, so it comes after the removal.
    if (fd >= 0) ::close(fd);
    ::close(dir);
    return out;
}

}  // namespace sorvel::platform
