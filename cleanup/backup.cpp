// The zip backup of a category, written with libzip and read back in full
// before anything is deleted.
#include <zip.h>

#include <algorithm>
#include <cstring>

#include "core/format.h"
#include "cleanup/backup.h"
#include "cleanup/deletion.h"
#include "cleanup/walk.h"

namespace sorvel {
namespace {

constexpr const char* kEntryName = "f%d/%s";
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr std::size_t kReadBackBufferBytes = 64 * 1024;

// ---------------------------------------------------------------- writing

// What the entries of one archive share: the list, the way back to each
// file, and the tally of what was copied in.
struct BackupRun {
    const std::vector<Cand>& files;
    FolderCursor cursor;
    int added = 0;
    std::int64_t bytesWritten = 0;
};

// One entry's content. libzip copies it when the archive is finished; the
// file is opened then, through the folders the walk opened, never through a
// link, and only while it is still the file selected.
struct EntrySource {
    BackupRun* run;
    std::size_t index;
    platform::ReadFile file;
    std::int64_t copied = 0;
    bool atEnd = false;
    zip_error_t error{};
};

Result<platform::ReadFile> openSelected(FolderCursor& cursor, const Cand& c) {
    const platform::Folder* dir = c.folder ? cursor.reach(c.folder) : nullptr;
    if (!dir) return Error::plain("the folder of a selected file is gone");
    if (!stillSelected(*dir, c)) return Error::plain("a selected file has changed");
    return dir->openFile(c.name(), c.stamp);
}

zip_int64_t entrySource(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<EntrySource*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN: {
            auto f = openSelected(s->run->cursor, s->run->files[s->index]);
            if (!f) {
                zip_error_set(&s->error, ZIP_ER_OPEN, 0);
                return -1;
            }
            s->file = std::move(*f);
            s->copied = 0;
            s->atEnd = false;
            return 0;
        }
        case ZIP_SOURCE_READ: {
            auto n = s->file.read(static_cast<char*>(data), static_cast<std::size_t>(len));
            if (!n) {
                zip_error_set(&s->error, ZIP_ER_READ, 0);
                return -1;
            }
            if (*n == 0) {
                // Written to while it was copied: the archive would not hold
                // what is deleted.
                if (!s->file.unchanged(s->run->files[s->index].stamp)) {
                    zip_error_set(&s->error, ZIP_ER_READ, 0);
                    return -1;
                }
                s->atEnd = true;
            }
            s->copied += static_cast<std::int64_t>(*n);
            return static_cast<zip_int64_t>(*n);
        }
        case ZIP_SOURCE_CLOSE:
            s->file = platform::ReadFile();
            if (s->atEnd) {
                ++s->run->added;
                s->run->bytesWritten += s->copied;
            }
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(std::max<std::int64_t>(s->run->files[s->index].size, 0));
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE: delete s; return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// ------------------------------------------------- clearing the entry times

// Little-endian fields of the zip headers.
std::uint64_t le(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::size_t kEndBytes = 22, kZip64LocatorBytes = 20, kZip64EndBytes = 56;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kMaxCommentBytes = 0xFFFF;
constexpr std::size_t kLocalTimeAt = 10, kCentralTimeAt = 12;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;

// libzip always stamps entries with a date (it cannot write the zero date);
// the archive carries zero date and time fields, so both copies of the
// fields are cleared once it is written. The CRC does not cover them.
bool clearEntryTimes(const std::string& archive) {
    auto file = platform::RandomAccessFile::open(archive);
    if (!file) return false;
    auto size = file->size();
    if (!size || *size < static_cast<std::int64_t>(kEndBytes)) return false;

    const std::int64_t tailLength = std::min<std::int64_t>(*size, kEndBytes + kMaxCommentBytes);
    std::string tail(static_cast<std::size_t>(tailLength), '\0');
    if (file->readAt(*size - tailLength, tail.data(), tail.size())) return false;
    std::int64_t endAt = -1;
    for (std::int64_t p = tailLength - static_cast<std::int64_t>(kEndBytes); p >= 0; --p) {
        const char* e = tail.data() + p;
        if (le(e, 4) == kEndSig && p + static_cast<std::int64_t>(kEndBytes + le(e + 20, 2)) == tailLength) {
            endAt = p;
            break;
        }
    }
    if (endAt < 0) return false;
    const char* end = tail.data() + endAt;
    std::uint64_t entries = le(end + 10, 2), cdSize = le(end + 12, 4), cdOffset = le(end + 16, 4);
    if (entries == kMax16 || cdSize == kMax32 || cdOffset == kMax32) {
        const std::int64_t locatorAt = *size - tailLength + endAt - static_cast<std::int64_t>(kZip64LocatorBytes);
        if (locatorAt < 0) return false;
        char locator[kZip64LocatorBytes];
        if (file->readAt(locatorAt, locator, sizeof locator) || le(locator, 4) != kZip64LocatorSig) return false;
        char end64[kZip64EndBytes];
        if (file->readAt(static_cast<std::int64_t>(le(locator + 8, 8)), end64, sizeof end64) ||
            le(end64, 4) != kZip64EndSig)
            return false;
        entries = le(end64 + 32, 8);
        cdSize = le(end64 + 40, 8);
        cdOffset = le(end64 + 48, 8);
    }
    if (cdOffset + cdSize > static_cast<std::uint64_t>(*size)) return false;

    std::string cd(static_cast<std::size_t>(cdSize), '\0');
    if (file->readAt(static_cast<std::int64_t>(cdOffset), cd.data(), cd.size())) return false;
    std::uint64_t seen = 0;
    std::size_t pos = 0;
    const char zeros[4] = {0, 0, 0, 0};
    while (pos + kCentralHeaderBytes <= cd.size()) {
        const char* h = cd.data() + pos;
        if (le(h, 4) != kCentralHeaderSig) return false;
        const std::size_t nameLen = le(h + 28, 2), extraLen = le(h + 30, 2), commentLen = le(h + 32, 2);
        if (pos + kCentralHeaderBytes + nameLen + extraLen + commentLen > cd.size()) return false;
        std::uint64_t localAt = le(h + 42, 4);
        if (localAt == kMax32) {
            // The zip64 field holds, in order, whichever of the sizes and the
            // offset did not fit.
            const char* x = h + kCentralHeaderBytes + nameLen;
            const char* xEnd = x + extraLen;
            bool found = false;
            while (x + 4 <= xEnd && !found) {
                const std::size_t id = le(x, 2), len = le(x + 2, 2);
                if (x + 4 + len > xEnd) return false;
                if (id == kZip64ExtraId) {
                    std::size_t at = 4;
                    if (le(h + 24, 4) == kMax32) at += 8;
                    if (le(h + 20, 4) == kMax32) at += 8;
                    if (at + 8 > 4 + len) return false;
                    localAt = le(x + at, 8);
                    found = true;
                }
                x += 4 + len;
            }
            if (!found) return false;
        }
        std::memset(cd.data() + pos + kCentralTimeAt, 0, 4);
        char sig[4];
        if (file->readAt(static_cast<std::int64_t>(localAt), sig, 4) || le(sig, 4) != kLocalHeaderSig) return false;
        if (file->writeAt(static_cast<std::int64_t>(localAt + kLocalTimeAt), std::string_view(zeros, 4))) return false;
        pos += kCentralHeaderBytes + nameLen + extraLen + commentLen;
        ++seen;
    }
    if (seen != entries) return false;
    return !file->writeAt(static_cast<std::int64_t>(cdOffset), cd);
}

}  // namespace

// ---------------------------------------------------------------- public

BackupOutcome backupZip(const std::vector<Cand>& files, const std::string& archivePath) {
    if (archivePath.find('\0') != std::string::npos) return {};
    // libzip keeps the mode of a file that exists and would otherwise give
    // the archive the umask's.
    (void)platform::createNewFile(archivePath, kArchiveMode);
    int openError = 0;
    zip_t* za = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (!za) return {};

    BackupRun run{files, {}, 0, 0};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Cand& c = files[i];
        // Opened here only to learn whether it can be read at all; libzip
        // opens it again, the same checked way, when it copies it in.
        if (!openSelected(run.cursor, c)) continue;
        auto* state = new EntrySource{&run, i, {}, 0, false, {}};
        zip_error_init(&state->error);
        zip_source_t* src = zip_source_function(za, entrySource, state);
        if (!src) {
            delete state;
            continue;
        }
        const std::string name = formatf(kEntryName, static_cast<std::int64_t>(i), c.name());
        const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            zip_source_free(src);
            continue;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel);
    }
    // A failure to finish shows in the read-back, which then cannot open it.
    if (zip_close(za) != 0) zip_discard(za);

