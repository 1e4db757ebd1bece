// The real sorvel-site when its database cannot save: on SQLite a file size
// limit on the process, so that its files cannot grow as on a full disk
// (SQLite's own "disk I/O error"), on PostgreSQL the server's own refusal of
// the writes (disk_full, in the words a full disk gives). Agents and browsers get
// 503 in the site's words; the database's words go to the log only.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "cleanup/records.h"
#include "core/json_record.h"
#include "server/endpoints.h"
#include "site/api/bodies.h"
#include "site/owner.h"
#include "site/secrets.h"
#include "site/site.h"
#include "tests/site/site_process.h"
#include "tests/site/store_backends.h"
#include "tests/support/sandbox.h"

namespace sorvel::test {
namespace {

constexpr const char* kPassword = "the owner's long password";
constexpr const char* kToken = "svl_full_disk_test";
// What PostgreSQL says when a table cannot grow.
constexpr const char* kServerWords = "could not extend file \"base/16384/16452\": No space left on device";
// Room the SQLite files may still take: a few of the posts below.
constexpr long long kRoomLeft = 3 * 1024 * 1024;
// Posts until the database refuses; the room runs out within a handful.
constexpr int kMostPosts = 40;

class FullDisk : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql" && !postgresMissing().empty()) GTEST_SKIP() << postgresMissing();
        backend = StoreBackend::make(GetParam(), box.root());
        // The owner and one linked PC, made through the store before the site starts.
        auto store = backend->open();
        ASSERT_TRUE(store) << store.error().text();
        ASSERT_FALSE(site::setOwnerPassword(**store, kPassword));
        ASSERT_FALSE((*store)->addCode(site::digestOf("CODE"), 4'000'000'000));
        auto claim = (*store)->claimCode(site::digestOf("CODE"), 1, "Desk", "1.3.0", site::digestOf(kToken));
        ASSERT_TRUE(claim && claim->outcome == site::ClaimOutcome::Linked);
    }

    void start() {
        if (GetParam() == "sqlite") {
            const std::string data = box.root() + "/data";
            long long used = 0;
            for (const auto& f : std::filesystem::directory_iterator(data))
                used = std::max<long long>(used, static_cast<long long>(f.file_size()));
            site = std::make_unique<SiteProcess>(data, std::vector<std::string>{}, used + kRoomLeft);
        } else {
            site = std::make_unique<SiteProcess>(box.root() + "/unused", backend->flags());
        }
        http = std::make_unique<httplib::Client>(site->origin());
        http->set_read_timeout(20, 0);
    }

    // PostgreSQL refuses every new report and setting from now on.
    void fillTheServersDisk() {
        ASSERT_FALSE(backend->exec(fmt::format(R"sql(
CREATE FUNCTION disk_is_full() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION '{}' USING ERRCODE = 'disk_full'; END $$;
CREATE TRIGGER full_reports BEFORE INSERT OR UPDATE ON reports FOR EACH ROW EXECUTE FUNCTION disk_is_full();
CREATE TRIGGER full_settings BEFORE INSERT OR UPDATE ON settings FOR EACH ROW EXECUTE FUNCTION disk_is_full();
)sql",
                                               kServerWords)));
    }

    // The session cookie and the form token, from the real sign-in form.
    void signIn() {
        auto res = http->Post("/signin", httplib::Params{{"password", kPassword}});
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 303);
        std::smatch m;
        const std::string header = res->get_header_value("Set-Cookie");
        ASSERT_TRUE(std::regex_search(header, m, std::regex("^(sorvel_session=[0-9a-f]{64});")));
        cookie = {{"Cookie", m[1].str()}};
        auto home = http->Get("/", cookie);
        ASSERT_TRUE(home && home->status == 200);
        ASSERT_TRUE(std::regex_search(home->body, m, std::regex(R"re(name="form" value="([0-9a-f]{64})")re")));
        form = m[1].str();
    }

    // Posts (each of about 800 KiB, told apart by `n`) until one is not
    // answered 200; that answer.
    template <class Post>
    httplib::Result untilRefused(Post post) {
        for (int n = 0; n < kMostPosts; ++n) {
            auto res = post(n);
            if (!res || res->status != 200) return res;
        }
        ADD_FAILURE() << kMostPosts << " posts went through";
        return post(kMostPosts);
    }

    // Nothing of what the database said, whichever words it used.
    static void saysNothingOfTheDatabase(const std::string& body) {
        for (const char* word : {"disk", "database", "space", "base/", "SQL", "extend"})
            EXPECT_EQ(body.find(word), std::string::npos) << word << " in " << body.substr(0, 2000);
    }

    Sandbox box;
    std::unique_ptr<StoreBackend> backend;
    std::unique_ptr<SiteProcess> site;
    std::unique_ptr<httplib::Client> http;
    httplib::Headers cookie;
    std::string form;
};

INSTANTIATE_TEST_SUITE_P(Kinds, FullDisk, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return info.param; });

TEST_P(FullDisk, AgentsAndBrowsersAreAnswered503InTheSitesWordsAndTheDetailsAreLogged) {
    start();
    signIn();
    if (GetParam() == "postgresql") fillTheServersDisk();
    const std::string line(8000, 'l');

    auto report = untilRefused([&](int n) {
        site::ClientLogBody log{"check-failed", "1.3.0", "linux", false,
                                std::vector<std::string>(100, line + std::to_string(n))};
        return http->Post(std::string(kClientLogPath), {{"Authorization", std::string("Bearer ") + kToken}},
                          json::encode(log), "application/json");
    });
    ASSERT_TRUE(report) << httplib::to_string(report.error());
    EXPECT_EQ(report->status, 503);
    EXPECT_EQ(report->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(report->body, json::encode(site::ErrorAnswer{std::string(site::kStoreFailedText)}));

    auto rules = untilRefused([&](int n) {
        Rules set;
        set.version = std::to_string(n);
        set.system.push_back(Rule{"temp", "Temp", "safe", {"/tmp/x"}, 0, false, line + std::string(100 * 8000, 'w'),
                                  "", {}, {}});
        auto res = http->Post("/rules", cookie,
                              httplib::MultipartFormDataItems{{"form", form, "", ""},
                                                              {"rules", json::encode(set), "", ""}});
        // A saved rule set is answered 303: on with the next.
        if (res && res->status == 303) res->status = 200;
        return res;
    });
    ASSERT_TRUE(rules) << httplib::to_string(rules.error());
    EXPECT_EQ(rules->status, 503);
    EXPECT_EQ(rules->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(rules->body.find("<p class=\"lead\">" + std::string(site::kStoreFailedText) + "</p>"), std::string::npos)
        << rules->body;
    EXPECT_NE(rules->body.find("action=\"/signout\""), std::string::npos) << "the owner's page, with its navigation";
    saysNothingOfTheDatabase(report->body);
    saysNothingOfTheDatabase(rules->body);

    // What is kept can still be read, and the log tells the owner why.
    auto home = http->Get("/", cookie);
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200);
    const std::string log = site->errors();
    EXPECT_NE(log.find("could not answer: "), std::string::npos) << log;
    if (GetParam() == "postgresql") {
        EXPECT_NE(log.find(kServerWords), std::string::npos) << log;
    } else {
        EXPECT_TRUE(log.find("database or disk is full") != std::string::npos ||
                    log.find("disk I/O error") != std::string::npos)
            << log;
    }
}

}  // namespace
}  // namespace sorvel::test
