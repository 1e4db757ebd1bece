// A second process that races the job runner in the tests: it saves,
// exchanges, rewrites or holds open the files of a tree while a job works
// on them, and reports what it did, so that the test can tell whether the
// job deleted anything it must not have. Linux only, like the races.
//
//   racer save     DIR COUNT GO STOP REPORT   f<i> saved by writing a
//                                             temporary file and renaming it over
//   racer exchange A B COUNT GO STOP REPORT   A/f<i> and B/f<i> swapped in place
//   racer rewrite  DIR COUNT GO REPORT        f<i> rewritten, modification time put back
//   racer hold     DIR COUNT GO STOP REPORT   f<i> opened for writing, last first,
//                                             appended to, and held open until STOP
//   racer late     DIR COUNT MS GO REPORT     f<i> looked up, then after MS
//                                             milliseconds opened through that
//                                             lookup and appended to
//   racer movein   DIR PROT COUNT GO STOP REPORT
//                                             DIR/s<j> moved into PROT as soon as
//                                             anything is in it, j from 0; reports
//                                             what PROT/s<j> held right after
//   racer swap     A B GO STOP REPORT         A and B exchanged, again and again
//
// Each waits for the file GO before it starts and writes READY first; the
// report, one number (or name) per line, appears whole (written, then
// renamed) as the racer ends.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

void touch(const std::string& p) { std::ofstream(p) << ""; }

void waitFor(const std::string& p) {
    // Spinning, not sleeping: the race starts the moment the test says so.
    for (long i = 0; !exists(p); ++i)
        if (i % 64 == 0) sched_yield();
}

void writeReport(const std::string& path, const std::vector<std::string>& lines) {
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp);
        for (const auto& l : lines) out << l << "\n";
    }
    ::rename(temp.c_str(), path.c_str());
}

std::string file(const std::string& dir, const char* prefix, int i, const char* suffix = "") {
    return dir + "/" + prefix + std::to_string(i) + suffix;
}

void writeVersions(const std::string& dir, int count, long version) {
    for (int i = 0; i < count; ++i) std::ofstream(file(dir, ".save-", i, ".tmp")) << "version " << version << " of " << i;
}

// The first versions are written before the start, so that the race begins
// with a burst of renames, which is what races the deletion.
int save(const std::string& dir, int count, const std::string& stop, const std::string& report) {
    std::vector<long> last(count, -1);
    for (long version = 0; version == 0 || !exists(stop); ++version) {
        if (version > 0) writeVersions(dir, count, version);
        for (int i = 0; i < count; ++i)
            if (::rename(file(dir, ".save-", i, ".tmp").c_str(), file(dir, "f", i).c_str()) == 0) last[i] = version;
    }
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(std::to_string(last[i]));
    writeReport(report, lines);
    return 0;
}

int exchange(const std::string& a, const std::string& b, int count, const std::string& stop,
             const std::string& report) {
    long swaps = 0;
    while (!exists(stop))
        for (int i = 0; i < count; ++i)
            if (::renameat2(AT_FDCWD, file(a, "f", i).c_str(), AT_FDCWD, file(b, "f", i).c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
    writeReport(report, {std::to_string(swaps)});
    return 0;
}

int rewrite(const std::string& dir, int count, const std::string& report) {
    std::vector<std::string> done;
    for (int i = 0; i < count; ++i) {
        const std::string p = file(dir, "f", i);
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) continue;
        const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0) continue;
        const std::string content = "rewritten " + std::to_string(i);
        const bool wrote = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(fd, times);
        ::close(fd);
        if (wrote) done.push_back(std::to_string(i));
    }
    writeReport(report, done);
    return 0;
}

