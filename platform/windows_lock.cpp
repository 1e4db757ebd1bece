// Locks between processes: LockFileEx on a file of the data directory.
#include "platform/windows_internal.h"

namespace sorvel::platform {

using win::Handle;
using win::handleOf;
using win::valueOf;

FileLock::FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1) CloseHandle(handleOf(handle_));
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

// Closing the handle ends the lock.
FileLock::~FileLock() {
    if (handle_ != -1) CloseHandle(handleOf(handle_));
}

Result<FileLock> FileLock::acquire(const std::string& path, unsigned mode, const std::function<bool()>& waitMore,
                                   bool* busy) {
    if (busy) *busy = false;
    auto w = win::widePath(path);
    if (path.empty() || !w) return Error::plain("lock: bad path");
    win::PrivateSecurity security(mode);
    // Shared opens: only the byte-range lock below excludes, so that a file
    // left by an ended process never stands in the way.
    Handle h(CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
    if (!h.valid()) return win::sysError("lock " + path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return Error::plain("lock " + path + ": not a regular file");
    for (;;) {
        OVERLAPPED at{};
        if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return FileLock(valueOf(h.release()));
        const DWORD e = GetLastError();
        if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) return win::sysError("lock " + path, e);
        if (!waitMore || !waitMore()) {
            if (busy) *busy = true;
            return Error::plain("lock " + path + ": held by another");
        }
    }
}

}  // namespace sorvel::platform
