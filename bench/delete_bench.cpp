// The job runner's deletion: 100,000 small files in 100 folders, selected
// by the walk and then deleted one by one the way a job deletes them
// (removeFiles: each file checked, held and deleted only while it is the file
// selected), side by side with `rm -rf` of a copy of the same tree, in the
// same run. Prints files per second.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "cleanup/backup.h"
#include "cleanup/deletion.h"
#include "cleanup/job.h"
#include "cleanup/scanner.h"
#include "platform/platform.h"

using namespace sorvel;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kRounds = 3;

void makeTree(const std::string& root) {
    for (int d = 0; d < kFolders; ++d) {
        const std::string folder = root + "/d" + std::to_string(d);
        fs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder + "/f" + std::to_string(f) + ".tmp") << "cache";
    }
}

}  // namespace

int main() {
    const std::string dir = platform::tempDir() + "/sorvel-delete-bench-" + std::to_string(platform::processId());
    fs::remove_all(dir);
    Rule rule;
    rule.id = "bench";
    rule.paths = {dir + "/ours"};
    std::size_t removed = 0;
    // Only the deletion counts: making and walking the tree are set-up.
    auto oursOnce = [&] {
        makeTree(dir + "/ours");
        const std::vector<Cand> files = candidates({}, rule);
        const auto t0 = Clock::now();
        removed = static_cast<std::size_t>(removeFiles({}, files).removed);
        const double s = seconds(t0, Clock::now());
        fs::remove_all(dir + "/ours");
        return s;
    };
    auto theirsOnce = [&] {
        makeTree(dir + "/theirs");
        const auto t0 = Clock::now();
        (void)platform::runAndWait({"rm", {"-rf", dir + "/theirs"}, {}, {}});
        return seconds(t0, Clock::now());
    };
    const auto [x, y] = bench::sideBySide(kRounds, oursOnce, theirsOnce);
    const double files = double(kFolders) * kFilesPerFolder;
    std::printf("deletion of %.0f small files in %d folders, median of %d rounds\n", files, kFolders, kRounds);
    std::printf("  sorvel removeFiles : %.3f s, %.0f files/s (%zu removed)\n", x, files / x, removed);
    std::printf("  rm -rf             : %.3f s, %.0f files/s\n", y, files / y);
    fs::remove_all(dir);
    return removed == static_cast<std::size_t>(files) ? 0 : 1;
}
