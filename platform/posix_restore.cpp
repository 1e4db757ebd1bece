// The Linux side of putting files back: folders and files made relative to
// an open folder, never through a link, a file named only once it is whole,
// and never over an entry that exists.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>


#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace sorvel::platform {
namespace {

// NewFile and Folder work on open descriptors, so a path is not resolved again between steps.
// Folder::createFile hands out a NewFile holding both the new file and its own duplicate of the
// folder's descriptor. Data then goes in through append, finish sets the time, and place gives the
// final name within the same folder. From then on placed_ decides how it may end: discard removes
// the name only of an unplaced file, unplace only that of a placed one. Folder also makes and
// removes entries and syncs the file system, while RandomAccessFile::openForReading opens regular
// files by path.
Error sysError(const std::string& what, int err) { return Error::plain(what + ": " + std::strerror(err)); }

// One element of a path and nothing else: a slash or ".." would reach out of the folder held open.
// A NUL would cut the name at c_str(), so that "a\0b" would act on "a".
bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

// Leaves -1 behind, so closing twice does nothing and a descriptor number that the system has
// since reused is not closed by mistake.
void closeFd(std::intptr_t& h) {
    if (h >= 0) ::close(fdOf(h));
    h = -1;
}

// A rename that fails rather than replace; where the file system lacks it,
// a second name and the removal of the first do the same.
int renameNoReplace(int dir, const char* from, const char* to) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS mean that the file system or the kernel lacks the flag. Other failures end
    // here with errno untouched, since place reads it to tell a taken name (EEXIST) from the rest.
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    // A hard link also fails with EEXIST on a taken name, so the caller sees the same answer on
    // both ways.
    if (::linkat(dir, from, dir, to, 0) != 0) return -1;
    (void)::unlinkat(dir, from, 0);
    return 0;
}

}  // namespace

