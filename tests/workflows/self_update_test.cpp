/*
 * Tests how the program replaces itself: it reads the published release, downloads it, compares
 * its SHA-256, swaps the files and restarts. The first tests call updateFlow in this process
 * through Rig, whose restart hook records the restart. The later ones start the real binary, drive
 * it through its window's HTTP port and make chosen file steps fail or kill it. Between them,
 * tidyUpdateFiles is given the leftovers of broken updates. Settings, tracker and restart hook are
 * shared by the whole process, so each Rig sets them anew and must be gone before the next is
 * built.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "core/connection.h"
#include "core/files.h"
#include "core/json_record.h"
#include "core/log.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
#include "tests/support/mount.h"
#include "tests/support/sandbox.h"
#include "tests/support/stand_ins.h"
#include "tests/support/test_clock.h"
#include "workflows/install.h"
#include "workflows/self_update.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

using test::FakeServer;
using test::Reply;
using test::Sandbox;

// The digest is in lower-case hex, the form in which the update expects the published fingerprint;
// the table of failures shows that upper case is refused.
std::string sha256Of(const std::string& data) {
    platform::Sha256 d;
    d.update(data);
    return d.hexDigest();
}

TEST(Newer, Table) {
    // `a` is the version offered and `b` the one it is measured against; equal versions are not
    // newer.
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Three parts are compared as numbers: 1.10.0 beats 1.9.0, a part left out counts as 0, and a
    // fourth is ignored. An empty part is 0, so "1..2" equals 1.0.2 and beats "1.-1.9". Numbers
    // beyond 64 bits stop at the limit: 99999999999999999999 becomes 9223372036854775807, one more
    // than the version it is compared with. The 4 in "1. 4" is not read as a 4, because a space
    // comes before it.
    const std::vector<Case> cases = {
        {"1.3.1", "1.3.0", true},     {"1.4", "1.3.0", true},        {"2", "1.3.0", true},
        {"01.04.0", "1.3.0", true},   {"1.10.0", "1.9.0", true},     {"1.3.0", "1.3.0", false},
        {"1.3", "1.3.0", false},      {"1.3.0.1", "1.3.0", false},   {"1.2.9", "1.3.0", false},
        {"", "1.3.0", false},         {"r1.4.0", "1.3.0", false},    {"1.3.0-beta", "1.3.0", false},
        {"+2.0.0", "1.3.0", true},    {"-1.9.9", "1.3.0", false},    {"1..2", "1.0.2", false},
        {"1..2", "1.-1.9", true},     {"99999999999999999999", "9223372036854775806", true},
        {"-99999999999999999999", "-9223372036854775807", false},    {"1. 4", "1.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " against " << c.b;
    }
}

// One data directory, one fake server and a restart that is only recorded.
struct Rig {
    // The hook keeps a pointer to this Rig, so the Rig must not outlive its place in memory, and
    // the destructor has to take the hook away.
    Rig() {
        platform::makeDirs(sb.dataDir(), 0700);
        setServerURL(server.origin());
        setAccessToken("svl_kept");
        tracker().set([](Status& s) { s = Status{}; });
        platform::setRestartHook([this](const std::string& program) { restarted.push_back(program); });
        // A failed update posts a report here; without an answer set, that request would meet an
        // unknown path.
        server.on("POST", "/api/client-log", Reply::json(200, "{}"));
    }
    // The body of a destructor runs before the members go, so the server and the sandbox are still
    // there for a report that is under way. Without the wait its log line could land in the next
    // test.
    ~Rig() {
        platform::setRestartHook(nullptr);
        waitForReportLine();
    }

    // The fingerprint is given apart from the body so that a case can publish one that does not
    // fit.
    void publish(const std::string& body, const std::string& fingerprint) {
        server.on("GET", "/api/client-info",
                  Reply::json(200, R"({"Available":true,"Version":"1.4.0","Sha256":")" + fingerprint +
                                       R"(","Size":)" + std::to_string(body.size()) + "}"));
        Reply exe = Reply::text(200, body);
        exe.contentType = "application/octet-stream";
        server.on("GET", "/download/Sorvel.exe", exe);
    }
    // A failed flow reports on a task of its own; let it finish first.
    void waitForReportLine() {
        // A report is sent after a failure alone, so a successful flow does not wait here.
        if (tracker().snap().phase != "error") return;
        // 4000 turns of 5 ms are 20 seconds at most. When they run out the method simply returns,
        // as it also runs in the destructor.
        for (int i = 0; i < 4000; ++i) {
            for (const auto& line : logTail(5))
                if (line.find("report") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The trigger of the report that a failure sent here; empty when none came.
    std::string reportTrigger() {
        // The report comes from another task and may arrive after updateFlow has returned, hence
        // the same 20 seconds of asking.
        for (int i = 0; i < 4000; ++i) {
            const auto got = server.requests("/api/client-log");
            if (!got.empty()) return json::parse(got[0].body).value()["trigger"];
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }
    Step step(const std::string& id) {
        for (const auto& s : tracker().snap().steps)
            if (s.id == id) return s;
        // An unknown id gives an empty Step, so the caller's comparison fails with a readable
        // message.
        return {};
    }
    std::string target() const { return sb.dataFile("Sorvel.exe"); }

    // The sandbox is built first and destroyed last, so the clock and the server live within its
    // lifetime.
    Sandbox sb;
    test::TestClock clock;
    FakeServer server;
    // The program path of each restart asked for, in order; empty means that the flow stopped
    // before it.
    std::vector<std::string> restarted;
};

TEST(UpdateFlow, VerifiedDownloadReplacesTheCopyAndRestarts) {
    Rig t;
    // 12 + 100,000 bytes are 100,012, and divided by 1024 that gives the 97.7 KB expected below.
    const std::string body = "new program " + std::string(100000, 'n');
    t.publish(body, sha256Of(body));
    test::writeText(t.target(), "old program");
    // A leftover of an earlier update: the swap has to replace it with the program that is
    // installed now.
    test::writeText(t.target() + ".old", "older program");
    // Stands for the window of the outgoing program; its port must not be found any more once the
    // new program starts.
    test::writeText(t.sb.dataFile("ui.json"), R"({"port":5})");

    // The restart is only recorded, so the call returns here and the files can be looked at as the
    // new program would find them.
    updateFlow();

    EXPECT_EQ(t.restarted, std::vector<std::string>{t.target()});
    EXPECT_EQ(test::readText(t.target()), body);
    EXPECT_EQ(test::modeOf(t.target()), 0700u);
    EXPECT_EQ(test::readText(t.target() + ".old"), "old program");
    EXPECT_FALSE(test::exists(t.target() + ".new"));
    EXPECT_FALSE(test::exists(t.sb.dataFile("ui.json")));
    EXPECT_EQ(tracker().snap().title, "Updating Sorvel");
    EXPECT_EQ(t.step("dl").state, "done");
    EXPECT_EQ(t.step("dl").detail, "97.7 KB");
    EXPECT_EQ(t.step("verify").detail, "Matches the published fingerprint");
    // The step is still active after a success: the restart follows the swap directly, and nothing
    // marks it done.
    EXPECT_EQ(t.step("swap").state, "active");
    // Neither request carries the token; the download none of the API's headers.
    for (const auto& r : t.server.requests()) EXPECT_FALSE(r.has("authorization")) << r.path;
    EXPECT_FALSE(t.server.requests("/download/Sorvel.exe").at(0).header("user-agent").starts_with("Sorvel-Client"));
    bool logged = false;
    for (const auto& line : logTail(10)) logged |= line.ends_with("INFO  updated to 1.4.0, restarting");
    EXPECT_TRUE(logged);
}

// With no program at the installed path there is nothing to keep as .old, and that must not stop
// the download from going in.
TEST(UpdateFlow, NoInstalledCopyYet) {
    Rig t;
    t.publish("fresh", sha256Of("fresh"));
    updateFlow();
    EXPECT_EQ(test::readText(t.target()), "fresh");
    EXPECT_EQ(t.restarted.size(), 1u);
}

TEST(UpdateFlow, BodyBeyondTheCapIsCut) {
    Rig t;
    // 4096 bytes more than the flow accepts. Had it kept them, the digest below would not match
    // and no restart would follow.
    const std::string body(kMaxDownloadBytes + 4096, 'b');
    // The published digest is that of exactly the first 64 MiB.
    t.publish(body, sha256Of(body.substr(0, kMaxDownloadBytes)));
    updateFlow();
    EXPECT_EQ(t.restarted.size(), 1u);
    EXPECT_EQ(platform::fileSize(t.target()).value(), kMaxDownloadBytes);
}

struct FailureCase {
    const char* name;
    // Runs on a fresh Rig just before the update, and sets the answers and files that make it
    // fail.
    std::function<void(Rig&)> arrange;
    // The failure can also leave every step without an error, as when the download's file cannot
    // be created; the status error and the log line then tell of it.
    std::string failingStep;  // empty: no step turns "error"
    std::string stepDetail;
    std::string title;        // given to fail
    std::string trigger;      // of the report that follows
    // The status error; "{T}" stands for the installed copy's path, and "*"
    // matches any text after what precedes it.
    std::string error;
    bool fileLeft;            // Sorvel.exe.new exists afterwards
};

// The placeholder is filled in first, so a "*" is looked for in the finished text. The search
// starts from the beginning each time, which ends because a sandbox path holds no "{T}".
bool matches(const std::string& text, std::string pattern, const std::string& target) {
    for (auto at = pattern.find("{T}"); at != std::string::npos; at = pattern.find("{T}"))
        pattern.replace(at, 3, target);
    auto star = pattern.find('*');
    if (star == std::string::npos) return text == pattern;
    // Something has to follow the prefix: for "update info: *" the star is at 13, so a text of
    // just those 13 characters does not match. A lone "*" takes any text but an empty one.
    return text.starts_with(pattern.substr(0, star)) && text.size() > star;
}

TEST(UpdateFlow, FailureTable) {
    const std::string good = "program bytes";
    // A redirect to this port makes a single request fail to connect while the test's own server
    // keeps answering the others.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closedPort());
    const std::vector<FailureCase> cases = {
        {"release information refused",
         [](Rig& t) { t.server.on("GET", "/api/client-info", Reply::json(404, R"({"error":"no release"})")); },
         "dl", "Could not get the update details", "Update failed", "update-failed", "update info: no release",
         false},
        // Sent on to a port where nothing listens, so the report still has a
        // server to go to.
        {"release information unreachable: its own text, not the sentence",
         [&](Rig& t) { t.server.on("GET", "/api/client-info", Reply::redirect(closed + "/x")); }, "dl",
         "Could not get the update details", "Update failed", "update-failed", "update info: *", false},
        {"fingerprint of 63 characters", [&](Rig& t) { t.publish(good, sha256Of(good).substr(1)); }, "dl",
         "Could not get the update details", "Update failed", "update-failed", "Could not get the update details",
         false},
        {"download answers 404",
         [&](Rig& t) {
             // The order matters: publish sets a good download, and the next line replaces that
             // answer alone, leaving the release information valid.
             t.publish(good, sha256Of(good));
             t.server.on("GET", "/download/Sorvel.exe", Reply::text(404, "missing"));
         },
         "dl", "Download failed", "Update download failed", "update-download-failed", "Download failed", false},
        {"download gets no answer",
         [&](Rig& t) {
             t.publish(good, sha256Of(good));
             t.server.on("GET", "/download/Sorvel.exe", Reply::redirect(closed + "/x"));
         },
         "dl", "Download failed", "Update download failed", "update-download-failed", "*", false},
        {"download file cannot be created",
         [&](Rig& t) {
             t.publish(good, sha256Of(good));
             // A folder with something in it holds the download's name; it cannot be opened as a
             // file, nor removed as an empty folder could.
             platform::makeDirs(t.target() + ".new/in-the-way", 0700);
         },
         "", "", "Update failed", "update-failed", "create {T}.new: Is a directory", false},
        {"fingerprint in upper case",
         [&](Rig& t) {
             std::string upper = sha256Of(good);
             // The digest is the right one and differs in case alone, so this pins a comparison by
             // exact text. The cast to unsigned char is there because toupper is undefined for
             // negative values.
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             t.publish(good, upper);
         },
         "verify", "The download did not match its fingerprint, so it was discarded", "Update fingerprint mismatch",
         "update-fingerprint-mismatch", "sha256 mismatch", false},
        {"copy cannot be moved into place",
         [&](Rig& t) {
             t.publish(good, sha256Of(good));
             // Folders that are not empty stand at both names, so the one at the installed path
             // can neither be moved aside onto .old nor be replaced by a file.
             platform::makeDirs(t.target() + "/busy", 0700);
             platform::makeDirs(t.target() + ".old/busy", 0700);
         },
         "", "", "Update failed", "update-failed", "rename {T}.new {T}: Is a directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Rig for each case: the report, the log line and the files that are checked can
        // come from this case alone.
        Rig t;
        c.arrange(t);
        // Set after the arrangement, so that what is counted below was logged by the update
        // itself.
        test::LogMark mark;
        updateFlow();
        const Status s = tracker().snap();
        EXPECT_EQ(s.phase, "error");
        EXPECT_TRUE(matches(s.error, c.error, t.target())) << s.error;
        EXPECT_TRUE(t.restarted.empty());
        // One failure writes one error line; a second would mean that it was handled twice on its
        // way up.
        const auto failed = mark.linesWith(" ERROR ");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(failed[0].ends_with("ERROR " + c.title + ": " + s.error)) << failed[0];
        // This also waits for the report to arrive, so it has been sent before the Rig is taken
        // down.
        EXPECT_EQ(t.reportTrigger(), c.trigger);
        for (const auto& st : s.steps) {
            if (st.id == c.failingStep) {
                EXPECT_EQ(st.state, "error");
                EXPECT_EQ(st.detail, c.stepDetail);
            } else {
                // No other step may turn red. Where `failingStep` is empty this branch takes every
                // step.
                EXPECT_NE(st.state, "error") << st.id;
            }
        }
        const std::string download = t.target() + ".new";
        // The folder that one case puts in the way does not count as a download left behind.
        EXPECT_EQ(test::exists(download) && !std::filesystem::is_directory(download), c.fileLeft);
    }
}

TEST(UpdateFlow, FailedSwapGivesTheInstalledCopyItsNameBack) {
    Rig t;
    const std::string good = "program bytes";
    t.publish(good, sha256Of(good));
    test::writeText(t.target(), "old program");
    // The download lands in the mounted file, and the installed copy can be
    // moved aside, but the download cannot then be renamed into its place.
    const std::string download = t.target() + ".new";
    // A bind mount needs something to mount on, so both files have to exist beforehand.
    test::writeText(download, "");
    test::writeText(t.sb.root() + "/mounted", "");
    // The kernel refuses to rename a mount point, whatever the rights of the caller.
    const test::Mount mount = test::Mount::bind(t.sb.root() + "/mounted", download);
    // Mounting needs rights that an ordinary user lacks; the test is then skipped, not failed.
    if (!mount.mounted()) GTEST_SKIP() << "needs the right to mount";

    updateFlow();

    EXPECT_EQ(test::readText(t.target()), "old program");
    // At most a second name of the program that never left its place.
    if (test::exists(t.target() + ".old")) {
        EXPECT_TRUE(std::filesystem::equivalent(t.target() + ".old", t.target()));
    }
    EXPECT_EQ(test::readText(download), good) << "the verified download stays for the next update";
    EXPECT_TRUE(t.restarted.empty());
    const Status s = tracker().snap();
    EXPECT_EQ(s.phase, "error");
    // The error names both paths of the move that failed, followed by the system's text for a busy
    // mount point.
    EXPECT_EQ(s.error, "rename " + download + " " + t.target() + ": Device or resource busy");
    // As in the table above, a failure of the swap is told by the status error and leaves the
    // step's state as it was.
    EXPECT_EQ(t.step("swap").state, "active");
    EXPECT_EQ(t.reportTrigger(), "update-failed");
}

TEST(UpdateFlow, DownloadCutOffHalfwayIsDiscardedAndTheCopyStays) {
    Rig t;
    test::writeText(t.target(), "old program");
    const std::string body(200000, 'p');
    // A second server, held by pointer so that it can be destroyed in the middle of its answer;
    // the Rig's own server stays up.
    auto cutting = std::make_unique<FakeServer>();
    cutting->on("GET", "/api/client-info",
                Reply::json(200, R"({"Available":true,"Version":"1.4.0","Sha256":")" + sha256Of(body) + R"("})"));
    Reply half = Reply::text(200, body);
    // The answer announces 200,000 bytes and stands still after 100,000, which gives the test a
    // known moment to cut it.
    half.stallAfter = body.size() / 2;
    cutting->on("GET", "/download/Sorvel.exe", half);
    setServerURL(cutting->origin());

    // The update blocks on the stalled answer, so it needs a thread of its own while this one
    // watches the file.
    std::thread flow([] { updateFlow(); });
    // Cut only once the first half is in the file.
    bool halfIn = false;
    for (int i = 0; i < 4000 && !halfIn; ++i) {
        auto size = platform::fileSize(t.target() + ".new");
        // Compared exactly: the file must hold all 100,000 bytes, or the size shown at the end
        // would depend on timing.
        halfIn = size && *size == static_cast<std::int64_t>(*half.stallAfter);
        if (!halfIn) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cutting.reset();  // ends the stalled answer: the connection closes mid-body
    flow.join();
    // Checked after the join, because leaving the test with the thread still joinable would end
    // the whole test program.
    ASSERT_TRUE(halfIn);

    EXPECT_EQ(test::readText(t.target()), "old program");
    EXPECT_FALSE(test::exists(t.target() + ".new"));
    EXPECT_FALSE(test::exists(t.target() + ".old"));
    EXPECT_TRUE(t.restarted.empty());
    // The download step does not notice the missing half; the digest of what arrived is what stops
    // the update.
    EXPECT_EQ(t.step("dl").state, "done");
    // 100,000 / 1024 is 97.66, shown as 97.7 KB.
    EXPECT_EQ(t.step("dl").detail, "97.7 KB") << "the half that arrived";
    EXPECT_EQ(t.step("verify").state, "error");
    EXPECT_EQ(tracker().snap().error, "sha256 mismatch");
}

// ------------------------------------------------------------------ after an interrupted update

// A data directory as an update may leave it: each file by its content, or
// absent; "link" and "folder" put one of those in its place instead.
struct Leftovers {
    const char* name;
    const char* installed;  // Sorvel.exe
    const char* old;        // Sorvel.exe.old
    const char* download;   // Sorvel.exe.new
    const char* recordOld;  // the digests that update.json holds; nullptr: no record
    // Read only when `recordOld` is not nullptr, and must then hold a text.
    const char* recordNew;
    // Afterwards:
    const char* wantInstalled;
    // Whether anything is at that name afterwards, be it a file, a link or a folder.
    bool oldLeft;
    bool downloadLeft;
    const char* line;  // a log line that must be there; empty: none needed
};

TEST(TidyUpdateFiles, PutsAProgramBackOnlyFromWhatTheUpdateRecorded) {
    // The rule behind the rows: with no installed program, a file goes back only if it is a
    // regular file with the digest that the record gives for it. The previous version comes before
    // the download, so the first row, where both fit, ends with "previous". "verifieD" has the 8
    // bytes of "verified" and is still refused. Without a record neither is used.
    const std::vector<Leftovers> cases = {
        {"killed between the two moves: the previous version goes back", nullptr, "previous", "verified",
         "previous", "verified", "previous", false, false,
         "WARN  the installed program was missing after an interrupted update: put the previous version back"},
        {"no previous version: the verified download goes in", nullptr, nullptr, "verified", "", "verified",
         "verified", false, false,
         "WARN  the installed program was missing after an interrupted update: put the verified update back"},
        {"a planted download of the right size and another digest", nullptr, nullptr, "verifieD", "", "verified",
         nullptr, false, false, "WARN  the installed program is missing, and what lies beside it is not a program"},
        {"another program's file as the previous version", nullptr, "stranger", nullptr, "previous", "verified",
         nullptr, true, false, "WARN  the installed program is missing, and what lies beside it is not a program"},
        {"nothing recorded: nothing is run", nullptr, "previous", nullptr, nullptr, nullptr, nullptr, true, false,
         "left as it is"},
        {"a link as the previous version", nullptr, "link", nullptr, "previous", "verified", nullptr, true, false,
         "WARN  the installed program is missing, and what lies beside it is not a program"},
        {"a folder as the download, the program in place", "current", nullptr, "folder", nullptr, nullptr, "current",
         false, true, ".new is not an update download but something else: left as it is"},
        {"an unfinished download beside the program goes", "current", nullptr, "half", nullptr, nullptr, "current",
         false, false, ""},
        // Only the installed program's own start removes it: this is another.
        {"the previous version stays for the new one's first start", "current", "previous", nullptr, "previous",
         "current", "current", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        platform::makeDirs(sb.dataDir(), 0700);
        const std::string target = sb.dataFile("Sorvel.exe");
        // Builds one of the three names from its description; nullptr leaves the name absent.
        auto place = [&](const std::string& path, const char* what) {
            if (!what) return;
            if (std::string(what) == "link") {
                // The link leads to the very bytes that the record expects. Followed, it would
                // pass the digest, so the row proves that a link is refused for being one.
                test::writeText(sb.root() + "/elsewhere", "previous");
                std::filesystem::create_symlink(sb.root() + "/elsewhere", path);
            } else if (std::string(what) == "folder") {
                platform::makeDirs(path + "/inside", 0700);
            } else {
                test::writeText(path, what);
            }
        };
        place(target, c.installed);
        place(target + ".old", c.old);
        place(target + ".new", c.download);
        if (c.recordOld) {
            // An empty `recordOld` means a record with no previous version; it is written as an
            // empty digest, not as the digest of an empty file.
            const std::string o = *c.recordOld ? sha256Of(c.recordOld) : "";
            test::writeText(sb.dataFile("update.json"),
                            R"({"old":")" + o + R"(","new":")" + sha256Of(c.recordNew) + R"("})");
        }
        // Set once the files are in place, so the expected line must come from the tidying.
        test::LogMark mark;
        tidyUpdateFiles();
        if (c.wantInstalled) {
            EXPECT_EQ(test::readText(target), c.wantInstalled);
            // The mode matters where the tidying put the file there; a program that was in place
            // keeps the mode the test gave it.
            if (!c.installed) {
                EXPECT_EQ(test::modeOf(target), 0700u) << "put back runnable";
            }
        } else {
            EXPECT_FALSE(platform::pathInfo(target, false));
        }
        EXPECT_EQ(static_cast<bool>(platform::pathInfo(target + ".old", false)), c.oldLeft);
        EXPECT_EQ(static_cast<bool>(platform::pathInfo(target + ".new", false)), c.downloadLeft);
        if (*c.line) {
            EXPECT_FALSE(mark.linesWith(c.line).empty()) << c.line;
        }
        // Neither using nor removing the link may touch the file it leads to.
        if (c.old && std::string(c.old) == "link") {
            EXPECT_EQ(test::readText(sb.root() + "/elsewhere"), "previous");
        }
    }
}

TEST(TidyUpdateFiles, LeavesADownloadThatIsStillBeingWritten) {
    Sandbox sb;
    platform::makeDirs(sb.dataDir(), 0700);
    const std::string download = sb.dataFile("Sorvel.exe.new");
    // Kept open across the first tidying, as an update in another process would hold its download.
    auto writing = platform::AppendFile::create(download, 0700);
    ASSERT_TRUE(writing);
    // These calls return an error, so false means that they worked.
    ASSERT_FALSE(writing->append("half of it"));
    tidyUpdateFiles();
    EXPECT_EQ(test::readText(download), "half of it");
    // Once the writer has finished, the same file is a leftover: there is no record to vouch for
    // it, so the second call removes it.
    ASSERT_FALSE(writing->finish());
    tidyUpdateFiles();
    EXPECT_FALSE(test::exists(download));
}

TEST(UpdateFlow, ALinkInTheDownloadsPlaceIsRemovedNotFollowed) {
    Rig t;
    const std::string body = "new program";
    t.publish(body, sha256Of(body));
    test::writeText(t.target(), "old program");
    test::writeText(t.sb.root() + "/precious", "not ours");
    // If the update opened the download's name as it stands, its bytes would go through the link
    // and overwrite the other file.
    std::filesystem::create_symlink(t.sb.root() + "/precious", t.target() + ".new");
    updateFlow();
    EXPECT_EQ(test::readText(t.sb.root() + "/precious"), "not ours");
    EXPECT_EQ(test::readText(t.target()), body);
    EXPECT_EQ(t.restarted.size(), 1u);
}

// ------------------------------------------------------------------ the real program under faults

struct FaultCase {
    // Comma-separated failure points, each a step and a file name, with an optional "=kill" or
    // "=nospace"; without one the step just fails.
    const char* faults;
    // Which program must be at the installed path afterwards: true for the new one, false for the
    // one that was there.
    bool installsNext;
    const char* error;  // the window's, after a failure that it lived through; "" for none; nullptr: killed
};

// The sandbox's stand-ins go first on PATH with a ":" that Windows does not
// split at: the system's own tools (taskkill, schtasks) are found again.
void keepSystemTools(const std::string& path) {
    // `path` has to be read before the Sandbox is built, since the Sandbox changes PATH.
    if (platform::systemName() == "windows") platform::setEnv("PATH", path);
}

// Ends the process at once, without giving it a chance to close down. The result is ignored
// because the process may have ended by itself in the meantime.
void endProgram(std::int64_t pid) {
    if (platform::systemName() == "windows")
        (void)platform::runAndWait({"taskkill", {"/F", "/PID", std::to_string(pid)}, {}, {}});
    else
        (void)platform::runAndWait({"kill", {"-9", std::to_string(pid)}, {}, {}});
}

// Asks `done` (which may act) until it says yes, for up to 20 s.
bool waitUntil(const std::function<bool()>& done) {
    // 4000 pauses of 5 ms make the 20 seconds; the time spent in `done` comes on top. It is asked
    // at least once and possibly thousands of times, so what it does has to bear repeating.
    for (int i = 0; i < 4000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct UpdateOutcome {
    // The process ended with a failure status and its window had shown no error first.
    bool killed = false;
    std::string error;  // the window's error after a failed update
};

// Starts the installed program with the failure points, asks its window to
// update, and waits until it has ended or shows the failure; a window
// still open then, or the one it restarted into, is ended.
UpdateOutcome updateThroughTheWindow(const Sandbox& sb, const std::string& origin, const std::string& faults) {
    const std::string target = sb.dataFile("Sorvel.exe");
    UpdateOutcome out;
    auto started = platform::startProgram(
        {target, {"-server", origin}, {{"SORVEL_NO_BROWSER", "1"}, {"SORVEL_FAULTS", faults}}, {}});
    if (!started) {
        ADD_FAILURE() << started.error().text();
        return out;
    }
    // Written by the waiting thread and read by the polling below, hence atomic.
    std::atomic<bool> ended{false};
    std::atomic<int> status{0};
    // waitForExit blocks, and the end of the process and an error in its window have to be watched
    // for at the same time.
    std::thread waiter([&] {
        status = platform::waitForExit(*started);
        ended = true;
    });
    UiInfo first;
    EXPECT_TRUE(waitUntil([&] {
        auto text = platform::readFile(sb.dataFile("ui.json"));
        // The pid has to match: a ui.json of another process would give a port and a key that do
        // not belong to this window. json::decode returns an error, so its negation means that the
        // text was read.
        return text && !json::decode(*text, first) && first.pid == started->pid;
    }));
    httplib::Client window("127.0.0.1", first.port);
    window.set_default_headers({{"X-Key", first.key}});
    // A check of the window's start may still be running: one workflow at a time.
    EXPECT_TRUE(waitUntil([&] {
        // Sent again until the window accepts it. The faults name files of the update, so an
        // attempt that is turned away sets none of them off.
        auto asked = window.Post("/update", "{}", "application/json");
        return asked && asked->body == "{\"ok\":true}\n";
    }));
    EXPECT_TRUE(waitUntil([&] {
        // `ended` is looked at first, because a window that has gone answers no more requests.
        if (ended) return true;
        auto s = window.Get("/s");
        // No answer is not taken as the end: the process may be on its way out, and the next turn
        // will see that.
        if (!s) return false;
        auto v = json::parse(s->body);
        if (!v || (*v)["phase"] != "error") return false;
        out.error = (*v)["error"];
        return true;
    }));
    // After a failed update the window stays open, and the waiting thread could not be joined
    // while it runs.
    if (!ended) endProgram(started->pid);
    waiter.join();
    // A window ended by the line above has a failure status too; the error it showed is what tells
    // it from a process killed at a fault point.
    out.killed = status != 0 && out.error.empty();
    // Status 0 means that the program left by itself to restart, so a second process is running
    // and has to be found and ended before the sandbox goes.
    if (status == 0) {
        // Restarted: the new version's window, whose start tidied up.
        UiInfo next;
        EXPECT_TRUE(waitUntil([&] {
            auto text = platform::readFile(sb.dataFile("ui.json"));
            return text && !json::decode(*text, next) && next.pid != 0 && next.pid != started->pid;
        }));
        // A pid of 0 means that no new window was found; it must not reach the kill command, where
        // 0 names a whole process group.
        if (next.pid) endProgram(next.pid);
    }
    return out;
}

// The installed program updating itself through its window's "/update",
// with failure points in its steps (platform/faults.h): a failing step, two
// at once, or the process ended there as a power cut would end it.
class UpdateUnderFaults : public ::testing::Test {
protected:
    // Runs once for all tests of the class, as reading the binary and computing its digest need
    // not be repeated for each case.
    static void SetUpTestSuite() {
        current_ = new std::string(platform::readFile(SORVEL_BINARY).value());
        // The same program with bytes after its end: it runs alike, and its
        // digest tells it apart.
        next_ = new std::string(*current_ + "\n# the next version\n");
        server_ = new FakeServer;
        // The release is announced as 1.4.0, though its bytes are the current program with a line
        // added; its own "version" answer therefore stays that of the current one.
        server_->on("GET", "/api/client-info",
                    Reply::json(200, R"({"Available":true,"Version":"1.4.0","Sha256":")" + sha256Of(*next_) + "\"}"));
        Reply exe = Reply::text(200, *next_);
        exe.contentType = "application/octet-stream";
        server_->on("GET", "/download/Sorvel.exe", exe);
        server_->on("POST", "/api/client-log", Reply::json(200, "{}"));
        // The process id in the name keeps test programs that run side by side from using each
        // other's file.
        template_ = new std::string(std::filesystem::temp_directory_path().string() + "/sorvel-installed-" +
                                    std::to_string(platform::processId()));
        ASSERT_FALSE(platform::writeFile(*template_, *current_, 0700));
    }
    static void TearDownTestSuite() {
        (void)platform::removeFile(*template_);
        delete template_;
        delete server_;
        delete next_;
        delete current_;
    }

    void runCases(const std::vector<FaultCase>& cases);

    static std::string* current_;
    static std::string* next_;
    static std::string* template_;  // the installed program that each case starts from
    static FakeServer* server_;
};
std::string* UpdateUnderFaults::template_ = nullptr;
std::string* UpdateUnderFaults::current_ = nullptr;
std::string* UpdateUnderFaults::next_ = nullptr;
FakeServer* UpdateUnderFaults::server_ = nullptr;

void UpdateUnderFaults::runCases(const std::vector<FaultCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        // A new data directory for each case, so the leftovers of a killed update cannot help or
        // disturb the next one.
        Sandbox sb;
        platform::makeDirs(sb.dataDir(), 0700);
        const std::string target = sb.dataFile("Sorvel.exe");
        // A second name of one copy, since the update only ever renames it.
        std::error_code linked;
        std::filesystem::create_hard_link(*template_, target, linked);
        // Hard links do not cross file systems and not every one has them; a full copy then takes
        // the link's place.
        if (linked) {
            ASSERT_FALSE(platform::writeFile(target, *current_, 0700));
        }

        const UpdateOutcome out = updateThroughTheWindow(sb, server_->origin(), c.faults);
        // A text, even an empty one, says that the program lived through the update; nullptr says
        // that it was killed in it.
        if (c.error) {
            EXPECT_FALSE(out.killed);
            EXPECT_TRUE(out.error.starts_with(c.error)) << out.error;
        } else {
            EXPECT_TRUE(out.killed);
        }

        // A whole program at the installed path at once, whatever happened.
        auto info = platform::pathInfo(target, false);
        // A regular file is demanded, so a link or a folder at that path would not pass.
        ASSERT_TRUE(info && info->kind == platform::EntryKind::RegularFile);
        EXPECT_EQ(test::modeOf(target), 0700u);
        // The two programs differ by the line added at the end, so comparing the whole content
        // tells which one is installed.
        EXPECT_EQ(test::readText(target) == *next_, c.installsNext);
        if (!c.installsNext) {
            EXPECT_EQ(test::readText(target), *current_);
        }

        // Its next start works, and leaves nothing of the update behind.
        auto next = platform::runAndWait({target, {"version"}, {}, {}});
        ASSERT_TRUE(next);
        EXPECT_EQ(next->exitStatus, 0) << next->output;
        // Either program gives this answer, the new one being the same code with bytes after its
        // end.
        EXPECT_EQ(next->output, "Sorvel 1.3.0\n");
        for (const char* left : {"Sorvel.exe.new", "Sorvel.exe.old", "update.json"})
            EXPECT_FALSE(platform::pathInfo(sb.dataFile(left), false)) << left;
    }
}

// The row without faults is the plain successful update. Failing to link .old or to sync the
// folder does not stop the update; failing to create, write, sync, close or rename the download
// does, and the installed program stays.
TEST_F(UpdateUnderFaults, EachStepFailingKeepsARunnableProgram) {
    runCases({
        {"", true, ""},
        {"create:Sorvel.exe.new", false, "create "},
        {"write:Sorvel.exe.new=nospace", false, "not enough disk space to download the update"},
        {"write:Sorvel.exe.new", false, "could not save the update: write "},
        {"sync:Sorvel.exe.new", false, "could not save the update: sync "},
        {"close:Sorvel.exe.new", false, "could not save the update: close "},
        {"link:Sorvel.exe.old", true, ""},
        {"rename:Sorvel.exe.new", false, "rename "},
        {"syncdir:Sorvel", true, ""},
    });
}

// The second fault hits what should soften the first: the second name of the old program, or the
// removal of a broken download. In the last row the download stays behind, and the next start has
// to clear it.
TEST_F(UpdateUnderFaults, TwoStepsFailingKeepARunnableProgram) {
    runCases({
        {"rename:Sorvel.exe.new,link:Sorvel.exe.old", false, "rename "},
        {"sync:Sorvel.exe.new=nospace,rename:Sorvel.exe.new", false, "not enough disk space to download the update"},
        {"link:Sorvel.exe.old,syncdir:Sorvel", true, ""},
        {"write:Sorvel.exe.new,remove:Sorvel.exe.new", false, "could not save the update: write "},
    });
}

// The rename decides. Killed at any step up to it, the old program is the installed one; killed at
// the sync of the folder that follows, the new one already is.
TEST_F(UpdateUnderFaults, KilledAtEachStepKeepsARunnableProgram) {
    runCases({
        {"create:Sorvel.exe.new=kill", false, nullptr},
        {"write:Sorvel.exe.new=kill", false, nullptr},
        {"sync:Sorvel.exe.new=kill", false, nullptr},
        {"close:Sorvel.exe.new=kill", false, nullptr},
        {"link:Sorvel.exe.old=kill", false, nullptr},
        {"rename:Sorvel.exe.new=kill", false, nullptr},
        {"syncdir:Sorvel=kill", true, nullptr},
    });
}

// ------------------------------------------------------------------ the scheduled check after a killed update

// The scheduled task's command as the definition given to the scheduler
// holds it, to be run as the scheduler runs it.
platform::Launch taskLaunch(const std::string& definition) {
    if (platform::systemName() == "windows") {
        // Returns the unescaped text between the tags, or an empty string when the definition
        // lacks the element.
        auto element = [&](const std::string& tag) {
            const auto open = definition.find("<" + tag + ">");
            const auto close = definition.find("</" + tag + ">");
            if (open == std::string::npos || close == std::string::npos) return std::string();
            // The 2 stands for the brackets of the opening tag. In "<Command>x</Command>" the text
            // starts at 0 + 7 + 2 = 9, and its length is 10 - 0 - 7 - 2 = 1.
            std::string text = definition.substr(open + tag.size() + 2, close - open - tag.size() - 2);
            // "&amp;" comes last: done first, it would turn "&amp;lt;" into "&lt;" and then into
            // "<", one step too far.
            for (const auto& [entity, c] : std::vector<std::pair<std::string, std::string>>{
                     {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
                for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
                    text.replace(at, entity.size(), c);
            return text;
        };
        platform::Launch task{element("Command"), {}, {}, {}};
        std::istringstream arguments(element("Arguments"));
        // Split at white space with no regard for quotes, which holds as long as no argument of
        // the task contains a space.
        for (std::string a; arguments >> a;) task.args.push_back(a);
        return task;
    }
    // cron hands what follows the five time fields to the shell, for which
    // the tag is a comment.
    std::string command = definition;
    // Each turn drops one field and the space after it, so "0 9 * * * prog run" ends as "prog
    // run".
    for (int field = 0; field < 5; ++field) command.erase(0, command.find(' ') + 1);
    return {"/bin/sh", {"-c", command}, {}, {}};
}

TEST(TaskAfterAKilledUpdate, TheTasksOwnCommandStartsAndPutsTheProgramBack) {
    const std::string path = platform::getEnv("PATH");
    Sandbox sb;
    keepSystemTools(path);
    if (platform::systemName() != "windows") test::addCrontab(sb);
    platform::makeDirs(sb.dataDir(), 0700);
    const std::string current = platform::readFile(SORVEL_BINARY).value();
    const std::string next = current + "\n# the next version\n";
    FakeServer server;
    server.on("POST", "/api/agent/pair", Reply::json(200, R"({"token":"svl_T1"})"));
    server.on("GET", "/api/agent/rules", Reply::json(200, "{}"));
    server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"auto","intervalDays":7,"lastScan":0})"));
    server.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
    server.on("GET", "/api/agent/job", Reply::json(200, "{}"));
    server.on("POST", "/api/client-log", Reply::json(200, "{}"));
    server.on("GET", "/api/client-info",
              Reply::json(200, R"({"Available":true,"Version":"1.4.0","Sha256":")" + sha256Of(next) + "\"}"));
    Reply exe = Reply::text(200, next);
    exe.contentType = "application/octet-stream";
    server.on("GET", "/download/Sorvel.exe", exe);
    const std::string target = sb.dataFile("Sorvel.exe");
    const std::string log = sb.dataFile("sorvel.log");
    ASSERT_FALSE(platform::writeFile(target, current, 0700));

    // Linked, and so installed, by the installed program itself.
    auto connect = platform::startProgram({target, {"-server", server.origin(), "connect", "AAAA1111"}, {}, {}});
    ASSERT_TRUE(connect) << connect.error().text();
    ASSERT_EQ(platform::waitForExit(*connect), 0) << test::readText(log);
    // Empty where the scheduled task starts the installed program itself; a path where it starts a
    // copy of its own.
    const std::string copy = taskProgramPath();
    if (!copy.empty()) {
        EXPECT_EQ(test::readText(copy), current) << "the task's own copy is made at install";
    }
    // Built in this process from the same arguments as the installed program used; the crontab
    // comparison below shows that the two agree.
    auto definition = platform::taskDefinition(taskCreateArgs());
    ASSERT_TRUE(definition) << definition.error().text();
    if (platform::systemName() != "windows") {
        EXPECT_EQ(test::readText(test::crontabPath(sb)), *definition + "\n");
    }
    const platform::Launch task = taskLaunch(*definition);

    // Ended between the two moves of the swap where the system makes two.
    const UpdateOutcome out = updateThroughTheWindow(sb, server.origin(), "rename:Sorvel.exe.new=kill");
    EXPECT_TRUE(out.killed) << out.error;
    // Where the task has its own copy, the swap takes two moves, and the kill falls between them.
    // Elsewhere the installed path is filled at every moment.
    if (!copy.empty()) {
        ASSERT_FALSE(platform::pathInfo(target, false)) << "the installed path is empty for now";
    }

    // Counted now because connecting and opening the window may have asked for jobs already; the
    // scheduled run has to add exactly one.
    const std::size_t checks = server.requests("/api/agent/job").size();
    auto scheduled = platform::startProgram(task);
    ASSERT_TRUE(scheduled) << scheduled.error().text();
    EXPECT_EQ(platform::waitForExit(*scheduled), 0) << test::readText(log);
    EXPECT_EQ(server.requests("/api/agent/job").size(), checks + 1) << "the scheduled check ran";
    EXPECT_EQ(test::readText(target), current) << "the previous version is back at the installed path";
    // Where the installed program never went missing there was nothing to put back, so the line is
    // expected only with a separate copy.
    if (!copy.empty()) {
        EXPECT_NE(test::readText(log).find("the installed program was missing after an interrupted update: put the "
                                           "previous version back"),
                  std::string::npos);
    }
    auto version = platform::runAndWait({target, {"version"}, {}, {}});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->exitStatus, 0) << version->output;
}

// The scheduled check may be running from the task's copy while an update
// wants to bring it up to date.
TEST(TaskProgramCopy, ARunningCopyIsReplacedOnlyWhereTheSystemAllowsIt) {
    const std::string path = platform::getEnv("PATH");
    Sandbox sb;
    keepSystemTools(path);
    platform::makeDirs(sb.dataDir(), 0700);
    const std::string copy = sb.dataFile("Sorvel-task.exe"), program = sb.dataFile("Sorvel.exe");
    const std::string current = platform::readFile(SORVEL_BINARY).value();
    ASSERT_FALSE(platform::writeFile(copy, current, 0700));
    // The added line makes the installed program differ from the copy, so a refresh has something
    // to do.
    ASSERT_FALSE(platform::writeFile(program, current + "\n# the next version\n", 0700));
    // The copy's own window: running until it is ended.
    auto running = platform::startProgram({copy, {}, {{"SORVEL_NO_BROWSER", "1"}}, {}});
    ASSERT_TRUE(running) << running.error().text();
    // Its own pid in ui.json proves that the copy is up and running; a refresh before that could
    // meet a file not yet in use.
    ASSERT_TRUE(waitUntil([&] {
        UiInfo ui;
        auto text = platform::readFile(sb.dataFile("ui.json"));
        return text && !json::decode(*text, ui) && ui.pid == running->pid;
    }));

    auto r = refreshProgramCopy(program, copy);
    if (platform::systemName() == "windows") {
        EXPECT_FALSE(r) << "Windows replaces no running program";
        EXPECT_EQ(test::readText(copy), current) << "the copy stays whole as it was";
    } else {
        // The result carries an error or a bool, and the bool says whether the copy was replaced.
        EXPECT_TRUE(r && *r) << (r ? "" : r.error().text());
        EXPECT_EQ(test::readText(copy), test::readText(program));
    }
    endProgram(running->pid);
    (void)platform::waitForExit(*running);
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sb.dataDir())) names.insert(e.path().filename().string());
    // Holds for the refused replacement too: its temporary file has to be cleaned up.
    for (const auto& name : names) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " left beside it";

    // Once it has ended, it is brought up to date.
    auto again = refreshProgramCopy(program, copy);
    // On Windows this call does the work that was refused before. Elsewhere the first call did it,
    // the files are equal, and the answer is false.
    EXPECT_TRUE(again && *again == (platform::systemName() == "windows"));
    EXPECT_EQ(test::readText(copy), test::readText(program));
}

TEST(CheckUpdate, RecordsOnlyANewerPublishedRelease) {
    struct Case {
        const char* answer;
        const char* update;
    };
    // The running program is 1.3.0, so 1.4.0 is recorded and 1.3.0 is not. A release that is not
    // available is passed over however high its version, "yes" is not taken for true, and an
    // unreadable answer records nothing.
    const std::vector<Case> cases = {
        {R"({"Available":true,"Version":"1.4.0"})", "1.4.0"},
        {R"({"available":true,"version":"1.3.0"})", ""},
        {R"({"Available":false,"Version":"9.0.0"})", ""},
        {R"({"Available":"yes","Version":"9.0.0"})", ""},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Rig t;
        t.server.on("GET", "/api/client-info", Reply::json(200, c.answer));
        checkUpdate();
        EXPECT_EQ(tracker().snap().update, c.update);
        // The check leaves the phase alone, even with an answer it cannot read: no error is shown
        // for it.
        EXPECT_EQ(tracker().snap().phase, "welcome");
        // The Rig has set a token, so its absence here means that the request leaves it out on
        // purpose.
        EXPECT_FALSE(t.server.requests("/api/client-info").at(0).has("authorization"));
    }
}

}  // namespace
}  // namespace sorvel
