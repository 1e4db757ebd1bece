// The website's pages against a real site on loopback, driven as a browser
// would: forms posted with the session cookie by hand, redirects not followed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "cleanup/records.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "platform/platform.h"
#include "server/endpoints.h"
#include "site/actions.h"
#include "site/owner.h"
#include "site/pages/form_limits.h"
#include "site/pages/render.h"
#include "site/pages/session.h"
#include "site/pages/undo.h"
#include "site/rule_set.h"
#include "site/secrets.h"
#include "site/try_limit.h"
#include "tests/site/pages_fixture.h"
#include "tests/site/site_fixture.h"
#include "tests/support/test_clock.h"

namespace sorvel::test {
namespace {

TEST_F(SitePages, SignInWithTheRightPasswordOnlyAndAStrictHttpOnlyCookie) {
    // The call gives back an error that tests as true, so ASSERT_FALSE here means that the
    // password was stored. The store calls setRules, setBackupDir and addReport further down are
    // asserted the same way.
    ASSERT_FALSE(site::setOwnerPassword(store(), kPassword));
    auto wrong = signIn("not the password");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_TRUE(has(wrong->body, "That password is not right.")) << wrong->body;
    // A refused sign-in must neither start a session nor echo what was typed, since a near miss
    // shown in the page would give away most of the real password.
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    EXPECT_FALSE(has(wrong->body, "not the password"));

    auto right = signIn(kPassword);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 303);
    EXPECT_EQ(right->get_header_value("Location"), "/");
    const std::string setCookie = right->get_header_value("Set-Cookie");
    // regex_match has to cover the whole header, so one attribute more, such as Secure or Max-Age,
    // fails as surely as a missing one. get_header_value without an index takes the first
    // Set-Cookie, so the session cookie must come before the other cookies of the same answer.
    EXPECT_TRUE(std::regex_match(setCookie, std::regex("sorvel_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/")))
        << setCookie;
    // The get and post helpers send whatever the member "cookie" holds, because the client keeps
    // no cookies by itself. A test becomes signed in, signed out or somebody else by assigning it.
    cookie = cookieOf(right);
    auto home = get("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200);
    EXPECT_TRUE(has(home->body, "Get connection code"));
    // Signed in already: the sign-in page leads home.
    auto again = get("/signin");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 303);
}

TEST_F(SitePages, SessionCookieIsSecureOverHttpsAndClearedOnSignOut) {
    // The test site speaks plain HTTP, so the Secure form of the cookie cannot be had by signing
    // in. The session is started directly with the last argument true, which adds "; Secure" at
    // the end and changes nothing else in the header.
    auto cookieText = site::startSession(store(), unixNow(), true);
    ASSERT_TRUE(cookieText);
    EXPECT_TRUE(std::regex_match(*cookieText, std::regex("sorvel_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; "
                                                         "Path=/; Secure")))
        << *cookieText;

    signedIn();
    auto out = post("/signout");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    EXPECT_EQ(out->get_header_value("Location"), "/signin");
    // An empty value with Max-Age=0 makes a browser drop the cookie. The helper is no browser and
    // still sends the old value, so the redirect that follows shows that the site itself ended the
    // session and does not rely on the browser to forget it.
    EXPECT_TRUE(has(out->get_header_value("Set-Cookie"), "sorvel_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0"));
    auto after = get("/");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 303) << "the old cookie no longer opens a page";
}

TEST_F(SitePages, ASessionLastsSevenDays) {
    // The clock is taken over before signing in, so that the session starts at the moment from
    // which advance() counts. Taken over later, the one-second steps at the boundary could miss
    // it.
    TestClock clock;
    signedIn();
    clock.advance(std::chrono::seconds(site::kSessionSeconds - 1));
    auto last = get("/");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    // One second earlier the session still opened the page; at exactly kSessionSeconds it is over,
    // so the end itself is excluded. The visit just before also shows that using a session does
    // not prolong it.
    clock.advance(std::chrono::seconds(1));
    auto over = get("/");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 303);
    EXPECT_EQ(over->get_header_value("Location"), "/signin");
}

TEST_F(SitePages, FiveWrongPasswordsAMinuteFromOneAddressThenNone) {
    TestClock clock;
    ASSERT_FALSE(site::setOwnerPassword(store(), kPassword));
    for (std::size_t i = 0; i < site::TryLimit::kTries; ++i) {
        auto res = signIn("guess " + std::to_string(i));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401) << "try " << i;
    }
    // The right password is refused as well once kTries wrong ones are on record. If it were let
    // through here, someone guessing would learn from the different answer that a guess was right.
    auto blocked = signIn(kPassword);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, 429);
    EXPECT_TRUE(has(blocked->body, "Too many wrong passwords")) << blocked->body;
    EXPECT_FALSE(blocked->has_header("Set-Cookie"));

    clock.advance(std::chrono::seconds(site::TryLimit::kWindowSeconds - 1));
    // Two refused tries are made one second before the window ends, and the sign-in a second later
    // works. Tries that were themselves answered with 429 therefore do not push the end of the
    // wait further away.
    ASSERT_TRUE(signIn(kPassword));
    EXPECT_EQ(signIn(kPassword)->status, 429) << "still within the minute";
    clock.advance(std::chrono::seconds(1));
    auto open = signIn(kPassword);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 303);
}

TEST_F(SitePages, ABrowserThatSignedInBeforeIsNotHeldBackByWrongTriesFromItsAddress) {
    TestClock clock;
    ASSERT_FALSE(site::setOwnerPassword(store(), kPassword));
    auto first = signIn(kPassword);
    ASSERT_TRUE(first && first->status == 303);
    // A first sign-in sets two cookies, and the tests rely on their order: index 0 is the session,
    // index 1 the device. The device cookie lasts 31536000 seconds, which is 365 days of 86400
    // seconds, whereas the session cookie carries no Max-Age.
    ASSERT_EQ(first->get_header_value_count("Set-Cookie"), 2u);
    const std::string deviceCookie = first->get_header_value("Set-Cookie", 1);
    EXPECT_TRUE(std::regex_match(deviceCookie, std::regex("sorvel_device=[0-9a-f]{64}; HttpOnly; SameSite=Strict; "
                                                          "Path=/; Max-Age=31536000")))
        << deviceCookie;
    // A browser sends back only the name and value, so everything from the first semicolon on is
    // cut: "sorvel_device=ab12; HttpOnly; ..." becomes "sorvel_device=ab12".
    const std::string device = deviceCookie.substr(0, deviceCookie.find(';'));
    // Inside this test the lambda hides the fixture's withCookie(). It sends just the cookie it is
    // given and no session, so the site can tell the caller by the device cookie and the address
    // alone.
    auto withCookie = [&](const std::string& c, const std::string& password) {
        return http.Post("/signin", {{"Cookie", c}}, httplib::Params{{"password", password}});
    };

    // Someone else at the same address guesses until the address waits.
    for (std::size_t i = 0; i < site::TryLimit::kTries; ++i) ASSERT_EQ(signIn("guess " + std::to_string(i))->status, 401);
    // All kTries guesses above were answered with 401 although a successful sign-in from the same
    // address came first, so a success does not use up one of the tries.
    ASSERT_EQ(signIn(kPassword)->status, 429);
    // A device value of the right form that the site did not issue counts as no device. Otherwise
    // anybody could get a new set of tries by inventing a cookie for each guess.
    ASSERT_EQ(withCookie("sorvel_device=" + std::string(64, 'a'), kPassword)->status, 429) << "a made-up device";
    // The same password from the same address passes at once with the issued device cookie,
    // because a known device has its own count of tries. Only the session cookie is set this time,
    // hence the count of 1.
    auto owner = withCookie(device, kPassword);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->status, 303);
    EXPECT_EQ(owner->get_header_value_count("Set-Cookie"), 1u) << "the device keeps its cookie";

    // A device's own wrong tries hold back that device only.
    for (std::size_t i = 0; i < site::TryLimit::kTries; ++i)
        ASSERT_EQ(withCookie(device, "guess " + std::to_string(i))->status, 401);
    EXPECT_EQ(withCookie(device, kPassword)->status, 429);
    // The address and the device were both blocked at the same moment on the test clock, so one
    // full window frees both. The last two sign-ins check one each.
    clock.advance(std::chrono::seconds(site::TryLimit::kWindowSeconds));
    EXPECT_EQ(withCookie(device, kPassword)->status, 303);
    EXPECT_EQ(signIn(kPassword)->status, 303);
}

// The account's tries used up by wrong passwords from many addresses, as
// the store counts them for every site process.
void lockTheAccount(site::Store& store) {
    site::SignInLimits limits(store);
    for (std::size_t i = 0; i < site::SignInLimits::kAccountTries; ++i)
        ASSERT_EQ(*limits.take("10.9.0." + std::to_string(i), "", unixNow()), site::SignInLimits::Refusal::None);
}

// A link's page and its form's post, as a browser sends them.
std::vector<httplib::Result> openAndPost(httplib::Client& http, const std::string& key) {
    // The results come back in the order page, then post, and both requests go out without a
    // session cookie. Callers loop over the two because a link that is no longer good must be
    // refused on opening as well as on posting.
    std::vector<httplib::Result> out;
    out.push_back(http.Get("/signin/link?key=" + key));
    out.push_back(http.Post("/signin/link", httplib::Params{{"key", key}}));
    return out;
}

constexpr const char* kConsoleLink = "To sign in now, run <code>sorvel-site -data DIR signin-link</code>";

TEST_F(SitePages, ALockedSignInSaysWhenItEndsAndThatTheConsoleGivesALink) {
    TestClock clock;
    ASSERT_FALSE(site::setOwnerPassword(store(), kPassword));
    // One try that must be refused, together with all that its page has to hold: the reason and
    // waiting time, the console command, and the form itself, so that the owner can try again from
    // the same page. An ASSERT here leaves only the lambda, and the test goes on.
    auto says = [&](const std::string& password, const std::string& words) {
        auto res = signIn(password);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 429) << words;
        EXPECT_TRUE(has(res->body, words)) << res->body;
        EXPECT_TRUE(has(res->body, kConsoleLink)) << res->body;
        EXPECT_TRUE(has(res->body, "id=\"password\"")) << "the form stays";
        EXPECT_FALSE(res->has_header("Set-Cookie"));
    };
    for (std::size_t i = 0; i < site::TryLimit::kTries; ++i) ASSERT_EQ(signIn("guess " + std::to_string(i))->status, 401);
    says(kPassword, "Too many wrong passwords from here. You can try again in 1 minute.");
    // The wrong tries above are wiped so that lockTheAccount can count to exactly kAccountTries
    // from nothing. Left on record, they could bring the account's refusal early, or let this
    // address's own message hide the one tested next.
    ASSERT_FALSE(site::SignInLimits(store()).clear());

    lockTheAccount(store());
    const std::string lead = "Too many wrong passwords lately. Browsers that have not signed in here before can try again ";
    says(kPassword, lead + "in 15 minutes.");
    // A wrong try a minute from here meanwhile moves the end by nothing.
    for (int minute = 0; minute < 3; ++minute) {
        // After 60 seconds the page says 14 minutes, then 13, then 12. The wrong password sent
        // each time would keep the number at 15 if a refused try started the lock anew.
        clock.advance(std::chrono::seconds(60));
        says("guess", lead + "in " + std::to_string(14 - minute) + " minutes.");
    }
    // Three minutes have passed, and this step leaves 59 seconds. With a lock of 15 minutes that
    // is 900 - 180 - 59 = 661 seconds more, 841 in all. The page rounds up, so 59 seconds read as
    // "in 1 minute" and not as none; the last 59 seconds then end the lock exactly.
    clock.advance(std::chrono::seconds(site::SignInLimits::kAccountLockSeconds - 3 * 60 - 59));
    says(kPassword, lead + "in 1 minute.");
    clock.advance(std::chrono::seconds(59));
    auto open = signIn(kPassword);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status, 303) << "the lock ends when the page said";
}

