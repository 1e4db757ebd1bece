// The pages' tests' browser: a real site on loopback, signed in by the
// owner's form, forms posted with the session cookie and token by hand.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string>
#include <vector>

#include "cleanup/records.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "site/actions.h"
#include "site/owner.h"
#include "site/secrets.h"
#include "tests/site/site_fixture.h"

namespace sorvel::test {

using site::JobState;

inline constexpr const char* kPassword = "a long enough password";

// Two categories the agent can clean, and one it refuses.
inline const std::string kRules = R"({"version":"t1","neverTouch":["/home/x/Documents"],"system":[
  {"id":"temp","name":"Temporary files","tier":"safe","paths":["/tmp/x"],"why":"Left behind by programs"},
  {"id":"logs","name":"Old logs","tier":"backup","paths":["/var/log/x"]},
  {"id":"tools","name":"Tool caches","tier":"advanced","paths":["/opt/x"],"admin":true}]})";

inline std::string itemsJson(const std::vector<Item>& items) { return json::dump(json::toValue(items)); }

inline const std::vector<Item> kItems = {
    {"temp", "Temporary files", "safe", 3 * 1024 * 1024, 12, "Left behind by programs", false},
    {"logs", "Old logs", "backup", 512 * 1024, 4, "Logs older than a month", false},
    {"tools", "Tool caches", "advanced", 2LL * 1024 * 1024 * 1024, 900, "Rebuilt when needed", true},
};

inline bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

class SitePages : public ::testing::Test {
protected:
    site::Store& store() { return site.store(); }

    httplib::Headers withCookie() const { return {{"Cookie", cookie}}; }

    httplib::Result get(const std::string& path) { return http.Get(path, withCookie()); }

    // A POST of the page's form, with the session's form token unless told.
    httplib::Result post(const std::string& path, httplib::Params params = {}) {
        params.emplace("form", form);
        return http.Post(path, withCookie(), params);
    }

    httplib::Result signIn(const std::string& password) {
        return http.Post("/signin", httplib::Params{{"password", password}});
    }

    // The session cookie "sorvel_session=..." from an answer's Set-Cookie.
    static std::string cookieOf(const httplib::Result& res) {
        std::smatch m;
        const std::string header = res->get_header_value("Set-Cookie");
        return std::regex_search(header, m, std::regex("^(sorvel_session=[0-9a-f]{64});")) ? m[1].str() : "";
    }

    // The owner's password set, signed in, and the form token taken from a page.
    void signedIn() {
        ASSERT_FALSE(site::setOwnerPassword(store(), kPassword));
        auto res = signIn(kPassword);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 303);
        cookie = cookieOf(res);
        ASSERT_FALSE(cookie.empty()) << res->get_header_value("Set-Cookie");
        auto home = get("/");
        ASSERT_TRUE(home && home->status == 200);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(home->body, m, std::regex(R"re(name="form" value="([0-9a-f]{64})")re")));
        form = m[1].str();
    }

    // A PC linked with a code as the agent's pairing does, with one check's totals.
    std::int64_t linkPc(const std::string& name, const std::vector<Item>& items = kItems,
                        const std::string& token = "svl_test") {
        auto code = site::issueCode(store(), unixNow());
        EXPECT_TRUE(code);
        auto claim = store().claimCode(site::digestOf(*code), unixNow(), name, "1.3.0", site::digestOf(token));
        EXPECT_TRUE(claim && claim->outcome == site::ClaimOutcome::Linked);
        std::int64_t found = 0;
        for (const auto& item : items) found += item.bytes;
        EXPECT_FALSE(store().addTotals(claim->pcId, site::TotalsRow{unixNow(), "", itemsJson(items), found}));
        return claim->pcId;
    }

    // A problem report of the PC (none: sent while not linked), and its id.
    std::int64_t addReport(std::optional<std::int64_t> pcId) {
        EXPECT_FALSE(store().addReport({0, pcId, unixNow(), "check-failed", "1.3.0", "linux", false, {"a line"}}));
        auto latest = store().reports(pcId, 1);
        return latest && !latest->empty() ? latest->front().id : 0;
    }

    std::string pcPath(std::int64_t id, const std::string& action = "") {
        return "/pc/" + std::to_string(id) + (action.empty() ? "" : "/" + action);
    }

    void SetUp() override { ASSERT_FALSE(store().setRules(kRules)); }

    RunningSite site;
    httplib::Client http{site.origin()};
    std::string cookie, form;
};

}  // namespace sorvel::test
