// The Windows side of putting files back: folders and files made relative to
// an open folder's handle, never through a reparse point, a file named only
// once it is whole, and never over an entry that exists.
#include "platform/windows_internal.h"
#include "platform/faults.h"

#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sorvel::platform {
namespace {

using namespace win;

#ifndef FILE_NON_DIRECTORY_FILE
#define FILE_NON_DIRECTORY_FILE 0x00000040
#endif
#ifndef FILE_DIRECTORY_FILE
#define FILE_DIRECTORY_FILE 0x00000001
#endif
// Seconds between 1601 and 1970, the system's ticks of 100 ns.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000;

// Creates `name` inside the open folder `dir`; an existing entry of that
// name, a link included, fails the call and is never opened. No security
// descriptor of our own: what is put back takes the entries its folder
// passes on, as a file any program makes there does, which the mode bits
// of the other systems cannot stand for.
HANDLE createAt(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG options, NTSTATUS* status) {
    return openAt(dir, name, access, FILE_SHARE_READ, options, status, kCreateNew);
}

HANDLE duplicate(HANDLE h) {
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return INVALID_HANDLE_VALUE;
    return out;
}

void closeValue(std::intptr_t& h) {
    if (h != -1) CloseHandle(handleOf(h));
    h = -1;
}

}  // namespace

MaybeError NewFile::append(std::string_view data) {
    if (handle_ == -1) return Error::plain("write: file not open");
    while (!data.empty()) {
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD put = 0;
        if (!WriteFile(handleOf(handle_), data.data(), n, &put, nullptr)) return sysError("write " + name_);
        data.remove_prefix(put);
    }
    return {};
}

MaybeError NewFile::finish(std::int64_t modifiedSec, std::int32_t modifiedNsec) {
    if (handle_ == -1) return Error::plain("finish: file not open");
    if (!FlushFileBuffers(handleOf(handle_))) return sysError("flush " + name_);
    // Zero leaves a time as it is; only the modification time is put back.
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.QuadPart = kEpochTicks + modifiedSec * kTicksPerSecond + modifiedNsec / 100;
    if (!SetFileInformationByHandle(handleOf(handle_), FileBasicInfo, &basic, sizeof basic))
        return sysError("set the time of " + name_);
    return {};
}

