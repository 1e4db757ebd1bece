// The Windows side of files written in full before they are named: a handle
// without any sharing from the creation to the close, through which the file
// is also renamed and removed, so no name is ever looked up again.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/windows_internal.h"

namespace sorvel::platform {

using win::Handle;
using win::handleOf;
using win::sysError;
using win::valueOf;
using win::widePath;

namespace {

// Splits a 64-bit offset into the two halves that OVERLAPPED carries: 4294967301 (4 GiB + 5) gives
// Offset 5 and OffsetHigh 1. The archive handle is not opened for overlapped work, so reads and
// writes given this still block, but start at the stated offset whatever the file pointer says.
OVERLAPPED at(std::int64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xffffffff);
    o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return o;
}

// WriteFile and ReadFile count in a DWORD, so a longer length has to be cut before the cast:
// exactly 4 GiB would become 0. With this cap 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB.
constexpr DWORD kMaxIo = 1u << 30;

}  // namespace

// CREATE_NEW makes an existing name a failure instead of emptying that file. The DELETE right has
// to be asked for here, because rename and discard later work through this same handle.
Result<ArchiveFile> ArchiveFile::create(const std::string& path, unsigned mode) {
    auto w = widePath(path);
    if (path.empty() || !w) return Error::plain("create: bad path");
    win::PrivateSecurity security(mode);
    // No sharing: no other process can open it, so a clean-up of another
    // job cannot take it while it is written.
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, security.attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("create " + path);
    ArchiveFile file;
    file.handle_ = valueOf(h);
    file.path_ = path;
    return file;
}

// Loops because one call takes at most kMaxIo and may report fewer bytes than asked; offset and
// data move on by what was really written. Empty data succeeds without a call. After a failure the
// pieces already written stay in the file.
MaybeError ArchiveFile::writeAt(std::int64_t offset, std::string_view data) const {
    while (!data.empty()) {
        OVERLAPPED o = at(offset);
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), kMaxIo));
        if (!WriteFile(handleOf(handle_), data.data(), want, &put, &o)) return sysError("write " + path_);
        offset += put;
        data.remove_prefix(put);
    }
    return {};
}

// Delivers exactly n bytes or an error, never a short count. Asked for 10 bytes at offset 95 of a
// 100-byte file, it gets 5, then fails at offset 100 with those 5 already in the buffer.
MaybeError ArchiveFile::readAt(std::int64_t offset, char* buffer, std::size_t n) const {
    while (n > 0) {
        OVERLAPPED o = at(offset);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, kMaxIo));
        if (!::ReadFile(handleOf(handle_), buffer, want, &got, &o)) {
            // A blocking read that is given an OVERLAPPED reports the end of the file as this
            // error, not as a success with zero bytes.
            if (GetLastError() == ERROR_HANDLE_EOF) return Error::plain("read " + path_ + ": unexpected end of file");
            return sysError("read " + path_);
        }
        // Without this check a successful read of nothing would leave n as it is and the loop
        // would never end.
        if (got == 0) return Error::plain("read " + path_ + ": unexpected end of file");
        buffer += got;
        offset += got;
        n -= got;
    }
    return {};
}

Result<std::int64_t> ArchiveFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handleOf(handle_), &size)) return sysError("stat " + path_);
    return static_cast<std::int64_t>(size.QuadPart);
}

MaybeError ArchiveFile::sync() const {
    // -1 is the mark that close and discard leave behind; the flush needs a handle that is still
    // open.
    if (handle_ == -1) return Error::plain("sync: file not open");
    if (!FlushFileBuffers(handleOf(handle_))) return sysError("sync " + path_);
    return {};
}

// Never replaces another file. When the call fails, `taken` (may be null) tells a name already in
// use from other failures, so the caller can choose another name. path_ changes only on success,
// so later messages name the file where it really is.
MaybeError ArchiveFile::rename(const std::string& to, bool* taken) {
    if (taken) *taken = false;
    if (handle_ == -1) return Error::plain("rename: file not open");
    auto w = widePath(to);
    if (to.empty() || !w) return Error::plain("rename: bad path");
    // Renamed through the handle: it is this file that gets the name.
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + w->size() * sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    // Counted in bytes and without a terminator: a name of 20 UTF-16 units gives 40. The zeroed
    // buffer has room left behind the name.
    info->FileNameLength = static_cast<DWORD>(w->size() * sizeof(wchar_t));
    std::memcpy(info->FileName, w->data(), w->size() * sizeof(wchar_t));
    if (!SetFileInformationByHandle(handleOf(handle_), FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
        // Read before the message strings are built, since work in between could overwrite the
        // last error.
        const DWORD code = GetLastError();
        if (taken) *taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
        return sysError("rename " + path_ + " to " + to, code);
    }
    path_ = to;
    return {};
}

// Marks the file for deletion first and closes afterwards, as the mark needs the open handle and
// the file goes when its last handle closes. A second call, or one after close, does nothing; a
// file already closed stays on disk.
void ArchiveFile::discard() {
    if (handle_ == -1) return;
    FILE_DISPOSITION_INFO disposition{TRUE};
    (void)SetFileInformationByHandle(handleOf(handle_), FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(handleOf(handle_));
    handle_ = -1;
}

MaybeError ArchiveFile::close() {
    if (handle_ == -1) return {};
    const HANDLE h = handleOf(handle_);
    // Cleared before the close, so even a failed close is not repeated on a handle value that
    // Windows may have given to something else. A second close therefore succeeds.
    handle_ = -1;
    if (!CloseHandle(h)) return sysError("close " + path_);
    return {};
}

MaybeError syncFolder(const std::string& path) {
    auto w = widePath(path);
    if (path.empty() || !w) return Error::plain("sync: bad path");
    // Opening a folder takes FILE_FLAG_BACKUP_SEMANTICS, and flushing takes write access.
    // Everything is shared, so others may go on using the folder meanwhile.
    Handle h(CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
        // NTFS writes a folder's entries through its journal; a folder that
        // will not open for flushing is no failure of its files.
        if (GetLastError() == ERROR_ACCESS_DENIED) return {};
        return sysError("open " + path);
    }
    if (!FlushFileBuffers(h.get())) {
        const DWORD code = GetLastError();
        // The folder did open but cannot be flushed this way; like the refused open above, this
        // counts as success. Other codes are reported.
        if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_HANDLE) return {};
        return sysError("sync " + path, code);
    }
    return {};
}

// Checks and deletes through one handle, so the file that was examined is the one removed, even if
// the name changes hands in between.
MaybeError removeUnheldFile(const std::string& folder, std::string_view name) {
    const std::string n(name);
    // A separator could lead out of the folder, a colon could name a stream within a file, and a
    // NUL would end the path early at c_str().
    if (n.empty() || n == "." || n == ".." || n.find_first_of("\\/:") != std::string::npos ||
        n.find('\0') != std::string::npos)
        return Error::plain("remove: not a plain name: " + n);
    auto w = widePath(joinPath(folder, n));
    if (folder.empty() || !w) return Error::plain("remove: bad path");
    // Without sharing, the open itself fails while a ArchiveFile has it.
    Handle h(CreateFileW(w->c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) return Error::plain(n + ": held by another process");
        return sysError("open " + n);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return sysError("stat " + n);
    // The open does not follow links, so these are the attributes of the link itself: it is
    // refused and its target stays untouched.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return Error::plain(n + ": not a regular file");
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition))
        return sysError("remove " + n);
    return {};
}

}  // namespace sorvel::platform