TEST_F(SitePages, AOneTimeSignInLinkSignsInOnceAndTheBrowserIsThenKnown) {
    TestClock clock;
    ASSERT_FALSE(site::setOwnerPassword(store(), kPassword));
    lockTheAccount(store());
    ASSERT_EQ(signIn(kPassword)->status, 429);
    // The link is made while the account is locked, and it has to work regardless: it is the way
    // in for an owner whose browser is not known and whose password is refused for now.
    auto key = site::openSigninLink(store(), unixNow());
    ASSERT_TRUE(key);

    // Opening the link shows a form and uses nothing up. The key is spent by the post alone, so a
    // page that is reloaded, or fetched ahead by a browser, does not lose the owner the link.
    auto page = http.Get("/signin/link?key=" + *key);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(has(page->body, "Sign in on this browser")) << page->body;
    EXPECT_TRUE(has(page->body, "<form method=\"post\" action=\"/signin/link\"")) << page->body;
    EXPECT_FALSE(page->has_header("Set-Cookie")) << "opening the link uses nothing";

    // No form token goes along, as there is no session yet from which to make one; the key in the
    // form is what admits the post. The answer equals that of a first sign-in with the password: a
    // redirect home and the session and device cookies in that order.
    auto used = http.Post("/signin/link", httplib::Params{{"key", *key}});
    ASSERT_TRUE(used);
    EXPECT_EQ(used->status, 303);
    EXPECT_EQ(used->get_header_value("Location"), "/");
    ASSERT_EQ(used->get_header_value_count("Set-Cookie"), 2u);
    cookie = cookieOf(used);
    EXPECT_EQ(get("/")->status, 200);
    const std::string deviceCookie = used->get_header_value("Set-Cookie", 1);
    // rfind with position 0 tries a match at the start only, so the comparison with 0 means
    // "begins with".
    ASSERT_EQ(deviceCookie.rfind("sorvel_device=", 0), 0u) << deviceCookie;
    const std::string device = deviceCookie.substr(0, deviceCookie.find(';'));

    // Known now: the account's lock holds back other browsers only.
    auto withDevice = http.Post("/signin", {{"Cookie", device}}, httplib::Params{{"password", kPassword}});
    ASSERT_TRUE(withDevice);
    EXPECT_EQ(withDevice->status, 303);
    // A browser without the device cookie is still refused, so using the link makes one browser
    // known and leaves the account's lock in force for the others.
    EXPECT_EQ(signIn(kPassword)->status, 429);

    // The key that has been spent is still recognised: the page says it was used, and does not
    // call it unknown. An owner who did not use it can tell from this that someone else did.
    for (auto& again : openAndPost(http, *key)) {
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 403);
        EXPECT_TRUE(has(again->body, "This sign-in link was used already")) << again->body;
        EXPECT_FALSE(again->has_header("Set-Cookie"));
    }
}

TEST_F(SitePages, AnExpiredOrUnknownSignInLinkSignsNobodyIn) {
    TestClock clock;
    ASSERT_FALSE(site::setOwnerPassword(store(), kPassword));
    auto key = site::openSigninLink(store(), unixNow());
    ASSERT_TRUE(key);
    // One second before the end the link still opens, and at exactly kSigninLinkSeconds it has
    // expired. Opening does not use the key, so the same one can serve as the expired case below.
    clock.advance(std::chrono::seconds(site::kSigninLinkSeconds - 1));
    ASSERT_EQ(http.Get("/signin/link?key=" + *key)->status, 200) << "still in time";
    clock.advance(std::chrono::seconds(1));
    struct Case {
        std::string what, key, why;
    };
    // Only a key that the site issued is called expired. One that is invented, one character short
    // or empty gets the same general answer, whatever is wrong with it. Both texts are followed by
    // the console command for a new link.
    const Case cases[] = {
        {"expired", *key, "This sign-in link has expired."},
        {"made up", std::string(64, 'f'), "This is not a sign-in link of this site"},
        {"cut short", key->substr(1), "This is not a sign-in link of this site"},
        {"empty", "", "This is not a sign-in link of this site"},
    };
    for (const auto& c : cases) {
        for (auto& res : openAndPost(http, c.key)) {
            ASSERT_TRUE(res) << c.what;
            EXPECT_EQ(res->status, 403) << c.what;
            EXPECT_TRUE(has(res->body, c.why)) << c.what << ": " << res->body;
            EXPECT_TRUE(has(res->body, "<code>sorvel-site -data DIR signin-link</code>")) << c.what;
            EXPECT_FALSE(res->has_header("Set-Cookie")) << c.what;
        }
    }
}

TEST_F(SitePages, EveryPageButSignInAndSetUpRedirectsWithoutASession) {
    const std::int64_t id = linkPc("Desk");
    // One report belongs to the PC and one to none, so that both kinds of dismiss address below
    // name something real. A redirect there can then only come from the missing session, and the
    // counts at the end would show a report that went.
    const std::int64_t mine = addReport(id), stray = addReport(std::nullopt);
    ASSERT_FALSE(site::setOwnerPassword(store(), kPassword));
    // The unknown PC /pc/999 must redirect like the known one. A 404 in its place would tell a
    // visitor without a session which PCs exist.
    const std::vector<std::string> gets = {"/", "/rules", "/release", pcPath(id), "/pc/999"};
    const std::vector<std::string> posts = {"/code", "/signout", "/rules", "/rules/reset", pcPath(id, "clean"),
                                            pcPath(id, "backup"), pcPath(id, "plan"), pcPath(id, "unlink"),
                                            pcPath(id, "cancel"),
                                            pcPath(id, "reports/" + std::to_string(mine) + "/dismiss"),
                                            "/reports/" + std::to_string(stray) + "/dismiss", "/reports/dismiss"};
    // Two ways to have no session: no cookie at all, and a cookie of the right form whose value
    // the site did not issue.
    for (const std::string& badCookie : {std::string(), std::string("sorvel_session=") + std::string(64, 'a')}) {
        cookie = badCookie;
        for (const auto& path : gets) {
            auto res = get(path);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 303) << path;
            EXPECT_EQ(res->get_header_value("Location"), "/signin") << path;
        }
        for (const auto& path : posts) {
            // The fields of several forms go along at once and each form reads its own, so the
            // posts are not turned away for a missing field. They carry no usable form token
            // either; the answer is still the redirect and not 403, which shows that the session
            // is looked at before the token.
            auto res = post(path, {{"item", "temp"}, {"folder", "/b"}, {"mode", "off"}, {"days", "3"},
                                   {"upto", std::to_string(stray)}});
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 303) << path;
            EXPECT_EQ(res->get_header_value("Location"), "/signin") << path;
        }
    }
    // The store's answer has two layers: the outer one is false when the store failed, the inner
    // one when no job waits. Both are tested, so a failed read cannot pass for "nothing was
    // created".
    auto waiting = store().waitingJob(id);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
    EXPECT_EQ(site::linkedPc(store(), id)->backupDir, "");
    EXPECT_EQ(store().reports(id, 10)->size(), 1u);
    EXPECT_EQ(store().reports(std::nullopt, 10)->size(), 1u);
    auto signin = http.Get("/signin");
    ASSERT_TRUE(signin);
    EXPECT_EQ(signin->status, 200);
}

