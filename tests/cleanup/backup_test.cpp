// The backup archive on its own: what it holds and in which order, its
// temporary name until it is verified, the clean-up of what a killed job
// left, a full disk, names that Windows refuses, and the memory it takes.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/format.h"
#include "cleanup/backup.h"
#include "cleanup/job.h"
#include "tests/cleanup/archive.h"
#include "tests/cleanup/tree.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_clock.h"

namespace sorvel {
namespace {

using test::Entry;
using test::exists;
using test::fileRule;
using test::makeOld;
using test::randomBytes;
using test::readArchive;
using test::readText;
using test::Sandbox;
using test::zipsUnder;
namespace fs = std::filesystem;

constexpr const char* kChildVariable = "SORVEL_BACKUP_CHILD";

bool onWindows() { return platform::systemName() == "windows"; }

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> temporariesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& n : namesIn(dir))
        if (isTemporaryArchiveName(n)) out.push_back(n);
    return out;
}

// Info-ZIP's own test of every entry, where it is installed.
void expectUnzipAccepts(const std::string& archive) {
    if (platform::findOnPath("unzip").empty()) return;
    auto r = platform::runAndWait({"unzip", {"-tq", archive}, {}, {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitStatus, 0) << r->output;
}

class BackupTest : public ::testing::Test {
protected:
    std::string dir(const std::string& name) { return test::makeDir(sb.tmp() + "/" + name); }
    Sandbox sb;
};

// Many files, some of several pieces and some exactly a piece long, deflated
// on several tasks: the entries come out in list order, each with its own
// bytes, and the archive is one that other readers take too.
TEST_F(BackupTest, EntriesKeepListOrderAndContentWhateverTaskDeflatedThem) {
    const std::string d = dir("many");
    std::vector<std::pair<std::string, std::string>> files;
    const std::size_t piece = kBackupPieceBytes;
    const std::vector<std::size_t> sizes = {0, 1, piece - 1, piece, piece + 1, 2 * piece, 5 * piece / 2, 3000};
    for (int i = 0; i < 240; ++i) {
        const std::size_t n = sizes[i % sizes.size()] + (i / sizes.size()) % 3;
        std::string content = i % 2 ? randomBytes(n, i) : std::string(n, static_cast<char>('a' + i % 26));
        if (i % 3 == 0 && n > 10) content.replace(n / 2, 5, "(mid)");
        // Names sort in the order they were made.
        files.push_back({formatf("d%02d/n%03d.bin", i % 7, i), std::move(content)});
    }
    for (const auto& [name, content] : files) makeOld(d + "/" + name, content);
    const CandList kept = candidates({}, fileRule("m", {d}));
    ASSERT_EQ(kept.size(), files.size());

    const std::string backup = sb.root() + "/bk";
    const BackupOutcome out = backupZip(kept, backup, "m");
    ASSERT_TRUE(out.verified);
    EXPECT_EQ(out.added, static_cast<int>(kept.size()));
    EXPECT_EQ(out.renamedForWindows, 0);
    EXPECT_EQ(namesIn(backup), std::vector<std::string>{fs::path(out.archive).filename().string()});
    if (!onWindows()) EXPECT_EQ(test::modeOf(out.archive), kArchiveMode);  // Windows keeps no modes

    const std::vector<Entry> entries = readArchive(out.archive);
    ASSERT_EQ(entries.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(entries[i].name, "f" + std::to_string(i) + "/" + kept[i].name);
        EXPECT_TRUE(entries[i].content == readText(kept[i].path())) << entries[i].name;
        EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
    }
    for (std::uint32_t stamp : test::entryTimes(out.archive)) EXPECT_EQ(stamp, 0u);
    expectUnzipAccepts(out.archive);
}

TEST_F(BackupTest, ABackupMissingAFileLeavesNothingBehind) {
    const std::string d = dir("gone");
    makeOld(d + "/a", "a");
    makeOld(d + "/b", "b");
    const CandList files = candidates({}, fileRule("g", {d}));
    ASSERT_EQ(files.size(), 2u);
    fs::remove(d + "/b");
    const std::string backup = sb.root() + "/bk";
    const BackupOutcome b = backupZip(files, backup, "g");
    EXPECT_FALSE(b.verified);
    EXPECT_EQ(b.added, 1);
    EXPECT_TRUE(fs::is_empty(backup));
    test::makeFile(sb.root() + "/plain");
    EXPECT_FALSE(backupZip(files, sb.root() + "/plain/bk", "g").verified);
}

// A file written to while it is copied is not the file that would be
// deleted: the backup fails, as it does for a file that grew.
TEST_F(BackupTest, AFileChangedAfterTheSelectionFailsTheBackup) {
    const std::string d = dir("changed");
    makeOld(d + "/a.log", std::string(3 * kBackupPieceBytes, 'a'));
    const CandList files = candidates({}, fileRule("c", {d}));
    ASSERT_EQ(files.size(), 1u);
    {
        std::ofstream f(d + "/a.log", std::ios::binary | std::ios::app);
        f << "more";
    }
    const std::string backup = sb.root() + "/bk";
    EXPECT_FALSE(backupZip(files, backup, "c").verified);
    EXPECT_TRUE(fs::is_empty(backup));
}

TEST_F(BackupTest, ReadBackFindsADamagedEntry) {
    const std::string d = dir("crc");
    makeOld(d + "/a.bin", randomBytes(50000));
    makeOld(d + "/b.bin", randomBytes(60000, 8));
    const BackupOutcome b = backupZip(candidates({}, fileRule("c", {d})), sb.root() + "/bk", "c");
    ASSERT_TRUE(b.verified);
    const ArchiveCheck good = readBackZip(b.archive);
    EXPECT_TRUE(good.intact);
    EXPECT_EQ(good.entries, 2);
    EXPECT_EQ(good.bytes, 110000);
    {
        std::fstream f(b.archive, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(80000);  // inside the second entry's data
        f.put('\x5a');
        f.seekp(80001);
        f.put('\xa5');
    }
    EXPECT_FALSE(readBackZip(b.archive).intact);
    EXPECT_FALSE(readBackZip(sb.root() + "/missing.zip").intact);
}

// ------------------------------------------------------------ leftovers

TEST_F(BackupTest, OnlyOurOwnUnheldTemporaryFilesAreRemoved) {
    const std::string backup = dir("bk"), outside = dir("outside");
    const std::string ours = ".sorvel-archive-0123456789abcdef.tmp";
    const std::string held = ".sorvel-archive-fedcba9876543210.tmp";
    const std::string linked = ".sorvel-archive-00000000000000aa.tmp";
    const std::string folder = ".sorvel-archive-00000000000000bb.tmp";
    const std::vector<std::string> notOurs = {
        ".sorvel-archive-ABCDEF0123456789.tmp",  // upper case: not a name we make
        ".sorvel-archive-0123.tmp",
        ".sorvel-archive-0123456789abcdef.tmp.zip",
        "t-20260101-000000.zip.Ab12Cd",  // another zip writer's
        "t-20260101-000000.zip",
    };
    EXPECT_TRUE(isTemporaryArchiveName(ours));
    for (const std::string& n : notOurs) EXPECT_FALSE(isTemporaryArchiveName(n)) << n;

    test::makeFile(backup + "/" + ours, "left by a killed job");
    for (const std::string& n : notOurs) test::makeFile(backup + "/" + n, "keep");
    fs::create_directory(backup + "/" + folder);
    test::makeFile(outside + "/target", "not in the backup folder");
    bool haveLink = true;
    std::error_code ec;
    fs::create_symlink(outside + "/target", backup + "/" + linked, ec);
    if (ec || !fs::is_symlink(backup + "/" + linked)) haveLink = false;  // Wine makes no links
    auto holder = platform::ArchiveFile::create(backup + "/" + held, kArchiveMode);
    ASSERT_TRUE(holder) << holder.error().text();

    EXPECT_EQ(removeLeftoverArchives(backup), 1);
    EXPECT_FALSE(exists(backup + "/" + ours));
    EXPECT_TRUE(exists(backup + "/" + held)) << "another job is still writing it";
    EXPECT_TRUE(fs::is_directory(backup + "/" + folder));
    for (const std::string& n : notOurs) EXPECT_EQ(readText(backup + "/" + n), "keep") << n;
    if (haveLink) {
        EXPECT_TRUE(fs::is_symlink(backup + "/" + linked));
        EXPECT_EQ(readText(outside + "/target"), "not in the backup folder");
    }
    (void)holder->close();
    EXPECT_EQ(removeLeftoverArchives(backup), 1);
    EXPECT_FALSE(exists(backup + "/" + held));
}

// The child: a backup of a file so large that it is still being written
// when the parent kills it.
TEST(BackupChild, WritesUntilKilled) {
    const std::string dir = platform::getEnv(kChildVariable);
    if (dir.empty()) GTEST_SKIP() << "runs only as the child process of KillDuringTheWrite";
    const CandList files = candidates({}, fileRule("big", {dir + "/src"}));
    ASSERT_EQ(files.size(), 1u);
    (void)backupZip(files, dir + "/backups", "big");
}

// A job killed while it writes its archive: no name of an archive is left,
// its temporary file stays only until the next backup into that folder, and
// only once the killed job no longer holds it.
TEST_F(BackupTest, AKillDuringTheWriteLeavesNoArchiveAndTheNextJobRemovesItsTemporaryFile) {
    if (onWindows()) GTEST_SKIP() << "kills a POSIX child process";
    const std::string work = dir("kill"), backup = work + "/backups";
    fs::create_directories(work + "/src");
    {
        std::ofstream(work + "/src/huge.bin").put('x');
    }
    fs::resize_file(work + "/src/huge.bin", std::uintmax_t{64} << 30);  // sparse: no disk used
    test::setModified(work + "/src/huge.bin", std::chrono::system_clock::now() - std::chrono::hours(48));

    auto child = platform::startProgram(
        {platform::executablePath(), {"--gtest_filter=BackupChild.WritesUntilKilled"}, {{kChildVariable, work}}, {}});
    ASSERT_TRUE(child) << child.error().text();
    struct Killer {
        std::int64_t pid;
        bool done = false;
        void kill() {
            if (done) return;
            (void)platform::runAndWait({"/bin/sh", {"-c", "kill -9 \"$0\"", std::to_string(pid)}, {}, {}});
            done = true;
        }
        ~Killer() { kill(); }
    } killer{child->pid};

    // Until the child has written a good part of its temporary archive.
    bool writing = false;
    for (int i = 0; i < 1500 && !writing; ++i) {
        std::error_code ec;
        if (fs::is_directory(backup, ec))
            for (const std::string& n : temporariesIn(backup))
                writing = writing || fs::file_size(backup + "/" + n, ec) > (std::uintmax_t{1} << 20);
        if (!writing) test::sleepBriefly();
    }
    ASSERT_TRUE(writing) << "the child never wrote its archive";
    EXPECT_TRUE(zipsUnder(backup).empty());

    // Another job's clean-up while the child still writes: its file stays.
    EXPECT_EQ(removeLeftoverArchives(backup), 0);
    EXPECT_EQ(temporariesIn(backup).size(), 1u);

    killer.kill();
    EXPECT_EQ(platform::waitForExit(*child), -1);
    EXPECT_TRUE(zipsUnder(backup).empty()) << "no archive name for an archive never finished";
    ASSERT_EQ(temporariesIn(backup).size(), 1u);

    // The next job into that folder.
    const std::string d = dir("next");
    makeOld(d + "/a.log", "alpha");
    const BackupOutcome next = backupZip(candidates({}, fileRule("n", {d})), backup, "n");
    ASSERT_TRUE(next.verified);
    EXPECT_EQ(namesIn(backup), std::vector<std::string>{fs::path(next.archive).filename().string()});
}

// --------------------------------------------------------- failing disks

// A small file system of its own, mounted for one test.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& onto, const std::string& size) : onto_(onto) {
        if (!platform::isAdmin() || onWindows()) {
            reason_ = "mounting a small tmpfs needs root on Linux";
            return;
        }
        fs::create_directories(onto);
        auto r = platform::runAndWait({"mount", {"-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", onto}, {}, {}});
        if (!r || r->exitStatus != 0) {
            reason_ = "cannot mount a tmpfs here: " + (r ? r->output : r.error().text());
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) (void)platform::runAndWait({"umount", {"-l", onto_}, {}, {}});
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    std::string onto_, reason_;
    bool mounted_ = false;
};

// The archive does not fit: the job deletes nothing and leaves no temporary
// file taking the little space there is.
TEST_F(BackupTest, AFullDiskFailsTheBackupAndRemovesTheTemporaryFile) {
    const std::string disk = sb.root() + "/small";
    SmallDisk small(disk, "1m");
    if (!small.mounted()) GTEST_SKIP() << small.reason();
    const std::string d = dir("src");
    makeOld(d + "/a.bin", randomBytes(3 << 20));
    makeOld(d + "/b.log", "b");
    Rules rules;
    rules.system = {fileRule("full", {d})};
    const JobOutcome out = doJob(rules, {"full"}, disk + "/backups", false, false, nullptr);
    EXPECT_EQ(out.detail, "full backup verify FAILED, nothing deleted");
    EXPECT_EQ(out.freed, 0);
    EXPECT_TRUE(exists(d + "/a.bin") && exists(d + "/b.log"));
    EXPECT_TRUE(zipsUnder(disk).empty());
    EXPECT_TRUE(temporariesIn(disk + "/backups").empty());
}

// The final name cannot be given (longer than the file system allows):
// nothing is left under either name.
TEST_F(BackupTest, AFailedRenameFailsTheBackupAndRemovesTheTemporaryFile) {
    if (onWindows()) GTEST_SKIP() << "name length limits differ under Wine";
    const std::string d = dir("src");
    makeOld(d + "/a.log", "a");
    const std::string id(240, 'i');
    Rules rules;
    rules.system = {fileRule(id, {d})};
    const std::string backup = sb.root() + "/bk";
    const JobOutcome out = doJob(rules, {id}, backup, false, false, nullptr);
    EXPECT_EQ(out.detail, id + " backup verify FAILED, nothing deleted");
    EXPECT_TRUE(exists(d + "/a.log"));
    EXPECT_TRUE(zipsUnder(backup).empty());
    EXPECT_TRUE(temporariesIn(backup).empty());
}

// ------------------------------------------------------------ large files

// A file past 4 GiB (sparse, so it costs no disk) needs the 64-bit fields.
// The backup's own read-back through libzip has read all of it and checked
// its CRC-32 and size; unzip reads the records as well.
TEST_F(BackupTest, AFileLargerThanFourGibibytesIsBackedUp) {
    if (onWindows()) GTEST_SKIP() << "4 GiB through Wine takes minutes; the Linux build tests the 64-bit records";
    const std::string d = dir("large");
    const std::uintmax_t size = (std::uintmax_t{4} << 30) + (1 << 20) + 3;
    {
        std::ofstream f(d + "/large.bin", std::ios::binary);
        f << "head";
    }
    fs::resize_file(d + "/large.bin", size - 4);
    {
        std::ofstream f(d + "/large.bin", std::ios::binary | std::ios::app);
        f << "tail";
    }
    makeOld(d + "/small.log", "after the large one");
    test::setModified(d + "/large.bin", std::chrono::system_clock::now() - std::chrono::hours(48));
    const CandList files = candidates({}, fileRule("l", {d}));
    ASSERT_EQ(files.size(), 2u);

    const BackupOutcome out = backupZip(files, sb.root() + "/bk", "l");
    ASSERT_TRUE(out.verified);
    int err = 0;
    zip_t* za = zip_open(out.archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    EXPECT_STREQ(st.name, "f0/large.bin");
    EXPECT_EQ(st.size, size);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    ASSERT_EQ(zip_stat_index(za, 1, 0, &st), 0);
    EXPECT_STREQ(st.name, "f1/small.log");
    zip_file_t* f = zip_fopen_index(za, 1, 0);
    ASSERT_NE(f, nullptr);
    char small[64] = {};
    EXPECT_EQ(zip_fread(f, small, sizeof small), 19);
    EXPECT_STREQ(small, "after the large one");
    zip_fclose(f);
    zip_discard(za);
    if (!platform::findOnPath("unzip").empty()) {
        auto listed = platform::runAndWait({"unzip", {"-Z", "-l", out.archive}, {}, {}});
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->exitStatus, 0) << listed->output;
        EXPECT_NE(listed->output.find(std::to_string(size)), std::string::npos) << listed->output;
    }
}

// What a backup holds in memory does not grow with the size of its files.
TEST_F(BackupTest, MemoryStaysWithinTheBoundWhateverTheFileSizes) {
    const std::string d = dir("mem");
    {
        std::ofstream(d + "/big.bin").put('x');
    }
    fs::resize_file(d + "/big.bin", std::uintmax_t{768} << 20);
    test::setModified(d + "/big.bin", std::chrono::system_clock::now() - std::chrono::hours(48));
    for (int i = 0; i < 64; ++i) makeOld(d + "/small/" + std::to_string(i), randomBytes(200000, i));
    const CandList files = candidates({}, fileRule("mem", {d}));
    ASSERT_EQ(files.size(), 65u);
    const std::int64_t before = platform::peakResidentBytes();
    if (before == 0) GTEST_SKIP() << "this system does not tell the peak memory";
    const BackupOutcome out = backupZip(files, sb.root() + "/bk", "mem");
    ASSERT_TRUE(out.verified);
    const std::int64_t grew = platform::peakResidentBytes() - before;
    // The bound, and room for the tasks' stacks and the reader's tables.
    EXPECT_LT(grew, static_cast<std::int64_t>(kBackupMemoryBound) + (24 << 20)) << "grew by " << grew;
}

// ------------------------------------------------------- Windows names

TEST(WindowsSafeName, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.txt", "report.txt"},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"Nul.tar.gz", "_Nul.tar.gz"},
        {"AUX ", "AUX_"},  // the space goes first; AUX_ is an ordinary name
        {"COM1", "_COM1"},
        {"lpt9.log", "_lpt9.log"},
        {"COM\xC2\xB9", "_COM\xC2\xB9"},
        {"CONIN$", "_CONIN$"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"dot.", "dot_"},
        {"space ", "space_"},
        {"many. . .", "many_____"},
        {"a<b>c:d\"e|f?g*h\\i", "a_b_c_d_e_f_g_h_i"},
        {"tab\tand\x01", "tab_and_"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {".hidden", ".hidden"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(windowsSafeName(name), want) << name;
}

TEST_F(BackupTest, NamesWindowsRefusesAreChangedAndCountedAndTheBytesKept) {
    if (onWindows()) GTEST_SKIP() << "Windows cannot make these files";
    const std::string d = dir("win");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"CON", "_CON"}, {"dot.", "dot_"}, {"fine.txt", "fine.txt"}, {"q?.log", "q_.log"}, {"space ", "space_"},
    };
    for (const auto& [name, safe] : files) makeOld(d + "/" + name, "bytes of " + name);
    Rules rules;
    rules.system = {fileRule("w", {d})};
    const std::string backup = sb.root() + "/bk";
    const JobOutcome out = doJob(rules, {"w"}, backup, false, false, nullptr);
    EXPECT_EQ(out.detail, "w removed 5 of 5 (names changed for Windows: 4)");
    const std::vector<std::string> zips = zipsUnder(backup);
    ASSERT_EQ(zips.size(), 1u);
    const std::vector<Entry> entries = readArchive(zips[0]);
    ASSERT_EQ(entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(entries[i].name, "f" + std::to_string(i) + "/" + files[i].second);
        EXPECT_EQ(entries[i].content, "bytes of " + files[i].first);
    }

    makeOld(d + "/plain.log", "p");
    EXPECT_EQ(doJob(rules, {"w"}, backup, false, false, nullptr).detail, "w removed 1 of 1");
}

}  // namespace
}  // namespace sorvel
