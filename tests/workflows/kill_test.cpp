// The real program killed (SIGKILL) or stopped (SIGTERM) at random moments
// of a clean-up of 500 files with a backup, and of its undo, against a real
// HTTP server. Whatever the moment: the undo puts back every file that was
// deleted, the job's result reaches the server once and never claims more
// than was deleted, and nothing of a restore's temporaries outlives the
// next run. SORVEL_KILL_ROUNDS asks for more rounds of each kind than the
// few of the ordinary run.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/restore.h"
#include "core/json_record.h"
#include "platform/platform.h"
#include "tests/support/fake_server.h"
#include "tests/support/sandbox.h"
#include "workflows/check_cycle.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;
using test::Reply;
using test::Sandbox;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 50;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr int kShortRounds = 2;
// The random moment falls this long at most after the step to cut has
// begun: a little more than holding and deleting 500 files takes, or
// putting them back.
constexpr std::chrono::microseconds kLatestInDeletion{80'000};
constexpr std::chrono::microseconds kLatestInRestore{60'000};
// Longer than any step of these tests takes, on the slowest machine.
constexpr std::chrono::seconds kSignLimit{60};
constexpr const char* kJob = "J1";

int rounds() {
    const std::string asked = platform::getEnv("SORVEL_KILL_ROUNDS");
    return asked.empty() ? kShortRounds : std::max(1, std::stoi(asked));
}

// Everything below a folder: each file's bytes, and the folders.
struct Snapshot {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
};

Snapshot snapshot(const std::string& root) {
    Snapshot s;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) s.files[rel] = "(a link)";
        else if (it->is_directory()) s.folders.insert(rel);
        else s.files[rel] = test::readText(it->path().string());
    }
    return s;
}

// What differs, a few lines of it; empty when nothing does.
std::string differences(const Snapshot& want, const Snapshot& got) {
    std::vector<std::string> lines;
    for (const auto& [path, bytes] : want.files) {
        const auto found = got.files.find(path);
        if (found == got.files.end()) lines.push_back("missing " + path);
        else if (found->second != bytes) lines.push_back("changed " + path);
    }
    for (const auto& [path, bytes] : got.files)
        if (!want.files.count(path)) lines.push_back("extra " + path);
    for (const auto& d : want.folders)
        if (!got.folders.count(d)) lines.push_back("missing folder " + d);
    for (const auto& d : got.folders)
        if (!want.folders.count(d)) lines.push_back("extra folder " + d);
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < 6; ++i) out += "\n  " + lines[i];
    if (lines.size() > 6) out += "\n  and " + std::to_string(lines.size() - 6) + " more";
    return out;
}

// The restore's temporaries anywhere below the root.
std::vector<std::string> temporaries(const Snapshot& s) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : s.files)
        if (fs::path(path).filename().string().starts_with(kRestoreTempPrefix)) out.push_back(path);
    return out;
}

// The files of `before` whose bytes are nowhere below the root any more:
// those a killed deletion held are still there, set aside, until they go back.
struct Deleted {
    int files = 0;
    std::int64_t bytes = 0;
};
Deleted deletedSince(const Snapshot& before, const Snapshot& now) {
    std::set<std::string> present;
    for (const auto& [path, bytes] : now.files) present.insert(bytes);
    Deleted d;
    for (const auto& [path, bytes] : before.files) {
        if (present.count(bytes)) continue;
        ++d.files;
        d.bytes += static_cast<std::int64_t>(bytes.size());
    }
    return d;
}

// The process has stopped itself at a fault point, or has ended.
bool stoppedOrEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the program's name, which is in parentheses.
    const auto name = stat.rfind(')');
    if (name == std::string::npos || name + 2 >= stat.size()) return true;
    const char state = stat[name + 2];
    return state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

// When the signal came, as the files tell it.
enum class Moment { BeforeTheFirstFile, HalfWay, AfterTheLastFile };

