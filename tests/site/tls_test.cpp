// HTTPS for agents on other PCs: the site serves with the certificate it is
// given, and refuses at start one that cannot be used.
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/platform.h"
#include "tests/site/site_process.h"
#include "tests/support/sandbox.h"

namespace sorvel::test {
namespace {

// A self-signed certificate and its key are made by the openssl tool for each test, inside that
// test's sandbox, and site commands are then run with them. One test reads an answer over verified
// HTTPS, then asks a second site started without a certificate, to show that one header depends on
// the scheme. The other passes a file that holds no certificate and expects the command to end
// with an error. Where openssl is not on the path, the tests are skipped.
class SiteTls : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string openssl = platform::findOnPath("openssl");
        if (openssl.empty()) GTEST_SKIP() << "the openssl tool is not installed";
        cert = sb.root() + "/cert.pem";
        key = sb.root() + "/key.pem";
        platform::Launch make;
        make.program = openssl;
        make.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                     "-days", "2", "-subj", "/CN=127.0.0.1"};
        auto done = platform::runAndWait(make);
        ASSERT_TRUE(done && done->exitStatus == 0) << (done ? done->output : done.error().text());
    }

    Sandbox sb;
    std::string cert, key;
};

TEST_F(SiteTls, ServesHttpsWithTheGivenCertificate) {
    SiteProcess site(sb.root() + "/data", {"-tls-cert", cert, "-tls-key", key});
    // rfind from position 0 can match only at the start, so this checks the scheme and host as a
    // prefix.
    ASSERT_EQ(site.address().rfind("https://127.0.0.1:", 0), 0u) << site.address();
    httplib::SSLClient cli("127.0.0.1", std::stoi(site.address().substr(site.address().rfind(':') + 1)));
    // The certificate signed itself, so it must also serve as the trusted root, or the
    // verification turned on next would fail.
    cli.set_ca_cert_path(cert.c_str());
    cli.enable_server_certificate_verification(true);
    auto res = cli.Get("/api/client-info");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"Available":false,"Version":"","Sha256":"","Size":0})");
    EXPECT_EQ(res->get_header_value("Strict-Transport-Security"), "max-age=31536000");

    SiteProcess plain(sb.root() + "/plain-data");
    auto overHttp = httplib::Client(plain.origin()).Get("/api/client-info");
    ASSERT_TRUE(overHttp);
    EXPECT_FALSE(overHttp->has_header("Strict-Transport-Security")) << "only over HTTPS";
}

TEST_F(SiteTls, ACertificateThatCannotBeUsedIsRefusedAtStart) {
    writeText(sb.root() + "/broken.pem", "not a certificate");
    // The key is a usable one, which leaves the certificate as the cause of the refusal.
    auto r = siteCommand(sb.root() + "/data", {"-listen", "127.0.0.1:0", "-tls-cert", sb.root() + "/broken.pem",
                                               "-tls-key", key});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be used"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace sorvel::test