int hold(const std::string& dir, int count, const std::string& stop, const std::string& report) {
    std::vector<int> fds;
    std::vector<std::string> done;
    // From the last file to the first, one every 200 us, so that the
    // deletion, which starts at the first, meets the writer on its way
    // rather than finding every file already open.
    const struct timespec pace = {0, 200'000};
    for (int i = count - 1; i >= 0; --i) {
        ::nanosleep(&pace, nullptr);
        const int fd = ::open(file(dir, "f", i).c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) continue;
        if (::write(fd, " appended", 9) == 9) done.push_back(std::to_string(i));
        fds.push_back(fd);
    }
    waitFor(stop);
    for (int fd : fds) ::close(fd);
    writeReport(report, done);
    return 0;
}

// Writers held up between finding a file and opening it, one per file: each
// open goes to the file found, wherever its name has gone since. Reports,
// for each file written, its number and how long its writer stood between
// the two, in microseconds, never less than it really stood: the clock is
// read before the lookup and after the open has returned, so that whatever
// held the writer up on its way (the scheduler, a lock, a stalled virtual
// processor) is counted. An open that waits for a lease counts long too;
// the hold race judges those.
int late(const std::string& dir, int count, int delayMs, const std::string& report) {
    using Clock = std::chrono::steady_clock;
    struct Writer {
        int index, pathFd;
        Clock::time_point found;
        long stoodUs = 0;
        bool wrote = false;
    };
    std::vector<Writer> writers;
    for (int i = 0; i < count; ++i) {
        const auto before = Clock::now();
        const int fd = ::open(file(dir, "f", i).c_str(), O_PATH);
        if (fd >= 0) writers.push_back({i, fd, before});
    }
    const struct timespec delay = {delayMs / 1000, (delayMs % 1000) * 1000000L};
    ::nanosleep(&delay, nullptr);
    std::vector<std::thread> threads;
    for (Writer& w : writers) {
        threads.emplace_back([&w] {
            const std::string self = "/proc/self/fd/" + std::to_string(w.pathFd);
            const int fd = ::open(self.c_str(), O_WRONLY | O_APPEND);
            w.stoodUs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - w.found).count());
            if (fd < 0) return;
            w.wrote = ::write(fd, " late", 5) == 5;
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> done;
    for (const Writer& w : writers) {
        if (w.wrote) done.push_back(std::to_string(w.index) + " " + std::to_string(w.stoodUs));
        ::close(w.pathFd);
    }
    writeReport(report, done);
    return 0;
}

bool holdsAnything(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool any = false;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            any = true;
            break;
        }
    }
    ::closedir(d);
    return any;
}

// Folders moved away while a restore fills them: the first entry of each is
// the sign that the restore is at work there. The report names each folder
// moved, s<j>, and each entry it held right after the move, s<j>/NAME; the
// test takes any other entry under PROT for one written after the move.
int moveIn(const std::string& dir, const std::string& prot, int count, const std::string& stop,
           const std::string& report) {
    std::vector<std::string> lines;
    for (int j = 0; j < count; ++j) {
        const std::string name = "s" + std::to_string(j);
        const std::string from = dir + "/" + name, to = prot + "/" + name;
        for (long i = 0; !holdsAnything(from); ++i) {
            if (i % 64 == 0 && exists(stop)) {
                writeReport(report, lines);
                return 0;
            }
        }
        if (::rename(from.c_str(), to.c_str()) != 0) continue;
        lines.push_back(name);
        if (DIR* d = ::opendir(to.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    lines.push_back(name + "/" + e->d_name);
            ::closedir(d);
        }
    }
    waitFor(stop);
    writeReport(report, lines);
    return 0;
}

int swap(const std::string& a, const std::string& b, const std::string& stop, const std::string& report) {
    long swaps = 0;
    for (long i = 0; i % 64 != 0 || !exists(stop); ++i)
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    writeReport(report, {std::to_string(swaps)});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    auto start = [&](const std::string& go, const std::string& ready) {
        touch(ready);
        waitFor(go);
    };
    // The READY file is the GO file's name with ".ready".
    if (mode == "save" && argc == 7) {
        writeVersions(arg(2), std::atoi(argv[3]), 0);
        start(arg(4), arg(4) + ".ready");
        return save(arg(2), std::atoi(argv[3]), arg(5), arg(6));
    }
    if (mode == "exchange" && argc == 8) {
        start(arg(5), arg(5) + ".ready");
        return exchange(arg(2), arg(3), std::atoi(argv[4]), arg(6), arg(7));
    }
    if (mode == "rewrite" && argc == 6) {
        start(arg(4), arg(4) + ".ready");
        return rewrite(arg(2), std::atoi(argv[3]), arg(5));
    }
    if (mode == "hold" && argc == 7) {
        start(arg(4), arg(4) + ".ready");
        return hold(arg(2), std::atoi(argv[3]), arg(5), arg(6));
    }
    if (mode == "late" && argc == 7) {
        start(arg(5), arg(5) + ".ready");
        return late(arg(2), std::atoi(argv[3]), std::atoi(argv[4]), arg(6));
    }
    if (mode == "movein" && argc == 8) {
        start(arg(5), arg(5) + ".ready");
        return moveIn(arg(2), arg(3), std::atoi(argv[4]), arg(6), arg(7));
    }
    if (mode == "swap" && argc == 7) {
        start(arg(4), arg(4) + ".ready");
        return swap(arg(2), arg(3), arg(5), arg(6));
    }
    std::fprintf(stderr, "racer: unknown mode or wrong arguments\n");
    return 2;
}
