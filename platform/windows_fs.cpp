// The Windows implementation of the file-system walk, the lock test and the
// deletion: children are opened relative to their folder's handle without
// following reparse points, and a file is deleted on the very handle whose
// identity was checked.
#include "platform/windows_internal.h"
#include "platform/faults.h"

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace sorvel::platform {

// Where the file or folder of an open handle is now.
Result<RealPlace> placeOfHandle(HANDLE h, const std::string& what);

namespace {

using namespace win;

#ifndef FILE_NON_DIRECTORY_FILE
#define FILE_NON_DIRECTORY_FILE 0x00000040
#endif
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Big enough that one call lists a folder of a few hundred entries.
constexpr DWORD kListBufferBytes = 64 * 1024;

}  // namespace

namespace win {

bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Error badName(std::string_view name) { return Error::plain("not a plain name: " + std::string(name)); }

Error ntError(const std::string& what, long status) { return sysError(what, RtlNtStatusToDosError(status)); }

HANDLE openAt(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG share, ULONG options, LONG* status,
                   ULONG disposition, PSECURITY_DESCRIPTOR security) {
    auto w = wide(name);
    if (!w || w->size() > 32767) {
        *status = static_cast<NTSTATUS>(0xC0000033L);  // STATUS_OBJECT_NAME_INVALID
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING us;
    us.Buffer = w->data();
    us.Length = static_cast<USHORT>(w->size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, security);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    *status = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr,
                           disposition == kOpenExisting ? 0 : FILE_ATTRIBUTE_NORMAL, share, disposition,
                           options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
                           nullptr, 0);
    return *status >= 0 ? h : INVALID_HANDLE_VALUE;
}

}  // namespace win

namespace {

std::int64_t ticksOf(const LARGE_INTEGER& t) { return static_cast<std::int64_t>(t.QuadPart); }

FileId idOf(const FILE_ID_INFO& id) {
    FileId out;
    out.device = id.VolumeSerialNumber;
    std::memcpy(&out.inode, id.FileId.Identifier, 8);
    std::memcpy(&out.inodeHigh, id.FileId.Identifier + 8, 8);
    return out;
}

// What an entry is, from its attributes and reparse tag. Links, junctions
// and mount points are never entered or taken; any other reparse point but a
// deduplicated file (cloud placeholders, app links) is irregular and never
// touched either, since reading it may fetch or run something.
EntryKind kindOf(DWORD attributes, DWORD tag, DWORD fileType) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT) return EntryKind::SymbolicLink;
        if (tag == static_cast<DWORD>(IO_REPARSE_TAG_AF_UNIX)) return EntryKind::Socket;
        if (tag != static_cast<DWORD>(IO_REPARSE_TAG_DEDUP)) return EntryKind::Irregular;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    if (fileType == FILE_TYPE_PIPE) return EntryKind::NamedPipe;
    if (fileType == FILE_TYPE_CHAR) return EntryKind::CharacterDevice;
    return EntryKind::RegularFile;
}

struct HandleInfo {
    EntryInfo info;
    DWORD attributes = 0;
};

// Everything the walk asks of an entry, read from an open handle.
Result<HandleInfo> describe(HANDLE h, const std::string& what) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    FILE_ID_INFO id{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        !GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id))
        return sysError("stat " + what);
    HandleInfo out;
    out.attributes = basic.FileAttributes;
    EntryInfo& info = out.info;
    info.kind = kindOf(basic.FileAttributes, tag.ReparseTag, GetFileType(h));
    info.size = info.kind == EntryKind::Folder ? 0 : static_cast<std::int64_t>(standard.EndOfFile.QuadPart);
    unixTime(ticksOf(basic.LastWriteTime), &info.modifiedSec, &info.modifiedNsec);
    unixTime(ticksOf(basic.ChangeTime), &info.changedSec, &info.changedNsec);
    info.id = idOf(id);
    return out;
}

bool readOnly(const HandleInfo& h) { return (h.attributes & FILE_ATTRIBUTE_READONLY) != 0; }