MaybeError NewFile::place(std::string_view name, bool* taken) {
    if (taken) *taken = false;
    if (handle_ == -1 || placed_) return Error::plain("place: file not open");
    if (!plainName(name)) return badName(name);
    auto w = wide(name);
    if (!w) return badName(name);
    if (auto err = injected(faults::kRename, std::string(name))) return err;
    // The new name is relative to the folder's own handle, never a path:
    // the native call takes it so (the Win32 one reads it as a path).
    std::vector<char> buf(sizeof(FILE_RENAME_INFO) + w->size() * sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = handleOf(folder_);
    info->FileNameLength = static_cast<DWORD>(w->size() * sizeof(wchar_t));
    std::memcpy(info->FileName, w->data(), w->size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtSetInformationFile(handleOf(handle_), &io, info, static_cast<ULONG>(buf.size()),
                                                 FileRenameInformation);
    if (status < 0) {
        const DWORD code = RtlNtStatusToDosError(status);
        if (taken) *taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
        return sysError("rename to " + std::string(name), code);
    }
    placed_ = true;
    name_ = std::string(name);
    return {};
}

MaybeError NewFile::unplace() {
    if (handle_ == -1 || !placed_) return Error::plain("unplace: file not placed");
    // On its own handle: whatever its name is now, it is this file that goes.
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    MaybeError err;
    if (!SetFileInformationByHandle(handleOf(handle_), FileDispositionInfo, &gone, sizeof gone))
        err = sysError("remove " + name_);
    closeValue(handle_);
    closeValue(folder_);
    return err;
}

void NewFile::discard() {
    if (handle_ != -1 && !placed_) {
        FILE_DISPOSITION_INFO gone{};
        gone.DeleteFile = TRUE;
        (void)SetFileInformationByHandle(handleOf(handle_), FileDispositionInfo, &gone, sizeof gone);
    }
    closeValue(handle_);
    closeValue(folder_);
}

MaybeError Folder::makeFolder(std::string_view name, unsigned) const {
    if (handle_ == -1) return Error::plain("make: folder not open");
    if (!plainName(name)) return badName(name);
    NTSTATUS status = 0;
    Handle h(createAt(handleOf(handle_), name, FILE_LIST_DIRECTORY, FILE_DIRECTORY_FILE, &status));
    if (!h.valid()) return ntError("make " + std::string(name), status);
    return {};
}

Result<NewFile> Folder::createFile(std::string_view name, unsigned) const {
    if (handle_ == -1) return Error::plain("create: folder not open");
    if (!plainName(name)) return badName(name);
    NewFile file;
    file.name_ = std::string(name);
    const HANDLE folder = duplicate(handleOf(handle_));
    if (folder == INVALID_HANDLE_VALUE) return sysError("create " + file.name_);
    file.folder_ = valueOf(folder);
    NTSTATUS status = 0;
    // DELETE, so that the same handle can rename it or take it away.
    const HANDLE h = createAt(handleOf(handle_), name, GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES,
                              FILE_NON_DIRECTORY_FILE, &status);
    if (h == INVALID_HANDLE_VALUE) return ntError("create " + file.name_, status);
    file.handle_ = valueOf(h);
    return file;
}

namespace {

// Removes the entry `name` of the open folder `dir`, opened as itself (a
// reparse point included) and only while it is of the kind asked for; the
// system deletes a folder only when empty, once its last handle closes.
MaybeError removeEntryAt(HANDLE dir, std::string_view name, bool folder) {
    NTSTATUS status = 0;
    Handle h(openAt(dir, name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &status));
    if (!h.valid()) return ntError("remove " + std::string(name), status);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) return sysError("stat " + std::string(name));
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Error::plain(std::string(name) + (folder ? ": not a folder" : ": not a regular file"));
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone)) return sysError("remove " + std::string(name));
    return {};
}

}  // namespace

MaybeError Folder::removeFile(std::string_view name) const {
    if (handle_ == -1) return Error::plain("remove: folder not open");
    if (!plainName(name)) return badName(name);
    return removeEntryAt(handleOf(handle_), name, false);
}

MaybeError Folder::removeEmptyFolder(std::string_view name) const {
    if (handle_ == -1) return Error::plain("remove: folder not open");
    if (!plainName(name)) return badName(name);
    return removeEntryAt(handleOf(handle_), name, true);
}

// Restored files and folders take their folder's inherited access, as any
// file made there does: there are no owner and mode bits to give back.
MaybeError NewFile::setOwnerAndMode(std::int64_t, std::int64_t, std::uint32_t) {
    if (handle_ == -1) return Error::plain("chown: file not open");
    return {};
}

MaybeError Folder::setOwnerAndMode(std::int64_t, std::int64_t, std::uint32_t) const {
    if (handle_ == -1) return Error::plain("chown: folder not open");
    return {};
}

MaybeError Folder::syncFileSystem() const {
    if (handle_ == -1) return Error::plain("sync: folder not open");
    return {};  // a volume's flush needs administrator rights: each file flushed as it finished
}

Result<RandomAccessFile> RandomAccessFile::openForReading(const std::string& path) {
    if (path.empty()) return Error::plain("no such file: " + path);
    auto w = widePath(path);
    if (!w) return Error::plain("open " + path + ": not a valid name");
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("open " + path);
    RandomAccessFile file(valueOf(h));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return sysError("stat " + path);
    if ((tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || GetFileType(h) != FILE_TYPE_DISK)
        return Error::plain(path + ": not a regular file");
    return file;
}

}  // namespace sorvel::platform
