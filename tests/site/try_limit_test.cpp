// The limits on failed tries, kept in the store: the same counts on either
// kind of database, and shared by every store (process) on one database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "site/try_limit.h"
#include "tests/site/store_backends.h"
#include "tests/support/sandbox.h"

namespace sorvel::site {
namespace {

// The tests call the limits with explicit times in seconds, counted from this base, so windows and
// locks pass without waiting. Each test runs once for every kind in kStoreKinds: SetUp makes that
// backend in a sandbox and opens a store, on which the test builds its own TryLimit or
// SignInLimits. Counts live in the store, so limits built separately on one database and with one
// name share them. Tries are spent by take, and the tests check both sides of each boundary:
// refused one second before it, let through exactly on it.
constexpr std::int64_t t = 1'000'000;

class Tries : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Only the PostgreSQL runs depend on something outside the test; the reason it is missing
        // becomes the skip message.
        if (GetParam() == "postgresql" && !test::postgresMissing().empty()) GTEST_SKIP() << test::postgresMissing();
        backend = test::StoreBackend::make(GetParam(), box.root());
        store = open();
        ASSERT_TRUE(store);
    }
    // Each call opens a further store on the same backend, which is how one test gets two on one
    // database. A failure is recorded here and comes back as null, so callers must check before
    // use.
    std::unique_ptr<Store> open() {
        auto s = backend->open();
        if (!s) ADD_FAILURE() << s.error().text();
        return s ? std::move(*s) : nullptr;
    }
    // An error is reported as a failure and then counts as not taken, so a test that expects a
    // refusal cannot pass because the store failed.
    static bool taken(Result<bool> r) {
        EXPECT_TRUE(r) << r.error().text();
        return r && *r;
    }

    // Members are destroyed in reverse order, so the store goes before its backend, and both
    // before the sandbox.
    test::Sandbox box;
    std::unique_ptr<test::StoreBackend> backend;
    std::unique_ptr<Store> store;
};

INSTANTIATE_TEST_SUITE_P(Kinds, Tries, ::testing::ValuesIn(test::kStoreKinds),
                         [](const auto& info) { return info.param; });

TEST_P(Tries, CountPerAddressWithinTheWindowAndGiveBackASuccess) {
    TryLimit limit(*store, "test");
    // The tries are a second apart, at t, t + 1 and so on. At t + kWindowSeconds only the first
    // has left the window, which is why one more passes there and the next is refused.
    for (std::size_t i = 0; i < TryLimit::kTries; ++i) EXPECT_TRUE(taken(limit.take("10.0.0.1", t + i)));
    EXPECT_FALSE(taken(limit.take("10.0.0.1", t + 10)));
    EXPECT_TRUE(taken(limit.take("10.0.0.2", t + 10))) << "another address has its own tries";
    ASSERT_FALSE(limit.refund("10.0.0.2"));
    // The oldest try leaves the window first.
    EXPECT_FALSE(taken(limit.take("10.0.0.1", t + TryLimit::kWindowSeconds - 1)));
    EXPECT_TRUE(taken(limit.take("10.0.0.1", t + TryLimit::kWindowSeconds)));
    EXPECT_FALSE(taken(limit.take("10.0.0.1", t + TryLimit::kWindowSeconds)));
    // One refund gives back one place, so the same address passes again at the same second.
    ASSERT_FALSE(limit.refund("10.0.0.1"));
    EXPECT_TRUE(taken(limit.take("10.0.0.1", t + TryLimit::kWindowSeconds)));
    EXPECT_TRUE(taken(TryLimit(*store, "another limit").take("10.0.0.1", t + TryLimit::kWindowSeconds)))
        << "each limit counts apart";
}

TEST_P(Tries, ManyAddressesSlowDownToTheAccountsLimitWhileAKnownDeviceGetsIn) {
    SignInLimits limits(*store);
    using R = SignInLimits::Refusal;
    auto take = [&](const std::string& address, const std::string& device, std::int64_t at) {
        auto r = limits.take(address, device, at);
        EXPECT_TRUE(r) << r.error().text();
        // On an error this returns Address, which no check in this test expects, so the comparison
        // fails as well.
        return r ? *r : R::Address;
    };
    // Each try has an address of its own, so the count that fills is the account's and not that of
    // one address.
    for (std::size_t i = 0; i < SignInLimits::kAccountTries; ++i)
        EXPECT_EQ(take("10.0.1." + std::to_string(i), "", t), R::None) << "address " << i;
    EXPECT_EQ(take("10.0.2.1", "", t), R::Account);
    // The account is locked at this moment, yet a try that brings a device is still let through.
    EXPECT_EQ(take("10.0.2.1", "device digest", t), R::None);
    // Slowed down, not locked for good.
    EXPECT_EQ(take("10.0.2.1", "", t + SignInLimits::kAccountLockSeconds - 1), R::Account);
    EXPECT_EQ(take("10.0.2.1", "", t + SignInLimits::kAccountLockSeconds), R::None);
}