HANDLE openPath(const std::string& path, DWORD access, DWORD share, bool followLast) {
    auto w = widePath(path);
    if (!w) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(w->c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (followLast ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

}  // namespace

// --------------------------------------------------------------- entry info

Result<EntryInfo> pathInfo(const std::string& path, bool followLinks) {
    if (path.empty()) return Error::plain("no such path: " + path);
    Handle h(openPath(path, FILE_READ_ATTRIBUTES, kShareAll, followLinks));
    if (!h.valid()) return sysError("stat " + path);
    auto d = describe(h.get(), path);
    if (!d) return d.error();
    return d->info;
}

// ----------------------------------------------------------------- ReadFile

ReadFile::ReadFile(ReadFile&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1) CloseHandle(handleOf(handle_));
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

ReadFile::~ReadFile() {
    if (handle_ != -1) CloseHandle(handleOf(handle_));
}

bool ReadFile::unchanged(const FileStamp& expected) const {
    if (handle_ == -1) return false;
    auto d = describe(handleOf(handle_), "file");
    return d && d->info.kind == EntryKind::RegularFile && d->info.stamp() == expected;
}

Result<std::size_t> ReadFile::read(char* buffer, std::size_t n) {
    if (handle_ == -1) return Error::plain("read: file not open");
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::ReadFile(handleOf(handle_), buffer, want, &got, nullptr)) return sysError("read");
    return static_cast<std::size_t>(got);
}

// ------------------------------------------------------------------- Folder

// What the last listing told of each entry: one call for a whole folder
// instead of an open per entry. Every open and every deletion checks the
// entry again on its own handle, so a listing that is out of date can only
// make a file be passed over.
struct Folder::Aside {
    std::unordered_map<std::string, EntryInfo> listed;
    std::shared_ptr<Handle> self;  // a second handle of the folder, for the files held from it
};

Folder::Folder() = default;

Folder::Folder(std::intptr_t h, FileId id, std::uint64_t mount) : handle_(h), id_(id), mount_(mount) {}

Folder::Folder(Folder&& o) noexcept : handle_(o.handle_), id_(o.id_), mount_(o.mount_), aside_(std::move(o.aside_)) {
    o.handle_ = -1;
}

Folder& Folder::operator=(Folder&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1) CloseHandle(handleOf(handle_));
        handle_ = o.handle_;
        id_ = o.id_;
        mount_ = o.mount_;
        aside_ = std::move(o.aside_);
        o.handle_ = -1;
    }
    return *this;
}

Folder::~Folder() {
    if (handle_ != -1) CloseHandle(handleOf(handle_));
}

namespace {
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE;

// An open handle is a folder to walk: a folder, and no link or other reparse point.
MaybeError checkFolder(HANDLE h, const std::string& what, FileId* id) {
    auto d = describe(h, what);
    if (!d) return d.error();
    if (d->info.kind != EntryKind::Folder) return Error::plain(what + ": not a plain folder");
    *id = d->info.id;
    return {};
}
}  // namespace

Result<Folder> Folder::open(const std::string& path, bool followLast) {
    if (path.empty()) return Error::plain("no such folder: " + path);
    // With FILE_FLAG_OPEN_REPARSE_POINT a link opens as itself, and is then
    // refused as no folder.
    Handle h(openPath(path, kFolderAccess | SYNCHRONIZE, kShareAll, followLast));
    if (!h.valid()) return sysError("open " + path);
    FileId id;
    if (auto err = checkFolder(h.get(), path, &id)) return *err;
    return Folder(valueOf(h.release()), id, 0);
}

namespace {

// One entry of a listing, in either of the two forms.
template <class Info>
EntryInfo listedInfo(const Info& e, DWORD tag, const FileId& folder, FileId id) {
    EntryInfo info;
    info.kind = kindOf(e.FileAttributes, tag, FILE_TYPE_DISK);
    info.size = info.kind == EntryKind::Folder ? 0 : static_cast<std::int64_t>(e.EndOfFile.QuadPart);
    unixTime(ticksOf(e.LastWriteTime), &info.modifiedSec, &info.modifiedNsec);
    unixTime(ticksOf(e.ChangeTime), &info.changedSec, &info.changedNsec);
    id.device = folder.device;  // the listing lies on the folder's own volume
    info.id = id;
    return info;
}

}  // namespace

