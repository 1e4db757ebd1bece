// The platform layer's digest, random source and comparison.
#include <gtest/gtest.h>

#include <set>

#include "platform/platform.h"

namespace sorvel {
namespace {

// Feeds the pieces in order into one hash, so the same text can be tried whole or split. An empty
// list gives the digest of no input.
std::string sha256(const std::vector<std::string>& pieces) {
    platform::Sha256 h;
    for (const auto& p : pieces) h.update(p);
    return h.hexDigest();
}

// The split row includes an empty piece, which must change nothing. The two block row has 56
// bytes: with the padding byte and the 8-byte length that makes 65, one more than a 64-byte block
// holds.
TEST(Sha256, KnownDigests) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        const char* want;
    } rows[] = {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc in pieces", {"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks",
         {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", {std::string(1000000, 'a')},
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"zero bytes", {std::string(3, '\0')}, "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c"},
    };
    for (const Row& row : rows) EXPECT_EQ(sha256(row.pieces), row.want) << row.name;
}

TEST(Sha256, TheDigestEndsIt) {
    platform::Sha256 h;
    h.update("abc");
    const std::string first = h.hexDigest();
    // Input after the digest is ignored, and asking again gives the same digest rather than
    // hashing a second time.
    h.update("more");
    EXPECT_EQ(h.hexDigest(), first);
}

TEST(RandomBytes, GivesTheLengthAskedAndDiffersEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto r = platform::randomBytes(16);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), 16u);
        seen.insert(*r);
    }
    // Twenty draws of 16 bytes are practically certain to differ, so a repeat points to a broken
    // source.
    EXPECT_EQ(seen.size(), 20u);
    // Asking for nothing succeeds with an empty string; it must not look like a failed source.
    auto none = platform::randomBytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A shorter text that begins the longer one is unequal in either order, and bytes after a NUL
// still count.
TEST(ConstantTimeEquals, ComparesWholeTexts) {
    struct Row {
        std::string a, b;
        bool want;
    } rows[] = {
        {"", "", true},           {"key", "key", true},      {"key", "kez", false}, {"key", "ke", false},
        {"ke", "key", false},     {"", "k", false},          {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::constantTimeEquals(row.a, row.b), row.want) << "\"" << row.a << "\" vs \"" << row.b << "\"";
}

}  // namespace
}  // namespace sorvel