TEST_F(SitePages, APostWithoutItsSessionsFormTokenIsRefusedAndChangesNothing) {
    const std::int64_t id = linkPc("Desk");
    const std::int64_t mine = addReport(id), stray = addReport(std::nullopt);
    signedIn();
    // Another session's token is as wrong as a made-up one.
    auto other = site::newSecretKey();
    // A token is made from a session's key by formToken. A second key gives a well-formed token of
    // a session other than this browser's, which catches a site that looks only at the form of the
    // token.
    ASSERT_TRUE(other);
    const std::vector<std::pair<std::string, std::string>> posts = {
        {"/code", ""},
        {pcPath(id, "clean"), "item=temp"},
        {pcPath(id, "cancel"), "job=waiting"},
        {pcPath(id, "backup"), "folder=/srv/backups"},
        {pcPath(id, "plan"), "mode=off&days=30"},
        {pcPath(id, "unlink"), ""},
        {"/rules", "rules={}"},
        {"/rules/reset", ""},
        {pcPath(id, "reports/" + std::to_string(mine) + "/dismiss"), ""},
        {"/reports/" + std::to_string(stray) + "/dismiss", ""},
        {"/reports/dismiss", "upto=" + std::to_string(stray)},
        {"/signout", ""},
    };
    // In turn: no field at all, an empty one, an invented one of full length, another session's,
    // and this session's own token without its last character. The last would pass if the
    // comparison stopped at the shorter length.
    const std::vector<std::string> tokens = {"", "form=", "form=" + std::string(64, '0'),
                                             "form=" + site::formToken(*other), "form=" + form.substr(0, 63)};
    for (const auto& [path, fields] : posts) {
        for (const auto& token : tokens) {
            std::string body = fields;
            // The ampersand is needed only between fields: "item=temp" becomes
            // "item=temp&form=...", while an empty body becomes "form=..." with nothing before it.
            if (!token.empty()) body += (body.empty() ? "" : "&") + token;
            // The request is built by hand because the post helper adds the correct token by
            // itself. The 12 addresses with 5 tokens each make 60 posts, each with the valid
            // session cookie, so the token alone decides.
            auto res = http.Post(path, withCookie(), body, "application/x-www-form-urlencoded");
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 403) << path << " with " << token;
            EXPECT_TRUE(has(res->body, "did not come from this site")) << path;
        }
    }
    EXPECT_FALSE(*store().waitingJob(id));
    auto pc = site::linkedPc(store(), id);
    ASSERT_TRUE(pc) << "still linked";
    EXPECT_EQ(pc->backupDir, "");
    // The refused form asked for "off" and 30 days; "prepare" and 7 are what the PC had since it
    // was linked, so either value changing would show here.
    EXPECT_EQ(pc->planMode, "prepare");
    EXPECT_EQ(pc->planDays, 7);
    EXPECT_EQ(*store().rules(), kRules);
    EXPECT_EQ(store().reports(id, 10)->size(), 1u);
    EXPECT_EQ(store().reports(std::nullopt, 10)->size(), 1u);
    // Signing out was among the refused posts. The page still opens, so a foreign form cannot end
    // the session either.
    auto home = get("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200) << "still signed in";
    // The same form with its token goes through.
    auto ok = post(pcPath(id, "backup"), {{"folder", "/srv/backups"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 303);
    EXPECT_EQ(site::linkedPc(store(), id)->backupDir, "/srv/backups");
}

TEST_F(SitePages, TheSetUpLinkSetsThePasswordOnceAndSignsIn) {
    auto signin = http.Get("/signin");
    ASSERT_TRUE(signin);
    EXPECT_TRUE(has(signin->body, "No password is set yet")) << signin->body;
    EXPECT_TRUE(has(signin->body, "console"));
    auto early = signIn("anything at all");
    // With no password stored there is nothing to compare with, and the site answers 409 and not
    // 401, whatever was typed.
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 409);

    auto opened = site::openSetupKey(store(), site::SetupKey::First);
    // Two layers again: the call may fail, and it may succeed without giving a key. After this
    // line "key" is the inner optional, which is why it is dereferenced once more wherever it is
    // used.
    ASSERT_TRUE(opened && *opened);
    const auto key = *opened;
    for (const std::string& wrong : {std::string(""), std::string(64, 'f'), key->substr(1)}) {
        auto res = http.Get("/setup?key=" + wrong);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_TRUE(has(res->body, "This set-up link is not valid"));
        EXPECT_TRUE(has(res->body, "sorvel-site -data DIR password"));
    }
    auto page = http.Get("/setup?key=" + *key);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(has(page->body, "Set the password"));

    // The key goes with every post, and three refused forms come before the one that works. A form
    // refused for its password must therefore leave the link usable, or a typing mistake would
    // cost the owner the link.
    auto setup = [&](const std::string& password, const std::string& repeat) {
        return http.Post("/setup", httplib::Params{{"key", *key}, {"password", password}, {"repeat", repeat}});
    };
    auto shortOne = setup("short", "short");
    ASSERT_TRUE(shortOne);
    EXPECT_EQ(shortOne->status, 400);
    EXPECT_TRUE(has(shortOne->body, "at least 10 characters")) << shortOne->body;
    // Sent twice, this is about 400,000 bytes, still less than the 1024 KiB that a request may
    // have. The answer is thus the form's own 400 with the limit for passwords, and not the 413
    // for an oversized request.
    const std::string huge(200'000, 'p');
    auto tooLong = setup(huge, huge);
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->status, 400);
    EXPECT_TRUE(has(tooLong->body, "A password holds at most 1024 bytes.")) << tooLong->body.substr(0, 2000);
    EXPECT_FALSE(has(tooLong->body, huge)) << "not shown back";
    auto differ = setup(kPassword, std::string(kPassword) + "!");
    ASSERT_TRUE(differ);
    EXPECT_EQ(differ->status, 400);
    EXPECT_TRUE(has(differ->body, "The two passwords are not the same."));
    // An empty hash is how the store says that no password is set.
    EXPECT_EQ(*store().passwordHash(), "") << "refused forms set nothing";

    auto done = setup(kPassword, kPassword);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 303);
    cookie = cookieOf(done);
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(get("/")->status, 200);

    auto reused = http.Get("/setup?key=" + *key);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->status, 403);
    // Posting the used key again with another password must change nothing; the last line compares
    // the stored hash with the first password, since a 403 alone would not prove that.
    auto replayed = setup("another long password", "another long password");
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->status, 403);
    EXPECT_FALSE(replayed->has_header("Set-Cookie"));
    EXPECT_TRUE(site::passwordMatches(kPassword, *store().passwordHash()));
}

TEST_F(SitePages, SixPostsRacingWithOneSetUpLinkSetOnePassword) {
    auto opened = site::openSetupKey(store(), site::SetupKey::First);
    ASSERT_TRUE(opened && *opened);
    const auto key = *opened;
    constexpr int kPosts = 6;
    // Each thread waits here until all six have arrived, so that the posts leave together. Without
    // the latch the first could be finished before the last thread starts, and there would be no
    // race to test.
    std::latch ready(kPosts);
    std::vector<int> status(kPosts);
    std::vector<std::string> cookies(kPosts), bodies(kPosts);
    std::vector<std::thread> posts;
    for (int i = 0; i < kPosts; ++i) {
        posts.emplace_back([&, i] {
            // Each thread has its own client, so that no post waits for another's connection, and
            // writes only to its own index of the vectors, which therefore need no lock. They are
            // read after the join.
            httplib::Client c(site.origin());
            const std::string password = "password number " + std::to_string(i);
            ready.arrive_and_wait();
            auto res = c.Post("/setup", httplib::Params{{"key", *key}, {"password", password}, {"repeat", password}});
            // Without an answer the status stays 0. That is neither 303 nor 403, so the loop after
            // the join reports the post as failed and it does not go unnoticed.
            if (!res) return;
            status[i] = res->status;
            bodies[i] = res->body;
            cookies[i] = res->get_header_value("Set-Cookie");  // parsed after the race, on one thread
        });
    }
    for (auto& t : posts) t.join();
    int winner = -1;
    for (int i = 0; i < kPosts; ++i) {
        // Exactly one post may get 303. A second one fails against the winner noted before it, and
        // having none at all fails at the ASSERT_NE after the loop.
        if (status[i] == 303) {
            EXPECT_EQ(winner, -1) << "posts " << winner << " and " << i << " both set the password";
            winner = i;
        } else {
            EXPECT_EQ(status[i], 403) << "post " << i;
            EXPECT_TRUE(has(bodies[i], "This set-up link is not valid")) << "post " << i;
            EXPECT_TRUE(cookies[i].empty()) << "post " << i;
        }
    }
    ASSERT_NE(winner, -1);
    // The stored password must be that of the post which was told it had won. A loser that
    // overwrote the hash and then got its 403 would pass the status checks and fail here.
    EXPECT_TRUE(site::passwordMatches("password number " + std::to_string(winner), *store().passwordHash()));
    std::smatch m;
    // The match keeps iterators into the string it searched, so the search runs on the vector's
    // element, which outlives it, and not on a temporary. The group leaves out the semicolon and
    // the attributes.
    ASSERT_TRUE(std::regex_search(cookies[winner], m, std::regex("^(sorvel_session=[0-9a-f]{64});")));
    cookie = m[1].str();
    EXPECT_EQ(get("/")->status, 200);
}

TEST_F(SitePages, HtmlAndSqlInEveryShownFieldComeOutEscaped) {
    const std::string script = "<script>alert(1)</script>";
    const std::string sql = "'; DROP TABLE pcs; --";
    const std::vector<Item> items = {
        {"temp", "<b>bold</b> " + sql, "safe", 10, 1, "<img src=x onerror=alert(2)>", false},
        {"\"><i>id", "Name & more", "<em>tier</em>", 20, 2, "why \"quoted\" 'single'", true},
    };
    const std::int64_t id = linkPc(script + sql, items);
    // A category has a box to tick, with its id in an attribute, only when the rule set has it.
    ASSERT_FALSE(store().setRules(R"({"version":"t1","system":[{"id":"temp","tier":"safe","paths":["/tmp/x"]},
      {"id":"\"><i>id","tier":"safe","paths":["/tmp/y"]}]})"));
    // This goes straight to the store because the page's form takes only full paths of the PC's
    // system; the aim here is what the page does with text that is already stored.
    ASSERT_FALSE(store().setBackupDir(id, "/srv/<u>folder</u>"));
    site::ReportRow report;
    report.pcId = id;
    report.at = unixNow();
    report.trigger = "<s>crash</s>";
    report.version = "1.3.0<br>";
    report.os = "<svg onload=alert(3)>";
    report.lines = {"line <script>one</script>", "line & two"};
    ASSERT_FALSE(store().addReport(report));
    // The copy without a PC puts the same texts on the home page, which lists reports of no linked
    // PC. That is why the loop can look for them on both pages.
    site::ReportRow stray = report;
    stray.pcId.reset();
    ASSERT_FALSE(store().addReport(stray));
    signedIn();

    for (const std::string& path : {pcPath(id), std::string("/")}) {
        auto res = get(path);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << path;
        const std::string& body = res->body;
        // The fragments include the start of the text inside a tag, as in "<b>bold", because the
        // pages use some of these tags themselves. "<br>" is looked for bare, so a page that used
        // it for its own layout would fail this test too.
        for (const std::string raw : {"<script>alert", "<script>one", "<b>bold", "<img src=x", "<i>id", "<em>tier",
                                      "<u>folder", "<s>crash", "<br>", "<svg onload"})
            EXPECT_FALSE(has(body, raw)) << path << " shows " << raw;
        EXPECT_TRUE(has(body, "&lt;script&gt;alert(1)&lt;/script&gt;")) << path;
        EXPECT_TRUE(has(body, "&lt;s&gt;crash&lt;/s&gt;")) << path;
    }
    auto pc = get(pcPath(id));
    EXPECT_TRUE(has(pc->body, "&lt;img src=x onerror=alert(2)&gt;"));
    // Inside an attribute the quote matters most: left raw, the id would close value= and the rest
    // would become markup. Apostrophes come out as &#39;, as the line after this one shows.
    EXPECT_TRUE(has(pc->body, "value=\"&quot;&gt;&lt;i&gt;id\"")) << "a category id inside an attribute";
    EXPECT_TRUE(has(pc->body, "&#39;; DROP TABLE pcs; --"));
    EXPECT_TRUE(has(pc->body, "/srv/&lt;u&gt;folder&lt;/u&gt;"));
    // The report's lines are escaped one by one or together, but the line break between them stays
    // a real one and is not turned into a tag.
    EXPECT_TRUE(has(pc->body, "line &lt;script&gt;one&lt;/script&gt;\nline &amp; two"));
    EXPECT_TRUE(site::linkedPc(store(), id)) << "the SQL in the name was only text";
}

