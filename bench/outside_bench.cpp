// The agent as a user times it: build/sorvel started as a process and timed
// from exec to exit, against the shell lines that do the same work, on
// identical trees in one run (one warm-up round each, then alternating
// rounds, compared by median), on tmpfs and on the disk. The agent talks to a
// small HTTP server of its API inside this benchmark (rules, plan, totals,
// the job, its result), so the server's answers are on the path as they are
// for a user, and it runs in a throw-away LOCALAPPDATA, HOME and TMPDIR of
// its own, kept on the same file system as its tree. Each run's peak
// resident size comes from wait4.
//
//   job-flat, job-cache, job-sparse   `sorvel -force run` with the job waiting,
//       against `du -sb T; du -sb T; find T -type f -delete; du -sb T`, on
//       100,000 files in 1 folder, 100,000 in 10,000 folders and 20,000 one
//       per folder, each tree written out (syncfs) before it is timed
//   scan                              `sorvel -dry-run -force run` with no job
//       waiting, against `du -sb T`, 200,000 files in 2,000 folders
//   restore-flat, -cache, -sparse     `sorvel restore JOB` after a job with a
//       backup folder (not timed), against `unzip -o -q` of the same
//       archives into an empty tree, then `sync -f` on the disk
//
//   outside_bench [--files-scale F] [--rounds N] [--only ROW,...]
//                 [--places tmpfs,disk] [--tmpfs DIR] [--disk DIR]
//                 [--agent PATH] [--wrap "COMMAND ARGS --"]
//
// --files-scale multiplies every tree's files (0.1 for a short run); --only
// takes row names or their first word (job, restore); --tmpfs is /dev/shm
// unless given, --disk TMPDIR (else /tmp), --agent the sorvel beside this
// program's folder (build/sorvel); --wrap runs each timed agent inside a
// profiler (perf record, strace -c), which then counts in the agent's
// seconds and peak.
#include <fcntl.h>
#include <ftw.h>
#include <httplib.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/one_category.h"
#include "bench/shapes.h"
#include "bench/side_by_side.h"
#include "build_config.h"
#include "core/files.h"
#include "core/json_record.h"
#include "platform/platform.h"
#include "server/endpoints.h"

using namespace sorvel;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds;

namespace {

constexpr int kRounds = 3;
constexpr const char* kTmpfsDir = "/dev/shm";
constexpr double kJobTarget = 0.8;
constexpr double kScanTarget = 0.6;
constexpr double kRestoreTarget = 1.0;
constexpr double kMiB = 1048576.0;
// What every whole-job file holds: a few bytes, as most cache entries of
// the shapes below are small.
constexpr const char kCacheBytes[] = "cache";
constexpr int kScanFilesPerFolder = 100;
constexpr int kScanFolders = 2000;
constexpr unsigned kScanMaxFileBytes = 65536;
constexpr const char* kToken = "Bench7";
constexpr const char* kTmpfsPlace = "tmpfs";
constexpr const char* kDiskPlace = "disk";
// Rows are named by these and the shape: job-flat, restore-sparse, scan.
constexpr const char* kJobRow = "job";
constexpr const char* kScanRow = "scan";
constexpr const char* kRestoreRow = "restore";
constexpr const char* kJobIdPrefix = "bench-job-";

// statfs's f_type of the file systems that a benchmark folder is likely on.
struct FileSystemName {
    unsigned long magic;
    const char* name;
};
constexpr const char* kTmpfsName = "tmpfs";
constexpr FileSystemName kFileSystems[] = {
    {0xEF53, "ext4"}, {0x01021994, kTmpfsName}, {0x58465342, "xfs"}, {0x9123683E, "btrfs"}, {0x794c7630, "overlayfs"},
};

using bench::Shape;
using bench::kShapes;

struct Options {
    double scale = 1.0;
    int rounds = kRounds;
    std::vector<std::string> only;
    std::vector<std::string> places = {kTmpfsPlace, kDiskPlace};
    std::string tmpfs = kTmpfsDir;
    std::string disk;
    std::string agent;
    std::vector<std::string> wrap;
};

std::vector<std::string> splitOn(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);)
        if (!part.empty()) out.push_back(part);
    return out;
}

// A shape at the run's scale: the one folder's files, or the folders.
Shape scaled(Shape s, double scale) {
    int& n = s.folders == 1 ? s.filesPerFolder : s.folders;
    n = std::max(1, static_cast<int>(n * scale + 0.5));
    return s;
}