Result<std::vector<std::string>> Folder::list() const {
    if (handle_ == -1) return Error::plain("list: folder not open");
    if (!aside_) aside_ = std::make_unique<Aside>();
    aside_->listed.clear();
    std::vector<std::string> names;
    std::unique_ptr<char[]> buf(new char[kListBufferBytes]);
    // The extended form carries the 128-bit ids that an open handle reports;
    // where the system lacks it (Wine, older file systems) the 64-bit ids of
    // the older form are the same ids.
    bool extended = true, first = true;
    for (;;) {
        const auto cls = extended ? (first ? FileIdExtdDirectoryRestartInfo : FileIdExtdDirectoryInfo)
                                  : (first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo);
        if (!GetFileInformationByHandleEx(handleOf(handle_), cls, buf.get(), kListBufferBytes)) {
            const DWORD err = GetLastError();
            if (err == ERROR_NO_MORE_FILES) break;
            if (extended && first && (err == ERROR_INVALID_PARAMETER || err == ERROR_INVALID_LEVEL || err == ERROR_NOT_SUPPORTED)) {
                extended = false;
                continue;
            }
            aside_->listed.clear();
            return sysError("list", err);
        }
        first = false;
        for (std::size_t off = 0;;) {
            std::wstring_view name;
            EntryInfo info;
            std::size_t next = 0;
            if (extended) {
                const auto* e = reinterpret_cast<const FILE_ID_EXTD_DIR_INFO*>(buf.get() + off);
                name = std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t));
                FileId id;
                std::memcpy(&id.inode, e->FileId.Identifier, 8);
                std::memcpy(&id.inodeHigh, e->FileId.Identifier + 8, 8);
                info = listedInfo(*e, e->ReparsePointTag, id_, id);
                next = e->NextEntryOffset;
            } else {
                const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.get() + off);
                name = std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t));
                FileId id;
                id.inode = static_cast<std::uint64_t>(e->FileId.QuadPart);
                // A reparse point's tag stands where the extended attributes' size would.
                const DWORD tag = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0;
                info = listedInfo(*e, tag, id_, id);
                next = e->NextEntryOffset;
            }
            if (name != L"." && name != L"..") {
                // A name that is not valid UTF-16 has no UTF-8 spelling: it
                // is passed over rather than turned into some other name.
                if (auto n = narrow(name)) {
                    aside_->listed.emplace(*n, info);
                    names.push_back(std::move(*n));
                }
            }
            if (next == 0) break;
            off += next;
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

Result<EntryInfo> Folder::entry(std::string_view name) const {
    if (handle_ == -1) return Error::plain("stat: folder not open");
    if (!plainName(name)) return badName(name);
    if (aside_) {
        if (auto it = aside_->listed.find(std::string(name)); it != aside_->listed.end()) return it->second;
    }
    NTSTATUS st = 0;
    Handle h(openAt(handleOf(handle_), name, FILE_READ_ATTRIBUTES, kShareAll, 0, &st));
    if (!h.valid()) return ntError("stat " + std::string(name), st);
    auto d = describe(h.get(), std::string(name));
    if (!d) return d.error();
    return d->info;
}

Result<Folder> Folder::openFolder(std::string_view name) const {
    if (handle_ == -1) return Error::plain("open: folder not open");
    if (!plainName(name)) return badName(name);
    NTSTATUS st = 0;
    Handle h(openAt(handleOf(handle_), name, kFolderAccess, kShareAll, FILE_DIRECTORY_FILE, &st));
    if (!h.valid()) return ntError("open " + std::string(name), st);
    FileId id;
    if (auto err = checkFolder(h.get(), std::string(name), &id)) return *err;
    return Folder(valueOf(h.release()), id, 0);
}

Result<ReadFile> Folder::openFile(std::string_view name, const FileStamp& expected) const {
    if (handle_ == -1) return Error::plain("open: folder not open");
    if (!plainName(name)) return badName(name);
    NTSTATUS st = 0;
    HANDLE h = openAt(handleOf(handle_), name, FILE_GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      FILE_NON_DIRECTORY_FILE, &st);
    if (h == INVALID_HANDLE_VALUE) return ntError("open " + std::string(name), st);
    ReadFile file(valueOf(h));
    if (!file.unchanged(expected)) return Error::plain(std::string(name) + ": not the selected file");
    return file;
}

bool Folder::isLocked(std::string_view name, const FileStamp& expected) const {
    if (handle_ == -1 || !plainName(name)) return true;
    NTSTATUS st = 0;
    // Share mode 0: refused while anybody else has the file open in any way.
    Handle h(openAt(handleOf(handle_), name, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, FILE_NON_DIRECTORY_FILE, &st));
    if (!h.valid()) return true;
    auto d = describe(h.get(), std::string(name));
    return !d || d->info.kind != EntryKind::RegularFile || d->info.stamp() != expected || readOnly(*d);
}

