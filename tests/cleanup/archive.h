// Reading the backup archives in the clean-up tests: with libzip, entry by
// entry, and from the bytes as the zip format lays them out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel::test {

struct Entry {
    std::string name, content;
    std::uint16_t method = 0;
};

// Every entry with its content, in the archive's order; also fails the test
// when an entry or the archive carries extra fields or comments.
std::vector<Entry> readArchive(const std::string& path);

// The date and time fields of every entry, in both of its headers.
std::vector<std::uint32_t> entryTimes(const std::string& path);

// Every .zip below a folder.
std::vector<std::string> zipsUnder(const std::string& dir);

// Bytes that do not compress, the same for a seed.
std::string randomBytes(std::size_t n, unsigned seed = 7);

}  // namespace sorvel::test