long long filesOf(const Shape& s) { return static_cast<long long>(s.folders) * s.filesPerFolder; }

std::string grouped(long long n) {
    std::string s = std::to_string(n);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
    return s;
}

std::string rowName(const char* kind, const Shape& s) { return std::string(kind) + "-" + s.name; }

std::string textOf(const Shape& s) {
    const std::string files = grouped(filesOf(s)) + " files";
    if (s.folders == 1) return files + " in 1 folder";
    if (s.filesPerFolder == 1) return files + " one per folder";
    return files + " in " + grouped(s.folders) + " folders";
}

// ------------------------------------------------------------ the API server

// Answers the agent as the website does, with the rule set and job that the
// benchmark sets before each run, and keeps each job's result.
class AgentApi {
public:
    AgentApi() {
        auto on = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_.Get(".*", on);
        server_.Post(".*", on);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            std::fprintf(stderr, "cannot bind a loopback port\n");
            std::exit(2);
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~AgentApi() {
        server_.stop();
        thread_.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void serve(const Rules& rules, const JobReply& job) {
        std::lock_guard g(lock_);
        rules_ = json::encode(rules);
        job_ = json::encode(job);
    }

    std::optional<json::Value> result(const std::string& jobId) const {
        std::lock_guard g(lock_);
        auto it = results_.find(jobId);
        if (it == results_.end()) return std::nullopt;
        auto v = json::parse(it->second);
        return v ? std::optional<json::Value>(*v) : std::nullopt;
    }

    // Requests this server has no answer for, or that tell of a failure.
    std::vector<std::string> takeSurprises() {
        std::lock_guard g(lock_);
        return std::exchange(surprises_, {});
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        const std::string& p = req.path;
        const bool get = req.method == "GET";
        std::lock_guard g(lock_);
        std::string body;
        if (get && p == kRulesPath) {
            body = rules_;
        } else if (get && p == kPlanPath) {
            body = json::encode(Plan{"auto", 1, 0});
        } else if (get && p == kJobPath) {
            body = job_;
        } else if (get && p == kClientInfoPath) {
            body = json::encode(ClientInfo{});
        } else if (!get && (p == kScanPath || p == kPlanPath || p == kUndonePath)) {
            body = "{}";
        } else if (!get && p.starts_with(kJobResultPrefix) && p.ends_with(kJobResultSuffix)) {
            const std::string id = p.substr(kJobResultPrefix.size(),
                                            p.size() - kJobResultPrefix.size() - kJobResultSuffix.size());
            results_[id] = req.body;
            body = "{}";
        } else {
            surprises_.push_back(req.method + " " + p);
            res.status = p == kClientLogPath ? 200 : 404;
            res.set_content("{}", "application/json");
            return;
        }
        res.set_content(body, "application/json");
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::string rules_ = "{}", job_ = R"({"Job":null})";
    std::map<std::string, std::string> results_;
    std::vector<std::string> surprises_;
};

// ------------------------------------------------------------ processes

struct Exit {
    int status = -1;  // -1: ended by a signal, or not started
    double seconds = 0;
    double peakMiB = 0;  // the child's peak resident size, from wait4
};

// Starts the command with exactly this environment, its output into a file,
// and times it from the spawn to the reaping.
Exit runTimed(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    Exit e;
    pid_t pid = 0;
    const auto t0 = Clock::now();
    const int err = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (err != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(err));
        return e;
    }
    int status = 0;
    struct rusage use {};
    while (wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
    }
    e.seconds = seconds(t0, Clock::now());
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.peakMiB = use.ru_maxrss * 1024.0 / kMiB;
    return e;
}

std::string readAll(const std::string& path) {
    auto text = platform::readFile(path);
    return text ? *text : std::string();
}

std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const auto at = t.rfind('\n');
    return at == std::string::npos ? t : t.substr(at + 1);
}

// ------------------------------------------------------------ trees

void writeSmall(const std::string& path, const char* bytes, std::size_t n) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes, n) != static_cast<ssize_t>(n)) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    ::close(fd);
}

// Folders of a browser cache: two levels, as the deletion benchmark makes.
void makeShapeTree(const std::string& root, const Shape& s) {
    for (int d = 0; d < s.folders; ++d) {
        const std::string folder =
            s.folders == 1 ? root : root + "/" + std::to_string(d % 100) + "/" + std::to_string(d);
        fs::create_directories(folder);
        for (int f = 0; f < s.filesPerFolder; ++f)
            writeSmall(folder + "/f" + std::to_string(f) + ".tmp", kCacheBytes, sizeof kCacheBytes - 1);
    }
}

