// Sorvel.exe as a user's Windows runs it, against the fake server, in a
// throw-away profile: the version, linking with the first check on a real
// tree, a scheduled run that backs up and deletes, the app window's control
// server and its guard, and unlinking.
#include <gtest/gtest.h>

#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/json_record.h"
#include "platform/platform.h"
#include "platform/windows_internal.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::Reply;

// Sorvel.exe itself runs as a console tool here, and may take longer than a
// tool's limit while the whole suite shares the machine under Wine.
class LongerToolLimit : public ::testing::Environment {
    // The limit must be raised before the first child is started; an environment's SetUp runs
    // ahead of the first test.
    void SetUp() override { platform::win::setChildTimeLimit(std::chrono::seconds(170)); }
};
// Registration has to come before the tests are started, so it is done while the program's globals
// are initialised, and the variable is there just to hold the call. GoogleTest takes over the
// object and deletes it.
[[maybe_unused]] const auto* const kLongerToolLimit = ::testing::AddGlobalTestEnvironment(new LongerToolLimit);

// A profile of its own: the data, roaming, home and temp folders of one test.
class Profile {
public:
    Profile() {
        static std::atomic<int> counter{0};
        root_ = platform::joinPath(platform::tempDir(), "sorvel-smoke-" + std::to_string(platform::processId()) + "-" +
                                                            std::to_string(counter++));
        for (const char* f : {"local", "roaming", "home", "temp"}) EXPECT_FALSE(platform::makeDirs(at(f), 0700));
    }
    ~Profile() {
        // The error code keeps a failed removal, of a file still in use for instance, from
        // throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(fs::u8path(root_), ec);
    }
    std::string at(const std::string& name) const { return platform::joinPath(root_, name); }
    // env() gives the program "local" as LOCALAPPDATA, and the program keeps its data in a Sorvel
    // folder inside it, so this path and that variable have to change together.
    std::string dataFile(const std::string& name) const { return platform::joinPath(at("local\\Sorvel"), name); }
    std::string shortcut() const { return at("roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Sorvel.url"); }
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"LOCALAPPDATA", at("local")}, {"APPDATA", at("roaming")}, {"USERPROFILE", at("home")},
                {"TEMP", at("temp")},          {"TMP", at("temp")},        {"SORVEL_NO_BROWSER", "1"}};
    }
    // A start that fails is recorded as a test failure and an empty outcome is returned, so
    // callers can read the fields without a check of their own. An exit status other than 0 is no
    // failure here; the tests judge it themselves.
    platform::ProcessOutcome run(const std::vector<std::string>& args) const {
        auto r = platform::runAndWait({SORVEL_EXE, args, env(), {}});
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? *r : platform::ProcessOutcome{};
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// Missing and unreadable files both read as empty, which lets a failure message include the log
// whether or not there is one.
std::string readOr(const std::string& path) {
    auto t = platform::readFile(path);
    return t ? *t : std::string();
}

// A fresh profile and server for one test. Members are destroyed from last to first, so the server
// goes before the profile's folders are removed.
class WindowsSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        junk = profile.at("junk");
        // The two .tmp files make 100 + 250 = 350 bytes, the sum the tests look for in the scan
        // and in the result. keep.txt is outside the include pattern and must survive.
        test::writeOldFile(junk + "\\a.tmp", 100);
        test::writeOldFile(junk + "\\sub\\b.tmp", 250);
        test::writeOldFile(junk + "\\keep.txt", 7);
        // The protected path is the rule's own folder with "-protected" added: text that starts
        // alike but names another folder, so it must not shield junk.
        const std::string rules = json::dump(json::Value{
            {"version", "w1"},
            {"neverTouch", json::Value::array({junk + "-protected"})},
            {"system", json::Value::array({json::Value{{"id", "temp"},
                                                       {"name", "Temporary files"},
                                                       {"tier", "safe"},
                                                       {"paths", json::Value::array({junk})},
                                                       {"include", json::Value::array({"*.tmp"})},
                                                       {"why", "Left behind by programs"}}})}});
        server.on("POST", "/api/agent/pair", Reply::json(200, R"({"token":"svl_WinToken7"})"));
        server.on("GET", "/api/agent/rules", Reply::json(200, rules));
        server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"auto","intervalDays":1,"lastScan":0})"));
        server.on("POST", "/api/agent/plan", Reply::json(200, "{}"));
        server.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
        // No job is waiting and no update is offered at first. A test that needs one registers the
        // same path again, and the later answer takes the place of this one.
        server.on("GET", "/api/agent/job", Reply::json(200, R"({"Job":null})"));
        server.on("GET", "/api/client-info", Reply::json(200, R"({"Available":false})"));
        server.on("POST", "/api/client-log", Reply::json(200, "{}"));
    }

    // Links the profile with the fake server. The tests that run a job, update the installed copy
    // or unlink call it first, since they build on what it leaves in the profile.
    platform::ProcessOutcome connect() { return profile.run({"-server", server.origin(), "connect", "ab12-cd34"}); }

    Profile profile;
    FakeServer server;
    std::string junk;
};

