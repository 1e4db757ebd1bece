// What the window lists before a clean-up, against what the clean-up then
// deletes: on a real tree with the job's own guards, the list is exactly
// what goes, no more.
#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

#include "cleanup/job.h"
#include "cleanup/preview.h"
#include "tests/cleanup/tree.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::exists;
using test::fileRule;
using test::makeOld;
using test::Sandbox;
namespace fs = std::filesystem;

// Paths as one spelling, whichever separators made them.
std::string spelled(const std::string& path) { return fs::path(path).lexically_normal().string(); }

std::set<std::string> filesUnder(const std::string& dir) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink()) out.insert(spelled(it->path().string()));
    return out;
}

const CategoryPreview* find(const std::vector<CategoryPreview>& all, const std::string& id) {
    for (const auto& c : all)
        if (c.id == id) return &c;
    return nullptr;
}

class PreviewTest : public ::testing::Test {
protected:
    Sandbox sb;
    std::string tree = test::makeDir(sb.tmp() + "/cache");
    std::string outside = test::makeDir(sb.tmp() + "/outside");
};

TEST_F(PreviewTest, ListsExactlyWhatTheJobThenDeletes) {
    // What may go: files of several sizes in two folders.
    makeOld(tree + "/a.bin", std::string(5000, 'a'));
    makeOld(tree + "/b.bin", std::string(300, 'b'));
    makeOld(tree + "/deep/c.bin", std::string(7000, 'c'));
    makeOld(tree + "/deep/d.bin", std::string(10, 'd'));
    // What must stay: a file of a name the rule does not take, links to a
    // file and to a folder in a never-touch folder, and a file another
    // process holds open.
    makeOld(tree + "/notes.txt", std::string(4000, 'n'));
    const std::string target = outside + "/target.bin";
    makeOld(target, std::string(8000, 't'));
    makeOld(outside + "/sub/precious.bin", std::string(9000, 'p'));
#ifndef _WIN32
    fs::create_symlink(target, tree + "/link.bin");
    fs::create_directory_symlink(outside + "/sub", tree + "/linked");
#endif
    const std::string held = makeOld(tree + "/held.bin", std::string(6000, 'h'));
    test::FileHolder holder(sb, held);

    Rules rules;
    rules.neverTouch = {outside};
    Rule r = fileRule("c", {tree});
    r.name = "Cache files";
    r.include = {"*.bin"};
    Rule advanced = fileRule("adv", {outside});
    advanced.tier = "advanced";
    rules.system = {r, advanced};

    const std::set<std::string> before = filesUnder(sb.tmp());
    const std::vector<CategoryPreview> preview = previewJob(rules, "", false, {});
    EXPECT_EQ(filesUnder(sb.tmp()), before) << "a preview deletes nothing";

    ASSERT_EQ(preview.size(), 2u);
    const CategoryPreview* c = find(preview, "c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "Cache files");
    EXPECT_EQ(c->note, "");
    EXPECT_EQ(c->files, 4);
    EXPECT_EQ(c->bytes, 5000 + 300 + 7000 + 10);
    std::vector<std::pair<std::string, std::int64_t>> largest;
    for (const auto& e : c->largest) largest.emplace_back(spelled(e.path), e.bytes);
    EXPECT_EQ(largest, (std::vector<std::pair<std::string, std::int64_t>>{
                           {spelled(tree + "/deep/c.bin"), 7000}, {spelled(tree + "/a.bin"), 5000},
                           {spelled(tree + "/b.bin"), 300}, {spelled(tree + "/deep/d.bin"), 10}}));
    EXPECT_EQ(c->folderCount, 2);
    ASSERT_EQ(c->folders.size(), 2u);
    EXPECT_EQ(spelled(c->folders[0].path), spelled(tree + "/deep"));
    EXPECT_EQ(c->folders[0].bytes, 7010);
    EXPECT_EQ(c->folders[0].files, 2);
    EXPECT_EQ(spelled(c->folders[1].path), spelled(tree));
    EXPECT_EQ(c->folders[1].bytes, 5300);

    const CategoryPreview* adv = find(preview, "adv");
    ASSERT_NE(adv, nullptr);
    EXPECT_EQ(adv->files, 0);
    EXPECT_EQ(adv->note, "skipped (advanced, manual)") << "what the job says of it, without the id";

    // The job then deletes exactly the listed files.
    const JobOutcome out = doJob(rules, {"c", "adv"}, "", false, false, nullptr);
    EXPECT_EQ(out.freed, c->bytes) << out.detail;
    std::set<std::string> gone;
    for (const auto& f : before)
        if (!exists(f)) gone.insert(f);
    std::set<std::string> listed;
    for (const auto& e : c->largest) listed.insert(spelled(e.path));
    EXPECT_EQ(gone, listed);
}

TEST_F(PreviewTest, ACategoryThatNeedsABackupFolderListsNothingWithoutOne) {
    makeOld(tree + "/a.log", "aaaa");
    Rules rules;
    Rule r = fileRule("logs", {tree});
    r.tier = "caution";
    rules.system = {r};
    const auto without = previewJob(rules, "", false, {});
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0].files, 0);
    EXPECT_EQ(without[0].note, "skipped (needs a backup folder)");
    EXPECT_TRUE(without[0].largest.empty());

    const auto with = previewJob(rules, test::makeDir(sb.tmp() + "/backups"), false, {});
    ASSERT_EQ(with.size(), 1u);
    EXPECT_EQ(with[0].files, 1);
    // A backup folder inside the category's own tree is one the job refuses.
    const auto inside = previewJob(rules, tree + "/backups", false, {});
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].files, 0) << inside[0].note;
}

// Only the largest few are shown, however many would go; the totals count
// them all.
TEST_F(PreviewTest, ShowsTheLargestFewOfAManyAndCountsTheRest) {
    constexpr int kFolders = 30, kPerFolder = 5;
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kPerFolder; ++i)
            makeOld(tree + "/d" + std::to_string(f) + "/f" + std::to_string(i), std::string(f * kPerFolder + i + 1, 'x'));
    Rules rules;
    rules.system = {fileRule("c", {tree})};
    const auto preview = previewJob(rules, "", false, {});
    ASSERT_EQ(preview.size(), 1u);
    const CategoryPreview& c = preview[0];
    constexpr int kFiles = kFolders * kPerFolder;
    EXPECT_EQ(c.files, kFiles);
    EXPECT_EQ(c.bytes, kFiles * (kFiles + 1) / 2);
    EXPECT_EQ(c.folderCount, kFolders);
    ASSERT_EQ(c.largest.size(), kPreviewShown);
    ASSERT_EQ(c.folders.size(), kPreviewShown);
    for (std::size_t i = 0; i < kPreviewShown; ++i) {
        EXPECT_EQ(c.largest[i].bytes, kFiles - static_cast<std::int64_t>(i));
        EXPECT_EQ(spelled(c.folders[i].path), spelled(tree + "/d" + std::to_string(kFolders - 1 - static_cast<int>(i))));
    }
}

}  // namespace
}  // namespace sorvel