// Windows deletes on the handle that was judged, and nobody can open a file
// that is held with no sharing: nothing needs to be moved aside or to wait.
struct HeldFile::Impl {
    Handle file;
    std::shared_ptr<Handle> folder;  // the folder it was taken from
    std::string name;
};

HeldFile::HeldFile() = default;
HeldFile::HeldFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

bool HeldFile::ready() const { return true; }

namespace {

constexpr auto kProcessIdsUsingFile = static_cast<FILE_INFORMATION_CLASS>(47);  // FileProcessIdsUsingFileInformation
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
constexpr std::size_t kMostHolders = 4096;  // past that, it is in use all the same
constexpr const char* kHeldElsewhere = ": in use by another program";
constexpr const char* kGoesLater = ": in use by another program; it goes once that program lets go of it";

enum class Holders { OnlyUs, Others, Unknown };

// Whether a program besides ours has the file open, as far as the system
// keeps track of it. An open for attributes alone, which no sharing mode
// keeps out, counts too.
Holders holdersOf(HANDLE h) {
    // A count, then one process id a slot.
    std::vector<ULONG_PTR> ids(1 + 16);
    for (;;) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS st = NtQueryInformationFile(h, &io, ids.data(), static_cast<ULONG>(ids.size() * sizeof(ULONG_PTR)),
                                                   kProcessIdsUsingFile);
        ULONG count = 0;
        std::memcpy(&count, ids.data(), sizeof count);
        if (st == kInfoLengthMismatch || (st >= 0 && count > ids.size() - 1)) {
            if (ids.size() > kMostHolders) return Holders::Others;
            ids.assign(ids.size() * 4, 0);
            continue;
        }
        if (st < 0) return Holders::Unknown;
        const ULONG_PTR self = GetCurrentProcessId();
        for (ULONG i = 0; i < count; ++i)
            if (ids[1 + i] != self) return Holders::Others;
        return Holders::OnlyUs;
    }
}

// Deletes a held file on its own handle. Where the system has it, with POSIX
// semantics: the name goes at once, even while another program keeps the
// file open. Elsewhere the file goes when the last handle to it closes,
// whoever holds that: while another program has it open, for its attributes
// alone say, the deletion is called off, or the file would go when that
// program lets go of it, long after it was counted as kept.
MaybeError deleteOnHandle(Handle& file, HANDLE folder, const std::string& name) {
    FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (SetFileInformationByHandle(file.get(), FileDispositionInfoEx, &posix, sizeof posix)) {
        file.reset();
        return {};
    }
    FILE_DISPOSITION_INFO classic{TRUE};
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &classic, sizeof classic)) {
        const DWORD err = GetLastError();
        file.reset();
        return sysError("remove " + name, err);
    }
    // Once the deletion is pending nobody can open the file any more, so
    // that nobody can come between this look and our close. A test's failure
    // point gives the answer where the system has none to give (Wine).
    if (injected(faults::kInUse, name) || holdersOf(file.get()) == Holders::Others) {
        FILE_DISPOSITION_INFO keep{FALSE};
        const bool kept = SetFileInformationByHandle(file.get(), FileDispositionInfo, &keep, sizeof keep) != 0;
        file.reset();
        return Error::plain(name + (kept ? kHeldElsewhere : kGoesLater));
    }
    file.reset();
    if (!folder) return {};
    // Where the system cannot tell who has the file open, the name that
    // stays tells it afterwards.
    NTSTATUS st = 0;
    Handle still(openAt(folder, name, FILE_READ_ATTRIBUTES, kShareAll, 0, &st));
    // STATUS_OBJECT_NAME_NOT_FOUND: the name has gone with the file.
    if (!still.valid() && st == static_cast<NTSTATUS>(0xC0000034L)) return {};
    return Error::plain(name + kGoesLater);
}

}  // namespace

MaybeError HeldFile::finish() {
    if (!impl_ || !impl_->file.valid()) return Error::plain("delete: the file is not held");
    return deleteOnHandle(impl_->file, impl_->folder ? impl_->folder->get() : nullptr, impl_->name);
}

bool HeldFile::putBack() {
    if (!impl_ || !impl_->file.valid()) return false;
    impl_->file.reset();  // it never moved: letting go is putting back
    return true;
}

Result<RealPlace> HeldFile::folderPlace() const {
    if (!impl_ || !impl_->folder) return Error::plain("place: the file is not held");
    return placeOfHandle(impl_->folder->get(), impl_->name);
}

