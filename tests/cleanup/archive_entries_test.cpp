// The restore's own reading of archives, on zips that libzip wrote: an
// independent writer, with stored and deflated entries and the 64-bit end
// records, and every way their records or data can be off.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cleanup/archive_entries.h"
#include "platform/platform.h"
#include "tests/cleanup/archive.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

// An entry to be written: stored keeps its bytes as they are, otherwise they are deflated.
struct Written {
    std::string name, content;
    bool stored = false;
};

// The ASSERTs return from this function only; the calling test goes on with whatever file there
// is.
void writeZip(const std::string& path, const std::vector<Written>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_TRUE(z);
    for (const Written& e : entries) {
        // The 0 tells libzip that it does not own the buffer. It reads the content only in
        // zip_close, so the entries must live and stay unchanged until then.
        zip_source_t* s = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
        const zip_int64_t at = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(at, 0);
        ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(at), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// An archive's bytes held in memory, as the restore reads a file's.
struct Bytes {
    std::string data;
    // The view refers to this object and takes the size as it is now. Bytes must outlive it, and
    // after a change to the data's length a new view is needed.
    ArchiveBytes view() const {
        return {[this](std::int64_t at, char* buf, std::size_t n) -> MaybeError {
                    // The negative case comes first, as the cast would turn it into a huge number.
                    // A read that reaches beyond the end fails whole instead of giving fewer
                    // bytes.
                    if (at < 0 || static_cast<std::size_t>(at) + n > data.size()) return Error::plain("past the end");
                    data.copy(buf, n, static_cast<std::size_t>(at));
                    return {};
                },
                static_cast<std::int64_t>(data.size())};
    }
};

// Reads the directory to its end. next() has three results: an error, false after the last record,
// or true with the entry filled in. The number read must match the count the end record gave.
std::vector<CentralEntry> directoryOf(const ArchiveBytes& bytes) {
    std::vector<CentralEntry> out;
    auto dir = CentralDirectory::open(bytes);
    EXPECT_TRUE(dir) << (dir ? "" : dir.error().text());
    if (!dir) return out;
    CentralEntry e;
    for (;;) {
        auto more = dir->next(e);
        EXPECT_TRUE(more) << (more ? "" : more.error().text());
        if (!more || !*more) break;
        out.push_back(e);
    }
    EXPECT_EQ(out.size(), dir->entries());
    return out;
}

// Where the directory starts, as the (short) end record says.
std::size_t directoryAt(const std::string& b) {
    std::size_t at = 0;
    // The offset is a 4-byte field at 16 in the 22-byte end record, lowest byte first, so it is
    // put together from the top byte down: 34 12 00 00 gives 0x1234.
    for (int i = 3; i >= 0; --i) at = (at << 8) | static_cast<unsigned char>(b[b.size() - 22 + 16 + i]);
    return at;
}

// The part of a directory entry that tells where its data lies and how it is packed. It is passed
// apart from the name, size and CRC-32, so a test can falsify either side.
EntrySpan spanOf(const CentralEntry& e) { return {e.localAt, e.compressed, e.method, e.flags}; }

// The entry as the reader gives it, with what it said of it.
std::pair<EntryRead, std::string> readOne(EntryReader& reader, const ArchiveBytes& bytes, const EntrySpan& span,
                                          const CentralEntry& e) {
    // The sink takes every piece and joins them, so the text returned is what was handed out even
    // when the result is not Whole.
    std::string got;
    const EntryRead r = reader.read(bytes, span, e.name, e.size, e.crc, [&](std::string_view piece) {
        got += piece;
        return true;
    });
    return {r, got};
}

class ArchiveEntriesTest : public ::testing::Test {
protected:
    Bytes zipOf(const std::vector<Written>& entries) {
        // Each call reuses the same path; writeZip truncates it, so nothing of an earlier archive
        // remains. The bytes then live in memory, where tests can alter them without touching the
        // file.
        const std::string path = sb.tmp() + "/a.zip";
        writeZip(path, entries);
        auto text = platform::readFile(path);
        EXPECT_TRUE(text);
        return Bytes{text ? *text : std::string()};
    }
    test::Sandbox sb;
};

TEST_F(ArchiveEntriesTest, EveryEntryComesOutAsWritten) {
    std::string text;
    // 428890 bytes: 6 fixed ones in each of 40000 lines and 188890 digits.
    for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + "\n";
    const std::vector<Written> written = {{"f0/empty", ""},
                                          {"f1/small.txt", "a few bytes"},
                                          {"f2/long.txt", text},  // inflated over several reads
                                          {"f3/random.bin", test::randomBytes(700000, 3), true},
                                          {"f4/caf\xC3\xA9", "named in UTF-8", true}};
    const Bytes zip = zipOf(written);
    const auto entries = directoryOf(zip.view());
    ASSERT_EQ(entries.size(), written.size());
    // One reader serves all entries, deflated and stored ones in turn, so state left over from one
    // would show in the next.
    EntryReader reader;
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(entries[i].name, written[i].name);
        EXPECT_EQ(entries[i].size, written[i].content.size());
        const auto [r, got] = readOne(reader, zip.view(), spanOf(entries[i]), entries[i]);
        EXPECT_EQ(r, EntryRead::Whole) << written[i].name;
        EXPECT_EQ(got, written[i].content) << written[i].name;
    }
}

TEST_F(ArchiveEntriesTest, MoreEntriesThanTheShortEndRecordCountsAreAllFound) {
    std::vector<Written> written;
    // 65546 entries, while the short end record counts in 16 bits and so reaches 65535 at most.
    // The true count is then in the 64-bit end records.
    for (int i = 0; i < 0x10000 + 10; ++i) written.push_back({"f" + std::to_string(i) + "/x", std::to_string(i)});
    const Bytes zip = zipOf(written);
    const auto entries = directoryOf(zip.view());
    ASSERT_EQ(entries.size(), written.size());
    EntryReader reader;
    // The first entry, the first one beyond what 16 bits can count (index 65535) and the last.
    for (std::size_t i : {std::size_t{0}, std::size_t{0xFFFF}, written.size() - 1}) {
        EXPECT_EQ(entries[i].name, written[i].name);
        EXPECT_EQ(readOne(reader, zip.view(), spanOf(entries[i]), entries[i]).second, written[i].content);
    }
}

// What the central directory says, or the entry's own bytes, are off:
// nothing of it is taken as whole.
TEST_F(ArchiveEntriesTest, AnEntryThatIsNotWhatItsRecordsSayIsDamaged) {
    // 78890 bytes, so the fixed offset 100 used for the stored case lies well inside the data.
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "entry text " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        bool stored;
        // Alters the archive itself. The local header has 30 fixed bytes before the name, so with
        // the header at 0 and the 7-byte name "f0/text" the stored case flips byte 30 + 7 + 100 =
        // 137.
        std::function<void(std::string& bytes, const CentralEntry& e)> change;
        // Alters what the reader is told and leaves the archive sound, as if the directory had
        // recorded something else.
        std::function<void(EntrySpan& span, CentralEntry& e)> claim;
    } cases[] = {
        {"a byte of deflated data changed", false,
         [](std::string& b, const CentralEntry& e) { b[e.localAt + 30 + e.name.size() + e.compressed / 2] ^= 0x55; }, {}},
        {"a byte of stored data changed", true,
         [](std::string& b, const CentralEntry& e) { b[e.localAt + 30 + e.name.size() + 100] ^= 0x55; }, {}},
        {"the local header names another entry", false,
         [](std::string& b, const CentralEntry& e) { b[e.localAt + 30] = 'g'; }, {}},
        {"no local header where the directory says", false,
         [](std::string& b, const CentralEntry& e) { b[e.localAt] = 'X'; }, {}},
        {"another CRC-32 recorded", false, {}, [](EntrySpan&, CentralEntry& e) { e.crc ^= 1; }},
        {"a shorter size recorded", false, {}, [](EntrySpan&, CentralEntry& e) { e.size -= 1; }},
        {"a longer size recorded", false, {}, [](EntrySpan&, CentralEntry& e) { e.size += 1; }},
        {"data said to run past the archive", false, {}, [](EntrySpan& s, CentralEntry&) { s.compressed += 1 << 20; }},
        {"data said to end before the stream does", false, {}, [](EntrySpan& s, CentralEntry&) { s.compressed /= 2; }},
        {"marked encrypted", false, {}, [](EntrySpan& s, CentralEntry&) { s.flags |= 1; }},
        {"a method this program never writes", false, {}, [](EntrySpan& s, CentralEntry&) { s.method = 12; }},
    };
    for (const Case& c : cases) {
        Bytes zip = zipOf({{"f0/text", text, c.stored}});
        auto entries = directoryOf(zip.view());
        ASSERT_EQ(entries.size(), 1u) << c.name;
        CentralEntry e = entries[0];
        EntrySpan span = spanOf(e);
        // Each row sets one of the two functions; an empty std::function tests as false and is
        // skipped.
        if (c.change) c.change(zip.data, e);
        if (c.claim) c.claim(span, e);
        EntryReader reader;
        std::size_t given = 0;
        // The view is made after the change, so it shows the altered bytes. The name asked for
        // stays the original one, which is how a renamed local header comes to light.
        const EntryRead r = reader.read(zip.view(), span, "f0/text", e.size, e.crc, [&](std::string_view piece) {
            given += piece.size();
            return true;
        });
        EXPECT_EQ(r, EntryRead::Damaged) << c.name;
        // Pieces may be handed out before the damage is found, so a caller must not keep them
        // until the result is Whole. The bound is the size claimed, even where the claim is the
        // false part.
        EXPECT_LE(given, e.size) << c.name << ": never more than the size recorded";
    }
}

