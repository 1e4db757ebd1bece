/*
 * Helpers that take archives apart for the tests. readArchive goes through libzip and compares
 * what it finds with the test framework's checks, so a bad archive fails the calling test;
 * entryTimes walks the raw bytes from the end record through the directory to each local header.
 * The others find archives in a folder tree and make repeatable random content.
 */
#include "tests/cleanup/archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <random>

#include "tests/support/sandbox.h"

namespace sorvel::test {

namespace fs = std::filesystem;

std::vector<Entry> readArchive(const std::string& path) {
    int err = 0;
    // ZIP_CHECKCONS makes libzip compare the directory with the local headers and refuse an
    // archive in which they disagree.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << "cannot open " << path;
    // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a
    // value.
    if (!za) return {};
    std::vector<Entry> out;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        EXPECT_EQ(zip_stat_index(za, i, 0, &st), 0);
        Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
        zip_file_t* f = zip_fopen_index(za, i, 0);
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(zip_fread(f, e.content.data(), e.content.size()), static_cast<zip_int64_t>(st.size));
            zip_fclose(f);
        }
        EXPECT_EQ(zip_file_extra_fields_count(za, i, ZIP_FL_LOCAL | ZIP_FL_CENTRAL), 0) << e.name;
        // Starts at 1 so that a call that leaves it unset fails the check.
        zip_uint32_t commentLength = 1;
        zip_file_get_comment(za, i, &commentLength, 0);
        EXPECT_EQ(commentLength, 0u) << e.name;
        out.push_back(std::move(e));
    }
    int archiveCommentLength = 1;
    zip_get_archive_comment(za, &archiveCommentLength, 0);
    EXPECT_EQ(archiveCommentLength, 0);
    // Closes the archive without writing, and frees it.
    zip_discard(za);
    return out;
}

namespace {

// Reads up to 4 bytes, lowest first, by starting at the last: 50 4B 05 06 gives 0x06054b50. A
// position past the end throws.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

}  // namespace

std::vector<std::uint32_t> entryTimes(const std::string& path) {
    const std::string z = readText(path);
    // The end record is 22 bytes long when no comment follows it.
    const std::size_t end = z.size() - 22;  // no archive comment
    EXPECT_EQ(le(z, end, 4), 0x06054b50u);
    std::vector<std::uint32_t> out;
    std::size_t at = le(z, end + 16, 4);
    for (std::uint32_t i = 0; i < le(z, end + 10, 2); ++i) {
        EXPECT_EQ(le(z, at, 4), 0x02014b50u);
        // Four bytes take in the time and the date, two bytes each. Every entry adds two values,
        // the directory's and then the local header's.
        out.push_back(le(z, at + 12, 4));
        const std::size_t local = le(z, at + 42, 4);
        EXPECT_EQ(le(z, local, 4), 0x04034b50u);
        out.push_back(le(z, local + 10, 4));
        // A directory record has 46 fixed bytes, then the name, extra fields and comment, whose
        // lengths stand at 28, 30 and 32.
        at += 46 + le(z, at + 28, 2) + le(z, at + 30, 2) + le(z, at + 32, 2);
    }
    return out;
}

std::vector<std::string> zipsUnder(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that cannot be opened gives the end iterator, hence an empty list.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().extension() == ".zip") out.push_back(it->path().string());
    return out;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere.
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace sorvel::test