std::uintptr_t HeldFile::folderToken() const {
    return impl_ && impl_->folder ? reinterpret_cast<std::uintptr_t>(impl_->folder.get()) : 0;
}

HoldOutcome Folder::hold(std::string_view name, const FileStamp& expected) const {
    HoldOutcome out;
    auto refuse = [&](HoldRefusal r, std::string why) {
        out.refusal = r;
        out.why = std::move(why);
        return std::move(out);
    };
    if (handle_ == -1) return refuse(HoldRefusal::Failed, "hold: folder not open");
    if (!plainName(name)) return refuse(HoldRefusal::NotSelected, badName(name).text());
    const std::string n(name);
    NTSTATUS st = 0;
    // Opened with no sharing: while the handle lasts nobody else has the
    // file open, and nobody else can open it. The file judged is the file
    // that goes, on this same handle.
    Handle h(openAt(handleOf(handle_), name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_DATA, 0, FILE_NON_DIRECTORY_FILE,
                    &st));
    if (!h.valid()) {
        // STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND
        const bool gone = st == static_cast<NTSTATUS>(0xC0000034L) || st == static_cast<NTSTATUS>(0xC000003AL);
        return refuse(gone ? HoldRefusal::NotSelected : HoldRefusal::InUse, ntError("open " + n, st).text());
    }
    auto d = describe(h.get(), n);
    if (!d || d->info.kind != EntryKind::RegularFile || d->info.stamp() != expected)
        return refuse(HoldRefusal::NotSelected, n + ": not the selected file");
    if (readOnly(*d)) return refuse(HoldRefusal::InUse, n + ": read-only");
    if (!aside_) aside_ = std::make_shared<Aside>();
    if (!aside_->self) {
        HANDLE dup = INVALID_HANDLE_VALUE;
        if (!DuplicateHandle(GetCurrentProcess(), handleOf(handle_), GetCurrentProcess(), &dup, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return refuse(HoldRefusal::Failed, sysError("hold " + n).text());
        aside_->self = std::make_shared<Handle>(dup);
    }
    auto impl = std::make_unique<HeldFile::Impl>();
    impl->file = std::move(h);
    impl->folder = aside_->self;
    impl->name = n;
    out.file = HeldFile(std::move(impl));
    return out;
}

Result<RealPlace> Folder::place() const {
    if (handle_ == -1) return Error::plain("place: folder not open");
    return placeOfHandle(handleOf(handle_), "folder");
}

// Nothing is ever set aside here.
bool Folder::isSetAsideFolder(std::string_view) { return false; }

void noteSetAsideFoldersIn(const std::string&) {}

SetAsideRecovery Folder::recoverSetAside(std::string_view) const { return {}; }

// ---------------------------------------------------------------- lock test

bool isLocked(const std::string& path) {
    auto w = widePath(path);
    if (path.empty() || !w) return true;
    Handle h(CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return true;
    auto d = describe(h.get(), path);
    return !d || d->info.kind != EntryKind::RegularFile;
}

// --------------------------------------------------------- RandomAccessFile

RandomAccessFile::RandomAccessFile(RandomAccessFile&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1) CloseHandle(handleOf(handle_));
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

RandomAccessFile::~RandomAccessFile() {
    if (handle_ != -1) CloseHandle(handleOf(handle_));
}

Result<RandomAccessFile> RandomAccessFile::open(const std::string& path) {
    if (path.empty()) return Error::plain("no such file: " + path);
    auto w = widePath(path);
    if (!w) return Error::plain("open " + path + ": not a valid name");
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("open " + path);
    RandomAccessFile file(valueOf(h));
    auto d = describe(h, path);
    if (!d) return d.error();
    if (d->info.kind != EntryKind::RegularFile) return Error::plain(path + ": not a regular file");
    return file;
}

Result<std::int64_t> RandomAccessFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handleOf(handle_), &size)) return sysError("stat");
    return static_cast<std::int64_t>(size.QuadPart);
}

namespace {
OVERLAPPED at(std::int64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xffffffff);
    o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return o;
}
}  // namespace

MaybeError RandomAccessFile::readAt(std::int64_t offset, char* buffer, std::size_t n) const {
    while (n > 0) {
        OVERLAPPED o = at(offset);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        if (!::ReadFile(handleOf(handle_), buffer, want, &got, &o)) {
            if (GetLastError() == ERROR_HANDLE_EOF) return Error::plain("read: unexpected end of file");
            return sysError("read");
        }
        if (got == 0) return Error::plain("read: unexpected end of file");
        buffer += got;
        offset += got;
        n -= got;
    }
    return {};
}

