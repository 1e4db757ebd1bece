// The owner's ways in across real site processes on one database, the
// SQLite file or PostgreSQL: the set-up link of a fresh database, and the
// console's sign-in link and unlock while wrong tries lock the account.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "site/try_limit.h"
#include "tests/site/site_process.h"
#include "tests/site/store_backends.h"
#include "tests/support/sandbox.h"

namespace sorvel::test {
namespace {

constexpr const char* kPassword = "the owner's long password";

// The pattern needs a capture group, since group 1 is what comes back. No match gives an empty
// string, so callers check empty() before using the result.
std::string firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The words after "sorvel-site" in a printed command.
std::vector<std::string> argsOf(const std::string& command) {
    // Splits at whitespace with no notion of quotes, so the command's arguments must hold no
    // spaces. "sorvel-site setup-link" becomes {"setup-link"}, ready to hand to siteCommand.
    std::istringstream words(command);
    std::vector<std::string> out;
    for (std::string w; words >> w;)
        if (w != "sorvel-site") out.push_back(w);
    return out;
}

// Runs each test once per store kind. The test's site processes and console commands all get the
// same backend flags, so what one of them writes the others must see.
class SiteProcesses : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, leaving backend null; the test body doesn't run then, so
        // nothing dereferences it.
        if (GetParam() == "postgresql" && !postgresMissing().empty()) GTEST_SKIP() << postgresMissing();
        backend = StoreBackend::make(GetParam(), sb.root());
    }
    // The backend's flags come first and the caller's words after them, so a command such as
    // "setup-link" ends the line.
    std::vector<std::string> on(std::vector<std::string> more = {}) const {
        auto flags = backend->flags();
        flags.insert(flags.end(), more.begin(), more.end());
        return flags;
    }
    CommandRun console(const std::vector<std::string>& args, const std::string& input = "") {
        return siteCommand(sb.root() + "/unused", on(args), input);
    }
    std::unique_ptr<SiteProcess> start() { return std::make_unique<SiteProcess>(sb.root() + "/unused", on()); }

    // Declared before backend, so it is destroyed after it: the backend was made on this sandbox's
    // root folder.
    Sandbox sb;
    std::unique_ptr<StoreBackend> backend;
};

// The store kind becomes the test name's suffix, so each kind must hold only characters gtest
// accepts in a name.
INSTANTIATE_TEST_SUITE_P(Kinds, SiteProcesses, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return info.param; });

TEST_P(SiteProcesses, StartingTogetherOnAFreshDatabaseTheyGiveOneSetUpLinkThatWorksOnEach) {
    constexpr int kSites = 3;
    // Sized up front so that each thread writes only its own element of both vectors; that needs
    // no lock, as the elements are read only after the joins.
    std::vector<std::unique_ptr<SiteProcess>> sites(kSites);
    std::vector<std::string> failures(kSites);
    {
        std::vector<std::thread> starting;
        for (int i = 0; i < kSites; ++i) {
            // i is captured by value because the loop goes on changing it while the threads run.
            starting.emplace_back([&, i] {
                try {
                    sites[i] = start();
                } catch (const std::exception& e) {
                    // An exception leaving a thread would end the whole test program, so its text
                    // is kept for the assertion after the joins.
                    failures[i] = e.what();
                }
            });
        }
        for (auto& t : starting) t.join();
    }
    for (int i = 0; i < kSites; ++i) ASSERT_TRUE(sites[i]) << failures[i];

    std::string key, command;
    int printedKey = 0;
    for (const auto& site : sites) {
        const std::string out = site->laterOutput();
        // Whichever process wins the race prints the key, so the test finds it by its output. The
        // other two must print the notice and the command instead.
        if (const std::string k = firstMatch(out, "setup\\?key=([0-9a-f]{64})\n"); !k.empty()) {
            key = k;
            ++printedKey;
            continue;
        }
        EXPECT_TRUE(has(out, "A set-up link was printed already, by another site process on this database")) << out;
        command = firstMatch(out, "For a fresh one that replaces it: (sorvel-site .* setup-link)\n");
        EXPECT_FALSE(command.empty()) << out;
    }
    ASSERT_EQ(printedKey, 1) << "one link for the database";
    ASSERT_FALSE(command.empty());
    // No answer at all becomes -1, which fails the comparison instead of dereferencing an empty
    // result.
    auto status = [](const SiteProcess& site, const std::string& k) {
        auto res = httplib::Client(site.origin()).Get("/setup?key=" + k);
        return res ? res->status : -1;
    };
    // Opening the link doesn't use it up: the same key must give 200 on all three in turn.
    for (const auto& site : sites) EXPECT_EQ(status(*site, key), 200) << "the link works on " << site->origin();

    // The command another process printed: a fresh link that replaces the first on every process.
    auto fresh = siteCommand(sb.root() + "/unused", argsOf(command));
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    // Anchored at both ends, so the command may print this line and nothing else.
    const std::string freshKey = firstMatch(fresh.out, "^Set the owner's password \\(this link works once\\): "
                                                       "http://127\\.0\\.0\\.1:[0-9]+/setup\\?key=([0-9a-f]{64})\n$");
    ASSERT_FALSE(freshKey.empty()) << fresh.out;
    for (const auto& site : sites) {
        EXPECT_EQ(status(*site, key), 403) << "replaced, on " << site->origin();
        EXPECT_EQ(status(*site, freshKey), 200) << site->origin();
    }
    // Used on the last process and checked on the first, which shows that the use is recorded in
    // the shared database and not in one process's memory.
    auto set = httplib::Client(sites[2]->origin())
                   .Post("/setup", httplib::Params{{"key", freshKey}, {"password", kPassword}, {"repeat", kPassword}});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 303);
    EXPECT_EQ(status(*sites[0], freshKey), 403) << "used";
    auto late = console({"setup-link"});
    EXPECT_EQ(late.status, 1);
    EXPECT_TRUE(has(late.err, "The owner's password is set already")) << late.err;
    for (const auto& site : sites) {
        EXPECT_FALSE(has(site->errors(), key) || has(site->errors(), freshKey)) << "no key in the request log";
    }
}