TEST_F(SitePages, ThePcPageShowsTotalsMarksJobsAndReports) {
    const std::int64_t id = linkPc("Desk");
    auto job = site::startCleanup(store(), id, {"temp", "logs"}, unixNow());
    ASSERT_TRUE(job);
    // Sizes are counted in steps of 1024: 3 * 1024 * 1024 bytes freed are shown below as "3.0 MB
    // freed". The job is finished here without having been fetched, which the store accepts.
    ASSERT_EQ(*store().finishJob(id, job->id, unixNow(), true, 3 * 1024 * 1024, "temp cleaned\nlogs skipped"),
              site::JobOutcome::Done);
    signedIn();
    auto res = get(pcPath(id));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string& body = res->body;
    EXPECT_TRUE(has(body, "<h1>Desk</h1>"));
    EXPECT_TRUE(has(body, "<span class=\"big\">3.0 MB</span> can be cleaned safely, of 2.0 GB found."));
    EXPECT_TRUE(has(body, "<b>512.0 KB</b> · 4 files"));
    EXPECT_TRUE(has(body, "needs administrator"));
    EXPECT_TRUE(has(body, "not cleaned by jobs"));
    EXPECT_TRUE(has(body, "needs a backup folder")) << "none is set yet";
    EXPECT_TRUE(has(body, "Temporary files, Old logs"));
    EXPECT_TRUE(has(body, "3.0 MB freed"));
    EXPECT_TRUE(has(body, "temp cleaned\nlogs skipped"));

    // The note about the backup folder depends on the PC's setting at the time the page is drawn,
    // so setting a folder removes it without a new scan.
    ASSERT_FALSE(store().setBackupDir(id, "D:\\Backups"));
    EXPECT_FALSE(has(get(pcPath(id))->body, "needs a backup folder"));

    auto home = get("/");
    ASSERT_TRUE(home);
    EXPECT_TRUE(has(home->body, "href=\"/pc/" + std::to_string(id) + "\""));
    EXPECT_TRUE(has(home->body, "Last check just now"));
    EXPECT_TRUE(has(home->body, "<b>3.0 MB</b> safe · 2.0 GB in all"));
}

TEST_F(SitePages, CleanSelectedCreatesTheJobOrSaysWhyNot) {
    const std::int64_t id = linkPc("Desk");
    signedIn();
    struct Case {
        httplib::Params ticked;
        std::string error;
    };
    // Ticking nothing is refused, not taken to mean everything, and an id outside the rule set is
    // refused by name. Neither may leave a job behind.
    const std::vector<Case> refused = {
        {{}, "Tick at least one category."},
        {{{"item", "nope"}}, "is not a category of the rule set"},
    };
    for (const auto& c : refused) {
        auto res = post(pcPath(id, "clean"), c.ticked);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << c.error;
        EXPECT_TRUE(has(res->body, c.error)) << res->body;
        EXPECT_FALSE(*store().waitingJob(id));
    }

    // Params may hold the same name several times, which is how a browser sends several ticked
    // boxes. The job keeps the ids in the order in which they were posted.
    auto res = post(pcPath(id, "clean"), {{"item", "temp"}, {"item", "logs"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), pcPath(id));
    auto waiting = store().waitingJob(id);
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_EQ((*waiting)->itemIds, (std::vector<std::string>{"temp", "logs"}));
    EXPECT_TRUE(has(get(pcPath(id))->body, "A clean-up of Temporary files, Old logs is waiting"));

    // A PC has one waiting job at a time. The refused form neither replaces the first job nor adds
    // to it: the job still has two ids afterwards. The page drawn with the error keeps what was
    // ticked, here temp with its 3145728 bytes, which are 3 MB.
    auto second = post(pcPath(id, "clean"), {{"item", "temp"}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 400);
    EXPECT_TRUE(has(second->body, "A clean-up is already waiting for this PC"));
    EXPECT_TRUE(has(second->body, "value=\"temp\" data-bytes=\"3145728\" checked")) << "the ticks are kept";
    EXPECT_EQ((*store().waitingJob(id))->itemIds.size(), 2u);
}

// The rule set of the page tests, and categories that no job cleans: the
// agent only measures the recycle bin and leaves the system's own to Windows.
const std::string kRulesWithMeasured = R"({"version":"t2","system":[
  {"id":"temp","name":"Temporary files","tier":"safe","paths":["/tmp/x"]},
  {"id":"logs","name":"Old logs","tier":"backup","paths":["/var/log/x"]},
  {"id":"tools","name":"Tool caches","tier":"advanced","paths":["/opt/x"],"admin":true},
  {"id":"bin","name":"Recycle bin","tier":"safe","method":"recyclebin"},
  {"id":"store","name":"Component store","tier":"safe","method":"dism"},
  {"id":"thumbs","name":"Thumbnails","tier":"safe","paths":["/t"]},
  {"id":"dumps","name":"Crash dumps","tier":"safe","paths":["/d"]}]})";

// The categories of the page as it lists them: their names, and of each
// whether it has a box to tick; those after the fold are listed apart.
struct Listed {
    std::vector<std::string> names, tickable, folded;
};
Listed listed(const std::string& body) {
    Listed out;
    const std::size_t fold = body.find("<details class=\"empty-items\"");
    // Group 1 is the checkbox, absent where a category has none, and group 2 the name. [\s\S]
    // stands in for a dot, which would stop at a line break, and the lazy *? ends at the nearest
    // name, so that one match does not swallow the next item.
    const std::regex item(R"re(<li class="item[^"]*">\s*<label>\s*(<input type="checkbox" name="item"[^>]*>)?[\s\S]*?<b class="item-name">([^<]*)</b>)re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), item); it != std::sregex_iterator(); ++it) {
        // A match belongs to the folded part when it begins after the <details> tag. Without such
        // a tag on the page nothing counts as folded; the test for npos says so explicitly.
        const bool folded = fold != std::string::npos && static_cast<std::size_t>(it->position()) > fold;
        (folded ? out.folded : out.names).push_back((*it)[2].str());
        if ((*it)[1].matched) out.tickable.push_back((*it)[2].str());
    }
    return out;
}

TEST_F(SitePages, CategoriesComeLargestFirstWithTheEmptyOnesFoldedAndNoBoxWhereNoJobCleans) {
    ASSERT_FALSE(store().setRules(kRulesWithMeasured));
    // The list is deliberately not in order of size, has empty categories between full ones, and
    // ends with "gone", which the rule set does not know. It covers each reason for having no box:
    // advanced, recycle bin, system-owned and no longer in the rules.
    const std::vector<Item> items = {
        {"temp", "Temporary files", "safe", 3 * 1024 * 1024, 12, "", false},
        {"thumbs", "Thumbnails", "safe", 0, 0, "", false},
        {"logs", "Old logs", "backup", 512 * 1024, 4, "", false},
        {"tools", "Tool caches", "advanced", 2LL * 1024 * 1024 * 1024, 900, "", true},
        {"bin", "Recycle bin", "safe", 40 * 1024 * 1024, 3, "", false},
        {"store", "Component store", "safe", 0, 0, "", false},
        {"dumps", "Crash dumps", "safe", 0, 0, "", false},
        {"gone", "Old rule", "safe", 1024, 1, "", false},
    };
    const std::int64_t id = linkPc("Desk", items);
    signedIn();
    const std::string body = get(pcPath(id))->body;
    const Listed l = listed(body);
    // From 2 GB through 40 MB, 3 MB and 512 KB down to 1024 bytes. The three with 0 bytes are
    // equal in size and so stay as the agent sent them.
    EXPECT_EQ(l.names, (std::vector<std::string>{"Tool caches", "Recycle bin", "Temporary files", "Old logs", "Old rule"}));
    EXPECT_EQ(l.folded, (std::vector<std::string>{"Thumbnails", "Component store", "Crash dumps"})) << "in the agent's order";
    // Being empty does not take a box away: Thumbnails and Crash dumps are folded and can be
    // ticked. Component store is empty as well, but has no box because of its method.
    EXPECT_EQ(l.tickable, (std::vector<std::string>{"Temporary files", "Old logs", "Thumbnails", "Crash dumps"}));
    EXPECT_TRUE(has(body, "<details class=\"empty-items\" >\n<summary><span>3 categories with nothing to clean</span>"))
        << "closed";
    for (const char* why : {"not cleaned by jobs (advanced: done by hand on the PC)",
                            "only measured (empty it from the desktop)",
                            "not cleaned by jobs (done in Windows Settings, Storage)", "not in the rule set any more"})
        EXPECT_TRUE(has(body, "<span class=\"mark never-why\">" + std::string(why) + "</span>")) << why;
    EXPECT_TRUE(has(body, "<button class=\"main\" type=\"submit\" id=\"clean-selected\">Clean selected</button>"))
        << "the plain text, for a browser without the script";

    // One category, empty: "1 category", and open when it was ticked and refused.
    const std::int64_t one = linkPc("Laptop", {items[0], items[1]}, "svl_laptop");
    // This job is there to be in the way: while it waits, the next post is refused, and the page
    // is drawn again with Thumbnails ticked. The fold must then be open, or the tick would be kept
    // where nobody sees it.
    ASSERT_TRUE(site::startCleanup(store(), one, {"temp"}, unixNow()));
    auto refused = post(pcPath(one, "clean"), {{"item", "thumbs"}});
    ASSERT_EQ(refused->status, 400);
    EXPECT_TRUE(has(refused->body, "<details class=\"empty-items\" open>\n<summary><span>1 category with nothing to clean"));
}

