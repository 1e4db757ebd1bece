#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cleanup/walk.h"
#include "tests/cleanup/tree.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::fs::create_symlink;
using test::makeDir;
using test::makeFile;

// One run of a walk on tasks: the entries it was handed, and a hook that
// sees each of them as it comes.
class Recorder : public WalkSink {
public:
    explicit Recorder(const std::function<void(const WalkEntry&)>& hook) : hook_(hook) {}
    void visit(const WalkEntry& e) override {
        seen.push_back(e.path());
        if (hook_) hook_(e);
    }
    std::vector<std::string> seen;

private:
    const std::function<void(const WalkEntry&)>& hook_;
};

std::vector<std::string> onOneTask(const std::string& root, const WalkOptions& options = {}) {
    std::vector<std::string> seen;
    walkRoot(root, options, [&](const WalkEntry& e) { seen.push_back(e.path()); });
    return seen;
}

struct OnTasks {
    std::vector<std::string> seen;
    std::size_t runs = 0;
};

OnTasks onTasks(const std::string& root, const WalkOptions& options = {},
                const std::function<void(const WalkEntry&)>& hook = {}) {
    OnTasks out;
    for (auto& run : walkRootOnTasks(root, options, kMaxWalkTasks, [&] { return std::make_unique<Recorder>(hook); })) {
        auto& seen = static_cast<Recorder&>(*run).seen;
        out.seen.insert(out.seen.end(), seen.begin(), seen.end());
        ++out.runs;
    }
    return out;
}

struct Shape {
    const char* name;
    std::function<void(const std::string&)> make;
};

// Shares of each shape go to other tasks, and what they visit, put
// together, is what one task visits, in the same order: the job's backups
// and its undo note depend on that order.
TEST(WalkOnTasks, VisitsWhatOneTaskVisitsInTheSameOrder) {
    test::Sandbox sb;
    const std::vector<Shape> shapes = {
        {"flat",
         [](const std::string& d) {
             for (int i = 0; i < 3000; ++i) makeFile(d + "/f" + std::to_string(i));
         }},
        {"cache",
         [](const std::string& d) {
             for (int i = 0; i < 150; ++i)
                 for (int k = 0; k < 12; ++k) makeFile(d + "/" + std::to_string(i) + "/" + std::to_string(k));
         }},
        {"deep",
         [](const std::string& d) {
             std::string at = d;
             for (int level = 0; level < 120; ++level) {
                 makeFile(at + "/a" + std::to_string(level));
                 makeFile(at + "/z" + std::to_string(level));
                 at += "/m";
             }
         }},
        {"mixed",
         [](const std::string& d) {
             for (int i = 0; i < 40; ++i) {
                 const std::string sub = d + "/d" + std::to_string(i);
                 for (int k = 0; k < i * 5; ++k) makeFile(sub + "/x/" + std::to_string(k));
                 makeFile(sub + "/file");
                 makeFile(d + "/f" + std::to_string(i));
             }
             makeDir(d + "/empty");
         }},
        {"one file", [](const std::string& d) { makeFile(d + "/only"); }},
        {"empty", [](const std::string&) {}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string root = makeDir(sb.tmp() + "/" + shape.name);
        shape.make(root);
        const std::vector<std::string> want = onOneTask(root);
        const OnTasks got = onTasks(root);
        EXPECT_EQ(got.seen, want);
        if (want.size() > 100) {
            EXPECT_GT(got.runs, 1u) << "the work was shared";
        }
    }
}

// Private folders of interrupted deletions and links are this system's own
// staging; elsewhere nothing is set aside.
#ifndef _WIN32
// What the tasks find of interrupted deletions adds up, whichever task met it.
TEST(WalkOnTasks, FindingsOfEveryTaskAddUp) {
    test::Sandbox sb;
    const std::string root = makeDir(sb.tmp() + "/aside");
    constexpr int kFolders = 60;
    for (int i = 0; i < kFolders; ++i) {
        const std::string sub = root + "/d" + std::to_string(i);
        for (int k = 0; k < 20; ++k) makeFile(sub + "/f" + std::to_string(k));
        const std::string aside = makeDir(sub + "/.sorvel-00000000000000aa");
        ::chmod(aside.c_str(), 0700);
        makeFile(aside + "/back" + std::to_string(i));
    }
    WalkFindings findings;
    WalkOptions options;
    options.findings = &findings;
    const OnTasks got = onTasks(root, options);
    EXPECT_EQ(findings.putBack, kFolders);
    EXPECT_EQ(findings.stuck, 0);
    EXPECT_GT(got.runs, 1u);
    for (int i = 0; i < kFolders; ++i) EXPECT_TRUE(test::fs::exists(root + "/d" + std::to_string(i) + "/back" + std::to_string(i)));
}

// A share of a folder goes to another task, which reaches the folder again
// by the way it was walked. When the folder has been swapped for a link to
// another one meanwhile, that task takes nothing from the other folder.
TEST(WalkOnTasks, ASharedFolderSwappedForALinkGivesNothingOfWhereTheLinkLeads) {
    test::Sandbox sb;
    const std::string root = makeDir(sb.tmp() + "/root");
    const std::string outside = makeDir(sb.tmp() + "/outside");
    constexpr int kFiles = 2000;
    for (int i = 0; i < kFiles; ++i) {
        makeFile(root + "/a/f" + std::to_string(i));
        makeFile(outside + "/f" + std::to_string(i));
    }
    std::set<ino_t> outsideFiles;
    for (const auto& e : test::fs::directory_iterator(outside)) {
        struct stat st{};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        outsideFiles.insert(st.st_ino);
    }
    std::once_flag swapped;
    std::mutex lock;
    std::vector<ino_t> taken;
    const std::function<void(const WalkEntry&)> hook = [&](const WalkEntry& e) {
        std::call_once(swapped, [&] {
            test::fs::rename(root + "/a", root + "/a-moved");
            create_symlink(outside, root + "/a");
        });
        std::lock_guard hold(lock);
        taken.push_back(static_cast<ino_t>(e.info.id.inode));
    };
    const OnTasks got = onTasks(root, {}, hook);
    EXPECT_GT(got.runs, 1u);
    EXPECT_FALSE(taken.empty());
    for (ino_t inode : taken) EXPECT_EQ(outsideFiles.count(inode), 0u) << "a file of the folder the link leads to";
}

#endif

}  // namespace
}  // namespace sorvel
