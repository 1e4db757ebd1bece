/*
 * Reads a zip archive straight from its records and unpacks single entries with zlib.
 * CentralDirectory::open finds the end records in the archive's tail and checks that the directory
 * lies where they say; next then parses one record at a time out of a buffer that fill keeps
 * supplied. The fields next yields are those EntryReader::read takes to find, unpack and check an
 * entry. A CentralDirectory keeps a pointer to its ArchiveBytes, which must outlive it. An
 * EntryReader reuses its buffers and inflate state from call to call, so one reader serves one
 * read at a time.
 */
#include "cleanup/archive_entries.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "cleanup/zip_records.h"

namespace sorvel {
namespace {

using namespace zip_records;

// A stretch of the directory read at once: longer than any one record
// (46 bytes and three fields of at most 64 KiB).
constexpr std::size_t kDirectoryReadBytes = 256 * 1024;
constexpr std::size_t kLongestCentralRecord = kCentralHeaderBytes + 3 * 0xFFFF;
// An entry's first read: its local header with room for a small extra
// field, and this much of its data at most.
constexpr std::size_t kLocalExtraRoom = 64;
constexpr std::size_t kEntryReadBytes = 256 * 1024;
constexpr std::size_t kOutputBytes = 64 * 1024;
constexpr std::size_t kMaxComment = 0xFFFF;

// Little-endian: the bytes 34 12 (hex) give 0x1234. Without the unsigned char step, a byte from
// 0x80 up could turn negative and spoil the upper bits.
std::uint16_t get16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t get32(const char* p) { return get16(p) | static_cast<std::uint32_t>(get16(p + 2)) << 16; }
std::uint64_t get64(const char* p) { return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32; }

Error damaged(const char* what) { return Error::plain(std::string("the archive's ") + what + " is damaged"); }

// The 64-bit values of a central record, in their fixed order, each present
// only where its 32-bit field is full.
bool readZip64Extra(std::string_view extra, CentralEntry& e, bool offsetFull) {
    // Settled before the loop writes through these same fields.
    const bool sizeFull = e.size == kMax32, compressedFull = e.compressed == kMax32;
    while (extra.size() >= 4) {
        const std::uint16_t id = get16(extra.data()), length = get16(extra.data() + 2);
        if (extra.size() < 4u + length) return false;
        if (id == kZip64ExtraId) {
            std::string_view v = extra.substr(4, length);
            // Only full fields take up room: with size and offset full but compressed not, the
            // first 8 bytes are the size and the next 8 the offset.
            for (auto [full, field] : {std::pair{sizeFull, &e.size}, std::pair{compressedFull, &e.compressed},
                                       std::pair{offsetFull, &e.localAt}}) {
                if (!full) continue;
                if (v.size() < 8) return false;
                *field = get64(v.data());
                v.remove_prefix(8);
            }
            return true;
        }
        extra.remove_prefix(4u + length);
    }
    // With no 64-bit block, the record holds only if no field needed one.
    return !sizeFull && !compressedFull && !offsetFull;
}

}  // namespace

CentralDirectory::CentralDirectory(const ArchiveBytes& bytes, std::uint64_t at, std::uint64_t size,
                                   std::uint64_t entries)
    : bytes_(&bytes), at_(at), end_(at + size), entries_(entries) {}

Result<CentralDirectory> CentralDirectory::open(const ArchiveBytes& bytes) {
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes.size, 0));
    if (total < kEndBytes) return damaged("end record");
    // The end record sits behind everything but its own comment, so this tail of at most 22 +
    // 65535 bytes must contain it.
    const std::uint64_t tailAt = total - std::min<std::uint64_t>(total, kEndBytes + kMaxComment);
    std::string tail(static_cast<std::size_t>(total - tailAt), '\0');
    if (auto err = bytes.readAt(static_cast<std::int64_t>(tailAt), tail.data(), tail.size())) return *err;
    // The last end record whose comment reaches exactly to the end.
    std::size_t end = std::string::npos;
    // The decrement happens in the condition, so the first k tried is tail.size() - kEndBytes, the
    // last place where a whole end record fits.
    for (std::size_t k = tail.size() - kEndBytes + 1; k-- > 0;) {
        if (get32(tail.data() + k) == kEndSig && k + kEndBytes + get16(tail.data() + k + 20) == tail.size()) {
            end = k;
            break;
        }
    }
    if (end == std::string::npos) return damaged("end record");
    const char* r = tail.data() + end;
    if (get16(r + 4) != 0 || get16(r + 6) != 0 || get16(r + 8) != get16(r + 10))
        return Error::plain("the archive spans several disks");
    std::uint64_t entries = get16(r + 10), size = get32(r + 12), at = get32(r + 16);
    std::uint64_t directoryEnd = tailAt + end;  // where the directory must end
    // One full field is enough to need the 64-bit record, and all three values are then taken from
    // there.
    if (entries == kMax16 || size == kMax32 || at == kMax32) {
        if (end < kZip64LocatorBytes) return damaged("64-bit end record");
        const char* loc = r - kZip64LocatorBytes;
        if (get32(loc) != kZip64LocatorSig) return damaged("64-bit end record");
        const std::uint64_t end64At = get64(loc + 8);
        if (end64At > total - kZip64EndBytes) return damaged("64-bit end record");
        char e64[kZip64EndBytes];
        if (auto err = bytes.readAt(static_cast<std::int64_t>(end64At), e64, sizeof e64)) return *err;
        if (get32(e64) != kZip64EndSig || get32(e64 + 16) != 0 || get32(e64 + 20) != 0 ||
            get64(e64 + 24) != get64(e64 + 32))
            return damaged("64-bit end record");
        entries = get64(e64 + 32);
        size = get64(e64 + 40);
        at = get64(e64 + 48);
        // Here the directory is followed by the 64-bit end record, not by the plain one.
        directoryEnd = end64At;
    }
    // The directory must touch the end record: if that starts at 1000 and at is 900, size must be
    // 100. Testing at first keeps the subtraction from wrapping. An archive with bytes put before
    // it and its offsets left as they were fails here.
    if (at > directoryEnd || size != directoryEnd - at) return damaged("central directory");
    // Each record is at least this long: a count that cannot fit is a lie.
    if (entries > size / kCentralHeaderBytes) return damaged("central directory");
    return CentralDirectory(bytes, at, size, entries);
}