TEST_F(SitePages, CleanSelectedRefusesWhatNoJobCleansWithTheErrorAtTheTopOfTheForm) {
    ASSERT_FALSE(store().setRules(kRulesWithMeasured));
    const std::int64_t id = linkPc("Desk");
    signedIn();
    struct Case {
        std::string item, error;
    };
    const Case cases[] = {
        {"tools", "\"Tool caches\" cannot be cleaned by a job: not cleaned by jobs (advanced: done by hand on the PC)."},
        {"bin", "\"Recycle bin\" cannot be cleaned by a job: only measured (empty it from the desktop)."},
        {"store", "\"Component store\" cannot be cleaned by a job: not cleaned by jobs (done in Windows Settings, Storage)."},
    };
    for (const auto& c : cases) {
        // Posted by hand beside a category that a job does clean: the page has no box for it.
        auto res = post(pcPath(id, "clean"), {{"item", "temp"}, {"item", c.item}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << c.item;
        // The expected text is turned into what the page shows. Only quotes need replacing, as
        // these messages contain no other character that is escaped.
        const std::string error = "<p class=\"error\" role=\"alert\" tabindex=\"-1\">" +
                                  std::regex_replace(c.error, std::regex("\""), "&quot;") + "</p>";
        // The positions in the page are compared: the error must come after the form's opening tag
        // and before the list of categories. A reader then meets it at the top of the form and not
        // below a long list.
        const std::size_t at = res->body.find(error), list = res->body.find("<ul class=\"items\">");
        ASSERT_NE(at, std::string::npos) << c.item << res->body;
        EXPECT_LT(at, list) << "above the categories";
        EXPECT_GT(at, res->body.find("<form method=\"post\" action=\"" + pcPath(id, "clean") + "\""));
        EXPECT_FALSE(*store().waitingJob(id)) << c.item;
    }
    // The text is compared with the one in the page's case for the recycle bin. If the two
    // refusals were worded or decided in separate places, a change to one would show up here.
    EXPECT_EQ(site::startCleanup(store(), id, {"bin"}, unixNow()).error().text(), cases[1].error)
        << "the console's clean refuses it alike";
}

TEST_F(SitePages, TheWaitingJobIsNamedAndCanBeCancelledUntilThePcFetchesIt) {
    const std::int64_t id = linkPc("Desk");
    signedIn();
    // Asks for a job as the PC's agent does, with the token that linkPc gives by default. The
    // request has an effect: a job it returns counts as fetched from then on. With nothing
    // waiting, reply.job stays empty. decode gives an error, hence EXPECT_FALSE.
    auto agentJob = [&] {
        auto res = http.Get(std::string(kJobPath), {{"Authorization", "Bearer svl_test"}});
        EXPECT_TRUE(res && res->status == 200);
        JobReply reply;
        EXPECT_FALSE(json::decode(res ? res->body : "", reply));
        return reply;
    };
    // An undo waits: a clean-up is refused in the undo's name.
    auto done = site::startCleanup(store(), id, {"temp"}, unixNow());
    // An undo refers to a clean-up by its id, so one is first started, fetched and finished here;
    // startRestore then makes the undo the waiting job.
    ASSERT_TRUE(done);
    ASSERT_EQ(*store().fetchJob(id, done->id, unixNow(), ""), true);
    ASSERT_EQ(*store().finishJob(id, done->id, unixNow(), true, 10, "temp removed 1 of 1", true), site::JobOutcome::Done);
    ASSERT_FALSE(site::startRestore(store(), id, done->id, unixNow()));
    auto refused = post(pcPath(id, "clean"), {{"item", "temp"}});
    EXPECT_EQ(refused->status, 400);
    // The apostrophe is &#39; here because the error passes through the escaping. Text that
    // belongs to the page itself keeps a plain one, as in "Its undo is waiting for the PC's next
    // check" in the test after this.
    EXPECT_TRUE(has(refused->body, "An undo is already waiting for this PC: it runs at the PC&#39;s next check, or cancel "
                                   "it first."))
        << refused->body;

    // Cancelled before the PC fetched it: gone, and the agent never gets it.
    const std::string restore = (*store().waitingJob(id))->id;
    const std::string page = get(pcPath(id))->body;
    // The cancel form must name both the session's token and the id of the very job on show. The
    // path, token and id go into the pattern as they are, which works as long as they hold no
    // characters special to a regex.
    EXPECT_TRUE(std::regex_search(page, std::regex("<form method=\"post\" action=\"" + pcPath(id, "cancel") +
                                                   "\" class=\"cancel-job\">\\s*<input type=\"hidden\" name=\"form\" "
                                                   "value=\"" + form + "\">\\s*<input type=\"hidden\" name=\"job\" "
                                                   "value=\"" + restore + "\">")))
        << page;
    auto cancel = post(pcPath(id, "cancel"), {{"job", restore}});
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 303);
    EXPECT_EQ(cancel->get_header_value("Location"), pcPath(id) + "?done=cancel");
    EXPECT_FALSE(*store().waitingJob(id));
    // The agent's own request is the real proof: it would return the job if cancelling had only
    // hidden it from the page.
    EXPECT_FALSE(agentJob().job);
    const std::string after = get(pcPath(id) + "?done=cancel")->body;
    EXPECT_TRUE(has(after, "Cancelled: the PC will not get that job.")) << after;
    EXPECT_FALSE(has(after, "id=\"waiting\""));
    // The message comes from the done= in the address after the redirect, not from stored state,
    // so the plain address does not show it.
    EXPECT_FALSE(has(get(pcPath(id))->body, "Cancelled:")) << "only right after";

    // Fetched: the PC has it, and only its result ends it.
    ASSERT_EQ(post(pcPath(id, "clean"), {{"item", "temp"}})->status, 303);
    const std::string cleanup = (*store().waitingJob(id))->id;
    EXPECT_TRUE(has(post(pcPath(id, "clean"), {{"item", "logs"}})->body,
                    "A clean-up is already waiting for this PC: it runs at the PC&#39;s next check, or cancel it first."));
    // This fetch is the turning point of the test. Before it the job can be withdrawn; after it
    // the PC may already be deleting, so the page offers no cancel form and says when the job was
    // fetched.
    ASSERT_TRUE(agentJob().job);
    const std::string fetched = get(pcPath(id))->body;
    EXPECT_FALSE(has(fetched, "class=\"cancel-job\""));
    EXPECT_TRUE(has(fetched, "The PC fetched it at its check of <time")) << fetched;
    struct Case {
        std::string what, job, error;
    };
    // Every refusal names its own reason where the job is known. The "cancelled" case posts the
    // old undo's id while a newer job waits, as a page left open would: the id must match, so the
    // newer job is not cancelled in its place.
    const Case cases[] = {
        {"fetched", cleanup, "The PC has fetched this job already, so it can no longer be cancelled"},
        {"done", done->id, "This job has run already: there is nothing to cancel."},
        {"cancelled", restore, "No such job waits for this PC: it may have been cancelled already."},
        {"made up", "no-such-job", "No such job waits for this PC"},
        {"none", "", "No such job waits for this PC"},
    };
    for (const auto& c : cases) {
        auto res = post(pcPath(id, "cancel"), {{"job", c.job}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << c.what;
        EXPECT_TRUE(has(res->body, "<p class=\"error\" role=\"alert\" tabindex=\"-1\">" + c.error)) << c.what;
    }
    ASSERT_TRUE(store().waitingJob(id).value());
    EXPECT_EQ((*store().waitingJob(id))->id, cleanup) << "still the PC's";
    // The job id exists, but under the first PC. It is looked up within the PC of the address, so
    // this one answers as if there were none, and an address with no linked PC gets 404.
    const std::int64_t other = linkPc("Laptop", kItems, "svl_laptop");
    auto theirs = post(pcPath(other, "cancel"), {{"job", cleanup}});
    EXPECT_EQ(theirs->status, 400) << "another PC's job";
    EXPECT_TRUE(has(theirs->body, "No such job waits for this PC"));
    EXPECT_EQ(post(pcPath(other + 1, "cancel"), {{"job", cleanup}})->status, 404);
}

TEST_F(SitePages, EachCleanUpReadsByCategoryWithItsBackupFolderAndWhatThePcReported) {
    const std::int64_t id = linkPc("Desk");
    ASSERT_FALSE(store().setBackupDir(id, "/srv/<b>backups</b>"));
    signedIn();
    struct Case {
        std::string what;
        std::vector<std::string> items;
        std::string detail;
        std::vector<std::string> lines;
    };
    // The detail is read as entries parted by "; ", each starting with a category id. "temp
    // removed 28 of 30 (...)" becomes "28 of 30 files removed (...)"; other words are shown after
    // "kept:". An entry that starts with no id of the job is shown whole. "0 of 2" is marked as
    // kept, since nothing was removed. In the last case "temp" must not be found at the start of
    // "temp-old".
    const Case cases[] = {
        {"by category",
         {"temp", "logs"},
         "temp removed 28 of 30 (2 set aside until the next run); logs skipped (needs a backup folder)",
         {"<li class=\"removed\"><b>Temporary files</b>: 28 of 30 files removed (2 set aside until the next run)</li>",
          "<li class=\"kept\"><b>Old logs</b>: kept: skipped (needs a backup folder)</li>"}},
        {"a line of the whole job",
         {"temp"},
         "could not take the clean-up lock, nothing deleted",
         {"<li class=\"kept\">could not take the clean-up lock, nothing deleted</li>"}},
        {"an id that starts another",
         {"temp", "temp-old"},
         "temp-old removed 0 of 2; temp nothing to remove",
         {"<li class=\"kept\"><b>temp-old</b>: 0 of 2 files removed</li>",
          "<li class=\"kept\"><b>Temporary files</b>: kept: nothing to remove</li>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The loop goes over the array by reference, so &c - cases is the index and the ids become
        // job-0, job-1 and job-2. addJob puts the job in the store with an id chosen here, without
        // going through startCleanup.
        auto job = store().addJob(id, "job-" + std::to_string(&c - cases), c.items, unixNow());
        ASSERT_TRUE(job && *job);
        ASSERT_TRUE(*store().fetchJob(id, (*job)->id, unixNow(), "/srv/<b>backups</b>"));
        ASSERT_EQ(*store().finishJob(id, (*job)->id, unixNow(), true, 9'751'757, c.detail), site::JobOutcome::Done);
        const std::string body = get(pcPath(id))->body;
        // Only the first finished job on the page is cut out, up to the end of its details. This
        // relies on the newest being listed first; otherwise the second case would be compared
        // with the first one's text.
        const std::size_t from = body.find("<li class=\"job ok\">");
        ASSERT_NE(from, std::string::npos);
        const std::string shown = body.substr(from, body.find("</details>", from) - from);
        // 9,751,757 / 1,048,576 is just over 9.3, with one decimal shown.
        EXPECT_TRUE(has(shown, "<span class=\"job-freed\">9.3 MB freed</span>")) << shown;
        for (const auto& line : c.lines) EXPECT_TRUE(has(shown, line)) << line << "\n" << shown;
        EXPECT_TRUE(has(shown, "Backup in <code>/srv/&lt;b&gt;backups&lt;/b&gt;</code>"));
        EXPECT_TRUE(has(shown, "<summary><span>What the PC reported</span></summary><pre class=\"detail\">" + c.detail))
            << "the raw detail, whole";
    }
    // As long as an agent's post may make it: read without recursing through it.
    const std::string longDetail = "temp removed 1 of 1 " + std::string(900'000, 'x') + "; temp-old " + std::string(9, 'y');
    // The first entry is 900,000 characters long and a second one follows it. The short "temp-old"
    // line below proves that reading went on to the end and was not cut off inside the long one.
    auto big = store().addJob(id, "job-long", {"temp", "temp-old"}, unixNow());
    ASSERT_TRUE(big && *big);
    ASSERT_EQ(*store().finishJob(id, "job-long", unixNow(), true, 1, longDetail), site::JobOutcome::Done);
    auto longPage = get(pcPath(id));
    ASSERT_TRUE(longPage && longPage->status == 200);
    EXPECT_TRUE(has(longPage->body, "<b>Temporary files</b>: 1 of 1 files removed xxxx"));
    EXPECT_TRUE(has(longPage->body, "<li class=\"kept\"><b>temp-old</b>: kept: yyyyyyyyy</li>"));

    // Without a folder, and undone by an undo from here.
    ASSERT_FALSE(store().setBackupDir(id, ""));
    auto plain = site::startCleanup(store(), id, {"temp"}, unixNow());
    ASSERT_TRUE(*store().fetchJob(id, plain->id, unixNow(), ""));
    ASSERT_EQ(*store().finishJob(id, plain->id, unixNow(), true, 5, "temp removed 1 of 1", true), site::JobOutcome::Done);
    ASSERT_FALSE(site::startRestore(store(), id, plain->id, unixNow()));
    // The same clean-up is looked at twice, first while its undo waits and then after the undo has
    // run, as its entry follows the state of the undo.
    EXPECT_TRUE(has(get(pcPath(id))->body, "Its undo is waiting for the PC's next check"));
    const std::string restore = (*store().waitingJob(id))->id;
    ASSERT_EQ(*store().finishJob(id, restore, unixNow(), true, 0, "restored 1 of 1"), site::JobOutcome::Done);
    const std::string body = get(pcPath(id))->body;
    EXPECT_TRUE(has(body, "No backup: no folder was set"));
    EXPECT_TRUE(has(body, "Undone by the undo of <time"));
    EXPECT_TRUE(has(body, "<span class=\"detail\">restored 1 of 1</span>")) << "an undo's own words, as they are";
}

// The folder as the PC's system spells a full path, told by its agent's
// requests; while none has told it, either spelling.
TEST_F(SitePages, TheBackupFolderMustBeAFullPathOfThePcsSystem) {
    const std::int64_t id = linkPc("Desk");
    signedIn();
    // Any request of the agent will do to tell the system; the plan is asked for because that has
    // no effect on the jobs. The system is read from the brackets of the User-Agent.
    auto agentSays = [&](const std::string& userAgent) {
        auto res = http.Get(std::string(kPlanPath), {{"Authorization", "Bearer svl_test"}, {"User-Agent", userAgent}});
        ASSERT_TRUE(res && res->status == 200);
    };
    const std::string linuxError = "This PC runs Linux: the backup folder must be a full path that starts with /";
    const std::string windowsError = "This PC runs Windows: the backup folder must be a full path with its drive";
    const std::string eitherError = "The backup folder must be a full path, such as D:\\Backups or /srv/backups.";
    struct Case {
        std::string userAgent, system, placeholder;
        std::vector<std::string> saved;
        std::vector<std::string> refused;
        std::string error;
    };
    // The order matters: "curl" comes first, while no request has told the system, so that either
    // spelling passes. Later cases replace the system before them. macOS counts as "linux" because
    // its paths look the same. An empty folder is accepted for each system that tries it, since it
    // is how a backup folder is removed.
    const Case cases[] = {
        {"curl/8.0", "", "D:\\Backups or /srv/backups", {"/srv/backups", "D:\\Backups", "\\\\nas\\share\\b", ""},
         {"backups", "C:", "\\\\", "\\\\nas"}, eitherError},
        {"Sorvel-Client/1.3.0 (linux)", "linux", "/srv/backups", {"/srv/backups", "/", "//nas/share", ""},
         {"D:\\Backups", "\\\\nas\\share\\b", "backups", "~/backups"}, linuxError},
        {"Sorvel-Client/1.3.0 (macos)", "linux", "/srv/backups", {"/mnt/b"}, {"D:/b"}, linuxError},
        {"Sorvel-Client/1.4.0 (windows)", "windows", "D:\\Backups",
         {"D:\\Backups", "e:/backups", "\\\\nas\\share\\backups", "//nas/share", ""},
         {"/srv/backups", "C:", "C:backups", "\\\\nas", "\\\\\\nas\\share", "backups"}, windowsError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userAgent);
        agentSays(c.userAgent);
        EXPECT_EQ(site::linkedPc(store(), id)->system, c.system);
        EXPECT_TRUE(has(get(pcPath(id))->body, "placeholder=\"" + c.placeholder + "\""));
        for (const auto& folder : c.saved) {
            auto res = post(pcPath(id, "backup"), {{"folder", folder}});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 303) << folder << res->body;
            EXPECT_EQ(res->get_header_value("Location"), pcPath(id) + "?done=backup#backup");
            EXPECT_EQ(site::linkedPc(store(), id)->backupDir, folder);
        }
        // Written directly to the store, this value is one that the form would refuse, so finding
        // it again afterwards proves that a refused post did not touch the setting.
        ASSERT_FALSE(store().setBackupDir(id, "kept"));
        for (const auto& folder : c.refused) {
            auto res = post(pcPath(id, "backup"), {{"folder", folder}});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 400) << folder;
            EXPECT_TRUE(has(res->body, c.error)) << folder;
            EXPECT_EQ(site::linkedPc(store(), id)->backupDir, "kept") << folder;
        }
    }
    auto saved = get(pcPath(id) + "?done=backup");
    EXPECT_TRUE(has(saved->body, "<p class=\"saved\" role=\"status\">Saved.</p>"));
    EXPECT_FALSE(has(get(pcPath(id))->body, "class=\"saved\""));
    // The value is "<b>" in encoded form. The page compares done= with the names it knows and
    // shows nothing for another value.
    EXPECT_FALSE(has(get(pcPath(id) + "?done=%3Cb%3E")->body, "class=\"saved\"")) << "only what a form did";
    // The last agent request said 1.4.0, yet the page shows 1.3.0: the User-Agent changes the
    // system, not the version on the page.
    EXPECT_TRUE(has(saved->body, "app version 1.3.0 · Windows · linked"));
    auto plan = post(pcPath(id, "plan"), {{"mode", "auto"}, {"days", "3"}});
    EXPECT_EQ(plan->get_header_value("Location"), pcPath(id) + "?done=plan#plan");
    const std::string planned = get(pcPath(id) + "?done=plan")->body;
    // The search starts at the plan's section, so the word "Saved." beside the backup form higher
    // up would not satisfy it. Should the section be missing, substr throws and the test fails.
    EXPECT_TRUE(has(planned.substr(planned.find("id=\"plan\"")), "<p class=\"saved\" role=\"status\">Saved.</p>"))
        << "beside the plan's own form";
}

TEST_F(SitePages, BackupFolderAndPlanAreSavedOrRefusedAsTyped) {
    const std::int64_t id = linkPc("Desk");
    signedIn();
    auto bad = post(pcPath(id, "backup"), {{"folder", "backups<here>"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_TRUE(has(bad->body, "The backup folder must be a full path"));
    EXPECT_TRUE(has(bad->body, "value=\"backups&lt;here&gt;\"")) << "kept as typed";
    EXPECT_EQ(site::linkedPc(store(), id)->backupDir, "");
    // The slash counts: 1 + 1024 is one byte over the limit, and 1 + 1023 below is the limit
    // itself, which still passes.
    auto tooLong = post(pcPath(id, "backup"), {{"folder", "/" + std::string(1024, 'f')}});
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->status, 400);
    EXPECT_TRUE(has(tooLong->body, "A backup folder holds at most 1024 bytes."));
    EXPECT_EQ(post(pcPath(id, "backup"), {{"folder", "/" + std::string(1023, 'f')}})->status, 303) << "the limit itself";
    auto good = post(pcPath(id, "backup"), {{"folder", "D:\\Backups"}});
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 303);
    EXPECT_EQ(site::linkedPc(store(), id)->backupDir, "D:\\Backups");

    struct Plan {
        std::string mode, days;
        bool saved;
    };
    // The days run from 1 to 90, both included, and 0 and 91 are just outside. "7x" must be
    // refused whole and not read as 7. "never" has valid days, so there the mode alone is at
    // fault.
    const std::vector<Plan> plans = {
        {"off", "1", true},      {"auto", "90", true}, {"prepare", "14", true}, {"prepare", "0", false},
        {"prepare", "91", false}, {"never", "7", false}, {"auto", "seven", false}, {"auto", "7x", false},
        {"auto", "", false},
    };
    for (const auto& p : plans) {
        // The PC is copied before and after the post. A refusal must leave both values as they
        // were, so a valid mode with bad days, such as "auto" with "seven", may not be saved by
        // half.
        const auto before = *site::linkedPc(store(), id);
        auto res = post(pcPath(id, "plan"), {{"mode", p.mode}, {"days", p.days}});
        ASSERT_TRUE(res);
        const auto after = *site::linkedPc(store(), id);
        if (p.saved) {
            EXPECT_EQ(res->status, 303) << p.mode << " " << p.days;
            EXPECT_EQ(after.planMode, p.mode);
            EXPECT_EQ(std::to_string(after.planDays), p.days);
        } else {
            EXPECT_EQ(res->status, 400) << p.mode << " " << p.days;
            EXPECT_TRUE(has(res->body, "class=\"error\"")) << p.mode << " " << p.days;
            EXPECT_EQ(after.planMode, before.planMode);
            EXPECT_EQ(after.planDays, before.planDays);
        }
    }
}

TEST_F(SitePages, TheHomePageShowsOnePageOfPcsAtATimeAndFindsThemByName) {
    signedIn();
    // Sixty PCs are ten more than a page shows. Each gets its own token, and number 7 has a name
    // that tests the search with an ampersand, a percent sign and angle brackets.
    for (int i = 0; i < 60; ++i) linkPc((i == 7 ? "Reception & 100% <PC>" : "Desk ") + std::to_string(i), {}, "svl_t" + std::to_string(i));
    // Collects the names as they stand in the HTML, still escaped. The pattern ends a name at the
    // first "<", which is right only because a "<" in a name comes out as &lt;.
    auto names = [](const std::string& body) {
        std::vector<std::string> out;
        std::regex name(R"re(<span class="pc-name">([^<]*)</span>)re");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), name); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1].str());
        return out;
    };
    auto first = get("/");
    ASSERT_TRUE(first && first->status == 200);
    EXPECT_EQ(names(first->body).size(), 50u);
    std::smatch next;
    // The raw string has the delimiter "re" because the pattern itself contains a closing bracket
    // followed by a quote, which would end a plain one.
    ASSERT_TRUE(std::regex_search(first->body, next, std::regex(R"re(<a href="([^"]*)" rel="next">)re")))
        << "a link to the next page";
    // In an attribute the ampersand is written &amp;, and a browser turns it back before it
    // follows the link. This client does not, so it is done here.
    std::string href = std::regex_replace(next[1].str(), std::regex("&amp;"), "&");
    auto second = get(href);
    ASSERT_TRUE(second && second->status == 200);
    EXPECT_EQ(names(second->body).size(), 10u);
    EXPECT_FALSE(has(second->body, "rel=\"next\"")) << "the last page";
    EXPECT_TRUE(has(second->body, "First page"));
    // The pages have 50 and 10 names. A set of 60 therefore means that no PC came twice and none
    // was skipped at the border between the pages.
    std::set<std::string> seen;
    for (const auto& n : names(first->body)) seen.insert(n);
    for (const auto& n : names(second->body)) seen.insert(n);
    EXPECT_EQ(seen.size(), 60u) << "every PC on one of the pages";

    // Unencoded, the "&" would end q= after "reception " and the "%" would start an escape. The
    // lower-case "r" also checks that the search ignores case.
    auto found = get("/?q=" + httplib::detail::encode_query_param("reception & 100%"));
    ASSERT_TRUE(found && found->status == 200);
    EXPECT_EQ(names(found->body), std::vector<std::string>{"Reception &amp; 100% &lt;PC&gt;7"});
    EXPECT_TRUE(has(found->body, R"(value="reception &amp; 100%")")) << "the search stays in its field";
    auto none = get("/?q=nothing+like+it");
    ASSERT_TRUE(none && none->status == 200);
    EXPECT_TRUE(names(none->body).empty());
    EXPECT_TRUE(has(none->body, "No linked PC's name holds"));
    auto bad = get("/?after=not.a.cursor");
    ASSERT_TRUE(bad && bad->status == 200);
    EXPECT_EQ(names(bad->body).size(), 50u) << "a malformed cursor is the first page";
}

TEST_F(SitePages, UnlinkEndsThePcAndItsPageIsGone) {
    const std::int64_t id = linkPc("Desk");
    signedIn();
    auto res = post(pcPath(id, "unlink"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    EXPECT_FALSE(site::linkedPc(store(), id));
    // The token's digest is looked up as it is for an agent's request. The call succeeds and finds
    // no PC, so unlinking also shuts out the agent and does not just hide the PC from the pages.
    auto token = store().pcByToken(site::digestOf("svl_test"));
    ASSERT_TRUE(token);
    EXPECT_FALSE(*token);
    EXPECT_EQ(get(pcPath(id))->status, 404);
    EXPECT_EQ(post(pcPath(id, "unlink"))->status, 404);
    EXPECT_FALSE(has(get("/")->body, "Desk"));
}

TEST_F(SitePages, UnknownAndMalformedPcIdsGetTheNotFoundPage) {
    const std::int64_t id = linkPc("Desk");
    signedIn();
    // Besides an id that is not linked, these are ways in which a careless number parser goes
    // wrong: a sign, letters after a digit, a leading zero, twenty digits that do not fit in 64
    // bits, and nothing at all. "1x" read as 1 could reach a real PC.
    const std::vector<std::string> ids = {std::to_string(id + 1), "0", "-1", "+1", "abc", "1x", "01x",
                                          "99999999999999999999", ""};
    for (const auto& bad : ids) {
        for (const char* action : {"", "/clean", "/backup", "/plan", "/unlink"}) {
            const std::string path = "/pc/" + bad + action;
            const bool page = std::string(action).empty();
            // The posts go through the helper and so carry a valid session and token. That leaves
            // the address as the only reason for refusal, and the 404 as the only right answer.
            auto res = page ? get(path) : post(path, {{"item", "temp"}, {"folder", "/b"}});
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, 404) << path;
            EXPECT_TRUE(has(res->body, "There is no linked PC at this address.")) << path;
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
        }
    }
    EXPECT_FALSE(*store().waitingJob(id));
}

TEST_F(SitePages, TheRuleEditorSavesOnlyARuleSetThatPasses) {
    signedIn();
    auto page = get("/rules");
    ASSERT_TRUE(page);
    EXPECT_TRUE(has(page->body, "&quot;id&quot;:&quot;temp&quot;")) << "the saved rules in the text area";

    // Sent as multipart, the way the page's editor does it, so the form token must be found there
    // too and not only in url-encoded bodies.
    auto save = [&](const std::string& text) {
        return http.Post("/rules", withCookie(),
                         httplib::MultipartFormDataItems{{"form", form, "", ""}, {"rules", text, "", ""}});
    };
    // One fault each: no JSON, an id used twice, an unknown tier, an empty path, and a "system"
    // that is no list. The last has line breaks, to see that they come back unchanged.
    const std::vector<std::string> bad = {
        "not json <b>at all</b>",
        R"({"system":[{"id":"a","tier":"safe","paths":["/x"]},{"id":"a","tier":"safe","paths":["/y"]}]})",
        R"({"system":[{"id":"a","tier":"careless","paths":["/x"]}]})",
        R"({"system":[{"id":"a","tier":"safe","paths":[""]}]})",
        "{\n  \"system\": \"nope\"\n}\n",
    };
    for (const auto& text : bad) {
        auto res = save(text);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << text;
        EXPECT_TRUE(has(res->body, "class=\"error\"")) << text;
        // Repeats the page's escaping by hand. The ampersand is left out, as none of the texts has
        // one; a new case with "&" would need it replaced first, before the others add theirs.
        std::string escaped = std::regex_replace(text, std::regex("\""), "&quot;");
        escaped = std::regex_replace(escaped, std::regex("<"), "&lt;");
        escaped = std::regex_replace(escaped, std::regex(">"), "&gt;");
        EXPECT_TRUE(has(res->body, ">" + escaped + "</textarea>")) << "kept as typed: " << text;
        EXPECT_EQ(*store().rules(), kRules);
    }

    // Larger than a url-encoded form may be: the editor posts multipart.
    Rules big;
    // Two hundred rules make more than 16 KiB of text, which the ASSERT_GT confirms so that the
    // case keeps its point if the rules get shorter. The stored text must equal what was sent,
    // byte for byte.
    big.version = "big";
    for (int i = 0; i < 200; ++i)
        big.system.push_back(Rule{"r" + std::to_string(i), "Rule " + std::to_string(i), "safe", {"/tmp/r"}, 1, false, "", "", {}, {}});
    const std::string bigText = json::dump(json::toValue(big));
    ASSERT_GT(bigText.size(), 16u * 1024);
    auto ok = save(bigText);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 303);
    EXPECT_EQ(ok->get_header_value("Location"), "/rules?saved=1");
    EXPECT_EQ(*store().rules(), bigText);
    EXPECT_TRUE(has(get("/rules?saved=1")->body, "Saved."));

    auto reset = post("/rules/reset");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, 303);
    // After the reset the rule set in force is the built-in one, whichever rules were saved
    // before.
    EXPECT_EQ(*site::currentRuleSet(store()), std::string(site::defaultRuleSet()));
    EXPECT_TRUE(has(get("/rules")->body, ">{\n  &quot;version&quot;")) << "lines kept in the text area";
}

// Each report has its Dismiss (a form with the session's token) on the page
// that lists it; a report is dismissed only from its own list, and an id
// that names none there gets the not-found page.
TEST_F(SitePages, ProblemReportsAreDismissedFromTheirOwnListOnly) {
    const std::int64_t desk = linkPc("Desk"), laptop = linkPc("Laptop", kItems, "svl_laptop");
    const std::int64_t desks = addReport(desk), desks2 = addReport(desk), laptops = addReport(laptop);
    const std::int64_t stray = addReport(std::nullopt), stray2 = addReport(std::nullopt);
    signedIn();
    const std::string deskDismiss = pcPath(desk, "reports/" + std::to_string(desks) + "/dismiss");
    EXPECT_TRUE(has(get(pcPath(desk))->body, "action=\"" + deskDismiss + "\""));
    const std::string home = get("/")->body;
    EXPECT_TRUE(has(home, "action=\"/reports/" + std::to_string(stray) + "/dismiss\""));
    EXPECT_TRUE(has(home, "name=\"upto\" value=\"" + std::to_string(stray2) + "\"")) << "the newest shown";

    // The session and token are valid and most of the reports exist; what is wrong is the pairing
    // of PC and report. Were the report looked up by its id alone, the first three would delete
    // something from a list that the user was not looking at.
    const std::vector<std::string> elsewhere = {
        pcPath(desk, "reports/" + std::to_string(laptops) + "/dismiss"),  // another PC's
        pcPath(desk, "reports/" + std::to_string(stray) + "/dismiss"),    // one of no PC
        "/reports/" + std::to_string(desks) + "/dismiss",                 // a PC's, as if of none
        pcPath(desk, "reports/999999/dismiss"),
        pcPath(desk, "reports/abc/dismiss"),
        pcPath(desk, "reports/-1/dismiss"),
        "/reports/0/dismiss",
        pcPath(laptop + 1, "reports/" + std::to_string(desks) + "/dismiss"),  // no such PC
    };
    for (const auto& path : elsewhere) {
        auto res = post(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        // The stylesheet link marks the site's own page, as opposed to a bare answer from the HTTP
        // layer.
        EXPECT_TRUE(has(res->body, "<link rel=\"stylesheet\" href=\"/static/site.css\">")) << path;
    }
    EXPECT_EQ(store().reports(desk, 10)->size(), 2u);
    EXPECT_EQ(store().reports(laptop, 10)->size(), 1u);
    EXPECT_EQ(store().reports(std::nullopt, 10)->size(), 2u);

    auto done = post(deskDismiss);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 303);
    EXPECT_EQ(done->get_header_value("Location"), pcPath(desk));
    auto left = store().reports(desk, 10);
    ASSERT_EQ(left->size(), 1u);
    // The older report was dismissed, so the newer one has to be what is left; the count alone
    // would not show which of the two went.
    EXPECT_EQ(left->front().id, desks2);
    EXPECT_EQ(post(deskDismiss)->status, 404) << "once";

    auto one = post("/reports/" + std::to_string(stray) + "/dismiss");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 303);
    EXPECT_EQ(one->get_header_value("Location"), "/");
    // One that comes after the page was drawn is not dismissed unseen.
    const std::int64_t later = addReport(std::nullopt);
    // Dismissing them all needs a positive id as the upper end. An empty or unreadable one is
    // refused, since taking it as "no limit" would remove reports that were not seen.
    for (const std::string& upto : {std::string(""), std::string("x"), std::string("0")})
        EXPECT_EQ(post("/reports/dismiss", {{"upto", upto}})->status, 400) << upto;
    // Reports up to and including stray2 go. The one added afterwards has a higher id and stays,
    // although it was already there when the form was sent.
    auto all = post("/reports/dismiss", {{"upto", std::to_string(stray2)}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, 303);
    auto strays = store().reports(std::nullopt, 10);
    ASSERT_EQ(strays->size(), 1u);
    EXPECT_EQ(strays->front().id, later);
    EXPECT_EQ(store().reports(laptop, 10)->size(), 1u) << "a linked PC's stay";
    // The return value is the number removed: 1, the late report. The laptop's report is not
    // counted although its id is lower, as it belongs to a linked PC.
    ASSERT_EQ(*store().removeUnlinkedReports(later), 1);
    EXPECT_FALSE(has(get("/")->body, "Problem reports from PCs that are not linked")) << "the card goes with the last";
}

// What the connection layer or the route table refuses is answered to a
// browser with the site's own page and to an agent with its JSON.
TEST_F(SitePages, RefusedRequestsGetTheSitesOwnPageAndTheAgentsRoutesTheirJson) {
    signedIn();
    struct Case {
        const char* what;
        std::string method, path, body;
        int status;
        const char* says;
    };
    // One byte over the limit, the smallest body that must be refused.
    const std::string big(site::kMaxBodyBytes + 1, 'x');
    const Case cases[] = {
        {"an unknown page", "GET", "/no/such/page", "", 404, "There is nothing here."},
        {"a page that takes no post", "POST", "/release", "", 405, "That method is not allowed here."},
        {"a body over the limit", "POST", "/code", big, 413, "The request is larger than 1024 KiB."},
        {"an address over the limit", "GET", "/" + std::string(9000, 'a'), "", 414, "The address is too long."},
        {"an unknown API route", "GET", "/api/agent/nothing", "", 404, "There is nothing here."},
        {"an API body over the limit", "POST", "/api/agent/scan", big, 413, "The request is larger than 1024 KiB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for each case, so that a connection which the site closes after refusing a
        // request cannot disturb the next.
        httplib::Client client(site.origin());
        auto res = c.method == "GET" ? client.Get(c.path, withCookie())
                                     : client.Post(c.path, withCookie(), c.body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        // The address decides the form of the answer: below /api/ it is JSON with the message in
        // "error", elsewhere a page with the same message as its lead. The posts carry no form
        // token, so the statuses also show that these refusals come before the token is looked at.
        if (c.path.rfind("/api/", 0) == 0) {
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
            auto v = json::parse(res->body);
            ASSERT_TRUE(v && v->is_object()) << res->body;
            EXPECT_EQ((*v)["error"], c.says);
        } else {
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
            EXPECT_TRUE(has(res->body, "<link rel=\"stylesheet\" href=\"/static/site.css\">"));
            EXPECT_TRUE(has(res->body, "<p class=\"lead\">" + std::string(c.says) + "</p>")) << res->body;
        }
        EXPECT_FALSE(res->get_header_value("Content-Security-Policy").empty()) << "with the usual headers";
    }
}

// A rule set over its limit is refused beside the editor with the text as
// typed, whole; a post larger than the editor's own limit goes unread.
TEST_F(SitePages, ARuleSetOverItsLimitIsRefusedAndShownBackAsTyped) {
    signedIn();
    auto save = [&](const std::string& text) {
        return http.Post("/rules", withCookie(),
                         httplib::MultipartFormDataItems{{"form", form, "", ""}, {"rules", text, "", ""}});
    };
    Rules rules;
    rules.version = "huge";
    // The long text alone has kMaxRulesBytes bytes, so the JSON around it puts the whole just over
    // the limit. A little over 1024 KiB is rounded up, which is why the message says 1025 KiB.
    rules.system.push_back(Rule{"temp", "Temp", "safe", {"/tmp/x"}, 0, false, std::string(site::kMaxRulesBytes, 'w'),
                                "", {}, {}});
    const std::string over = json::dump(json::toValue(rules));
    ASSERT_GT(over.size(), site::kMaxRulesBytes);
    // The 200 bytes allow for the multipart parts around the text. The post is thus larger than
    // other forms may send, and the 400 below shows that it was read and judged by the editor and
    // not stopped with a 413.
    ASSERT_GT(over.size() + 200, site::kMaxBodyBytes) << "more than any other form may post";
    auto res = save(over);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(has(res->body, "A rule set holds at most 1024 KiB; this one has 1025 KiB. Nothing was saved."));
    EXPECT_TRUE(has(res->body, ">" + std::regex_replace(over, std::regex("\""), "&quot;") + "</textarea>"))
        << "the text as typed, whole";
    EXPECT_EQ(*store().rules(), kRules);

    // The text alone fills the editor's limit, and the multipart parts push the request over it.
    // It is refused unread, so unlike the case above the text cannot be shown again.
    auto beyond = save(std::string(site::kMaxRulesFormBytes, 'x'));
    ASSERT_TRUE(beyond) << httplib::to_string(beyond.error());
    EXPECT_EQ(beyond->status, 413);
    EXPECT_TRUE(has(beyond->body, "<h1>Too large</h1>"));
    EXPECT_TRUE(has(beyond->body, "The request is larger than 2048 KiB.")) << "the editor's own limit";
    EXPECT_EQ(*store().rules(), kRules);

    // Only the editor may post that much.
    auto elsewhere = http.Post(pcPath(linkPc("Desk"), "backup"), withCookie(),
                               httplib::MultipartFormDataItems{{"form", form, "", ""}, {"folder", over, "", ""}});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 413);
}

TEST_F(SitePages, NoPageShowsATokenAUsedCodeOrThePassword) {
    const std::string token = "svl_" + std::string(64, 'e');
    linkPc("Desk", kItems, token);
    signedIn();
    auto issued = post("/code");
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(issued->body, m, std::regex(R"(<p class="code" id="code">([A-Z2-9]{4})-([A-Z2-9]{4})</p>)")));
    // The page shows the code in two groups with a dash, but the digest is taken without it, so
    // the groups are joined before the code is claimed.
    const std::string code = m[1].str() + m[2].str();
    EXPECT_TRUE(has(issued->body, "15 minutes left"));
    // Claiming uses the code up and links a second PC with a token of its own. From here on the
    // code and both tokens are secrets that the pages below must not show.
    auto claim = store().claimCode(site::digestOf(code), unixNow(), "Laptop", "1.3.0", site::digestOf("svl_other"));
    ASSERT_TRUE(claim && claim->outcome == site::ClaimOutcome::Linked);

    std::vector<std::string> paths = {"/", "/rules", "/release", pcPath(claim->pcId)};
    auto pcs = store().pcs();
    ASSERT_TRUE(pcs);
    for (const auto& pc : *pcs) paths.push_back(pcPath(pc.id));
    for (const auto& path : paths) {
        auto res = get(path);
        ASSERT_TRUE(res && res->status == 200) << path;
        // The code is looked for with and without its dash. "sorvel_session=" has 15 characters,
        // so substr(15) is the bare session key, which would be missed if it were searched for
        // together with the cookie's name.
        for (const std::string& secret : {code, m[1].str() + "-" + m[2].str(), token, std::string("svl_other"),
                                          std::string(kPassword), cookie.substr(15)})
            EXPECT_FALSE(has(res->body, secret)) << path << " shows a secret";
    }
}

TEST_F(SitePages, StylesAndScriptComeFromTheirOwnFilesOnly) {
    signedIn();
    auto css = http.Get("/static/site.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_TRUE(has(css->body, "--brand:#38e1c6"));
    auto js = http.Get("/static/site.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_TRUE(has(js->body, "confirm("));

    const std::int64_t id = linkPc("Desk");
    for (const std::string& path : {std::string("/"), pcPath(id), std::string("/rules"), std::string("/release")}) {
        auto res = get(path);
        ASSERT_TRUE(res && res->status == 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(has(res->get_header_value("Content-Security-Policy"), "script-src 'self'"));
        // The first pattern finds a script tag that has no src, meaning one with its code inside
        // the page; the next finds style elements, style= and handlers such as onclick=. The
        // policy header above does not allow such scripts, so they would silently do nothing in a
        // browser.
        EXPECT_FALSE(std::regex_search(res->body, std::regex("<script(?![^>]*\\bsrc=)"))) << path;
        EXPECT_FALSE(std::regex_search(res->body, std::regex("<style|\\sstyle=|\\son[a-z]+="))) << path;
    }
}

// Signs in to a site of its own with a fresh password; the session cookie.
std::string signInTo(RunningSite& site, httplib::Client& http) {
    // These are EXPECT and not ASSERT because an ASSERT needs a function that returns nothing. On
    // failure the function goes on and returns an empty string, and the caller's page then fails
    // its checks.
    EXPECT_FALSE(site::setOwnerPassword(site.store(), kPassword));
    auto res = http.Post("/signin", httplib::Params{{"password", kPassword}});
    EXPECT_TRUE(res && res->status == 303);
    std::smatch m;
    // The header is kept in a variable because the match refers to its characters; the result is
    // copied out before the variable ends.
    const std::string header = res ? res->get_header_value("Set-Cookie") : "";
    return std::regex_search(header, m, std::regex("^sorvel_session=[0-9a-f]+")) ? m[0].str() : "";
}

TEST(SiteRelease, TheReleasePageGivesTheFileOrHowToPublishOne) {
    {
        // The release is given to a site when it is constructed, so this test runs two sites of
        // its own in place of the fixture's, the first without a release.
        RunningSite none;
        httplib::Client http(none.origin());
        auto res = http.Get("/release", {{"Cookie", signInTo(none, http)}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(has(res->body, "No release is published"));
        EXPECT_TRUE(has(res->body, "-release FILE -release-version X.Y.Z"));
    }
    const std::string file = ::testing::TempDir() + "/Sorvel-release.exe";
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before the site below is given its path.
    std::ofstream(file, std::ios::binary) << std::string(3000, 'x');
    RunningSite published(file, "1.4.0");
    httplib::Client http(published.origin());
    auto res = http.Get("/release", {{"Cookie", signInTo(published, http)}});
    ASSERT_TRUE(res);
    platform::Sha256 sha;
    sha.update(std::string(3000, 'x'));
    EXPECT_TRUE(has(res->body, "<dd>1.4.0</dd>"));
    // 3000 / 1024 is 2.93, shown as 2.9 KB beside the exact count. The digest is worked out here
    // from the same 3000 bytes, and the download address has a fixed name whatever the file is
    // called.
    EXPECT_TRUE(has(res->body, "2.9 KB (3000 bytes)"));
    EXPECT_TRUE(has(res->body, sha.hexDigest()));
    EXPECT_TRUE(has(res->body, "href=\"/download/Sorvel.exe\""));
    std::remove(file.c_str());
}

TEST(SitePageTexts, AgesAndTimes) {
    const std::int64_t now = 1'772'712'000;  // 2026-03-05 12:00 UTC
    // Ages are rounded down: 59 seconds are still "just now", 60 make a minute, and 86399 are 23
    // hours as the day is one second short. A time of 0 means that it did not happen, and one in
    // the future reads as "just now", not as a negative age.
    const std::vector<std::pair<std::int64_t, std::string>> ages = {
        {0, "never"},          {now, "just now"},          {now - 59, "just now"},
        {now + 500, "just now"}, {now - 60, "1 minute ago"}, {now - 180, "3 minutes ago"},
        {now - 3600, "1 hour ago"}, {now - 86399, "23 hours ago"}, {now - 86400 * 3, "3 days ago"},
    };
    for (const auto& [at, text] : ages) EXPECT_EQ(site::ageText(at, now), text) << at;
    EXPECT_EQ(site::timeText(now), "2026-03-05 12:00 UTC");
    EXPECT_EQ(site::isoTime(now + 5), "2026-03-05T12:00:05Z");
    // Times outside the range are held at its ends. Without that, -5 would be a minute of 1969,
    // and the largest 64-bit value a year with far more than four digits.
    EXPECT_EQ(site::timeText(-5), "1970-01-01 00:00 UTC");
    EXPECT_EQ(site::timeText(std::numeric_limits<std::int64_t>::max()), "9999-12-31 23:59 UTC");
}

}  // namespace
}  // namespace sorvel::test