// Sparse files of random lengths, as the scan benchmark makes: a scan reads
// sizes from the listing, never contents.
void makeScanTree(const std::string& root, int folders) {
    std::mt19937 rng(7);
    for (int d = 0; d < folders; ++d) {
        const std::string folder = root + "/" + std::to_string(d / 100) + "/d" + std::to_string(d);
        fs::create_directories(folder);
        for (int f = 0; f < kScanFilesPerFolder; ++f) {
            const std::string file = folder + "/file" + std::to_string(f) + ".tmp";
            writeSmall(file, "", 0);
            if (::truncate(file.c_str(), rng() % kScanMaxFileBytes) != 0) std::exit(2);
        }
    }
}

// A cache's files were written out long before anyone cleans them; ext4
// deletes a file still waiting for its first write-back almost for free.
void writeOut(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::syncfs(fd);
        ::close(fd);
    }
}

std::atomic<long long> gCounted{0};
long long countFiles(const std::string& root) {
    gCounted = 0;
    if (!fs::exists(root)) return 0;
    (void)nftw(
        root.c_str(),
        [](const char*, const struct stat*, int kind, struct FTW*) {
            if (kind == FTW_F) ++gCounted;
            return 0;
        },
        64, FTW_PHYS);
    return gCounted;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string fileSystemOf(const std::string& dir) {
    struct statfs s {};
    if (statfs(dir.c_str(), &s) != 0) return "?";
    const auto magic = static_cast<unsigned long>(s.f_type);
    for (const FileSystemName& f : kFileSystems)
        if (f.magic == magic) return f.name;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", magic);
    return hex;
}

// ------------------------------------------------------------ one place

// A throw-away home for one agent run; its data folder holds the link to the
// benchmark's server.
struct Home {
    std::string root;
    std::vector<std::string> env;

    Home(const std::string& base, int n, const std::string& origin) : root(base + "/home-" + std::to_string(n)) {
        removeTree(root);
        const std::string data = root + "/localappdata/" + std::string(kDataFolderName);
        for (const std::string& d : {data, root + "/home", root + "/xdg", root + "/tmp"})
            if (platform::makeDirs(d, kDirMode)) std::exit(2);
        const std::string config =
            json::encode(Config{origin, std::string(build::kTokenPrefix) + kToken});
        if (platform::writeFile(data + "/" + std::string(kConfigFile), config, kFileMode)) std::exit(2);
        const char* path = std::getenv("PATH");
        env = {"LOCALAPPDATA=" + root + "/localappdata", "HOME=" + root + "/home", "XDG_DATA_HOME=" + root + "/xdg",
               "TMPDIR=" + root + "/tmp", std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    }
    std::string out() const { return root + "/out.txt"; }
};

struct Row {
    Row(std::string n, std::string w, std::string p, std::string s, double t)
        : name(std::move(n)), what(std::move(w)), program(std::move(p)), shell(std::move(s)), target(t) {}
    std::string name, what, program, shell;
    double target = 0;
    double ours = 0, theirs = 0;
    std::vector<double> oursRounds, theirsRounds, peaks, backupPeaks;
    std::string outcome;
    bool ok = true;
};

class Place {
public:
    Place(std::string label, std::string dir, const Options& o, AgentApi& api)
        : label_(std::move(label)), dir_(std::move(dir)), o_(o), api_(api),
          base_(dir_ + "/sorvel-outside-bench-" + std::to_string(platform::processId())) {
        removeTree(base_);
        fs::create_directories(base_);
    }
    ~Place() { removeTree(base_); }

    const std::string& label() const { return label_; }
    bool disk() const { return label_ == kDiskPlace; }

    Row job(const Shape& s) {
        Row r{rowName(kJobRow, s), "Whole job, " + textOf(s), "sorvel -force run",
              "du -sb T; du -sb T; find T -type f -delete; du -sb T", kJobTarget};
        const std::string ours = base_ + "/ours", theirs = base_ + "/theirs";
        const Rules rules = bench::oneCategory(ours);
        bool warm = true;
        auto oursOnce = [&] {
            makeShapeTree(ours, s);
            writeOut(ours);
            Home home(base_, ++runs_, api_.origin());
            const std::string id = kJobIdPrefix + std::to_string(runs_);
            api_.serve(rules, JobReply{Job{id, {"bench"}, std::nullopt}, Policy{}});
            const Exit e = agent(home, {"-force", "run"}, true);
            const long long left = countFiles(ours);
            const auto res = api_.result(id);
            r.outcome = (res ? (*res)["detail"].get<std::string>() : std::string("no result posted")) + "; " +
                        std::to_string(left) + " files left";
            r.ok = r.ok && e.status == 0 && left == 0 && res;
            if (!warm) {
                r.oursRounds.push_back(e.seconds);
                r.peaks.push_back(e.peakMiB);
            }
            removeTree(ours);
            removeTree(home.root);
            return e.seconds;
        };
        auto theirsOnce = [&] {
            makeShapeTree(theirs, s);
            writeOut(theirs);
            const Exit e = shell(
                "du -sb \"$0\" >/dev/null; du -sb \"$0\" >/dev/null; find \"$0\" -type f -delete; du -sb \"$0\" "
                ">/dev/null",
                {theirs});
            r.ok = r.ok && e.status == 0 && countFiles(theirs) == 0;
            if (!warm) r.theirsRounds.push_back(e.seconds);
            warm = false;
            removeTree(theirs);
            return e.seconds;
        };
        finish(r, bench::sideBySide(o_.rounds, oursOnce, theirsOnce));
        return r;
    }

    Row scan(int folders) {
        Row r{kScanRow,
              "Scan of one category, " + textOf(Shape{kScanRow, folders, kScanFilesPerFolder}),
              "sorvel -dry-run -force run", "du -sb T", kScanTarget};
        const std::string tree = base_ + "/scan";
        makeScanTree(tree, folders);
        writeOut(tree);
        // No job waits: a dry run with one would walk the tree a second time
        // to list what it would delete.
        api_.serve(bench::oneCategory(tree), JobReply{});
        bool warm = true;
        auto oursOnce = [&] {
            Home home(base_, ++runs_, api_.origin());
            const Exit e = agent(home, {"-dry-run", "-force", "run"}, true);
            r.ok = r.ok && e.status == 0;
            const std::string log = readAll(home.root + "/localappdata/" + std::string(kDataFolderName) + "/" +
                                            std::string(kLogFile));
            const auto at = log.find("scan finished");
            r.outcome = at == std::string::npos ? "no scan in the log" : log.substr(at, log.find('\n', at) - at);
            if (!warm) {
                r.oursRounds.push_back(e.seconds);
                r.peaks.push_back(e.peakMiB);
            }
            removeTree(home.root);
            return e.seconds;
        };
        auto theirsOnce = [&] {
            const Exit e = runTimed({"du", "-sb", tree}, plainEnv(), base_ + "/du.txt");
            r.ok = r.ok && e.status == 0;
            if (!warm) r.theirsRounds.push_back(e.seconds);
            warm = false;
            return e.seconds;
        };
        finish(r, bench::sideBySide(o_.rounds, oursOnce, theirsOnce));
        const std::string du = lastLine(readAll(base_ + "/du.txt"));
        r.outcome += "; du: " + du.substr(0, du.find('\t')) + " bytes";
        removeTree(tree);
        return r;
    }

    Row restore(const Shape& s) {
        Row r{rowName(kRestoreRow, s), "Restore, " + textOf(s), "sorvel restore JOB",
              disk() ? "unzip -o -q ARCHIVE -d EMPTY; sync -f EMPTY" : "unzip -o -q ARCHIVE -d EMPTY",
              kRestoreTarget};
        const std::string tree = base_ + "/ours", backups = base_ + "/backups", unzipped = base_ + "/theirs";
        const Rules rules = bench::oneCategory(tree);
        const long long files = filesOf(s);
        bool warm = true;
        auto oursOnce = [&] {
            removeTree(backups);
            makeShapeTree(tree, s);
            writeOut(tree);
            Home home(base_, ++runs_, api_.origin());
            const std::string id = kJobIdPrefix + std::to_string(runs_);
            api_.serve(rules, JobReply{Job{id, {"bench"}, std::nullopt}, Policy{backups}});
            const Exit job = agent(home, {"-force", "run"}, false);
            const auto res = api_.result(id);
            const bool undoable = res && res->contains("undoable") && (*res)["undoable"].get<bool>();
            const bool jobOk = job.status == 0 && undoable && countFiles(tree) == 0;
            r.ok = r.ok && jobOk;
            const std::string before =
                jobOk ? "" : "the job before it: " + (res ? json::dump(*res) : std::string("no result posted")) + "; ";
            const Exit e = agent(home, {"restore", id}, true);
            const long long back = countFiles(tree);
            r.outcome = before + lastLine(readAll(home.out())) + "; " + std::to_string(back) + " of " +
                        std::to_string(files) + " files back";
            r.ok = r.ok && e.status == 0 && back == files;
            if (!warm) {
                r.oursRounds.push_back(e.seconds);
                r.peaks.push_back(e.peakMiB);
                r.backupPeaks.push_back(job.peakMiB);
            }
            removeTree(tree);
            removeTree(home.root);
            return e.seconds;
        };
        auto theirsOnce = [&] {
            removeTree(unzipped);
            fs::create_directories(unzipped);
            const std::string sync = disk() ? " && sync -f \"$1\"" : "";
            const Exit e =
                shell("for a in \"$0\"/*.zip; do unzip -o -q \"$a\" -d \"$1\" || exit 1; done" + sync, {backups, unzipped});
            r.ok = r.ok && e.status == 0 && countFiles(unzipped) == files;
            if (!warm) r.theirsRounds.push_back(e.seconds);
            warm = false;
            removeTree(unzipped);
            return e.seconds;
        };
        finish(r, bench::sideBySide(o_.rounds, oursOnce, theirsOnce));
        removeTree(backups);
        return r;
    }

private:
    Exit agent(const Home& home, const std::vector<std::string>& args, bool timed) {
        std::vector<std::string> argv;
        if (timed) argv = o_.wrap;
        argv.push_back(o_.agent);
        argv.insert(argv.end(), args.begin(), args.end());
        const Exit e = runTimed(argv, home.env, home.out());
        for (const auto& s : api_.takeSurprises()) std::printf("    (the agent asked: %s)\n", s.c_str());
        return e;
    }

    Exit shell(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/sh", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTimed(argv, plainEnv(), base_ + "/shell.txt");
    }

    std::vector<std::string> plainEnv() const {
        const char* path = std::getenv("PATH");
        return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "LC_ALL=C"};
    }

    void finish(Row& r, bench::Medians m) {
        r.ours = m.ours;
        r.theirs = m.theirs;
        auto list = [](const std::vector<double>& v, const char* fmt) {
            std::string s;
            char buf[32];
            for (double x : v) {
                std::snprintf(buf, sizeof buf, fmt, x);
                s += (s.empty() ? "" : " ") + std::string(buf);
            }
            return s;
        };
        std::printf("  %-15s %s\n", r.name.c_str(), r.what.c_str());
        std::printf("    %-52s %7.3f s  (rounds %s)\n", r.program.c_str(), r.ours, list(r.oursRounds, "%.3f").c_str());
        std::printf("    %-52s %7.3f s  (rounds %s)\n", r.shell.c_str(), r.theirs,
                    list(r.theirsRounds, "%.3f").c_str());
        std::printf("    ratio %.2f (target: at most %.2f)%s; agent's peak resident %s MiB", r.ours / r.theirs, r.target,
                    r.ours / r.theirs <= r.target ? "" : " MISSED", list(r.peaks, "%.1f").c_str());
        if (!r.backupPeaks.empty()) std::printf(" (the job before it: %s MiB)", list(r.backupPeaks, "%.1f").c_str());
        std::printf("\n    %s%s\n", r.outcome.c_str(), r.ok ? "" : "  (FAILED)");
        std::fflush(stdout);
    }

    std::string label_, dir_;
    const Options& o_;
    AgentApi& api_;
    std::string base_;
    int runs_ = 0;
};

bool wanted(const Options& o, const std::string& row) {
    if (o.only.empty()) return true;
    for (const auto& w : o.only)
        if (w == row || row.starts_with(w + "-")) return true;
    return false;
}

std::string coresOfThisProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        int end = c;
        while (end + 1 < CPU_SETSIZE && CPU_ISSET(end + 1, &set)) ++end;
        out += (out.empty() ? "" : ",") + std::to_string(c) + (end > c ? "-" + std::to_string(end) : "");
        c = end;
    }
    return out + " (" + std::to_string(CPU_COUNT(&set)) + " of " + std::to_string(std::thread::hardware_concurrency()) + ")";
}