MaybeError RandomAccessFile::writeAt(std::int64_t offset, std::string_view data) const {
    while (!data.empty()) {
        OVERLAPPED o = at(offset);
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(handleOf(handle_), data.data(), want, &put, &o)) return sysError("write");
        offset += put;
        data.remove_prefix(put);
    }
    return {};
}

// ------------------------------------------------------------ real place

namespace {

// The account that owns an entry: the user, the administrators, the system
// and the installer service are trusted with it (a link to follow, say);
// anybody else is not.
bool trustedOwner(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
            ERROR_SUCCESS ||
        !owner) {
        if (sd) LocalFree(sd);
        return false;
    }
    bool trusted = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
    wchar_t* text = nullptr;
    if (!trusted && ConvertSidToStringSidW(owner, &text)) {
        const std::wstring t = text;
        LocalFree(text);
        static const std::wstring kInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
        trusted = (!userSid().empty() && t == userSid()) || t == kInstaller;
    }
    LocalFree(sd);
    return trusted;
}

// A path's root ("C:\", "\\server\share\", "\\?\Volume{...}\") and the
// names below it.
bool splitRoot(const std::string& path, std::string* root, std::deque<std::string>* names) {
    std::string p = path;
    for (char& c : p)
        if (c == '/') c = '\\';
    std::size_t end = 0;
    if (p.starts_with("\\\\?\\UNC\\")) p = "\\\\" + p.substr(8);
    else if (p.starts_with("\\\\?\\") && p.size() > 6 && p[5] == ':') p = p.substr(4);
    if (p.size() >= 3 && p[1] == ':' && p[2] == '\\') {
        end = 3;
    } else if (p.starts_with("\\\\?\\")) {
        end = p.find('\\', 4);
        if (end == std::string::npos) return false;
        ++end;
    } else if (p.starts_with("\\\\")) {
        const std::size_t server = p.find('\\', 2);
        if (server == std::string::npos || server == 2) return false;
        const std::size_t share = p.find('\\', server + 1);
        end = share == std::string::npos ? p.size() : share + 1;
        if (end - server < 2) return false;
    } else {
        return false;
    }
    *root = p.substr(0, end);
    if (root->back() != '\\') *root += '\\';
    std::deque<std::string> out;
    for (std::size_t i = end; i < p.size();) {
        std::size_t j = p.find('\\', i);
        if (j == std::string::npos) j = p.size();
        if (j > i && p.compare(i, j - i, ".") != 0) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    names->insert(names->begin(), out.begin(), out.end());
    return true;
}

struct LinkTarget {
    std::string path;
    bool relative = false;  // to the folder that holds the link
};

// What a link or junction points at, read from its own handle.
std::optional<LinkTarget> linkTarget(HANDLE h) {
    std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) ||
        got < 16)
        return std::nullopt;
    ULONG tag = 0;
    USHORT offset = 0, length = 0;
    std::memcpy(&tag, buf.data(), 4);
    std::memcpy(&offset, buf.data() + 8, 2);
    std::memcpy(&length, buf.data() + 10, 2);
    std::size_t names = 16;
    ULONG flags = 0;
    if (tag == IO_REPARSE_TAG_SYMLINK) {
        if (got < 20) return std::nullopt;
        std::memcpy(&flags, buf.data() + 16, 4);
        names = 20;
    } else if (tag != IO_REPARSE_TAG_MOUNT_POINT) {
        return std::nullopt;
    }
    if (names + offset + length > got) return std::nullopt;
    std::wstring target(length / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), buf.data() + names + offset, target.size() * sizeof(wchar_t));
    LinkTarget out;
    out.relative = tag == IO_REPARSE_TAG_SYMLINK && (flags & 1) != 0;  // SYMLINK_FLAG_RELATIVE
    if (!out.relative) {
        // The system's own names: "\??\C:\x", "\??\UNC\server\share", "\??\Volume{...}\".
        if (target.starts_with(L"\\??\\UNC\\")) target = L"\\\\" + target.substr(8);
        else if (target.starts_with(L"\\??\\") && target.size() > 5 && target[5] == L':') target = target.substr(4);
        else if (target.starts_with(L"\\??\\")) target = L"\\\\?\\" + target.substr(4);
        else return std::nullopt;
    }
    auto text = narrow(target);
    if (!text) return std::nullopt;
    out.path = *text;
    return out;
}

