// An archive in a backup folder as the restore reads it: its central
// directory, then each entry's local header and data. Anyone who can write
// to the folder can change the archive, so every byte is outside input.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cleanup/archive_entries.h"
#include "fuzz/check.h"

using namespace sorvel;

namespace {

// Entries read of one input at most: the directory's count is the input's.
constexpr int kMaxEntries = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* base = reinterpret_cast<const char*>(data);
    const ArchiveBytes bytes{[&](std::int64_t at, char* buf, std::size_t n) -> MaybeError {
                                 if (at < 0 || static_cast<std::uint64_t>(at) > size || n > size - static_cast<std::size_t>(at))
                                     return Error::plain("read: unexpected end of file");
                                 std::memcpy(buf, base + at, n);
                                 return {};
                             },
                             static_cast<std::int64_t>(size)};
    auto directory = CentralDirectory::open(bytes);
    if (!directory) return 0;
    EntryReader reader;
    CentralEntry e;
    std::uint64_t seen = 0;
    for (int i = 0; i < kMaxEntries; ++i) {
        auto more = directory->next(e);
        if (!more || !*more) break;
        ++seen;
        FUZZ_CHECK(seen <= directory->entries());
        std::uint64_t got = 0;
        uLong crc = crc32(0, nullptr, 0);
        const EntryRead r = reader.read(bytes, EntrySpan{e.localAt, e.compressed, e.method, e.flags}, e.name, e.size,
                                        e.crc, [&](std::string_view piece) {
                                            got += piece.size();
                                            crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()),
                                                        static_cast<uInt>(piece.size()));
                                            return true;
                                        });
        // Never more than the directory says, and whole only when it is
        // exactly what the directory says.
        FUZZ_CHECK(got <= e.size);
        if (r == EntryRead::Whole) FUZZ_CHECK(got == e.size && static_cast<std::uint32_t>(crc) == e.crc);
    }
    return 0;
}
