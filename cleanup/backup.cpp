// The zip backup of a category. The records are written here, so that the
// archive goes into a file of our own that stays held and is flushed before
// it is named, with zero entry times from the start, and with the entries
// deflated on several tasks at once (a long file too, piece by piece, as
// one Deflate stream). It is read back with libzip: a second, independent
// reading of every record and every byte.
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/clock.h"
#include "core/format.h"
#include "cleanup/backup.h"
#include "cleanup/zip_records.h"
#include "cleanup/deletion.h"
#include "core/utf8.h"
#include "cleanup/walk.h"

namespace sorvel {
namespace {

constexpr const char* kEntryName = "f%d/%s";
constexpr const char* kArchiveName = "%s-%s.zip";
// Used only when that name is taken: an archive already written is never
// replaced, since the files it holds may be gone.
constexpr const char* kArchiveNameAgain = "%s-%s-%d.zip";
constexpr int kMaxArchiveNameTries = 100;
constexpr const char* kArchiveStamp = "%04d%02d%02d-%02d%02d%02d";

// Our temporary archives: the prefix, random hex digits, the suffix.
constexpr std::string_view kTempPrefix = ".sorvel-archive-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempRandomBytes = 8;
constexpr int kMaxTempNameTries = 8;

constexpr int kDeflateLevel = 6;
constexpr int kDeflateMemLevel = 8;
constexpr std::size_t kHistoryBytes = 32 * 1024;  // how far back Deflate matches reach
// Random bytes come to 7.99 and more over a piece; text and most binaries to
// well under 7.
constexpr double kIncompressibleBitsPerByte = 7.97;
constexpr std::size_t kMinSampleBytes = 16 * 1024;
constexpr std::size_t kWriteBufferBytes = 1024 * 1024;
constexpr std::size_t kReadBackBufferBytes = 64 * 1024;

// ----------------------------------------------------------- zip records

using namespace zip_records;
// Files from this size on get 64-bit sizes in their local header from the
// start: the compressed size may pass 4 GiB a little above the input's.
constexpr std::uint64_t kZip64From = 0xF0000000;

void put16(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 2; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put32(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t capped(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

// One entry as written, and as the read-back must find it.
struct EntryRecord {
    std::string name;
    bool zip64Local = false;
    std::uint64_t offset = 0;  // of its local header
    std::uint64_t compressed = 0, size = 0;
    std::uint32_t crc = 0;
};

// A name beyond ASCII that is valid UTF-8 says so; any other keeps its
// bytes, which readers take in the old DOS code page.
std::uint16_t nameFlags(std::string_view name) {
    bool ascii = true;
    for (std::size_t at = 0; at < name.size();) {
        const utf8::Rune r = utf8::decode(name.substr(at));
        if (r.value >= utf8::kInvalidBase) return 0;
        if (r.value >= 0x80) ascii = false;
        at += r.length;
    }
    return ascii ? 0 : kFlagUtf8Name;
}

std::string localHeader(const EntryRecord& e) {
    std::string h;
    put32(h, kLocalHeaderSig);
    put16(h, e.zip64Local ? kVersionZip64 : kVersionDeflate);
    put16(h, nameFlags(e.name));
    put16(h, kMethodDeflate);
    put32(h, 0);  // date and time: none
    put32(h, e.crc);
    put32(h, e.zip64Local ? kMax32 : e.compressed);
    put32(h, e.zip64Local ? kMax32 : e.size);
    put16(h, e.name.size());
    put16(h, e.zip64Local ? 20 : 0);
    h += e.name;
    if (e.zip64Local) {
        put16(h, kZip64ExtraId);
        put16(h, 16);
        put64(h, e.size);
        put64(h, e.compressed);
    }
    return h;
}

std::string centralHeader(const EntryRecord& e) {
    std::string extra;
    if (e.size >= kMax32) put64(extra, e.size);
    if (e.compressed >= kMax32) put64(extra, e.compressed);
    if (e.offset >= kMax32) put64(extra, e.offset);
    const bool zip64 = !extra.empty() || e.zip64Local;
    std::string h;
    put32(h, kCentralHeaderSig);
    put16(h, zip64 ? kVersionZip64 : kVersionDeflate);  // made by: MS-DOS, so no host attributes are read
    put16(h, zip64 ? kVersionZip64 : kVersionDeflate);
    put16(h, nameFlags(e.name));
    put16(h, kMethodDeflate);
    put32(h, 0);
    put32(h, e.crc);
    put32(h, capped(e.compressed));
    put32(h, capped(e.size));
    put16(h, e.name.size());
    put16(h, extra.empty() ? 0 : extra.size() + 4);
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, 0);  // external attributes
    put32(h, capped(e.offset));
    h += e.name;
    if (!extra.empty()) {
        put16(h, kZip64ExtraId);
        put16(h, extra.size());
        h += extra;
    }
    return h;
}

std::string endRecords(std::uint64_t entries, std::uint64_t cdOffset, std::uint64_t cdSize) {
    std::string r;
    if (entries >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32) {
        const std::uint64_t end64At = cdOffset + cdSize;
        put32(r, kZip64EndSig);
        put64(r, 44);  // the record's size after this field
        put16(r, kVersionZip64);
        put16(r, kVersionZip64);
        put32(r, 0);
        put32(r, 0);
        put64(r, entries);
        put64(r, entries);
        put64(r, cdSize);
        put64(r, cdOffset);
        put32(r, kZip64LocatorSig);
        put32(r, 0);
        put64(r, end64At);
        put32(r, 1);
    }
    put32(r, kEndSig);
    put16(r, 0);
    put16(r, 0);
    put16(r, std::min<std::uint64_t>(entries, kMax16));
    put16(r, std::min<std::uint64_t>(entries, kMax16));
    put32(r, capped(cdSize));
    put32(r, capped(cdOffset));
    put16(r, 0);  // no comment
    return r;
}

// --------------------------------------------------- deflating in pieces

// A piece of one file: deflated on its own, with the bytes before it as the
// history its matches may reach into, and ended on a byte boundary (a sync
// flush), so that the pieces of a file, one after another, are one Deflate
// stream.
struct Piece {
    std::size_t entry = 0;
    bool first = false, last = false;
    std::string input, history, output;
    std::uint32_t crc = 0;
    bool ok = false;
};

// Bytes spread this evenly over all 256 values are compressed media or
// archives, or random: searching them for matches costs most of a backup's
// time and finds nothing, and Deflate's stored blocks hold them as well.
bool incompressible(std::string_view data) {
    if (data.size() < kMinSampleBytes) return false;
    std::size_t counts[256] = {};
    for (unsigned char c : data) ++counts[c];
    double bits = 0;
    const double n = static_cast<double>(data.size());
    for (std::size_t k : counts)
        if (k) bits -= static_cast<double>(k) / n * std::log2(static_cast<double>(k) / n);
    return bits > kIncompressibleBitsPerByte;
}

bool deflatePiece(Piece& p, z_stream& z) {
    if (deflateReset(&z) != Z_OK) return false;
    const int level = incompressible(p.input) ? Z_NO_COMPRESSION : kDeflateLevel;
    if (deflateParams(&z, level, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    if (!p.history.empty() &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(p.history.data()),
                             static_cast<uInt>(p.history.size())) != Z_OK)
        return false;
    // The bound is for a finished stream; a sync flush adds a few bytes.
    p.output.resize(deflateBound(&z, static_cast<uLong>(p.input.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(p.input.data());
    z.avail_in = static_cast<uInt>(p.input.size());
    std::size_t used = 0;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(p.output.data() + used);
        z.avail_out = static_cast<uInt>(p.output.size() - used);
        const int rc = deflate(&z, p.last ? Z_FINISH : Z_SYNC_FLUSH);
        used = p.output.size() - z.avail_out;
        if (rc == Z_STREAM_ERROR) return false;
        if (p.last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
        p.output.resize(p.output.size() * 2);
    }
    p.output.resize(used);
    p.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(p.input.data()),
                                             static_cast<uInt>(p.input.size())));
    return true;
}

// The tasks that deflate pieces; the pieces come back in any order, and the
// writer waits for each in its own order.
class DeflatePool {
public:
    DeflatePool() {
        for (int i = 0; i < kBackupTasks; ++i) {
            try {
                tasks_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                break;  // fewer tasks, or none: the writer deflates itself
            }
        }
    }
    ~DeflatePool() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& t : tasks_) t.join();
    }
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    void submit(Piece* p) {
        if (tasks_.empty()) {
            finishPiece(*p, ownStream());
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            queue_.push_back(p);
        }
        work_.notify_one();
    }
    void wait(const Piece* p) {
        std::unique_lock<std::mutex> lock(m_);
        finished_.wait(lock, [&] { return done_.count(p) != 0 || tasks_.empty(); });
        done_.erase(p);
    }

private:
    struct Stream {
        z_stream z{};
        bool ready = false;
        Stream() {
            ready = deflateInit2(&z, kDeflateLevel, Z_DEFLATED, kRawDeflateBits, kDeflateMemLevel,
                                 Z_DEFAULT_STRATEGY) == Z_OK;
        }
        ~Stream() {
            if (ready) deflateEnd(&z);
        }
    };
    static void finishPiece(Piece& p, Stream& s) {
        try {
            p.ok = s.ready && deflatePiece(p, s.z);
        } catch (const std::bad_alloc&) {
            p.ok = false;  // a failed backup, not the end of the process
        }
    }
    Stream& ownStream() {
        if (!own_) own_ = std::make_unique<Stream>();
        return *own_;
    }
    void run() {
        Stream stream;
        for (;;) {
            Piece* p = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_);
                work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                p = queue_.front();
                queue_.pop_front();
            }
            finishPiece(*p, stream);
            {
                std::lock_guard<std::mutex> lock(m_);
                done_.insert(p);
            }
            finished_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable work_, finished_;
    std::deque<Piece*> queue_;
    struct PtrHash {
        std::size_t operator()(const Piece* p) const { return std::hash<const void*>()(p); }
    };
    std::unordered_set<const Piece*, PtrHash> done_;
    bool stopping_ = false;
    std::vector<std::thread> tasks_;
    std::unique_ptr<Stream> own_;
};

// ---------------------------------------------------------------- writing

// The archive's bytes, gathered into large writes.
class ArchiveWriter {
public:
    explicit ArchiveWriter(platform::ArchiveFile& file) : file_(file) {}
    std::uint64_t offset() const { return offset_; }
    bool put(std::string_view data) {
        buffer_ += data;
        offset_ += data.size();
        return buffer_.size() < kWriteBufferBytes || flush();
    }
    bool patch(std::uint64_t at, std::string_view data) {
        return flush() && !file_.writeAt(static_cast<std::int64_t>(at), data);
    }
    bool flush() {
        if (buffer_.empty()) return true;
        const bool ok = !file_.append(buffer_);
        buffer_.clear();
        return ok;
    }

private:
    platform::ArchiveFile& file_;
    std::string buffer_;
    std::uint64_t offset_ = 0;
};

Result<platform::ReadFile> openSelected(FolderCursor& cursor, const Cand& c) {
    const platform::Folder* dir = c.folder ? cursor.reach(c.folder) : nullptr;
    if (!dir) return Error::plain("the folder of a selected file is gone");
    if (!stillSelected(*dir, c)) return Error::plain("a selected file has changed");
    return dir->openFile(c.name, c.stamp);
}

// Fills the buffer from the file: short only at the file's end.
Result<std::size_t> readFull(platform::ReadFile& f, char* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = f.read(buffer + got, n - got);
        if (!r) return r.error();
        if (*r == 0) break;
        got += *r;
    }
    return got;
}

struct Written {
    bool complete = false;  // every file went in and the archive is finished
    int added = 0;
    int renamed = 0;
    std::vector<EntryRecord> entries;
};

// Reads the files one after another in pieces, hands the pieces to the
// deflate tasks and writes them back in list order, with at most
// kBackupPiecesInFlight read and not yet written.
Written writeEntries(const CandList& files, platform::ArchiveFile& file) {
    Written out;
    ArchiveWriter w(file);
    // The pieces outlive the tasks that may still be deflating them.
    std::deque<std::unique_ptr<Piece>> inFlight;
    DeflatePool pool;
    bool failed = false;

    auto retireOldest = [&] {
        std::unique_ptr<Piece> p = std::move(inFlight.front());
        inFlight.pop_front();
        pool.wait(p.get());
        if (failed) return;
        if (!p->ok) {
            failed = true;
            return;
        }
        EntryRecord& e = out.entries[p->entry];
        const std::uint64_t inputSize = p->input.size();
        if (p->first) {
            e.offset = w.offset();
            e.crc = p->crc;
            e.compressed = p->output.size();
            e.size = inputSize;
            if (!w.put(localHeader(e))) failed = true;  // final values when this piece is the whole file
        } else {
            e.crc = static_cast<std::uint32_t>(crc32_combine(e.crc, p->crc, static_cast<z_off_t>(inputSize)));
            e.compressed += p->output.size();
            e.size += inputSize;
        }
        if (!failed && !w.put(p->output)) failed = true;
        if (failed || !p->last) return;
        if (!e.zip64Local && (e.compressed >= kMax32 || e.size >= kMax32)) {
            failed = true;  // grew past what its header can say
            return;
        }
        // A header written before the entry's end lacks its CRC-32 and
        // sizes; a zip64 one has its sizes in the extra field after the name.
        if (!p->first) {
            std::string crc, sizes;
            put32(crc, e.crc);
            if (e.zip64Local) {
                put64(sizes, e.size);
                put64(sizes, e.compressed);
            } else {
                put32(sizes, e.compressed);
                put32(sizes, e.size);
            }
            const std::uint64_t sizesAt =
                e.zip64Local ? e.offset + kLocalHeaderBytes + e.name.size() + 4 : e.offset + kLocalCrcAt + 4;
            if (!w.patch(e.offset + kLocalCrcAt, crc) || !w.patch(sizesAt, sizes)) failed = true;
        }
        if (!failed) ++out.added;
    };
    auto send = [&](std::unique_ptr<Piece> p) {
        Piece* raw = p.get();
        inFlight.push_back(std::move(p));
        pool.submit(raw);
        while (!failed && inFlight.size() >= kBackupPiecesInFlight) retireOldest();
    };

    FolderCursor cursor;
    for (std::size_t i = 0; i < files.size() && !failed; ++i) {
        const Cand& c = files[i];
        auto f = openSelected(cursor, c);
        if (!f) break;  // the backup lacks a file: no use writing the rest
        EntryRecord e;
        const std::string own(c.name);
        const std::string safe = windowsSafeName(own);
        if (safe != own) ++out.renamed;
        e.name = formatf(kEntryName, static_cast<std::int64_t>(i), safe);
        e.zip64Local = static_cast<std::uint64_t>(std::max<std::int64_t>(c.size(), 0)) >= kZip64From;
        out.entries.push_back(std::move(e));
        const std::size_t index = out.entries.size() - 1;

        std::string history;
        std::int64_t copied = 0;
        for (bool first = true; !failed; first = false) {
            auto p = std::make_unique<Piece>();
            p->entry = index;
            p->first = first;
            p->input.resize(kBackupPieceBytes);
            auto got = readFull(*f, p->input.data(), p->input.size());
            if (!got) {
                failed = true;
                break;
            }
            p->input.resize(*got);
            copied += static_cast<std::int64_t>(*got);
            p->last = *got < kBackupPieceBytes;
            if (p->last && !(copied == c.size() && f->unchanged(c.stamp))) {
                // Written to while it was copied: the archive would not hold
                // what is deleted.
                failed = true;
                break;
            }
            // A piece is longer than the history, so the next one's history
            // lies wholly in this one.
            p->history = std::move(history);
            const std::size_t keep = std::min(kHistoryBytes, p->input.size());
            history.assign(p->input, p->input.size() - keep, keep);
            const bool last = p->last;
            send(std::move(p));
            if (last) break;
        }
    }
    while (!inFlight.empty()) retireOldest();
    if (failed || out.added != static_cast<int>(files.size())) return out;

    const std::uint64_t cdOffset = w.offset();
    for (const EntryRecord& e : out.entries)
        if (!w.put(centralHeader(e))) return out;
    const std::uint64_t cdSize = w.offset() - cdOffset;
    if (!w.put(endRecords(out.entries.size(), cdOffset, cdSize)) || !w.flush()) return out;
    out.complete = true;
    return out;
}

// ---------------------------------------------------------------- reading

struct ByteSource {
    const ArchiveBytes* bytes;
    std::uint64_t pos = 0;
    zip_error_t error{};
};

zip_int64_t byteSource(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<ByteSource*>(state);
    const auto size = static_cast<std::uint64_t>(s->bytes->size);
    switch (cmd) {
        case ZIP_SOURCE_OPEN: s->pos = 0; return 0;
        case ZIP_SOURCE_READ: {
            const std::uint64_t n = std::min<std::uint64_t>(len, size - std::min(size, s->pos));
            if (n && s->bytes->readAt(static_cast<std::int64_t>(s->pos), static_cast<char*>(data), n)) {
                zip_error_set(&s->error, ZIP_ER_READ, 0);
                return -1;
            }
            s->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(s->pos, size, data, len, &s->error);
            if (to < 0) return -1;
            s->pos = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(s->pos);
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE: delete s; return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

zip_t* openArchive(const ArchiveBytes& bytes, bool checkHeaders) {
    zip_error_t error;
    zip_error_init(&error);
    auto* state = new ByteSource{&bytes, 0, {}};
    zip_error_init(&state->error);
    zip_source_t* src = zip_source_function_create(byteSource, state, &error);
    if (!src) {
        delete state;
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | (checkHeaders ? ZIP_CHECKCONS : 0), &error);
    if (!za) zip_source_free(src);
    zip_error_fini(&error);
    return za;
}

// Reads every entry to its end on up to kBackupTasks tasks, each with an
// archive of its own; with `expected`, each entry must also be the one
// written there: name, CRC-32, sizes and method.
ArchiveCheck readBack(const ArchiveBytes& bytes, const std::vector<EntryRecord>* expected,
                      std::vector<std::string>* digests = nullptr) {
    ArchiveCheck out;
    zip_t* first = openArchive(bytes, true);  // the local headers are checked once
    if (!first) return out;
    const zip_int64_t n = zip_get_num_entries(first, 0);
    if (n < 0 || (expected && static_cast<std::size_t>(n) != expected->size())) {
        zip_discard(first);
        return out;
    }
    if (digests) digests->assign(static_cast<std::size_t>(n), std::string());
    std::atomic<zip_int64_t> next{0};
    std::atomic<std::int64_t> bytesRead{0};
    std::atomic<bool> intact{true};
    auto task = [&](zip_t* za) {
        std::unique_ptr<char[]> buf(new char[kReadBackBufferBytes]);
        for (zip_int64_t i; intact && (i = next.fetch_add(1)) < n;) {
            const auto index = static_cast<zip_uint64_t>(i);
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) {
                intact = false;
                break;
            }
            if (expected) {
                const EntryRecord& e = (*expected)[index];
                const bool same = (st.valid & ZIP_STAT_NAME) && e.name == st.name && (st.valid & ZIP_STAT_CRC) &&
                                  st.crc == e.crc && (st.valid & ZIP_STAT_SIZE) && st.size == e.size &&
                                  (st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size == e.compressed &&
                                  (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == kMethodDeflate;
                if (!same) {
                    intact = false;
                    break;
                }
            }
            zip_file_t* entry = zip_fopen_index(za, index, 0);
            if (!entry) {
                intact = false;
                break;
            }
            // Reading to the end is what makes libzip compare the CRC-32.
            // The digest of what was read back is what a restore checks its
            // entries against: a CRC-32 can be forged, this cannot.
            std::optional<platform::Sha256> sha;
            if (digests) sha.emplace();
            std::int64_t got = 0;
            for (;;) {
                const zip_int64_t r = zip_fread(entry, buf.get(), kReadBackBufferBytes);
                if (r < 0) {
                    intact = false;
                    break;
                }
                if (r == 0) break;
                got += r;
                if (sha) sha->update(std::string_view(buf.get(), static_cast<std::size_t>(r)));
            }
            if (sha) (*digests)[index] = sha->hexDigest();
            if (zip_fclose(entry) != 0) intact = false;
            if ((st.valid & ZIP_STAT_SIZE) && static_cast<zip_uint64_t>(got) != st.size) intact = false;
            bytesRead += got;
        }
        zip_discard(za);
    };
    std::vector<std::thread> others;
    const zip_int64_t helpers = std::min<zip_int64_t>(kBackupTasks - 1, n - 1);
    for (zip_int64_t k = 0; k < helpers; ++k) {
        zip_t* za = openArchive(bytes, false);
        if (!za) {
            intact = false;
            break;
        }
        try {
            others.emplace_back(task, za);
        } catch (const std::system_error&) {
            zip_discard(za);
            break;
        }
    }
    task(first);
    for (auto& t : others) t.join();
    out.intact = intact;
    out.entries = n;
    out.bytes = bytesRead;
    return out;
}

// ------------------------------------------------------ names and leftovers

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Result<platform::ArchiveFile> createTemporary(const std::string& backupDir) {
    Error last = Error::plain("no temporary name");
    for (int k = 0; k < kMaxTempNameTries; ++k) {
        auto random = platform::randomBytes(kTempRandomBytes);
        if (!random) return random.error();
        const std::string name = std::string(kTempPrefix) + hexOf(*random) + std::string(kTempSuffix);
        auto file = platform::ArchiveFile::create(platform::joinPath(backupDir, name), kArchiveMode);
        if (file) return file;
        last = file.error();
    }
    return last;
}

// Gives the verified archive its final name: the first of "<id>-<stamp>.zip",
// "<id>-<stamp>-1.zip", ... that is free.
bool nameArchive(platform::ArchiveFile& file, const std::string& backupDir, const std::string& id) {
    const platform::CivilTime t = platform::localTime(clock().now());
    const std::string stamp = formatf(kArchiveStamp, t.year, t.month, t.day, t.hour, t.minute, t.second);
    for (int k = 0; k <= kMaxArchiveNameTries; ++k) {
        const std::string name = k == 0 ? formatf(kArchiveName, id, stamp) : formatf(kArchiveNameAgain, id, stamp, k);
        bool taken = false;
        if (!file.rename(platform::joinPath(backupDir, name), &taken)) return true;
        if (!taken) return false;
    }
    return false;
}

// The names of Windows' devices, which it takes for the device whatever
// extension follows.
bool reservedOnWindows(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& ch : stem)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == device) return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
    const std::string digit = stem.substr(3);
    // 0 to 9, and the superscripts one to three (UTF-8).
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
           digit == "\xC2\xB3";
}

}  // namespace

// ---------------------------------------------------------------- public

std::string windowsSafeName(std::string_view name) {
    constexpr std::string_view kForbidden = "<>:\"|?*\\";
    constexpr char kInstead = '_';
    std::string out(name);
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || kForbidden.find(ch) != std::string_view::npos) ch = kInstead;
    // Windows drops a trailing dot or space, which would name another file.
    for (std::size_t end = out.size(); end > 0 && (out[end - 1] == '.' || out[end - 1] == ' '); --end)
        out[end - 1] = kInstead;
    if (reservedOnWindows(out)) out.insert(out.begin(), kInstead);
    return out;
}

bool isRandomName(std::string_view name, std::string_view prefix, std::size_t randomBytes, std::string_view suffix) {
    const std::size_t digits = 2 * randomBytes;
    if (name.size() != prefix.size() + digits + suffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
    const std::string_view hex = name.substr(prefix.size(), digits);
    return std::all_of(hex.begin(), hex.end(), isLowerHex);
}

bool isTemporaryArchiveName(std::string_view name) {
    return isRandomName(name, kTempPrefix, kTempRandomBytes, kTempSuffix);
}

int removeLeftoverArchives(const std::string& backupDir) {
    auto dir = platform::Folder::open(backupDir, true);
    if (!dir) return 0;
    auto names = dir->list();
    if (!names) return 0;
    int removed = 0;
    for (const std::string& name : *names)
        if (isTemporaryArchiveName(name) && !platform::removeUnheldFile(backupDir, name)) ++removed;
    return removed;
}

BackupOutcome backupZip(const CandList& files, const std::string& backupDir, const std::string& id,
                        const std::function<bool()>& beforeWrite) {
    BackupOutcome out;
    // An id that names a path element of its own would put the archive
    // outside the backup folder. Windows takes "/" as a separator too, and
    // "name:x" as a stream of the file "name".
    const char* notInId = platform::pathSeparator() == '\\' ? "\\/:" : "/";
    if (backupDir.empty() || hasNul(backupDir) || hasNul(id) || id.find_first_of(notInId) != std::string::npos)
        return out;
    // A failure here shows as a failure to create the archive.
    (void)platform::makeDirs(backupDir, kBackupFolderMode);
    if (beforeWrite && !beforeWrite()) return out;
    (void)removeLeftoverArchives(backupDir);

    auto created = createTemporary(backupDir);
    if (!created) return out;
    platform::ArchiveFile file = std::move(*created);
    Written written = writeEntries(files, file);
    out.added = written.added;
    out.renamedForWindows = written.renamed;

    // On the disk before it is read back, and read back before it is named:
    // a final name always holds a whole archive.
    bool good = written.complete && !file.sync() && !platform::syncFolder(backupDir);
    if (good) {
        auto size = file.size();
        const ArchiveBytes bytes{[&file](std::int64_t at, char* buf, std::size_t n) { return file.readAt(at, buf, n); },
                                 size ? *size : 0};
        const ArchiveCheck check = size ? readBack(bytes, &written.entries, &out.sha256) : ArchiveCheck{};
        good = check.intact && check.entries == static_cast<std::int64_t>(files.size());
    }
    good = good && nameArchive(file, backupDir, id) && !platform::syncFolder(backupDir);
    if (!good) {
        file.discard();
        return out;
    }
    const std::string archive = file.path();
    if (file.close()) {
        (void)platform::removeFile(archive);
        return out;
    }
    out.verified = true;
    out.archive = archive;
    return out;
}

zip_t* openArchiveReader(const ArchiveBytes& bytes) { return openArchive(bytes, true); }

std::string archiveEntryName(std::int64_t index, std::string_view fileName) {
    return formatf(kEntryName, index, windowsSafeName(fileName));
}

ArchiveCheck readBackZip(const std::string& archivePath) {
    if (archivePath.empty() || hasNul(archivePath)) return {};
    auto file = platform::RandomAccessFile::open(archivePath);
    if (!file) return {};
    auto size = file->size();
    if (!size) return {};
    const ArchiveBytes bytes{[&file](std::int64_t at, char* buf, std::size_t n) { return file->readAt(at, buf, n); },
                             *size};
    return readBack(bytes, nullptr);
}

}  // namespace sorvel
