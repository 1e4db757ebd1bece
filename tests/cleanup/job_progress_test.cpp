// What the job tells its caller while it runs: before the first deletion of
// a category (with the verified archive already in the outcome), as the
// deletion goes, and that a caller who cannot keep it stops the category.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/job.h"
#include "cleanup/undo_record.h"
#include "tests/cleanup/tree.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::exists;
using test::fileRule;
using test::makeOld;
using test::Sandbox;
namespace fs = std::filesystem;

class JobProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)platform::makeDirs(sb.dataDir(), 0700);
        root = test::makeDir(sb.tmp() + "/cache");
        backups = sb.tmp() + "/backups";
        rules.system = {fileRule("cache", {root}), fileRule("more", {test::makeDir(sb.tmp() + "/more")})};
    }
    std::vector<std::string> tree(const std::string& folder, int n) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) paths.push_back(makeOld(folder + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i)));
        return paths;
    }
    int present(const std::vector<std::string>& paths) {
        int n = 0;
        for (const auto& p : paths) n += exists(p) ? 1 : 0;
        return n;
    }
    Sandbox sb;
    Rules rules;
    std::string root, backups;
};

// The first word of each category reaches the caller while every file is
// still there and the archive is already named in the outcome; the item at
// hand reads "(stopped)" and the items after it "not done".
TEST_F(JobProgressTest, TheCallerHearsBeforeTheFirstDeletion) {
    const auto files = tree(root, 40);
    const auto more = tree(sb.tmp() + "/more", 3);
    struct Heard {
        int present, morePresent;
        std::size_t archives;
        bool unbacked;
        std::string detail;
    };
    std::vector<Heard> heard;
    const JobOutcome done = doJob(rules, {"cache", "more"}, backups, false, false, nullptr, [&](const JobOutcome& o) {
        heard.push_back({present(files), present(more), o.archives.size(), o.unbacked, o.detail});
        return true;
    });
    EXPECT_EQ(done.detail, "cache removed 40 of 40; more removed 3 of 3");
    ASSERT_GE(heard.size(), 4u);
    EXPECT_EQ(heard[0].present, 40) << "nothing deleted before the caller kept it";
    EXPECT_EQ(heard[0].archives, 1u);
    EXPECT_FALSE(heard[0].unbacked);
    EXPECT_EQ(heard[0].detail, "cache removed 0 of 40 (stopped); more not done (the clean-up was stopped)");
    // The second category's first word: the first is done, the second untouched.
    const auto second = std::find_if(heard.begin(), heard.end(), [](const Heard& h) { return h.archives == 2; });
    ASSERT_NE(second, heard.end());
    EXPECT_EQ(second->present, 0);
    EXPECT_EQ(second->morePresent, 3);
    EXPECT_EQ(second->detail, "cache removed 40 of 40; more removed 0 of 3 (stopped)");
    EXPECT_EQ(heard.back().detail, done.detail);
}

// Without a backup folder the job is noted as one that cannot be taken back
// before it deletes anything.
TEST_F(JobProgressTest, AJobWithoutBackupSaysSoFirst) {
    const auto files = tree(root, 5);
    bool first = true, unbackedFirst = false;
    int presentFirst = -1;
    (void)doJob(rules, {"cache"}, "", false, false, nullptr, [&](const JobOutcome& o) {
        if (first) {
            unbackedFirst = o.unbacked;
            presentFirst = present(files);
        }
        first = false;
        return true;
    });
    EXPECT_TRUE(unbackedFirst);
    EXPECT_EQ(presentFirst, 5);
    EXPECT_EQ(present(files), 0);
}

// A caller that cannot keep what it is told (its data folder is full, say):
// nothing of that category is deleted, and the next one is tried again.
TEST_F(JobProgressTest, WhatCannotBeKeptDeletesNothing) {
    const auto files = tree(root, 6);
    const auto more = tree(sb.tmp() + "/more", 2);
    int calls = 0;
    const JobOutcome done = doJob(rules, {"cache", "more"}, backups, false, false, nullptr, [&](const JobOutcome&) {
        return ++calls > 1;  // only the first word cannot be kept
    });
    EXPECT_EQ(done.detail, "cache the data folder cannot be written, nothing deleted; more removed 2 of 2");
    EXPECT_EQ(present(files), 6);
    EXPECT_EQ(present(more), 0);
    ASSERT_EQ(done.archives.size(), 1u) << "only the archive whose files went";
    EXPECT_EQ(done.archives[0].category, "more");
    EXPECT_EQ(done.freed, 2);
}

// The job as the check cycle keeps it, killed right after the first word:
// the record already lets the whole category be put back.
TEST_F(JobProgressTest, TheRecordIsThereBeforeTheDeletion) {
    const auto files = tree(root, 12);
    bool checked = false;
    (void)doJob(rules, {"cache"}, backups, false, false, nullptr, [&](const JobOutcome& o) {
        if (!checked) {
            EXPECT_FALSE(recordForUndo("j1", 1, rules, o));
            EXPECT_TRUE(undoableNow("j1")) << "undoable before the first file goes";
            auto noted = loadUndoJob("j1");
            EXPECT_TRUE(noted && *noted && (*noted)->archives.size() == 1 && (*noted)->archives[0].files.size() == 12);
            checked = true;
        }
        return true;
    });
    EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace sorvel