TEST_F(WindowsSmoke, VersionPrintsOneLine) {
    auto r = profile.run({"version"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "Sorvel 1.3.0\n") << "a line feed alone, not CR LF";
    const std::string log = readOr(profile.dataFile("sorvel.log"));
    EXPECT_NE(log.find("windows/amd64"), std::string::npos) << log;
}

TEST_F(WindowsSmoke, ConnectChecksTheTreeAndInstalls) {
    auto r = connect();
    EXPECT_EQ(r.output, "connected \n");
    EXPECT_EQ(r.exitStatus, 0) << readOr(profile.dataFile("sorvel.log"));

    auto pairs = server.requests("/api/agent/pair");
    ASSERT_EQ(pairs.size(), 1u);
    // The code is typed as "ab12-cd34" and sent in capitals without the dash.
    EXPECT_NE(pairs[0].body.find(R"("code":"AB12CD34")"), std::string::npos) << pairs[0].body;
    EXPECT_EQ(pairs[0].header("user-agent"), "Sorvel-Client/1.3.0 (windows)");

    auto scans = server.requests("/api/agent/scan");
    ASSERT_EQ(scans.size(), 1u);
    auto sent = json::parse(scans[0].body);
    ASSERT_TRUE(sent) << scans[0].body;
    EXPECT_EQ((*sent)["items"][0]["bytes"], 350);
    EXPECT_EQ((*sent)["items"][0]["count"], 2);
    EXPECT_EQ(scans[0].body.find("junk"), std::string::npos) << "no path leaves the machine";

    const std::string copy = profile.dataFile("Sorvel.exe");
    EXPECT_TRUE(platform::pathInfo(copy, false)) << "the installed copy";
    std::string url = copy;
    // The URL line takes forward slashes, while the IconFile line keeps the path's backslashes.
    // The shortcut is compared byte for byte, CR LF endings included.
    std::replace(url.begin(), url.end(), '\\', '/');
    EXPECT_EQ(readOr(profile.shortcut()),
              "[InternetShortcut]\r\nURL=file:///" + url + "\r\nIconIndex=0\r\nIconFile=" + copy + "\r\n");
    const std::string log = readOr(profile.dataFile("sorvel.log"));
    EXPECT_NE(log.find("scheduled task Sorvel created"), std::string::npos) << log;
    // Searched without its "svl_" start, so a token logged in part, with its end showing, is
    // caught as well.
    EXPECT_EQ(log.find("WinToken7"), std::string::npos) << "the token never reaches the log";
}

TEST_F(WindowsSmoke, TheConsoleCompanionRunsTheCommandsAndInstallsTheWindowedProgram) {
    auto version = platform::runAndWait({SORVEL_COM, {"version"}, profile.env(), {}});
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(version->exitStatus, 0);
    EXPECT_EQ(version->output, "Sorvel 1.3.0\n");

    auto r = platform::runAndWait({SORVEL_COM, {"-server", server.origin(), "connect", "ab12-cd34"}, profile.env(), {}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->output, "connected \n");
    EXPECT_EQ(r->exitStatus, 0) << readOr(profile.dataFile("sorvel.log"));
    // The scheduled task and the Start-menu entry start the windowed program,
    // never a console one.
    EXPECT_EQ(readOr(profile.dataFile("Sorvel.exe")), readOr(SORVEL_EXE));

    // A failure keeps its exit status.
    server.on("POST", "/api/agent/pair", Reply::json(404, R"({"error":"unknown code"})"));
    // The 404 has taken the place of the answer from SetUp, so the server refuses this attempt
    // although the profile is already linked.
    auto failed = platform::runAndWait({SORVEL_COM, {"-server", server.origin(), "connect", "zz99-zz99"}, profile.env(), {}});
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_NE(failed->exitStatus, 0) << failed->output;
}

TEST_F(WindowsSmoke, ScheduledRunBacksUpAndDeletes) {
    ASSERT_EQ(connect().exitStatus, 0);
    const std::string backups = profile.at("backups");
    // The job is offered after connecting, so the linking itself finds none waiting. ItemIds
    // refers to the rule by its id, "temp", and the job's ID comes back in the path that the
    // result is posted to.
    server.on("GET", "/api/agent/job",
              Reply::json(200, json::dump(json::Value{{"Job", json::Value{{"ID", "job-9"}, {"ItemIds", json::Value::array({"temp"})}}},
                                                      {"Policy", json::Value{{"BackupDir", backups}}}})));
    auto r = profile.run({"-force", "run"});
    EXPECT_EQ(r.exitStatus, 0) << readOr(profile.dataFile("sorvel.log"));

    EXPECT_FALSE(platform::pathInfo(junk + "\\a.tmp", false));
    EXPECT_FALSE(platform::pathInfo(junk + "\\sub\\b.tmp", false));
    EXPECT_TRUE(platform::pathInfo(junk + "\\keep.txt", false));
    auto results = server.requests("/api/agent/job/job-9/result");
    // The body is compared as whole text below, so the order of its keys counts too. Its
    // freedBytes is again 100 + 250.
    ASSERT_EQ(results.size(), 1u);
    // Every deleted file is in the verified archive: the job can be taken back.
    EXPECT_EQ(results[0].body, R"({"detail":"temp removed 2 of 2","freedBytes":350,"ok":true,"undoable":true})");

    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(fs::u8path(backups)))
        if (e.path().extension() == ".zip") archives.push_back(e.path());  // beside the folder's marker
    ASSERT_EQ(archives.size(), 1u);
    int err = 0;
    zip_t* z = zip_open(archives[0].string().c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_get_num_entries(z, 0), 2);
    // An entry is named by a numbered folder and the bare file name, so "sub" does not show, and
    // the number keeps these two files in folders of their own.
    EXPECT_STREQ(zip_get_name(z, 0, 0), "f0/a.tmp");
    EXPECT_STREQ(zip_get_name(z, 1, 0), "f1/b.tmp");
    zip_close(z);
}

// Another program that has a file open for its attributes alone, sharing
// nothing, as long as the test wants: no sharing mode keeps such an open out.
class Holder {
public:
    explicit Holder(const std::string& file) {
        static std::atomic<int> counter{0};
        const std::string base = "Local\\sorvel-smoke-" + std::to_string(platform::processId()) + "-" + std::to_string(counter++);
        ready_ = base + "-ready";
        go_ = base + "-go";
        // Both events exist before the helper is started, so it can open them by name. They are
        // reset by hand: once set they stay set, whether the other side is already waiting or
        // comes later.
        readyEvent_ = CreateEventW(nullptr, TRUE, FALSE, platform::win::wide(ready_)->c_str());
        goEvent_ = CreateEventW(nullptr, TRUE, FALSE, platform::win::wide(go_)->c_str());
        auto started = platform::startProgram({SORVEL_TEST_HELPER, {"hold-unshared", file, ready_, go_}, {}, {}});
        if (started) process_ = *started;
        // False when the helper did not start or did not report within 20 seconds, so a test must
        // check holding() before it relies on the file being held.
        holding_ = started && WaitForSingleObject(readyEvent_, 20000) == WAIT_OBJECT_0;
    }
    ~Holder() {
        // Lets the helper go even when the test left early at a failed assertion, and waits for
        // its end before the handles are closed. After an earlier letGo() it does no more than set
        // the event again.
        letGo();
        CloseHandle(readyEvent_);
        CloseHandle(goEvent_);
    }
    bool holding() const { return holding_; }
    // True once the holder has closed the file and ended.
    bool letGo() {
        SetEvent(goEvent_);
        if (!process_) return false;
        const bool ended = platform::waitForExit(*process_) == 0;
        // Forgotten after one wait, so a second call returns false instead of waiting for a
        // process that has ended.
        process_.reset();
        return ended;
    }

private:
    std::string ready_, go_;
    HANDLE readyEvent_ = nullptr, goEvent_ = nullptr;
    std::optional<platform::StartedProgram> process_;
    bool holding_ = false;
};

// A file that another program holds is kept by the run, and is still there
// once that program lets go of it, unless its name went at once with it.
// Wine cannot tell that another program has a file open, so its failure
// point gives the system's answer there.
TEST_F(WindowsSmoke, AFileAnotherProgramHoldsIsKeptAndStaysOnceItLetsGo) {
    ASSERT_EQ(connect().exitStatus, 0);
    server.on("GET", "/api/agent/job",
              Reply::json(200, json::dump(json::Value{{"Job", json::Value{{"ID", "job-h"}, {"ItemIds", json::Value::array({"temp"})}}},
                                                      {"Policy", json::Value{{"BackupDir", profile.at("backups")}}}})));
    const std::string held = junk + "\\a.tmp";
    const std::string before = readOr(held);
    Holder holder(held);
    ASSERT_TRUE(holder.holding());
    auto env = profile.env();
    env.emplace_back("SORVEL_FAULTS", "inuse:a.tmp");
    auto r = platform::runAndWait({SORVEL_EXE, {"-force", "run"}, env, {}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitStatus, 0) << readOr(profile.dataFile("sorvel.log"));
    // Asked while the holder still has the file open. Once it lets go, a deletion that was waiting
    // for the last handle would be carried out, and the two cases could no longer be told apart.
    const bool nameStayed = static_cast<bool>(platform::pathInfo(held, false));
    EXPECT_TRUE(holder.letGo());

    EXPECT_FALSE(platform::pathInfo(junk + "\\sub\\b.tmp", false));
    auto results = server.requests("/api/agent/job/job-h/result");
    ASSERT_EQ(results.size(), 1u);
    // b.tmp is removed in either case. a.tmp counts as the second file only when its name is gone:
    // 1 of 2 while it stayed, 2 of 2 otherwise.
    EXPECT_NE(results[0].body.find(nameStayed ? "temp removed 1 of 2" : "temp removed 2 of 2"), std::string::npos)
        << results[0].body;
    if (!nameStayed) return;  // it went at once, as on a file system with POSIX deletion
    // Read after the holder has ended, because a file merely marked for deletion would disappear
    // at that moment.
    auto after = platform::readFile(held);
    ASSERT_TRUE(after) << "counted as kept, but gone once its holder let go: " << after.error().text();
    EXPECT_EQ(*after, before);
}

// One request to the control server, with the Host it expects unless told.
platform::HttpResponse ask(int port, const std::string& target, const std::string& method = "GET",
                           std::optional<std::string> host = std::nullopt) {
    platform::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + target;
    if (host) req.headers.emplace_back("Host", *host);
    if (method == "POST") req.body = "{}";
    req.timeout = std::chrono::seconds(10);
    auto r = platform::httpSend(req);
    // What fails here is a request that gets no answer. A status such as 403 is handed back for
    // the caller to compare.
    EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().text());
    return r ? *r : platform::HttpResponse{};
}

TEST_F(WindowsSmoke, ControlServerAnswersBehindItsGuardAndEndsAfterGoodbye) {
    auto started = platform::startProgram({SORVEL_EXE, {}, profile.env(), {}});
    ASSERT_TRUE(started) << started.error().text();
    UiInfo ui;
    // Up to 300 turns of 100 ms, about 30 seconds. The result of decode is ignored because the
    // file may still be incomplete when it is read; a port other than 0 is what ends the loop
    // early.
    for (int i = 0; i < 300 && ui.port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (auto text = platform::readFile(profile.dataFile("ui.json"))) (void)json::decode(*text, ui);
    }
    ASSERT_NE(ui.port, 0) << readOr(profile.dataFile("sorvel.log"));
    ASSERT_EQ(ui.key.size(), 32u);

    auto ping = ask(ui.port, "/ping?k=" + ui.key);
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body.substr(0, 6), "sorvel");
    auto status = ask(ui.port, "/s?k=" + ui.key);
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find("\"phase\""), std::string::npos) << status.body;
    EXPECT_EQ(ask(ui.port, "/s").status, 403) << "no key";
    EXPECT_EQ(ask(ui.port, "/s?k=" + std::string(32, '0')).status, 403) << "a wrong key";
    // The key is right and the request reaches the same port, so the text of the Host header alone
    // makes the difference.
    EXPECT_EQ(ask(ui.port, "/s?k=" + ui.key, "GET", "localhost:" + std::to_string(ui.port)).status, 403) << "another Host";

    // A status from 200 to 299 will do: 200 and 204 both give 2 when divided by 100.
    EXPECT_EQ(ask(ui.port, "/bye?k=" + ui.key, "POST").status / 100, 2);
    // The end of the process is awaited before ui.json is looked for, as the program removes that
    // file while it shuts down.
    EXPECT_EQ(platform::waitForExit(*started), 0);
    EXPECT_FALSE(platform::pathInfo(profile.dataFile("ui.json"), false)) << "removed at the end";
}