std::string loadAverage() {
    std::string s = readAll("/proc/loadavg");
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

int usage() {
    std::string rows;
    for (const char* kind : {kJobRow, kScanRow, kRestoreRow}) {
        if (kind == kScanRow) rows += std::string(" ") + kScanRow;
        else
            for (const Shape& s : kShapes) rows += " " + rowName(kind, s);
    }
    std::fprintf(stderr,
                 "usage: outside_bench [--files-scale F] [--rounds N] [--only ROW,...] [--places %s,%s]\n"
                 "                     [--tmpfs DIR] [--disk DIR] [--agent PATH] [--wrap \"COMMAND ARGS --\"]\n"
                 "rows:%s\n",
                 kTmpfsPlace, kDiskPlace, rows.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.disk = platform::tempDir();
    // Beside this program's folder: build/bench/outside_bench, build/sorvel.
    o.agent = fs::path(platform::executablePath()).parent_path().parent_path().string() + "/sorvel";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--files-scale") o.scale = std::atof(v.c_str());
        else if (a == "--rounds") o.rounds = std::atoi(v.c_str());
        else if (a == "--only") o.only = splitOn(v, ',');
        else if (a == "--places") o.places = splitOn(v, ',');
        else if (a == "--tmpfs") o.tmpfs = v;
        else if (a == "--disk") o.disk = v;
        else if (a == "--agent") o.agent = v;
        else if (a == "--wrap") o.wrap = splitOn(v, ' ');
        else return usage();
    }
    if (o.scale <= 0 || o.rounds < 1) return usage();
    if (::access(o.agent.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no agent at %s (build it, or pass --agent)\n", o.agent.c_str());
        return 2;
    }

    // Others may rebuild the agent during a long run: one build is timed
    // throughout, copied once.
    const std::string copyDir = platform::tempDir() + "/sorvel-outside-agent-" + std::to_string(platform::processId());
    const std::string built = o.agent;
    o.agent = copyDir + "/sorvel";
    std::error_code copyFailed;
    fs::create_directories(copyDir, copyFailed);
    fs::copy_file(built, o.agent, fs::copy_options::overwrite_existing, copyFailed);
    if (copyFailed) {
        std::fprintf(stderr, "cannot copy %s: %s\n", built.c_str(), copyFailed.message().c_str());
        return 2;
    }

    AgentApi api;
    std::printf("the agent %s (copied at the start) as a process, against its API on %s\n", built.c_str(),
                api.origin().c_str());
    std::printf("files scale %g, median of %d rounds after a warm-up round each, cores %s, load %s\n", o.scale,
                o.rounds, coresOfThisProcess().c_str(), loadAverage().c_str());
    std::vector<Row> rows;
    std::vector<std::string> rowPlaces;
    bool ok = true;
    for (const std::string& label : o.places) {
        const std::string dir = label == kTmpfsPlace ? o.tmpfs : label == kDiskPlace ? o.disk : "";
        if (dir.empty() || !fs::is_directory(dir)) {
            std::printf("%s: no folder %s, left out\n", label.c_str(), dir.c_str());
            continue;
        }
        const std::string type = fileSystemOf(dir);
        std::printf("%s (%s, %s)%s\n", label.c_str(), dir.c_str(), type.c_str(),
                    (label == kDiskPlace) == (type == kTmpfsName) ? "  (NOT the file system its name says)" : "");
        Place place(label, dir, o, api);
        auto add = [&](Row r) {
            ok = ok && r.ok;
            rows.push_back(std::move(r));
            rowPlaces.push_back(label);
        };
        for (const Shape& s : kShapes)
            if (wanted(o, rowName(kJobRow, s))) add(place.job(scaled(s, o.scale)));
        if (wanted(o, kScanRow))
            add(place.scan(std::max(1, static_cast<int>(kScanFolders * o.scale + 0.5))));
        for (const Shape& s : kShapes)
            if (wanted(o, rowName(kRestoreRow, s))) add(place.restore(scaled(s, o.scale)));
    }

    std::printf("\n| What | Place | Program | Shell line | Ratio (target) | Agent's peak resident |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        double peak = 0;
        for (double p : r.peaks) peak = std::max(peak, p);
        std::printf("| %s | %s | %.3f s | %.3f s | %.2f (at most %.1f)%s | %.1f MiB |\n", r.what.c_str(),
                    rowPlaces[i].c_str(), r.ours, r.theirs, r.ours / r.theirs, r.target, r.ok ? "" : " FAILED", peak);
    }
    std::printf("load at the end %s\n", loadAverage().c_str());
    removeTree(copyDir);
    return ok ? 0 : 1;
}
