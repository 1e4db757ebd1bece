// The job runner's deletion against `rm -rf`, on three cache-like shapes,
// each timed on an identical tree in the same run (alternating rounds,
// compared by median), on tmpfs and on the disk:
//
//   flat     100,000 files in one folder
//   cache    100,000 files in 10,000 folders, like a browser cache
//   sparse   20,000 files, one per folder
//
// Each tree is written out to the disk before it is timed, as a real
// cache is. For each shape also the whole job as the agent runs it (measure, select,
// delete, measure again: doScan, doJob, doScan) against
// `du -sb; du -sb; find TREE -type f -delete; du -sb`.
//
//   delete_bench                 every shape, tmpfs (/dev/shm) and TMPDIR
//   delete_bench SHAPE... PLACE  only these shapes (flat, cache, sparse), only
//                                this place (tmpfs, disk)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/one_category.h"
#include "bench/shapes.h"
#include "bench/side_by_side.h"
#include "cleanup/deletion.h"
#include "cleanup/job.h"
#include "cleanup/scanner.h"
#include "platform/platform.h"

using namespace sorvel;
namespace fs = std::filesystem;
using bench::Clock;
using bench::oneCategory;
using bench::seconds;

namespace {

constexpr int kRounds = 3;

using bench::Shape;
using bench::kShapes;

// Folders of a browser cache: two levels of hex-named folders.
void makeTree(const std::string& root, const Shape& s) {
    for (int d = 0; d < s.folders; ++d) {
        const std::string folder = s.folders == 1 ? root
                                                  : root + "/" + std::to_string(d % 100) + "/" + std::to_string(d);
        fs::create_directories(folder);
        for (int f = 0; f < s.filesPerFolder; ++f) std::ofstream(folder + "/f" + std::to_string(f) + ".tmp") << "cache";
    }
}

void shell(const std::string& script) { (void)platform::runAndWait({"/bin/sh", {"-c", script}, {}, {}}); }

// A cache's files were written out long ago. Files still waiting for their
// first write-back cost ext4 almost nothing to delete (no blocks yet to give
// back): timed that way, both sides measure the page cache, not the disk.
void makeWrittenTree(const std::string& root, const Shape& s) {
    makeTree(root, s);
    shell("sync -f '" + root + "'");
}

void benchShape(const std::string& base, const Shape& s) {
    const std::string ours = base + "/ours", theirs = base + "/theirs";
    const Rules rules = oneCategory(ours);
    const double files = double(s.folders) * s.filesPerFolder;
    std::size_t removed = 0;

    // The deletion alone: making and walking the tree are set-up.
    auto deleteOurs = [&] {
        makeWrittenTree(ours, s);
        const CandList cands = candidates({}, rules.system[0]);
        const auto t0 = Clock::now();
        removed = static_cast<std::size_t>(removeFiles({}, cands).removed);
        const double t = seconds(t0, Clock::now());
        fs::remove_all(ours);
        return t;
    };
    auto deleteTheirs = [&] {
        makeWrittenTree(theirs, s);
        const auto t0 = Clock::now();
        shell("rm -rf '" + theirs + "'");
        return seconds(t0, Clock::now());
    };
    const auto del = bench::sideBySide(kRounds, deleteOurs, deleteTheirs);
    std::printf("  %-7s deletion  : sorvel %.3f s (%zu of %.0f removed), rm -rf %.3f s: %.2fx\n", s.name, del.ours,
                removed, files, del.theirs, del.ours / del.theirs);

    std::string detail;
    // Where the whole job's time goes, in its last round: scan, job, scan.
    double parts[3] = {};
    auto jobOurs = [&] {
        makeWrittenTree(ours, s);
        const auto t0 = Clock::now();
        (void)doScan(rules, false, nullptr);
        const auto t1 = Clock::now();
        detail = doJob(rules, {"bench"}, "", false, false, nullptr).detail;
        const auto t2 = Clock::now();
        (void)doScan(rules, false, nullptr);
        const auto t3 = Clock::now();
        parts[0] = seconds(t0, t1);
        parts[1] = seconds(t1, t2);
        parts[2] = seconds(t2, t3);
        fs::remove_all(ours);
        return seconds(t0, t3);
    };
    auto jobTheirs = [&] {
        makeWrittenTree(theirs, s);
        const std::string q = "'" + theirs + "'";
        const auto t0 = Clock::now();
        shell("du -sb " + q + " >/dev/null; du -sb " + q + " >/dev/null; find " + q + " -type f -delete; du -sb " + q +
              " >/dev/null");
        const double t = seconds(t0, Clock::now());
        fs::remove_all(theirs);
        return t;
    };
    const auto job = bench::sideBySide(kRounds, jobOurs, jobTheirs);
    std::printf("  %-7s whole job : sorvel %.3f s (%s), du+du+find+du %.3f s: %.2fx\n", s.name, job.ours,
                detail.c_str(), job.theirs, job.ours / job.theirs);
    std::printf("  %-7s             last round: scan %.3f s, job %.3f s, scan %.3f s\n", "", parts[0], parts[1],
                parts[2]);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const Shape*> shapes;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "tmpfs") == 0 || std::strcmp(argv[i], "disk") == 0) only = argv[i];
        for (const Shape& s : kShapes)
            if (std::strcmp(argv[i], s.name) == 0) shapes.push_back(&s);
    }
    if (shapes.empty())
        for (const Shape& s : kShapes) shapes.push_back(&s);

    std::vector<std::pair<std::string, std::string>> places;
    if (fs::is_directory("/dev/shm")) places.emplace_back("tmpfs", "/dev/shm");
    places.emplace_back("disk", platform::tempDir());
    for (const auto& [label, dir] : places) {
        if (!only.empty() && label != only) continue;
        const std::string base = dir + "/sorvel-delete-bench-" + std::to_string(platform::processId());
        fs::remove_all(base);
        std::printf("%s (%s), median of %d rounds\n", label.c_str(), dir.c_str(), kRounds);
        for (const Shape* s : shapes) benchShape(base, *s);
        std::fflush(stdout);
        fs::remove_all(base);
    }
    return 0;
}