TEST_P(SiteProcesses, TheConsolesSignInLinkWorksOnceOnAnyProcessAndUnlockEndsTheLock) {
    ASSERT_EQ(console({"password"}, kPassword + std::string("\n")).status, 0);
    auto a = start(), b = start();
    httplib::Client webA(a->origin()), webB(b->origin());
    auto signIn = [](httplib::Client& web, const std::string& cookie = "") {
        auto res = web.Post("/signin", {{"Cookie", cookie}}, httplib::Params{{"password", kPassword}});
        return res ? res->status : -1;
    };
    // Uses up the account's tries straight in the database, without a request to either site. A
    // failed ASSERT inside leaves only this lambda, not the test.
    auto lockTheAccount = [&] {
        auto store = backend->open();
        ASSERT_TRUE(store) << store.error().text();
        site::SignInLimits limits(**store);
        // A different address for each try, so no single one collects more than one. All of these
        // are still let through; the next sign-in is the one held back.
        for (std::size_t i = 0; i < site::SignInLimits::kAccountTries; ++i)
            ASSERT_EQ(*limits.take("10.8.0." + std::to_string(i), "", unixNow()), site::SignInLimits::Refusal::None);
    };
    lockTheAccount();
    // The password is the right one, so the 429 comes from the lock alone.
    auto held = webA.Post("/signin", httplib::Params{{"password", kPassword}});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 429);
    EXPECT_TRUE(has(held->body, "can try again in 15 minutes.")) << held->body;
    EXPECT_TRUE(has(held->body, "signin-link"));

    // Printed by the console for site b, used there, then refused on a.
    auto printed = console({"-url", b->origin(), "signin-link"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    const std::string link = firstMatch(printed.out, "^Sign in on one browser within 15 minutes \\(this link works "
                                                     "once\\): (http://127\\.0\\.0\\.1:[0-9]+/signin/link\\?key=[0-9a-f]{64})\n$");
    ASSERT_FALSE(link.empty()) << printed.out;
    // rfind with position 0 looks only at the start, so this checks that the link begins with the
    // address given by -url.
    ASSERT_EQ(link.rfind(b->address(), 0), 0u) << link;
    const std::string key = link.substr(link.find("key=") + 4);
    auto page = webB.Get("/signin/link?key=" + key);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto used = webB.Post("/signin/link", httplib::Params{{"key", key}});
    ASSERT_TRUE(used);
    ASSERT_EQ(used->status, 303);
    // Index 1 is the answer's second Set-Cookie header, the one carrying the device cookie.
    const std::string device = firstMatch(used->get_header_value("Set-Cookie", 1), "^(sorvel_device=[0-9a-f]{64});");
    ASSERT_FALSE(device.empty());
    auto twice = webA.Post("/signin/link", httplib::Params{{"key", key}});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 403);
    EXPECT_TRUE(has(twice->body, "used already"));

    // That browser is known on every process; others wait, until unlock.
    EXPECT_EQ(signIn(webA, device), 303);
    // Same process and password as the line before, only without the device cookie: the lock still
    // holds for other browsers.
    EXPECT_EQ(signIn(webA), 429);
    auto unlocked = console({"unlock"});
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
    EXPECT_EQ(unlocked.out, "The limits on wrong passwords are cleared: every browser may sign in again.\n");
    // No cookie this time, and neither process was restarted: the console's unlock takes effect on
    // running sites.
    EXPECT_EQ(signIn(webA), 303);
    EXPECT_EQ(signIn(webB), 303);
    for (const auto* site : {a.get(), b.get()}) EXPECT_FALSE(has(site->errors() + site->laterOutput(), key));
}

}  // namespace
}  // namespace sorvel::test