TEST_P(Tries, ASignInLockEndsOnTimeUnderASteadyStreamOfWrongTries) {
    SignInLimits limits(*store);
    using R = SignInLimits::Refusal;
    struct Case {
        const char* what;
        R refusal;
        std::size_t tries;
        std::int64_t lockSeconds;
        bool rotating;  // each try from another address
    };
    const Case cases[] = {
        {"one address", R::Address, TryLimit::kTries, SignInLimits::kAddressLockSeconds, false},
        {"the account", R::Account, SignInLimits::kAccountTries, SignInLimits::kAccountLockSeconds, true},
    };
    std::int64_t start = t;
    int n = 0;
    for (const auto& c : cases) {
        auto from = [&] { return c.rotating ? "10.1.0." + std::to_string(++n % 250) : std::string("10.2.0.1"); };
        auto take = [&](std::int64_t at) {
            auto r = limits.take(from(), "", at);
            EXPECT_TRUE(r) << r.error().text();
            return r ? *r : R::None;
        };
        for (std::size_t i = 0; i < c.tries; ++i) ASSERT_EQ(take(start), R::None) << c.what << ", try " << i;
        // A wrong try every few seconds, far more than a sliding window
        // would need to stay full: none of them moves the end.
        const std::int64_t end = start + c.lockSeconds;
        // The first round is at the start itself, right after the allowed tries were used up. A
        // lock that each refused try renewed would show a later end by the second round, at +3.
        for (std::int64_t at = start; at < end; at += 3) {
            ASSERT_EQ(take(at), c.refusal) << c.what << " at +" << at - start;
            ASSERT_EQ(*limits.freeAt(from(), "", c.refusal, at), end) << c.what << " at +" << at - start;
        }
        EXPECT_EQ(take(end), R::None) << c.what << ": the owner's try when the lock ends";
        // It starts afresh, with its whole count of tries.
        for (std::size_t i = 1; i < c.tries; ++i) EXPECT_EQ(take(end + 1), R::None) << c.what << ", try " << i;
        EXPECT_EQ(take(end + 1), c.refusal) << c.what;
        // Without this the tries of the first case could still count towards the account in the
        // second.
        ASSERT_FALSE(limits.clear());
        start = end + 10;
    }
}

TEST_P(Tries, ClearingTheSignInLimitsLetsEveryBrowserTryAgainAndLeavesOtherLimits) {
    SignInLimits limits(*store);
    TryLimit pairing(*store, "pairing");
    using R = SignInLimits::Refusal;
    for (std::size_t i = 0; i < SignInLimits::kAccountTries; ++i)
        ASSERT_EQ(*limits.take("10.3.0." + std::to_string(i), "", t), R::None);
    // The account is already locked by the loop above, so these tries need the device to get in.
    // The pairing limit is filled for the same address, to show later that clear leaves it alone.
    for (std::size_t i = 0; i < TryLimit::kTries; ++i) {
        ASSERT_EQ(*limits.take("10.3.1.1", "device", t), R::None);
        ASSERT_TRUE(taken(pairing.take("10.3.1.1", t)));
    }
    ASSERT_EQ(*limits.take("10.3.1.2", "", t), R::Account);
    ASSERT_EQ(*limits.take("10.3.1.1", "device", t), R::Address);
    ASSERT_FALSE(limits.clear());
    EXPECT_EQ(*limits.take("10.3.1.2", "", t), R::None);
    EXPECT_EQ(*limits.take("10.3.1.1", "device", t), R::None);
    EXPECT_FALSE(taken(pairing.take("10.3.1.1", t))) << "only the sign-in limits are cleared";
}

