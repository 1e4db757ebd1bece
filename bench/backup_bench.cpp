// The backup of a category: 200 MB of mixed files written into a zip
// archive and read back in full (backupZip), side by side with Info-ZIP's
// `zip -6 -q` writing the same files and `unzip -tq` testing them, in the
// same run, warm cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cleanup/backup.h"
#include "cleanup/deletion.h"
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
constexpr int kRounds = 5;

// What a cache folder holds: logs and text that compress well, media and
// archives that do not, and many small files.
std::int64_t makeFiles(const std::string& root) {
    std::mt19937_64 rng(11);
    const char* const words[] = {"INFO ", "request ", "GET /api/v1/items ", "200 ", "user=", "cache hit ",
                                 "WARN ", "latency_ms=", "session ", "\n"};
    auto text = [&](std::size_t n) {
        std::string s;
        s.reserve(n + 32);
        while (s.size() < n) {
            s += words[rng() % std::size(words)];
            s += std::to_string(rng() % 100000);
        }
        s.resize(n);
        return s;
    };
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    };
    std::int64_t total = 0;
    auto put = [&](const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        total += static_cast<std::int64_t>(content.size());
    };
    for (int i = 0; i < 8; ++i) put(root + "/logs/big" + std::to_string(i) + ".log", text(10 * kMiB));    // 80 MiB
    for (int i = 0; i < 8; ++i) put(root + "/media/clip" + std::to_string(i) + ".bin", noise(10 * kMiB));  // 80 MiB
    for (int i = 0; i < 1000; ++i)  // 40 MiB in small files, half of them compressible
        put(root + "/small/" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".dat",
            i % 2 ? text(40 * 1024) : noise(40 * 1024));
    return total;
}

}  // namespace

int main() {
    const std::string dir = platform::tempDir() + "/sorvel-backup-bench-" + std::to_string(platform::processId());
    fs::remove_all(dir);
    const std::string src = dir + "/src", ours = dir + "/ours.zip", theirs = dir + "/theirs.zip";
    const std::int64_t total = makeFiles(src);

    Rule rule;
    rule.id = "bench";
    rule.paths = {src};
    const std::vector<Cand> files = candidates({}, rule);

    bool verified = true;
    auto oursOnce = [&] {
        const auto t0 = Clock::now();
        verified = backupZip(files, ours).verified && verified;
        return seconds(t0, Clock::now());
    };
    bool tested = true;
    auto theirsOnce = [&] {
        fs::remove(theirs);  // zip would otherwise update the archive
        const auto t0 = Clock::now();
        auto z = platform::runAndWait({"/bin/sh", {"-c", "cd \"$0\" && zip -6 -q -r \"$1\" . && unzip -tq \"$1\"", src, theirs}, {}, {}});
        const double s = seconds(t0, Clock::now());
        tested = tested && z && z->exitStatus == 0;
        return s;
    };
    const auto [x, y] = bench::sideBySide(kRounds, oursOnce, theirsOnce);
    std::printf("backup of %zu files, %.1f MiB, median of %d rounds\n", files.size(), total / double(kMiB), kRounds);
    std::printf("  sorvel backupZip (write + read-back)  : %.3f s, archive %.1f MiB%s\n", x,
                fs::file_size(ours) / double(kMiB), verified ? "" : " (NOT VERIFIED)");
    std::printf("  zip -6 -q -r && unzip -tq             : %.3f s, archive %.1f MiB%s\n", y,
                fs::file_size(theirs) / double(kMiB), tested ? "" : " (FAILED)");
    std::printf("  ratio                                 : %.2f (target: at most 1.20)\n", x / y);
    fs::remove_all(dir);
    return verified && tested ? 0 : 1;
}