MaybeError NewFile::append(std::string_view data) {
    if (handle_ < 0) return Error::plain("write: file not open");
    // One write may take less than it was given, so the rest is offered again until nothing is
    // left; empty data succeeds at once. After an error a first part of the data may already be in
    // the file.
    while (!data.empty()) {
        const ssize_t put = ::write(fdOf(handle_), data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return sysError("write " + name_, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

MaybeError NewFile::finish(std::int64_t modifiedSec, std::int32_t modifiedNsec) {
    if (handle_ < 0) return Error::plain("finish: file not open");
    // Last, since every write moves it again.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modifiedSec), modifiedNsec}};
    // UTIME_OMIT in the first entry leaves the access time as it is; only the second, the
    // modification time, is set.
    if (::futimens(fdOf(handle_), times) != 0) return sysError("set the time of " + name_, errno);
    return {};
}

MaybeError NewFile::place(std::string_view name, bool* taken) {
    // Cleared before the first check, so that it is true only when the rename itself met an
    // existing entry. A failed call changes neither name_ nor placed_, so the caller may try again
    // with another name.
    if (taken) *taken = false;
    if (handle_ < 0 || placed_) return Error::plain("place: file not open");
    if (!plainName(name)) return Error::plain("not a plain name: " + std::string(name));
    const std::string to(name);
    if (auto err = injected(faults::kRename, to)) return err;
    if (renameNoReplace(fdOf(folder_), name_.c_str(), to.c_str()) != 0) {
        if (taken) *taken = errno == EEXIST;
        return sysError("rename to " + to, errno);
    }
    // From here on discard keeps the file, and messages and unplace use the new name.
    placed_ = true;
    name_ = to;
    return {};
}

// A negative owner or group is passed as -1, which fchown takes as "leave it": owner 1000 with
// group -1 changes the owner alone. A mode of 0 leaves the mode as it is, and the mask drops the
// file type bits, so 0100644 is set as 0644.
MaybeError NewFile::setOwnerAndMode(std::int64_t owner, std::int64_t group, std::uint32_t mode) {
    if (handle_ < 0) return Error::plain("chown: file not open");
    if ((owner >= 0 || group >= 0) &&
        ::fchown(fdOf(handle_), owner >= 0 ? static_cast<uid_t>(owner) : static_cast<uid_t>(-1),
                 group >= 0 ? static_cast<gid_t>(group) : static_cast<gid_t>(-1)) != 0)
        return sysError("set the owner of " + name_, errno);
    // After the owner: a change of owner clears the set-id bits.
    if (mode != 0 && ::fchmod(fdOf(handle_), static_cast<mode_t>(mode & 07777)) != 0)
        return sysError("set the mode of " + name_, errno);
    return {};
}

// Takes its arguments as NewFile's does: negative ids and a mode of 0 change nothing.
MaybeError Folder::setOwnerAndMode(std::int64_t owner, std::int64_t group, std::uint32_t mode) const {
    if (handle_ < 0) return Error::plain("chown: folder not open");
    if ((owner >= 0 || group >= 0) &&
        ::fchown(fdOf(handle_), owner >= 0 ? static_cast<uid_t>(owner) : static_cast<uid_t>(-1),
                 group >= 0 ? static_cast<gid_t>(group) : static_cast<gid_t>(-1)) != 0)
        return sysError("set the owner of a folder", errno);
    if (mode != 0 && ::fchmod(fdOf(handle_), static_cast<mode_t>(mode & 07777)) != 0)
        return sysError("set the mode of a folder", errno);
    return {};
}

// Takes back a file that place has named. When it fails, both descriptors stay open and placed_
// stays set, so a discard afterwards closes them but leaves the name.
MaybeError NewFile::unplace() {
    if (handle_ < 0 || !placed_ || folder_ < 0) return Error::plain("unplace: file not placed");
    struct stat mine{}, named{};
    if (::fstat(fdOf(handle_), &mine) != 0) return sysError("stat " + name_, errno);
    if (::fstatat(fdOf(folder_), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return sysError("stat " + name_, errno);
    // The name may have been given to another file since place. Device and inode together tell
    // whether it is still this one, and a stranger's file is left alone.
    if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) return Error::plain(name_ + ": another file now");
    if (::unlinkat(fdOf(folder_), name_.c_str(), 0) != 0) return sysError("remove " + name_, errno);
    closeFd(handle_);
    closeFd(folder_);
    return {};
}

// Gives up a file that was not placed, or just closes one that was. The name must go before
// folder_ is closed, since it is removed relative to that folder. A second call does nothing.
void NewFile::discard() {
    if (handle_ >= 0 && !placed_ && folder_ >= 0) (void)::unlinkat(fdOf(folder_), name_.c_str(), 0);
    closeFd(handle_);
    closeFd(folder_);
}

MaybeError Folder::makeFolder(std::string_view name, unsigned mode) const {
    if (handle_ < 0) return Error::plain("make: folder not open");
    if (!plainName(name)) return Error::plain("not a plain name: " + std::string(name));
    const std::string n(name);
    // An entry of that name makes mkdirat fail, so the mode below is not set on a folder that was
    // there before. If a later step fails, the new folder stays.
    if (::mkdirat(fdOf(handle_), n.c_str(), static_cast<mode_t>(mode)) != 0) return sysError("make " + n, errno);
    // The umask may have taken more than the mode asks; what the archive said goes.
    const int fd = ::openat(fdOf(handle_), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sysError("open " + n, errno);
    const int rc = ::fchmod(fd, static_cast<mode_t>(mode));
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return sysError("set the mode of " + n, err);
    return {};
}

Result<NewFile> Folder::createFile(std::string_view name, unsigned mode) const {
    if (handle_ < 0) return Error::plain("create: folder not open");
    if (!plainName(name)) return Error::plain("not a plain name: " + std::string(name));
    NewFile file;
    file.name_ = std::string(name);
    // A descriptor of its own, so that the file can still be placed or removed after the Folder is
    // closed.
    file.folder_ = ::fcntl(fdOf(handle_), F_DUPFD_CLOEXEC, 0);
    if (file.folder_ < 0) return sysError("create " + file.name_, errno);
    // O_EXCL refuses an existing entry, a link included. The umask still applies to the mode here;
    // setOwnerAndMode sets one exactly.
    const int fd = ::openat(fdOf(handle_), file.name_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return sysError("create " + file.name_, errno);
    file.handle_ = fd;
    return file;
}

namespace {

// Removes the entry `name` of the folder `dir` only while it is of the kind
// asked for, never through a link; the system removes only an empty folder.
MaybeError removeEntryAt(std::intptr_t dir, std::string_view name, bool folder) {
    if (dir < 0) return Error::plain("remove: folder not open");
    if (!plainName(name)) return Error::plain("not a plain name: " + std::string(name));
    const std::string n(name);
    struct stat st{};
    // The link itself is looked at, not its target, so a link counts as neither kind and is
    // refused below.
    if (::fstatat(fdOf(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("stat " + n, errno);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return Error::plain(n + (folder ? ": not a folder" : ": not a regular file"));
    // With AT_REMOVEDIR the call acts as rmdir, which fails while the folder still has entries.
    if (::unlinkat(fdOf(dir), n.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return sysError("remove " + n, errno);
    return {};
}

}  // namespace

MaybeError Folder::removeFile(std::string_view name) const { return removeEntryAt(handle_, name, false); }

MaybeError Folder::removeEmptyFolder(std::string_view name) const { return removeEntryAt(handle_, name, true); }

MaybeError Folder::syncFileSystem() const {
    if (handle_ < 0) return Error::plain("sync: folder not open");
    // The place is looked up only to give the fault injection a path; when it cannot be told, the
    // sync goes ahead all the same.
    if (auto place = placeOfOpenFolder(fdOf(handle_)))
        if (auto err = injected(faults::kSyncFs, place->path)) return err;
    // Writes out the whole file system that holds the folder, so one call covers all files
    // restored there, with no fsync for each.
    if (::syncfs(fdOf(handle_)) != 0) return sysError("sync", errno);
    return {};
}

Result<RandomAccessFile> RandomAccessFile::openForReading(const std::string& path) {
    // Without blocking: a FIFO put in an archive's place would wait for a
    // writer forever, holding the job's turn.
    const int fd = path.find('\0') == std::string::npos
                       ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)
                       : (errno = ENOENT, -1);
    if (fd < 0) return sysError("open " + path, errno);
    RandomAccessFile file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return sysError("stat " + path, errno);
    // Asked of the open descriptor, not of the path, so what was checked is what will be read.
    if (!S_ISREG(st.st_mode)) return Error::plain(path + ": not a regular file");
    // O_NONBLOCK was wanted for the open alone; it is taken off and the other flags are kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return sysError("open " + path, errno);
    return file;
}

}  // namespace sorvel::platform
