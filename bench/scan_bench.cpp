// The scan of one category over a generated tree, side by side with
// `du -sb` on the same tree in the same run, warm cache; then the peak
// resident memory of a scan at 100,000 and 1,000,000 files, each measured in
// a child process of its own so that one cannot inherit the other's peak.
//
//   scan_bench                  everything (needs about 1 GB of inodes' worth of disk)
//   scan_bench --speed-only     only the comparison with du
//   scan_bench --child MODE DIR (internal) scans DIR once and prints its peak
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cleanup/scanner.h"
#include "bench/one_category.h"
#include "bench/side_by_side.h"
#include "platform/platform.h"

using namespace sorvel;
namespace fs = std::filesystem;
using bench::Clock;
using bench::oneCategory;
using bench::seconds;

namespace {

constexpr int kFilesPerFolder = 100;
constexpr int kSpeedFolders = 2000;  // 200,000 files
constexpr int kRounds = 7;
constexpr std::int64_t kMemorySizes[] = {100000, 1000000};

// Folders [from, to) of 100 files each, sparse files of random lengths: the
// scan reads sizes from the listing, never contents.
void growTree(const std::string& root, int from, int to) {
    std::mt19937 rng(static_cast<unsigned>(from));
    for (int d = from; d < to; ++d) {
        const std::string folder = root + "/" + std::to_string(d / 100) + "/d" + std::to_string(d);
        fs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const std::string file = folder + "/file" + std::to_string(f) + ".tmp";
            std::ofstream(file).close();
            fs::resize_file(file, rng() % 65536);
        }
    }
}

// In the child: one scan (or the job's list, for contrast) and its peak.
int child(const std::string& mode, const std::string& root) {
    const std::int64_t before = platform::peakResidentBytes();
    std::int64_t files = 0;
    if (mode == "scan") {
        files = doScan(oneCategory(root), false, nullptr).at(0).count;
    } else {
        files = static_cast<std::int64_t>(candidates({}, oneCategory(root).system[0]).size());
    }
    std::printf("%lld %lld %lld\n", static_cast<long long>(files), static_cast<long long>(before),
                static_cast<long long>(platform::peakResidentBytes()));
    return 0;
}

struct Peak {
    long long files = 0, before = 0, peak = 0;
};

Peak peakOf(const std::string& mode, const std::string& root) {
    auto r = platform::runAndWait({platform::executablePath(), {"--child", mode, root}, {}, {}});
    Peak p;
    if (!r || r->exitStatus != 0 || std::sscanf(r->output.c_str(), "%lld %lld %lld", &p.files, &p.before, &p.peak) != 3)
        std::fprintf(stderr, "child %s failed\n", mode.c_str());
    return p;
}

void speed(const std::string& root) {
    const Rules rules = oneCategory(root);
    std::int64_t bytes = 0, count = 0;
    std::string duBytes;
    auto scanOnce = [&] {
        const auto t0 = Clock::now();
        const Item item = doScan(rules, false, nullptr).at(0);
        const auto t1 = Clock::now();
        bytes = item.bytes;
        count = item.count;
        return seconds(t0, t1);
    };
    auto duOnce = [&] {
        const auto t0 = Clock::now();
        auto r = platform::runAndWait({"du", {"-sb", root}, {}, {}});
        const auto t1 = Clock::now();
        if (!r || r->exitStatus != 0) std::fprintf(stderr, "du failed\n");
        else duBytes = r->output.substr(0, r->output.find('\t'));
        return seconds(t0, t1);
    };
    const auto [a, b] = bench::sideBySide(kRounds, scanOnce, duOnce);
    std::printf("scan of one category: %lld files in %d folders, warm cache, median of %d rounds\n",
                static_cast<long long>(count), kSpeedFolders, kRounds);
    std::printf("  sorvel doScan : %.3f s  (%lld bytes in files)\n", a, static_cast<long long>(bytes));
    std::printf("  du -sb        : %.3f s  (%s bytes, folders included)\n", b, duBytes.c_str());
    std::printf("  ratio         : %.2f (target: at most 1.20)\n", a / b);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
    const bool speedOnly = argc == 2 && std::strcmp(argv[1], "--speed-only") == 0;

    const std::string root = platform::tempDir() + "/sorvel-scan-bench-" + std::to_string(platform::processId());
    fs::remove_all(root);
    int folders = 0;
    std::vector<Peak> peaks[2];
    auto grow = [&](std::int64_t files) {
        const int want = static_cast<int>(files / kFilesPerFolder);
        growTree(root, folders, want);
        folders = want;
    };

    if (!speedOnly) {
        grow(kMemorySizes[0]);
        peaks[0] = {peakOf("scan", root), peakOf("list", root)};
    }
    grow(static_cast<std::int64_t>(kSpeedFolders) * kFilesPerFolder);
    speed(root);
    if (!speedOnly) {
        grow(kMemorySizes[1]);
        peaks[1] = {peakOf("scan", root), peakOf("list", root)};
        std::printf("peak resident memory of one process (before the scan -> after it)\n");
        for (int i = 0; i < 2; ++i) {
            const Peak& s = peaks[i][0];
            const Peak& l = peaks[i][1];
            std::printf("  %8lld files: doScan %.1f -> %.1f MiB; candidates list (the job's) %.1f -> %.1f MiB\n",
                        s.files, s.before / 1048576.0, s.peak / 1048576.0, l.before / 1048576.0, l.peak / 1048576.0);
        }
        std::printf("  doScan growth from %lld to %lld files: %+.1f MiB (target: flat)\n", peaks[0][0].files,
                    peaks[1][0].files, (peaks[1][0].peak - peaks[0][0].peak) / 1048576.0);
    }
    fs::remove_all(root);
    return 0;
}