// One PC: its own sandbox, server and tree of 500 files of their own bytes
// in 10 folders, and a clean-up of them (job J1) waiting with a backup folder.
class Pc {
public:
    explicit Pc(std::mt19937& random) {
        root = sb.root() + "/cache";
        backups = sb.root() + "/backups";
        std::uniform_int_distribution<int> size(0, 4000);
        for (int k = 0; k < kFiles; ++k) {
            const std::string path = root + "/d" + std::to_string(k / kFilesPerFolder) + "/f" + std::to_string(k);
            test::writeText(path, "file " + std::to_string(k) + "\n" + std::string(size(random), 'a' + k % 26));
        }
        before = snapshot(root);
        const json::Value rule = json::table(
            {{"id", "tmp"}, {"name", "T"}, {"tier", "safe"}, {"paths", json::Value::array({root})}});
        // A category with nothing in it: a job of it takes the turn and deletes nothing.
        const json::Value none = json::table(
            {{"id", "none"}, {"name", "N"}, {"tier", "safe"}, {"paths", json::Value::array({sb.root() + "/empty"})}});
        server.on("GET", "/api/agent/rules",
                  Reply::json(200, json::dump(json::table({{"system", json::Value::array({rule, none})}}))));
        server.on("GET", "/api/agent/plan", Reply::json(200, R"({"mode":"off","intervalDays":7,"lastScan":0})"));
        server.on("POST", "/api/agent/scan", Reply::json(200, "{}"));
        server.on("POST", "/api/agent/undone", Reply::json(200, "{}"));
        server.on("GET", "/api/client-info", Reply::json(200, R"({"Available":false})"));
        server.on("POST", "/api/client-log", Reply::json(200, "{}"));
        offer(kJob, "tmp");
        (void)platform::makeDirs(sb.dataDir(), 0700);
        test::writeText(sb.dataFile("config.json"), R"({"server":")" + server.origin() + R"(","token":"svl_tok"})");
    }

    // The job the server has waiting from now on, or none.
    void offer(const std::string& id, const std::string& item) {
        const std::string job = json::dump(json::table({{"ID", id}, {"ItemIds", json::Value::array({item})}}));
        server.on("GET", "/api/agent/job",
                  Reply::json(200, R"({"Job":)" + job + R"(,"Policy":{"BackupDir":)" + json::dump(backups) + "}}"));
        server.on("POST", "/api/agent/job/" + id + "/result", Reply::json(200, "{}"));
    }
    void offerNothing() { server.on("GET", "/api/agent/job", Reply::json(200, R"({"Job":null})")); }
    std::vector<test::Recorded> results(const std::string& id) const {
        return server.requests("/api/agent/job/" + id + "/result");
    }