// At least `want` bytes unread in the buffer, or all that is left.
bool CentralDirectory::fill(std::size_t want) {
    if (buffer_.size() - used_ >= want) return true;
    // Moves the unread bytes to the front, so pointers taken into the buffer before a fill no
    // longer hold.
    buffer_.erase(0, used_);
    used_ = 0;
    const std::size_t have = buffer_.size();
    const std::uint64_t left = end_ - at_;
    // have is below want here, so want - have cannot wrap. With 10 bytes left over and 46 wanted,
    // a full stretch is read, or whatever remains of the directory if that is less.
    const std::size_t more =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, std::max(kDirectoryReadBytes, want - have)));
    buffer_.resize(have + more);
    if (more && bytes_->readAt(static_cast<std::int64_t>(at_), buffer_.data() + have, more)) {
        buffer_.resize(have);
        return false;
    }
    at_ += more;
    return buffer_.size() >= want;
}

Result<bool> CentralDirectory::next(CentralEntry& e) {
    // The count and the bytes must run out together: bytes left over after the last record are
    // damage too.
    if (read_ == entries_) {
        if (at_ != end_ || used_ != buffer_.size()) return damaged("central directory");
        return false;
    }
    // Two fills for each record: the fixed part first, since it holds the lengths that tell how
    // much the whole record needs.
    if (!fill(kCentralHeaderBytes)) return damaged("central directory");
    const char* r = buffer_.data() + used_;
    if (get32(r) != kCentralHeaderSig) return damaged("central directory");
    const std::size_t nameLength = get16(r + 28), extraLength = get16(r + 30), commentLength = get16(r + 32);
    const std::size_t whole = kCentralHeaderBytes + nameLength + extraLength + commentLength;
    // The longest record is 46 + 3 * 65535 = 196651 bytes, within a stretch of 262144.
    static_assert(kLongestCentralRecord <= kDirectoryReadBytes);
    if (!fill(whole)) return damaged("central directory");
    // The second fill may have moved the buffer's contents, so the pointer is taken again.
    r = buffer_.data() + used_;
    e.flags = get16(r + 8);
    e.method = get16(r + 10);
    e.crc = get32(r + 16);
    e.compressed = get32(r + 20);
    e.size = get32(r + 24);
    e.localAt = get32(r + 42);
    // A full disk field is let through as well: in a zip it says that the number stands in the
    // 64-bit extra field.
    if (get16(r + 34) != 0 && get16(r + 34) != kMax16) return Error::plain("the archive spans several disks");
    e.name.assign(r + kCentralHeaderBytes, nameLength);
    // Needs the 32-bit sizes and offset already in e, since they decide which 64-bit values to
    // expect.
    if (!readZip64Extra(std::string_view(r + kCentralHeaderBytes + nameLength, extraLength), e,
                        e.localAt == kMax32))
        return damaged("central directory");
    used_ += whole;
    ++read_;
    return true;
}

