// Problem reports: what the body holds, masking, the token, one attempt.
#include <gtest/gtest.h>

#include "core/connection.h"
#include "core/log.h"
#include "platform/platform.h"
#include "server/endpoints.h"
#include "server/report.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::FakeServer;
using test::Reply;

// Links to a fake server without a token, so a test that needs one sets it itself. The tests look
// at a report from two sides: the request that reached the server, and the lines that sendReport
// wrote to the log, found through mark.
class ReportTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the server is ready. Tests that need another answer
    // register it over this one.
    ReportTest() { server.on("POST", "/api/client-log", Reply::json(200, "")); }

    // Parses the newest report. With none received it records a failure and returns a null value,
    // as back() on an empty list is undefined.
    json::Value lastBody() const {
        const auto got = server.requests("/api/client-log");
        EXPECT_FALSE(got.empty());
        return got.empty() ? json::Value() : json::Value::parse(got.back().body);
    }

    test::Sandbox sb;
    FakeServer server;
    test::ServerLink link{server.origin()};
    test::LogMark mark;
};

TEST_F(ReportTest, CarriesTheLast250LinesOldestFirstWithItsKeysInOrder) {
    for (int i = 0; i < 600; ++i) logf("line %d", i);
    ASSERT_FALSE(sendReport("user-request"));
    const json::Value body = lastBody();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"admin", "lines", "os", "trigger", "version"}));
    EXPECT_EQ(body["admin"], platform::isAdmin());
    EXPECT_EQ(body["os"], std::string(platform::systemName()) + "/" + std::string(platform::processorName()));
    EXPECT_EQ(body["os"], std::string(platform::systemName()) + "/" + std::string(platform::processorName()));
    EXPECT_EQ(body["trigger"], "user-request");
    EXPECT_EQ(body["version"], "1.3.0");
    const auto& lines = body["lines"];
    ASSERT_EQ(lines.size(), kReportLines);
    EXPECT_TRUE(lines.front().get<std::string>().ends_with(" INFO  line 350")) << lines.front();
    EXPECT_TRUE(lines.back().get<std::string>().ends_with(" INFO  line 599")) << lines.back();
    // The report's own request must not turn up among the lines it carries.
    for (const auto& l : lines) EXPECT_EQ(l.get<std::string>().find("/api/client-log"), std::string::npos);
}

TEST_F(ReportTest, LinesAreMaskedForUpload) {
    const std::string home = platform::homeDir();
    // An empty home would spoil the last check, since find matches an empty string at position 0.
    ASSERT_FALSE(home.empty());
    logf("opened %s/Documents/report.txt", home);
    logf("backup folder D:\\Backups\\old and /data/shared/x.bin");
    logf("token svl_AbC123xyz in use");
    ASSERT_FALSE(sendReport("check-failed"));
    const auto lines = lastBody()["lines"];
    ASSERT_GE(lines.size(), 3u);
    // Counted from the end, because other lines may stand before these three. The home folder
    // shrinks to ~ and keeps the rest of its path, other full paths vanish whole, and a token
    // keeps only its prefix.
    const std::string a = lines[lines.size() - 3], b = lines[lines.size() - 2], c = lines[lines.size() - 1];
    EXPECT_TRUE(a.ends_with("opened ~/Documents/report.txt")) << a;
    EXPECT_TRUE(b.ends_with("backup folder <path> and <path>")) << b;
    EXPECT_TRUE(c.ends_with("token svl_*** in use")) << c;
    EXPECT_EQ(server.requests("/api/client-log").back().body.find(home), std::string::npos);
}

TEST_F(ReportTest, NotLinkedMeansNoAuthorization) {
    ASSERT_FALSE(sendReport("panic"));
    // The token is looked up at each send, so the second report carries it without any new set-up.
    setAccessToken("svl_linked42");
    ASSERT_FALSE(sendReport("panic"));
    const auto got = server.requests("/api/client-log");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].has("Authorization"));
    EXPECT_EQ(got[1].header("Authorization"), "Bearer svl_linked42");
}

TEST_F(ReportTest, SuccessIsLoggedWithItsTrigger) {
    ASSERT_FALSE(sendReport("update-failed"));
    EXPECT_EQ(mark.linesWith("INFO  report sent (update-failed)").size(), 1u);
}

// A report gets one attempt. No recorded sleep means that no retry was waited for, and the log
// holds one warning for the request and one for the report.
TEST_F(ReportTest, AnUnreachableServerIsOneAttemptAndAWarning) {
    setServerURL("http://127.0.0.1:" + std::to_string(test::closedPort()));
    MaybeError err = sendReport("panic");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isNetErr());
    EXPECT_EQ(mark.linesWith("WARN  http POST /api/client-log failed after").size(), 1u);
    const auto warn = mark.linesWith("WARN  report not sent: ");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_TRUE(warn[0].ends_with("report not sent: " + err->text())) << warn[0];
    EXPECT_TRUE(link.clock.sleeps().empty());
}

// The server's own words are both returned and logged, and a refusal is not tried again.
TEST_F(ReportTest, ARefusalIsReturnedAndLogged) {
    server.on("POST", "/api/client-log", Reply::json(413, R"({"error":"too large"})"));
    MaybeError err = sendReport("panic");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "too large");
    EXPECT_EQ(mark.linesWith("WARN  report not sent: too large").size(), 1u);
    EXPECT_EQ(server.requests("/api/client-log").size(), 1u);
}

}  // namespace
}  // namespace sorvel
