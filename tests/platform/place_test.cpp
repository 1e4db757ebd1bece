#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "tests/support/mount.h"
#include "tests/support/sandbox.h"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(RealPlace, ResolvesEveryLinkOnTheWay) {
    test::Sandbox sb;
    const std::string base = sb.tmp();
    fs::create_directories(base + "/real/deep");
    fs::create_directory_symlink(base + "/real", base + "/abs");
    fs::create_directory_symlink("real/deep", base + "/rel");
    fs::create_directory_symlink("../../real", base + "/real/deep/up");
    fs::create_symlink(base + "/loop-b", base + "/loop-a");
    fs::create_symlink(base + "/loop-a", base + "/loop-b");
    auto real = [&](const std::string& p) {
        auto place = realPlace(p);
        return place ? place->path : "ERROR";
    };
    const std::string want = fs::canonical(base + "/real").string();
    struct Case {
        std::string path, want;
    };
    const std::vector<Case> cases = {
        {base + "/abs", want},
        {base + "/abs/deep", want + "/deep"},
        {base + "/rel", want + "/deep"},
        {base + "/rel/up/deep/up", want},
        {base + "/rel/..", want},  // ".." after a link climbs from where it leads
        {base + "/missing", "ERROR"},
        {base + "/loop-a", "ERROR"},
        {"relative/path", "ERROR"},
    };
    for (const auto& c : cases) EXPECT_EQ(real(c.path), c.want) << c.path;
    auto own = realPlace(base + "/abs/deep");
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->foreignLink);
    EXPECT_EQ(own->id, realPlace(want + "/deep")->id);
}

TEST(RealPlace, ABindMountShowsThePlaceItComesFrom) {
    test::Sandbox sb;
    const std::string source = sb.tmp() + "/source/inner", onto = sb.tmp() + "/onto";
    fs::create_directories(source);
    fs::create_directories(onto);
    const test::Mount m = test::Mount::bind(source, onto);
    if (!m.mounted()) GTEST_SKIP() << "needs the right to mount";
    auto shown = realPlace(onto), original = realPlace(source);
    ASSERT_TRUE(shown && original);
    EXPECT_EQ(shown->path, fs::canonical(onto).string());
    EXPECT_EQ(shown->id, original->id);
    EXPECT_TRUE(shown->onBindMount);
    EXPECT_TRUE(shown->volumeKnown);
    // In a chroot the mount of the original may lie outside this process's
    // root, where the mount table does not reach.
    if (original->volumeKnown) {
        EXPECT_FALSE(original->onBindMount);
        EXPECT_EQ(shown->volume, original->volume);
        EXPECT_EQ(shown->inVolume, original->inVolume);
    }
}

// A mount put up and taken down, then another in its place (which may be
// given the id of the first): each look afresh sees the table as it is then.
TEST(RealPlace, EachChangeOfTheMountTableIsSeenByTheNextLook) {
    test::Sandbox sb;
    const std::string onto = sb.tmp() + "/onto";
    fs::create_directories(onto);
    const auto plain = realPlace(sb.tmp());
    ASSERT_TRUE(plain);
    for (const std::string from : {"one", "two"}) {
        const std::string source = sb.tmp() + "/" + from + "/inner";
        fs::create_directories(source);
        const auto original = realPlace(source);
        ASSERT_TRUE(original);
        {
            const test::Mount m = test::Mount::bind(source, onto);
            if (!m.mounted()) GTEST_SKIP() << "needs the right to mount";
            const auto shown = realPlace(onto);
            ASSERT_TRUE(shown) << from;
            EXPECT_EQ(shown->id, original->id) << from;
            EXPECT_TRUE(shown->onBindMount) << from;
            if (original->volumeKnown) EXPECT_EQ(shown->inVolume, original->inVolume) << from;
        }
        const auto after = realPlace(onto);
        ASSERT_TRUE(after) << from;
        EXPECT_NE(after->id, original->id) << from;
        EXPECT_EQ(after->onBindMount, plain->onBindMount) << from;
        EXPECT_EQ(after->volume, plain->volume) << from;
    }
}

// A folder on the way is exchanged, again and again, with a link of another
// account's that leads to a folder of the same shape: the place answered is
// never the folder the link leads to unless the link is told of.
TEST(RealPlace, AFolderOnTheWayExchangedWithALinkNeverHidesTheLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another account's needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    test::Sandbox sb;
    const std::string base = sb.tmp();
    fs::create_directories(base + "/parent/cat");
    fs::create_directories(base + "/theirs/cat");
    fs::create_directory_symlink(base + "/theirs", base + "/link");
    ASSERT_EQ(::lchown((base + "/link").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const FileId theirs = realPlace(base + "/theirs/cat")->id;
    const std::string a = base + "/parent", b = base + "/link";
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread racer([&] {
        while (!stop)
            if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    });
    int hidden = 0, told = 0;
    for (int i = 0; i < 20000; ++i) {
        auto place = realPlace(base + "/parent/cat");
        if (!place) continue;
        if (place->foreignLink) ++told;
        else if (place->id == theirs) ++hidden;
    }
    stop = true;
    racer.join();
    EXPECT_EQ(hidden, 0) << "answers of the linked folder without its link, of 20000";
    EXPECT_GT(swaps, 0);
    EXPECT_GT(told, 0) << "the link was never met: the race tested nothing";
}

}  // namespace
}  // namespace sorvel::platform