    BackupOutcome out{false, run.added};
    if (!clearEntryTimes(archivePath)) return out;
    const ArchiveCheck check = readBackZip(archivePath);
    out.verified = check.intact && check.entries == run.added && check.bytes == run.bytesWritten &&
                   run.added == static_cast<std::int64_t>(files.size());
    return out;
}

ArchiveCheck readBackZip(const std::string& archivePath) {
    if (archivePath.find('\0') != std::string::npos) return {};
    int openError = 0;
    zip_t* za = zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &openError);
    if (!za) return {};
    ArchiveCheck out;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    std::unique_ptr<char[]> buf(new char[kReadBackBufferBytes]);
    bool intact = n >= 0;
    for (zip_int64_t i = 0; intact && i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        zip_file_t* entry = zip_fopen_index(za, index, 0);
        if (zip_stat_index(za, index, 0, &st) != 0 || !entry) {
            if (entry) zip_fclose(entry);
            intact = false;
            break;
        }
        // Reading to the end is what makes libzip compare the CRC-32.
        std::int64_t got = 0;
        for (;;) {
            const zip_int64_t r = zip_fread(entry, buf.get(), kReadBackBufferBytes);
            if (r < 0) {
                intact = false;
                break;
            }
            if (r == 0) break;
            got += r;
        }
        if (zip_fclose(entry) != 0) intact = false;
        if ((st.valid & ZIP_STAT_SIZE) && static_cast<zip_uint64_t>(got) != st.size) intact = false;
        out.bytes += got;
    }
    zip_discard(za);
    out.intact = intact;
    out.entries = n < 0 ? 0 : n;
    return out;
}

}  // namespace sorvel
