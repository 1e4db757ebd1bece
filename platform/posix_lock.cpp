// Locks between processes: flock on a file of the data directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace sorvel::platform {

FileLock::FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1) ::close(static_cast<int>(handle_));
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

// Closing the descriptor ends the lock.
FileLock::~FileLock() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
}

Result<FileLock> FileLock::acquire(const std::string& path, unsigned mode, const std::function<bool()>& waitMore,
                                   bool* busy) {
    if (busy) *busy = false;
    if (path.empty() || path.find('\0') != std::string::npos) return Error::plain("lock: bad path");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0) return Error::plain("lock " + path + ": " + std::strerror(errno));
    FileLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::plain("lock " + path + ": not a regular file");
    for (;;) {
        // flock belongs to the open file, not the process: a second FileLock
        // of this process is refused like another process's.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EWOULDBLOCK) return Error::plain("lock " + path + ": " + std::strerror(e));
        if (!waitMore || !waitMore()) {
            if (busy) *busy = true;
            return Error::plain("lock " + path + ": held by another");
        }
    }
}

}  // namespace sorvel::platform