TEST_P(Tries, AKnownDevicesOwnTriesStillSlideAsBefore) {
    SignInLimits limits(*store);
    using R = SignInLimits::Refusal;
    // With tries at t, t + 10, t + 20 and so on, the oldest alone ends at t + kWindowSeconds. A
    // fixed lock would instead free the whole count at once.
    for (std::size_t i = 0; i < TryLimit::kTries; ++i) ASSERT_EQ(*limits.take("", "device", t + 10 * i), R::None);
    EXPECT_EQ(*limits.take("", "device", t + 45), R::Address);
    EXPECT_EQ(*limits.freeAt("", "device", R::Address, t + 45), t + TryLimit::kWindowSeconds) << "the oldest try's end";
    EXPECT_EQ(*limits.take("", "device", t + TryLimit::kWindowSeconds), R::None);
    EXPECT_EQ(*limits.take("", "device", t + TryLimit::kWindowSeconds), R::Address) << "one try freed, one taken";
}

TEST_P(Tries, AnIpv6ClientCountsByItsSlash64) {
    TryLimit limit(*store, "test");
    // The addresses differ only in their last part, ::1, ::2 and onwards, so they share the first
    // 64 bits and use up one count.
    for (std::size_t i = 0; i < TryLimit::kTries; ++i)
        EXPECT_TRUE(taken(limit.take(clientKey("2001:db8:1:2::" + std::to_string(i + 1)), t)));
    EXPECT_FALSE(taken(limit.take(clientKey("2001:db8:1:2:ffff:eeee:dddd:cccc"), t))) << "the same /64";
    EXPECT_TRUE(taken(limit.take(clientKey("2001:db8:1:3::1"), t))) << "the next /64";

    struct Case {
        const char* address;
        const char* key;
    };
    // The key has leading zeros dropped, so two spellings of one network meet in one count. An
    // IPv4 address mapped into IPv6 gets the plain IPv4 key, and text that is no address is its
    // own key.
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:ffff::1", "2001:db8:1:2::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(clientKey(c.address), c.key) << c.address;
}

TEST_P(Tries, TheTableOfTriesHasACapAndDropsTheStalestFirst) {
    // The cap's rule with a small cap, so that either database fills it in a moment.
    constexpr std::size_t kCap = 40;
    TryLimit limit(*store, "test", TryLimit::kTries, TryLimit::kWindowSeconds, kCap);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(taken(limit.take("first", t)));
    // With "first" that makes 41 addresses for 40 places. The last one pushes out "first", whose
    // tries at t are older than all those at t + 1.
    for (std::size_t i = 0; i < kCap; ++i) ASSERT_TRUE(taken(limit.take("rotating " + std::to_string(i), t + 1)));
    EXPECT_EQ(*limit.keys(), static_cast<std::int64_t>(kCap));
    EXPECT_TRUE(taken(limit.take("first", t + 1))) << "the stalest address went to make room";
    // Letting "first" back in cost another address its place, so the number of keys stays at the
    // cap.
    EXPECT_EQ(*limit.keys(), static_cast<std::int64_t>(kCap));
}

TEST_P(Tries, AClockSetBackStretchesALockoutByOneWindowAtMost) {
    TryLimit limit(*store, "test");
    const std::int64_t later = t + 3600;
    for (std::size_t i = 0; i < TryLimit::kTries; ++i) ASSERT_TRUE(taken(limit.take("10.0.0.1", later)));
    // The clock goes an hour back: the tries count as made now, not an hour ahead.
    EXPECT_FALSE(taken(limit.take("10.0.0.1", t)));
    // If the tries had kept their time of t + 3600, the refusals would go on until t + 3600 +
    // kWindowSeconds.
    EXPECT_FALSE(taken(limit.take("10.0.0.1", t + TryLimit::kWindowSeconds - 1)));
    EXPECT_TRUE(taken(limit.take("10.0.0.1", t + TryLimit::kWindowSeconds)));
}

TEST_P(Tries, TwoStoresOnOneDatabaseCountTogetherAndRacingTriesPassNoMore) {
    // Two stores, as two site processes have: the tries of either count.
    auto other = open();
    ASSERT_TRUE(other);
    TryLimit here(*store, "test"), there(*other, "test");
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        // The loop counter is captured by value, as it changes while the threads run. Odd threads
        // use one store and even threads the other, six each.
        threads.emplace_back([&, i] {
            auto r = (i % 2 ? here : there).take("10.0.0.9", t);
            // A failed take does not count as passed, so errors cannot push the sum over the
            // limit.
            if (r && *r) ++passed;
        });
    }
    // All threads must have ended before the sum is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(passed, static_cast<int>(TryLimit::kTries));
    EXPECT_FALSE(taken(there.take("10.0.0.9", t + 1)));
}

}  // namespace
}  // namespace sorvel::site