// The way to `path`, every element opened on the handle of the one before
// and judged on its own handle, the handle then used to go on: a link is
// read and its owner looked at on the very handle that the walk follows, so
// that nothing swapped in meanwhile is passed. A link's owner that cannot be
// looked at counts as foreign. Errors name no path.
Result<Handle> walkTo(const std::string& path, bool* foreign) {
    constexpr int kMostLinks = 63;  // as many as the system follows itself
    std::string root;
    std::deque<std::string> names;
    if (!splitRoot(path, &root, &names)) return Error::plain("not an absolute path");
    int links = 0;
    for (;;) {
        auto w = widePath(root);
        if (!w) return Error::plain("not a valid name");
        Handle at(CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr));
        if (!at.valid()) return Error::plain(errorText(GetLastError()));
        std::vector<Handle> above;  // for ".."
        bool restart = false;
        while (!names.empty() && !restart) {
            const std::string name = names.front();
            names.pop_front();
            if (name == "..") {
                if (!above.empty()) {
                    at = std::move(above.back());
                    above.pop_back();
                }
                continue;
            }
            if (!plainName(name)) return Error::plain("not a plain name");
            NTSTATUS st = 0;
            Handle next(openAt(at.get(), name, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, 0, &st));
            bool ownerReadable = true;
            if (!next.valid()) {
                next = Handle(openAt(at.get(), name, FILE_READ_ATTRIBUTES, kShareAll, 0, &st));
                ownerReadable = false;
            }
            if (!next.valid()) return Error::plain(errorText(RtlNtStatusToDosError(st)));
            // Only what the element is; the rest is read once, at the end.
            FILE_ATTRIBUTE_TAG_INFO tag{};
            if (!GetFileInformationByHandleEx(next.get(), FileAttributeTagInfo, &tag, sizeof tag))
                return Error::plain("cannot tell what an element of the way is");
            const EntryKind kind = kindOf(tag.FileAttributes, tag.ReparseTag, FILE_TYPE_DISK);
            if (kind == EntryKind::SymbolicLink) {
                if (++links > kMostLinks) return Error::plain("too many links on the way");
                if (!ownerReadable || !trustedOwner(next.get())) *foreign = true;
                auto target = linkTarget(next.get());
                if (!target) return Error::plain("a link on the way cannot be read");
                if (target->relative) {
                    std::deque<std::string> more;
                    std::string t = target->path;
                    for (std::size_t i = 0; i <= t.size();) {
                        std::size_t j = t.find_first_of("\\/", i);
                        if (j == std::string::npos) j = t.size();
                        if (j > i && t.compare(i, j - i, ".") != 0) more.push_back(t.substr(i, j - i));
                        i = j + 1;
                    }
                    names.insert(names.begin(), more.begin(), more.end());
                } else {
                    if (!splitRoot(target->path, &root, &names)) return Error::plain("a link on the way leads nowhere");
                    restart = true;
                }
                continue;
            }
            if (!names.empty() && kind != EntryKind::Folder && kind != EntryKind::Irregular)
                return Error::plain(errorText(ERROR_DIRECTORY));
            above.push_back(std::move(at));
            at = std::move(next);
        }
        if (!restart) return at;
    }
}

}  // namespace

Result<RealPlace> realPlace(const std::string& path) {
    if (!isAbsolutePath(path)) return Error::plain("not an absolute path");
    // A path that leads nowhere fails in one call, before the walk.
    if (!Handle(openPath(path, FILE_READ_ATTRIBUTES, kShareAll, true)).valid()) return Error::plain(errorText(GetLastError()));
    bool foreign = false;
    auto h = walkTo(path, &foreign);
    if (!h) return h.error();
    auto place = placeOfHandle(h->get(), "the folder");
    if (place) place->foreignLink = foreign;
    return place;
}

// ------------------------------------------------------------------ owners

namespace {

// The owner is read on a handle of its own, so the id tells that it is the
// entry whose kind was seen, not one put in its place meanwhile.
bool seenAndTrusted(HANDLE h, const EntryInfo& info) {
    FILE_ID_INFO id{};
    if (!GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id) || idOf(id) != info.id) return false;
    return trustedOwner(h);
}

}  // namespace