// Held by pointer, so the z_stream stays at one address, as zlib's state refers back to it. A
// failed init is only remembered: stored entries can still be read, deflated ones come back
// Damaged.
struct EntryReader::Inflater {
    z_stream z{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&z, kRawDeflateBits) == Z_OK; }
    ~Inflater() {
        if (ready) inflateEnd(&z);
    }
};

EntryReader::EntryReader() : inflater_(std::make_unique<Inflater>()) {}
// Defined here because the unique_ptr can only delete an Inflater once its type is complete.
EntryReader::~EntryReader() = default;

// The sink gets bytes before the length and CRC-32 are known, so what it received counts only if
// the result is Whole. A failed read of the archive also comes back as Damaged.
EntryRead EntryReader::read(const ArchiveBytes& bytes, const EntrySpan& span, std::string_view name,
                            std::uint64_t size, std::uint32_t crc, const std::function<bool(std::string_view)>& sink) {
    if ((span.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0) return EntryRead::Damaged;
    if (span.method != kMethodStore && span.method != kMethodDeflate) return EntryRead::Damaged;
    if (span.method == kMethodStore && span.compressed != size) return EntryRead::Damaged;
    const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes.size, 0));
    if (span.localAt > total || total - span.localAt < kLocalHeaderBytes + name.size()) return EntryRead::Damaged;

    // The header and, for a small entry, all of its data at once.
    const std::uint64_t guess = kLocalHeaderBytes + name.size() + kLocalExtraRoom + span.compressed;
    // For a 10-byte name and 1000 compressed bytes this is 30 + 10 + 64 + 1000 = 1104, cut short
    // at the archive's end.
    const auto first =
        static_cast<std::size_t>(std::min<std::uint64_t>({guess, kEntryReadBytes, total - span.localAt}));
    input_.resize(std::max(first, kLocalHeaderBytes + name.size()));
    if (bytes.readAt(static_cast<std::int64_t>(span.localAt), input_.data(), first)) return EntryRead::Damaged;
    const char* h = input_.data();
    // The local CRC-32 and sizes are not compared, since a zip may leave them zero here and put
    // them after the data; the caller's values decide.
    if (get32(h) != kLocalHeaderSig || get16(h + 8) != span.method || get16(h + 26) != name.size() ||
        std::string_view(h + kLocalHeaderBytes, name.size()) != name)
        return EntryRead::Damaged;
    // The extra field's length comes from the local header, as it may differ from the central one.
    // With localAt 500, a 10-byte name and 20 extra bytes, the data start at 560.
    const std::uint64_t dataAt = span.localAt + kLocalHeaderBytes + name.size() + get16(h + 28);
    if (dataAt > total || total - dataAt < span.compressed) return EntryRead::Damaged;

    // What of the data the first read holds; the rest is read as it is needed.
    std::uint64_t next = dataAt, left = span.compressed;
    std::string_view piece;
    const std::uint64_t firstEnd = span.localAt + first;
    // An extra field longer than the room allowed for can leave none of the data in the first
    // read; piece then stays empty and more fetches it all.
    if (firstEnd > dataAt) {
        const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(firstEnd - dataAt, left));
        piece = std::string_view(input_.data() + (dataAt - span.localAt), held);
        next += held;
        left -= held;
    }
    // Overwrites input_, which piece points into, so it may only be called once piece is used up.
    auto more = [&]() -> bool {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kEntryReadBytes));
        input_.resize(std::max(input_.size(), n));
        if (bytes.readAt(static_cast<std::int64_t>(next), input_.data(), n)) return false;
        piece = std::string_view(input_.data(), n);
        next += n;
        left -= n;
        return true;
    };

    std::uint64_t out = 0;
    uLong sum = crc32(0L, Z_NULL, 0);
    auto give = [&](std::string_view bytesOut) -> EntryRead {
        // out never passes size, so the subtraction cannot wrap. With size 100 and 90 given, a
        // 20-byte chunk is stopped before the sink sees it.
        if (bytesOut.size() > size - out) return EntryRead::Damaged;
        out += bytesOut.size();
        sum = crc32(sum, reinterpret_cast<const Bytef*>(bytesOut.data()), static_cast<uInt>(bytesOut.size()));
        // Whole means only "go on" here; the final verdict comes at the end of read.
        return sink(bytesOut) ? EntryRead::Whole : EntryRead::Refused;
    };

    if (span.method == kMethodStore) {
        for (;;) {
            while (!piece.empty()) {
                const std::string_view part = piece.substr(0, kOutputBytes);
                piece.remove_prefix(part.size());
                if (const EntryRead r = give(part); r != EntryRead::Whole) return r;
            }
            if (left == 0) break;
            if (!more()) return EntryRead::Damaged;
        }
    } else {
        Inflater& inf = *inflater_;
        if (!inf.ready || inflateReset(&inf.z) != Z_OK) return EntryRead::Damaged;
        output_.resize(kOutputBytes);
        bool ended = false;
        while (!ended) {
            if (piece.empty()) {
                if (left == 0) return EntryRead::Damaged;  // the stream stops short of its end
                if (!more()) return EntryRead::Damaged;
            }
            // The cast is for zlib's non-const next_in; inflate does not write to its input.
            inf.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            inf.z.avail_in = static_cast<uInt>(piece.size());
            do {
                inf.z.next_out = reinterpret_cast<Bytef*>(output_.data());
                inf.z.avail_out = static_cast<uInt>(output_.size());
                const int rc = inflate(&inf.z, Z_NO_FLUSH);
                // Z_BUF_ERROR only says that no progress was possible without more input or room,
                // so it does not count as damage.
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return EntryRead::Damaged;
                const std::size_t made = output_.size() - inf.z.avail_out;
                if (made > 0) {
                    if (const EntryRead r = give(std::string_view(output_.data(), made)); r != EntryRead::Whole)
                        return r;
                }
                if (rc == Z_STREAM_END) {
                    ended = true;
                    break;
                }
                // When the output was filled exactly, the next call may have nothing more to give;
                // this leaves for the next piece of input.
                if (rc == Z_BUF_ERROR && made == 0) break;
            } while (inf.z.avail_out == 0 || inf.z.avail_in > 0);
            // Keeps what inflate did not take: if 4 of 1000 bytes remain after the stream's end,
            // they stay in piece and fail the check below.
            piece.remove_prefix(piece.size() - inf.z.avail_in);
        }
        // Nothing may follow the stream within the entry's data.
        if (!piece.empty() || left != 0) return EntryRead::Damaged;
    }
    // give already stopped any excess, so the length test catches data that came out too short.
    if (out != size || static_cast<std::uint32_t>(sum) != crc) return EntryRead::Damaged;
    return EntryRead::Whole;
}

}  // namespace sorvel