TEST_F(ArchiveEntriesTest, ASinkThatSaysNoEndsTheRead) {
    // Stored and large enough to arrive in several pieces, as a refusal in the middle needs at
    // least two.
    const Bytes zip = zipOf({{"f0/random", test::randomBytes(300000, 5), true}});
    const auto entries = directoryOf(zip.view());
    ASSERT_EQ(entries.size(), 1u);
    EntryReader reader;
    int pieces = 0;
    const EntryRead r = reader.read(zip.view(), spanOf(entries[0]), entries[0].name, entries[0].size, entries[0].crc,
                                    [&](std::string_view) { return ++pieces < 2; });
    // The sink accepts the first piece (1 < 2) and declines the second (2 < 2 is false). A count
    // of exactly 2 shows that it was not called again, and Refused keeps this apart from damage.
    EXPECT_EQ(r, EntryRead::Refused);
    EXPECT_EQ(pieces, 2);
}

TEST_F(ArchiveEntriesTest, ADirectoryThatDoesNotHoldTogetherIsAnError) {
    struct Case {
        const char* name;
        // The count stands twice in the end record, at 8 and 10; both are raised from 1 to 2, so
        // they agree with each other but not with the directory. Byte 29 of a directory record is
        // the high byte of the name's length: 0x10 there turns the 4 of "f0/a" into 0x1004, or
        // 4100.
        std::function<void(std::string& bytes)> change;
        bool opens;  // the end record is sound; a record of the directory is not
    } cases[] = {
        {"not a zip", [](std::string& b) { b = "not a zip at all, not even close to one"; }, false},
        {"cut short", [](std::string& b) { b.resize(b.size() / 2); }, false},
        {"the end record's count raised", [](std::string& b) { b[b.size() - 22 + 10] += 1; b[b.size() - 22 + 8] += 1; },
         false},
        {"a directory record's signature broken", [](std::string& b) { b[directoryAt(b)] ^= 0x10; }, true},
        {"a name said to run past the directory", [](std::string& b) { b[directoryAt(b) + 29] = 0x10; }, true},
    };
    for (const Case& c : cases) {
        Bytes zip = zipOf({{"f0/a", "a"}});
        c.change(zip.data);
        auto dir = CentralDirectory::open(zip.view());
        if (!c.opens) {
            EXPECT_FALSE(dir) << c.name;
            continue;
        }
        ASSERT_TRUE(dir) << c.name;
        CentralEntry e;
        // Starts as true so that the loop is entered. It ends at an error or after the last
        // record.
        Result<bool> more = true;
        while (more && *more) more = dir->next(e);
        // Tests for an error, not for the value: a directory read to its end would hold false
        // without an error, and so would fail here.
        EXPECT_FALSE(more) << c.name;
    }
}

}  // namespace
}  // namespace sorvel