bool ownedByUserOrAdmins(const std::string& path, const EntryInfo& info) {
    Handle h(openPath(path, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, false));
    return h.valid() && seenAndTrusted(h.get(), info);
}

bool Folder::entryOwnedByUserOrAdmins(std::string_view name, const EntryInfo& info) const {
    if (handle_ == -1 || !plainName(name)) return false;
    NTSTATUS st = 0;
    Handle h(openAt(handleOf(handle_), name, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, 0, &st));
    return h.valid() && seenAndTrusted(h.get(), info);
}

namespace {

// The path of an open handle, "\\?\" form and all; empty when it cannot be told.
std::wstring finalPathOf(HANDLE h) {
    std::wstring buf(512, L'\0');
    for (int tries = 0; tries < 3; ++tries) {
        const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
        if (n == 0) break;
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n + 1);
    }
    // Some systems (Wine) stop at MAX_PATH there: the path below the volume's
    // root then goes on the drive letter of that volume.
    std::vector<char> info(sizeof(FILE_NAME_INFO) + 65536);
    DWORD serial = 0;
    if (!GetFileInformationByHandleEx(h, FileNameInfo, info.data(), static_cast<DWORD>(info.size())) ||
        !GetVolumeInformationByHandleW(h, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return {};
    const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(info.data());
    const std::wstring below(name->FileName, name->FileNameLength / sizeof(wchar_t));
    const DWORD drives = GetLogicalDrives();
    for (int d = 0; d < 26; ++d) {
        if (!(drives & (1u << d))) continue;
        const std::wstring root = std::wstring(1, static_cast<wchar_t>(L'A' + d)) + L":\\";
        DWORD s = 0;
        if (GetDriveTypeW(root.c_str()) == DRIVE_FIXED && GetVolumeInformationW(root.c_str(), nullptr, 0, &s, nullptr, nullptr, nullptr, 0) &&
            s == serial)
            return L"\\\\?\\" + root.substr(0, 2) + below;
    }
    return {};
}

}  // namespace

Result<RealPlace> placeOfHandle(HANDLE h, const std::string& what) {
    std::wstring buf = finalPathOf(h);
    if (buf.empty()) return sysError("resolve " + what);
    const bool share = buf.starts_with(L"\\\\?\\UNC\\") || (buf.starts_with(L"\\\\") && !buf.starts_with(L"\\\\?\\"));
    if (buf.starts_with(L"\\\\?\\UNC\\")) buf = L"\\\\" + buf.substr(8);
    else if (buf.starts_with(L"\\\\?\\")) buf = buf.substr(4);
    auto resolved = narrow(buf);
    if (!resolved) return Error::plain("resolve " + what + ": the name is not valid text");
    auto d = describe(h, what);
    if (!d) return d.error();
    RealPlace place;
    place.path = *resolved;
    place.id = d->info.id;
    // The volume by its serial number, the place by its path below the
    // volume's root: a drive reached under two letters is still one volume.
    char serial[32];
    std::snprintf(serial, sizeof serial, "volume %016llx", static_cast<unsigned long long>(place.id.device));
    place.volume = serial;
    std::size_t root = 0;
    if (place.path.size() >= 2 && place.path[1] == ':') root = 2;
    else if (place.path.starts_with("\\\\")) {
        const auto server = place.path.find('\\', 2);
        const auto shareEnd = server == std::string::npos ? std::string::npos : place.path.find('\\', server + 1);
        root = shareEnd == std::string::npos ? place.path.size() : shareEnd;
    }
    place.inVolume = root < place.path.size() ? place.path.substr(root) : std::string("\\");
    place.volumeKnown = true;
    // A share, or a drive letter that stands for one: another machine
    // answers for what is open there.
    if (share) {
        place.unreliableKind = "network share";
    } else if (root == 2) {
        const std::wstring drive = std::wstring(buf.substr(0, 2)) + L"\\";
        if (GetDriveTypeW(drive.c_str()) == DRIVE_REMOTE) place.unreliableKind = "network share";
    }
    return place;
}

// ------------------------------------------------------- special locations

namespace {
std::string systemDrive() {
    std::string d = getEnv("SystemDrive");
    return d.empty() ? std::string("C:") : d;
}
}  // namespace

std::string hibernationFile() { return systemDrive() + "\\hiberfil.sys"; }

std::string recycleBinFolder() { return systemDrive() + "\\$Recycle.Bin"; }

}  // namespace sorvel::platform
