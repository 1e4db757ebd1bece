/*
 * Checks the values the site makes up or derives: link codes, access tokens, digests, password
 * hashes, form tokens and job ids. The random ones are tested for their form and for not
 * repeating, the derived ones for giving the same result on the same input. No test depends on
 * another or on a store.
 */
#include "site/secrets.h"

#include <gtest/gtest.h>

#include <set>

#include "core/patterns.h"

namespace sorvel::site {
namespace {

TEST(SiteSecretsTest, CodesUseOnlySymbolsThatCannotBeMistaken) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        auto code = newCode();
        ASSERT_TRUE(code) << code.error().text();
        ASSERT_EQ(code->size(), kCodeLength);
        for (char c : *code) {
            EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << *code;
            EXPECT_TRUE(c != '0' && c != 'O' && c != '1' && c != 'I') << *code;
        }
        seen.insert(*code);
    }
    // 500 codes make 124,750 pairs among 2^40, about 1.1 million million, so even one repeat is
    // very unlikely; the limit allows four.
    EXPECT_GT(seen.size(), 495u) << "codes repeat far more often than 40 bits allow";
}

TEST(SiteSecretsTest, TypedCodesAreCleanedAndShownInTwoHalves) {
    struct Case {
        const char* typed;
        const char* clean;
    } cases[] = {
        {"abcd-efgh", "ABCDEFGH"}, {" AB CD-EF GH ", "ABCDEFGH"}, {"abcdefgh", "ABCDEFGH"}, {"", ""}, {"--", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanCode(c.typed), c.clean) << c.typed;
    EXPECT_EQ(showCode("ABCDEFGH"), "ABCD-EFGH");
    // Only a code of full length is split; a shorter one is shown as it is.
    EXPECT_EQ(showCode("ABC"), "ABC");
}

TEST(SiteSecretsTest, AccessTokensAreMaskedWholeByTheAgentsLogPattern) {
    auto token = newAccessToken();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->rfind("svl_", 0), 0u);
    EXPECT_EQ(token->size(), 4u + 64u);
    // The pattern has to take in all 64 characters after the prefix. If it stopped early, the rest
    // of the token would stand in the log after the stars.
    EXPECT_EQ(patterns::maskTokens("Bearer " + *token + " end"), "Bearer svl_*** end");
    EXPECT_NE(*token, *newAccessToken());
}

TEST(SiteSecretsTest, DigestsAreSha256InHex) {
    EXPECT_EQ(digestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SiteSecretsTest, PasswordsMatchOnlyTheirOwnHash) {
    auto hash = hashPassword("correct horse battery");
    ASSERT_TRUE(hash) << hash.error().text();
    EXPECT_EQ(hash->find("correct"), std::string::npos);
    EXPECT_TRUE(passwordMatches("correct horse battery", *hash));
    EXPECT_FALSE(passwordMatches("correct horse batterY", *hash));
    EXPECT_FALSE(passwordMatches("", *hash));
    auto again = hashPassword("correct horse battery");
    EXPECT_NE(*hash, *again) << "each hash has a salt of its own";

    // Well-formed text has four fields parted by "$". These break it by a wrong count of fields,
    // another method, an iteration count of zero, below zero or far too large, digits that are not
    // hex or are odd in number, and an empty last field. Each has to answer false.
    const std::string malformed[] = {
        "", "pbkdf2-sha256", "md5$1$00$00", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$-5$00$00",
        "pbkdf2-sha256$999999999$00$00", "pbkdf2-sha256$1$zz$00", "pbkdf2-sha256$1$00$", "pbkdf2-sha256$1$0$00",
        "pbkdf2-sha256$1$00$00$00",
    };
    for (const auto& m : malformed) EXPECT_FALSE(passwordMatches("x", m)) << m;
}

TEST(SiteSecretsTest, FormTokensDifferPerSessionAndDoNotRevealIt) {
    const std::string a = formToken("secret-a"), b = formToken("secret-b");
    EXPECT_NE(a, b);
    // The token is derived, not random, so it can be worked out again from the session when a form
    // comes back.
    EXPECT_EQ(a, formToken("secret-a"));
    EXPECT_EQ(a.find("secret"), std::string::npos);
}

TEST(SiteSecretsTest, JobIdsNeedNoEscapingInAPath) {
    auto id = newJobId();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 24u);
    for (char c : *id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << *id;
}

}  // namespace
}  // namespace sorvel::site
