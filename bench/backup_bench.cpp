// The backup of a category, 200 MiB in 1,000 files, half of the bytes random:
//   1. the archive alone (backupZip: written, flushed, read back, named)
//      against Info-ZIP's `zip -6 -q -r` and `unzip -tq` of the same tree;
//   2. a whole job with a backup folder (measure, select, back up, delete,
//      measure again: doScan, doJob, doScan) against
//      `du -sb; du -sb; zip -6 -r; unzip -t; find -type f -delete; du -sb`
//      on an identical tree.
// Both sides in one run, alternating rounds, warm cache; run it under
// `taskset -c 0-3` for the four-core figure.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cleanup/backup.h"
#include "cleanup/job.h"
#include "cleanup/scanner.h"
#include "bench/side_by_side.h"
#include "platform/platform.h"

using namespace sorvel;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr int kFiles = 1000;
constexpr std::int64_t kTotal = 200 * kMiB;
constexpr int kBackupRounds = 5;
constexpr int kJobRounds = 3;

// Every other file is random bytes; the rest is log-like text that
// compresses well. Twenty folders of fifty files.
std::int64_t makeFiles(const std::string& root) {
    std::mt19937_64 rng(11);
    const char* const words[] = {"INFO ", "request ", "GET /api/v1/items ", "200 ", "user=", "cache hit ",
                                 "WARN ", "latency_ms=", "session ", "\n"};
    const std::size_t each = static_cast<std::size_t>(kTotal / kFiles);
    std::int64_t total = 0;
    std::string s;
    for (int i = 0; i < kFiles; ++i) {
        s.clear();
        if (i % 2) {
            s.resize(each);
            for (std::size_t k = 0; k + 8 <= each; k += 8) {
                const std::uint64_t v = rng();
                std::memcpy(s.data() + k, &v, 8);
            }
        } else {
            while (s.size() < each) {
                s += words[rng() % std::size(words)];
                s += std::to_string(rng() % 100000);
            }
            s.resize(each);
        }
        const std::string path = root + "/" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".dat";
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
        total += static_cast<std::int64_t>(s.size());
    }
    return total;
}

bool shell(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", script};
    all.insert(all.end(), args.begin(), args.end());
    auto r = platform::runAndWait({"/bin/sh", all, {}, {}});
    return r && r->exitStatus == 0;
}

std::string firstLine(const std::string& program) {
    auto r = platform::runAndWait({program, {}, {}, {}});
    if (!r) return "?";
    return r->output.substr(0, r->output.find('\n'));
}

}  // namespace

int main() {
    const std::string dir = platform::tempDir() + "/sorvel-backup-bench-" + std::to_string(platform::processId());
    fs::remove_all(dir);
    // The job's lists go into a data directory of the benchmark's own.
    platform::setEnv("LOCALAPPDATA", dir + "/data");
    const std::string src = dir + "/src", theirs = dir + "/theirs.zip";
    const std::int64_t total = makeFiles(src);

    Rule rule;
    rule.id = "bench";
    rule.name = "bench";
    rule.tier = "safe";
    rule.paths = {src};
    const CandList files = candidates({}, rule);

    // ------------------------------------------------ the archive alone
    bool verified = true;
    std::int64_t archiveBytes = 0;
    auto oursOnce = [&] {
        fs::remove_all(dir + "/ours");
        const auto t0 = Clock::now();
        const BackupOutcome b = backupZip(files, dir + "/ours", "bench");
        const double s = seconds(t0, Clock::now());
        verified = verified && b.verified;
        if (b.verified) archiveBytes = static_cast<std::int64_t>(fs::file_size(b.archive));
        return s;
    };
    bool tested = true;
    auto theirsOnce = [&] {
        fs::remove(theirs);  // zip would otherwise update the archive
        const auto t0 = Clock::now();
        const bool ok = shell("cd \"$0\" && zip -6 -q -r \"$1\" . && unzip -tq \"$1\" >/dev/null", {src, theirs});
        const double s = seconds(t0, Clock::now());
        tested = tested && ok;
        return s;
    };
    const auto [x, y] = bench::sideBySide(kBackupRounds, oursOnce, theirsOnce);
    std::printf("backup of %zu files, %.1f MiB (half random), %s cores, median of %d rounds\n", files.size(),
                total / double(kMiB), firstLine("nproc").c_str(), kBackupRounds);
    std::printf("  sorvel backupZip (write, fsync, read-back, name) : %.3f s, archive %.1f MiB%s\n", x,
                archiveBytes / double(kMiB), verified ? "" : " (NOT VERIFIED)");
    std::printf("  zip -6 -q -r && unzip -tq                        : %.3f s, archive %.1f MiB%s\n", y,
                fs::file_size(theirs) / double(kMiB), tested ? "" : " (FAILED)");
    std::printf("  ratio                                            : %.2f (target: at most 0.35 on four cores)\n",
                x / y);
    std::printf("  memory bound of a backup                         : %.1f MiB\n", kBackupMemoryBound / double(kMiB));

    // ------------------------------------------------ a whole job
    const std::string tree = dir + "/tree", backups = dir + "/backups";
    Rules rules;
    rules.system = {rule};
    rules.system[0].paths = {tree};
    bool jobOk = true;
    auto fresh = [&] {
        fs::remove_all(tree);
        fs::remove_all(backups);
        fs::remove(theirs);
        jobOk = shell("cp -a \"$0\" \"$1\" && sync", {src, tree}) && jobOk;
    };
    auto jobOurs = [&] {
        fresh();
        const auto t0 = Clock::now();
        const std::vector<Item> before = doScan(rules, false, nullptr);
        const JobOutcome out = doJob(rules, {"bench"}, backups, false, false, nullptr);
        const std::vector<Item> after = doScan(rules, false, nullptr);
        const double s = seconds(t0, Clock::now());
        jobOk = jobOk && before.size() == 1 && before[0].count == kFiles && after.size() == 1 && after[0].count == 0 &&
                out.freed == total;
        if (!jobOk) std::printf("  (job: %s)\n", out.detail.c_str());
        return s;
    };
    auto jobTheirs = [&] {
        fresh();
        const auto t0 = Clock::now();
        const bool ok = shell(
            "du -sb \"$0\" >/dev/null && du -sb \"$0\" >/dev/null && zip -6 -q -r \"$1\" \"$0\" && "
            "unzip -tq \"$1\" >/dev/null && find \"$0\" -type f -delete && du -sb \"$0\" >/dev/null",
            {tree, theirs});
        const double s = seconds(t0, Clock::now());
        jobOk = jobOk && ok;
        return s;
    };
    const auto [jx, jy] = bench::sideBySide(kJobRounds, jobOurs, jobTheirs);
    std::printf("whole job with a backup folder, same tree, median of %d rounds\n", kJobRounds);
    std::printf("  sorvel doScan, doJob, doScan                     : %.3f s%s\n", jx, jobOk ? "" : " (FAILED)");
    std::printf("  du; du; zip -6 -r; unzip -t; find -delete; du    : %.3f s\n", jy);
    std::printf("  ratio                                            : %.2f (target: at most 0.35 on four cores)\n",
                jx / jy);
    fs::remove_all(dir);
    return verified && tested && jobOk ? 0 : 1;
}