// The running program's ui.json, once it has one whose process is not `other`.
UiInfo waitForWindow(const Profile& profile, std::int64_t other = 0) {
    UiInfo ui;
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A fresh record is filled in each turn, so a file that was read half written cannot leave
        // values behind for the next one. After the last turn the caller gets port 0 and has to
        // check for it.
        UiInfo now;
        // After an update the old process's file may still be there. Its pid equals other, so the
        // wait goes on until the new process has written its own.
        if (auto text = platform::readFile(profile.dataFile("ui.json")); text && !json::decode(*text, now) &&
                                                                           now.port != 0 && now.pid != other)
            return now;
    }
    return ui;
}

TEST_F(WindowsSmoke, UpdateSwapsTheRunningCopyAndRestartsFromIt) {
    ASSERT_EQ(connect().exitStatus, 0);
    const std::string installed = profile.dataFile("Sorvel.exe");
    auto bytes = platform::readFile(installed);
    ASSERT_TRUE(bytes);
    // The offered update is the installed program itself under a higher version number, so hash,
    // size and download agree, and what restarts is a program that works.
    platform::Sha256 digest;
    digest.update(*bytes);
    server.on("GET", "/api/client-info",
              Reply::json(200, json::dump(json::Value{{"Available", true}, {"Version", "1.3.1"}, {"Sha256", digest.hexDigest()},
                                                      {"Size", static_cast<std::int64_t>(bytes->size())}})));
    server.on("GET", "/download/Sorvel.exe", Reply::json(200, *bytes));

    // The installed copy runs, and replaces itself while it runs.
    auto started = platform::startProgram({installed, {}, profile.env(), {}});
    ASSERT_TRUE(started) << started.error().text();
    const UiInfo first = waitForWindow(profile);
    ASSERT_NE(first.port, 0) << readOr(profile.dataFile("sorvel.log"));
    // The first check of the start may still be running: one workflow at a time.
    bool accepted = false;
    for (int i = 0; i < 200 && !accepted; ++i) {
        accepted = ask(first.port, "/update?k=" + first.key, "POST").body.find("\"ok\":true") != std::string::npos;
        if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(accepted) << readOr(profile.dataFile("sorvel.log"));
    EXPECT_EQ(platform::waitForExit(*started), 0) << "the old process ends once the new one is started";

    const UiInfo second = waitForWindow(profile, first.pid);
    ASSERT_NE(second.port, 0) << readOr(profile.dataFile("sorvel.log"));
    EXPECT_EQ(ask(second.port, "/ping?k=" + second.key).body.substr(0, 6), "sorvel");
    // The previous version, kept beside it until the new one has started,
    // is the update's business (tests/workflows/self_update_test.cpp).
    auto swapped = platform::fileSize(installed);
    // The bytes offered are the ones already installed, so the size cannot show that a swap took
    // place. It shows that the installed file is whole; the log line below tells of the update.
    EXPECT_TRUE(swapped && *swapped == static_cast<std::int64_t>(bytes->size()));
    EXPECT_FALSE(platform::pathInfo(profile.dataFile("Sorvel.exe.new"), false));
    EXPECT_NE(readOr(profile.dataFile("sorvel.log")).find("updated to 1.3.1, restarting"), std::string::npos);

    // The new process is nobody's child here: its end shows as its ui.json going.
    EXPECT_EQ(ask(second.port, "/bye?k=" + second.key, "POST").status / 100, 2);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gone = !platform::pathInfo(profile.dataFile("ui.json"), false);
    }
    EXPECT_TRUE(gone) << "the restarted program ends after goodbye too";
}

TEST_F(WindowsSmoke, UninstallRemovesTheLinkAndKeepsTheCopy) {
    ASSERT_EQ(connect().exitStatus, 0);
    auto r = profile.run({"uninstall"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(platform::pathInfo(profile.dataFile("config.json"), false));
    EXPECT_FALSE(platform::pathInfo(profile.shortcut(), false));
    EXPECT_TRUE(platform::pathInfo(profile.dataFile("Sorvel.exe"), false));
    const std::string log = readOr(profile.dataFile("sorvel.log"));
    EXPECT_NE(log.find("uninstalled: schedule, saved connection and Start menu entry removed"), std::string::npos);
    EXPECT_EQ(log.find("schtasks /Delete"), std::string::npos) << "the task made at connecting was found: " << log;
}

}  // namespace
}  // namespace sorvel