    // Runs the program and sends it the signal at a random moment, at most
    // `latest` after `begun` first says that the step to cut has begun. With
    // a fault point that kills, the program ends itself and gets no signal;
    // with one that stops it, the signal comes while it stands there.
    int runCut(const std::vector<std::string>& args, int signal, const std::string& faults,
               const std::function<bool()>& begun, std::chrono::microseconds latest, std::mt19937& random) {
        platform::Launch launch{SORVEL_BINARY, args, {}, {}};
        if (!faults.empty()) launch.env.emplace_back("SORVEL_FAULTS", faults);
        auto started = platform::startProgram(launch);
        EXPECT_TRUE(started) << started.error().text();
        if (!started) return -2;
        const auto pid = static_cast<pid_t>(started->pid);
        const auto limit = std::chrono::steady_clock::now() + kSignLimit;
        if (faults.empty()) {
            while (!begun() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
            std::this_thread::sleep_for(std::uniform_int_distribution<std::int64_t>(0, latest.count())(random) *
                                        std::chrono::microseconds(1));
            ::kill(pid, signal);
        } else if (faults.ends_with("=stop")) {
            while (!stoppedOrEnded(pid) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
            ::kill(pid, signal);
            ::kill(pid, SIGCONT);
        }
        return platform::waitForExit(*started);
    }

    Sandbox sb;
    FakeServer server;
    std::string root, backups;
    Snapshot before;
};

const char* signalName(int signal) { return signal == SIGKILL ? "SIGKILL" : "SIGTERM"; }

// One clean-up cut at a random moment (or at the deletion of file f<k>,
// where `faults` says so), then its undo from the command line, then the
// next check.
Moment cutCleanUp(int signal, const std::string& faults, std::mt19937& random) {
    Pc pc(random);
    const std::string pending = pc.sb.dataFile(kPendingResultFile);
    // The first file of the walk leaves its name as the deletion begins.
    const std::string first = pc.root + "/d0/f0";
    const int status = pc.runCut({"run"}, signal, faults, [&] { return !test::exists(first); }, kLatestInDeletion,
                                 random);
    const Snapshot cut = snapshot(pc.root);
    const Deleted deleted = deletedSince(pc.before, cut);
    const bool allThere = cut.files == pc.before.files;
    const Moment moment = allThere                 ? Moment::BeforeTheFirstFile
                          : deleted.files < kFiles ? Moment::HalfWay
                                                   : Moment::AfterTheLastFile;
    SCOPED_TRACE(testing::Message() << "exit status " << status << ", " << deleted.files << " files deleted");
    // The server takes a job off once it has its result.
    const std::size_t postedBefore = pc.results(kJob).size();
    EXPECT_LE(postedBefore, 1u);
    if (postedBefore > 0) pc.offerNothing();

    if (!allThere) {
        const auto undo = pc.sb.run({"restore", kJob});
        EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
        EXPECT_TRUE(std::regex_match(undo.out, std::regex("restored \\d+ of 500(; \\d+ already in place)?\n")))
            << undo.out;
        EXPECT_EQ(differences(pc.before, snapshot(pc.root)), "") << "after the undo";
    }

    const auto next = pc.sb.run({"run"});
    EXPECT_EQ(next.status, 0) << next.err;
    const auto posted = pc.results(kJob);
    EXPECT_EQ(posted.size(), 1u) << "the job's result, over both checks";
    if (!posted.empty()) {
        const auto body = json::parse(posted[0].body);
        EXPECT_TRUE(body) << posted[0].body;
        if (body) {
            EXPECT_LE((*body)["freedBytes"].get<std::int64_t>(), deleted.bytes) << posted[0].body;
            std::smatch m;
            const std::string detail = (*body)["detail"].get<std::string>();
            EXPECT_TRUE(std::regex_match(detail, m, std::regex("tmp removed (\\d+) of 500( \\(stopped\\))?")))
                << detail;
            if (m.size() > 1) {
                EXPECT_LE(std::stoi(m[1]), deleted.files) << detail;
            }
        }
    }
    EXPECT_FALSE(test::exists(pending)) << "kept until the server has it, then dropped";
    // Neither run again nor put back twice: files set aside by the kill went
    // back once, and nothing of the undo is left over.
    EXPECT_EQ(differences(pc.before, snapshot(pc.root)), "") << "after the next check";
    return moment;
}

TEST(KillTest, ACleanUpKilledOrStoppedAtAnyMomentIsUndoneWholeAndReportedOnce) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::uniform_int_distribution<int> anyFile(0, kFiles - 1);
    std::map<Moment, int> moments;
    for (const int signal : {SIGKILL, SIGTERM}) {
        for (int round = 0; round < rounds(); ++round) {
            SCOPED_TRACE(testing::Message() << signalName(signal) << " at a random moment, round " << round);
            ++moments[cutCleanUp(signal, {}, random)];
        }
    }
    // A kill, or a stop, while some files are gone and others wait, set
    // aside, to go.
    for (int round = 0; round < rounds(); ++round) {
        const std::string file = "delete:f" + std::to_string(anyFile(random));
        {
            SCOPED_TRACE(file + "=kill");
            EXPECT_EQ(cutCleanUp(SIGKILL, file + "=kill", random), Moment::HalfWay);
        }
        SCOPED_TRACE(file + "=stop, then SIGTERM");
        EXPECT_NE(cutCleanUp(SIGTERM, file + "=stop", random), Moment::BeforeTheFirstFile);
    }
    std::cout << "signals before the deletion " << moments[Moment::BeforeTheFirstFile] << ", while it ran "
              << moments[Moment::HalfWay] << ", after it " << moments[Moment::AfterTheLastFile] << "\n";
}

// A restore of the job's 500 files cut at a random moment (or as it names
// file f<k>), then the next run: another restore, or the next job (which
// deletes nothing). No temporary outlives that run, and a restore then
// brings everything back.
TEST(KillTest, ARestoreKilledOrStoppedLeavesNoTemporaryPastTheNextRunAndIsFinishedByAnother) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Pc pc(random);
    ASSERT_EQ(pc.sb.run({"run"}).status, 0);
    const auto done = pc.results(kJob);
    ASSERT_EQ(done.size(), 1u);
    ASSERT_TRUE(done[0].body.starts_with(R"({"detail":"tmp removed 500 of 500",)")) << done[0].body;
    pc.offerNothing();
    std::uniform_int_distribution<int> anyFile(0, kFiles - 1);
    const std::string firstFolder = pc.root + "/d0";
    const auto begun = [&] { return !fs::is_empty(firstFolder); };
    int tempsSeen = 0;
    std::map<Moment, int> moments;  // of the restore
    // At a random moment, or as file f<k> is about to be named: killed
    // there, or stopped there and sent the signal.
    struct Case {
        int signal;
        bool byFault;
        bool nextIsAJob;
    } cases[] = {{SIGKILL, false, false}, {SIGKILL, false, true}, {SIGKILL, true, false}, {SIGKILL, true, true},
                 {SIGTERM, false, false}, {SIGTERM, false, true}, {SIGTERM, true, false}, {SIGTERM, true, true}};
    for (const Case& c : cases) {
        for (int round = 0; round < rounds(); ++round) {
            // Gone again, as after the clean-up: the record of the job is unchanged.
            for (const auto& [path, bytes] : pc.before.files) fs::remove(pc.root + "/" + path);
            const std::string how = c.signal == SIGKILL ? "=kill" : "=stop";
            const std::string faults = c.byFault ? "rename:f" + std::to_string(anyFile(random)) + how : "";
            SCOPED_TRACE(testing::Message() << signalName(c.signal) << (c.byFault ? " at " + faults : " at random")
                                            << ", then " << (c.nextIsAJob ? "a job" : "a restore") << ", round "
                                            << round);
            pc.runCut({"restore", kJob}, c.signal, faults, begun, kLatestInRestore, random);
            const Snapshot cut = snapshot(pc.root);
            tempsSeen += static_cast<int>(temporaries(cut).size());
            const int back = kFiles - deletedSince(pc.before, cut).files;
            ++moments[back == 0        ? Moment::BeforeTheFirstFile
                      : back < kFiles ? Moment::HalfWay
                                      : Moment::AfterTheLastFile];
            // A stop drops the file being written as it ends; a kill as a
            // file is named leaves that one.
            if (c.signal == SIGTERM) {
                EXPECT_EQ(temporaries(cut), std::vector<std::string>{}) << "right after the stop";
            } else if (c.byFault) {
                EXPECT_EQ(temporaries(cut).size(), 1u) << "right after the kill";
            }

            if (c.nextIsAJob) {
                // One id for all: the record keeps only the newest few jobs.
                const std::string id = "N1";
                const std::size_t posted = pc.results(id).size();
                pc.offer(id, "none");
                const auto next = pc.sb.run({"run"});
                EXPECT_EQ(next.status, 0) << next.err;
                EXPECT_EQ(pc.results(id).size(), posted + 1);
                pc.offerNothing();
                EXPECT_EQ(temporaries(snapshot(pc.root)), std::vector<std::string>{}) << "after the next job";
            }
            const auto again = pc.sb.run({"restore", kJob});
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            EXPECT_EQ(differences(pc.before, snapshot(pc.root)), "") << "after the second restore";
        }
    }
    std::cout << "restores cut before their first file " << moments[Moment::BeforeTheFirstFile] << ", half way "
              << moments[Moment::HalfWay] << ", after their last " << moments[Moment::AfterTheLastFile]
              << "; temporaries they left " << tempsSeen << "\n";
}

}  // namespace
}  // namespace sorvel
