// An archive's entries read from its records by this program, for the
// restore: the central directory a stretch at a time, never held whole,
// and each small entry's local header and data in a single read. Several
// tasks may read entries of one archive at once, each with a Scratch of
// its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/backup.h"
#include "platform/error.h"

namespace sorvel {

// What the central directory says of one entry.
struct CentralEntry {
    std::string name;  // its bytes, as written
    std::uint64_t size = 0, compressed = 0;
    std::uint64_t localAt = 0;  // where its local header is
    std::uint32_t crc = 0;
    std::uint16_t method = 0, flags = 0;
};

// The central directory, read in order.
class CentralDirectory {
public:
    // An error when the end records cannot be found or do not hold together.
    static Result<CentralDirectory> open(const ArchiveBytes& bytes);
    std::uint64_t entries() const { return entries_; }
    // The next entry into `e`; false once every entry was read. An error
    // when a record is damaged or the directory ends before its count.
    Result<bool> next(CentralEntry& e);

private:
    CentralDirectory(const ArchiveBytes& bytes, std::uint64_t at, std::uint64_t size, std::uint64_t entries);
    bool fill(std::size_t want);
    const ArchiveBytes* bytes_;
    std::uint64_t at_, end_, entries_, read_ = 0;
    std::string buffer_;
    std::size_t used_ = 0;
};

// Where an entry's data lie and how they are packed: what reading it needs
// of the central directory, beyond its name, size and CRC-32.
struct EntrySpan {
    std::uint64_t localAt = 0, compressed = 0;
    std::uint16_t method = 0, flags = 0;
};

enum class EntryRead {
    Whole,    // every byte went to the sink, as long and with the CRC-32 recorded
    Damaged,  // the records or the data do not hold what they say
    Refused,  // the sink said no: nothing more was read
};

class EntryReader {
public:
    EntryReader();
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Reads the entry named `name` (its local header must say the same),
    // giving its bytes to `sink` a piece at a time; never more than `size`.
    EntryRead read(const ArchiveBytes& bytes, const EntrySpan& span, std::string_view name, std::uint64_t size,
                   std::uint32_t crc, const std::function<bool(std::string_view)>& sink);

private:
    struct Inflater;
    std::unique_ptr<Inflater> inflater_;
    std::string input_, output_;
};

}  // namespace sorvel
