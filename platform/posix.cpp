// The Linux implementation of the platform layer's identity, files, processes
// and desktop actions.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/faults.h"
#include "platform/platform.h"

// Backs the platform layer with Linux system calls: it looks up who and where the process is,
// reads and replaces files, and starts other programs. Failures come back as error values built
// from errno, and several file steps first ask a fault hook whether to fail on purpose. The launch
// functions share one path: find the program, build argument and environment arrays, then spawn or
// fork. A replacement for the C++ runtime's throw entry notes each thread's latest throw, so that
// its stack can be described afterwards.
extern char** environ;

namespace sorvel::platform {
namespace {

// Writing into a pipe whose reader has gone must be an error, not the end of
// the process; and local time needs the zone loaded once.
const bool initialised = [] {
    ::signal(SIGPIPE, SIG_IGN);
    ::tzset();
    // The value itself carries nothing; a constant needs an initialiser, and that makes the lambda
    // run during static initialisation.
    return true;
}();

// The code comes in as an argument instead of being read from errno here, because cleanup calls
// may have changed errno by then and posix_spawn returns its code directly. A full disk and an
// exceeded quota become their own kind of error, so callers can tell them from other failures.
Error sysError(const std::string& what, int err) {
    if (err == ENOSPC || err == EDQUOT) return Error::noSpace(what + ": " + std::strerror(err));
    return Error::plain(what + ": " + std::strerror(err));
}

}  // namespace

// Turns the fault chosen for this step and path into real behaviour. An empty result means the
// caller goes on with the real operation; an error must be returned as if the system call had
// failed.
MaybeError injected(std::string_view step, const std::string& path) {
    switch (faults::at(step, path)) {
        case faults::Fault::None: return {};
        // SIGKILL cannot be caught, so no destructor or flush runs, as in a sudden death. The
        // pause loop keeps this thread from going on before the signal takes effect.
        case faults::Fault::Kill: ::kill(::getpid(), SIGKILL); for (;;) ::pause();
        // The process halts here until something sends SIGCONT, then carries on with the step as
        // if there had been no fault.
        case faults::Fault::Stop: ::raise(SIGSTOP); return {};
        case faults::Fault::NoSpace: return sysError(std::string(step) + " " + path, ENOSPC);
        case faults::Fault::Fail: break;
    }
    return sysError(std::string(step) + " " + path, EIO);
}

namespace {


// Returns false with errno still set by the failed write, so a caller must read errno before
// making another call. Empty data succeeds without a write.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data: if 60 of 100 bytes go out, the view shrinks to
        // the last 40 and the loop sends those.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The environment of a child: ours, with the launch's values set over it.
struct ChildEnv {
    // Owns the bytes that the pointers refer to, so this object must stay alive and unmoved until
    // the child has been started.
    std::vector<std::string> storage;
    std::vector<char*> pointers;

    explicit ChildEnv(const std::vector<std::pair<std::string, std::string>>& overrides) {
        // Entries are compared by the whole name before the equals sign, so an override of PATH
        // drops PATH=/bin but keeps PATHS=x. The null test covers an environment that has been
        // cleared entirely.
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            bool replaced = false;
            for (const auto& [k, v] : overrides)
                if (entry.substr(0, entry.find('=')) == k) replaced = true;
            if (!replaced) storage.emplace_back(entry);
        }
        for (const auto& [k, v] : overrides) storage.push_back(k + "=" + v);
        // Pointers are taken only once storage is complete. Adding a string later could move the
        // others, and short strings keep their characters inside the object, so earlier pointers
        // would dangle.
        for (auto& s : storage) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

// Follows the same storage and pointer rule as ChildEnv. The resolved program path becomes
// argument zero, and the closing null ends the list for exec.
struct ChildArgv {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    ChildArgv(const std::string& program, const std::vector<std::string>& args) {
        storage.push_back(program);
        storage.insert(storage.end(), args.begin(), args.end());
        for (auto& s : storage) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

// Needed because posix_spawn and execve do not search PATH. A name with a slash passes through
// unchecked, and a bad one shows up when the start fails. The search uses this process's PATH,
// even if the launch sets another for the child.
Result<std::string> resolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    std::string found = findOnPath(program);
    if (found.empty()) return Error::plain("could not start " + program + ": not found on PATH");
    return found;
}

}  // namespace

// ------------------------------------------------------------------ identity

std::string_view systemName() { return "linux"; }

std::string_view processorName() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#else
    return "unknown";
#endif
}

std::string getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // An unset variable and one set to nothing both give an empty string, so callers cannot tell
    // them apart.
    return v ? std::string(v) : std::string();
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

// HOME wins when it is set and not empty; otherwise the password database is asked about the
// effective user. The entry's strings live in buf, so the folder is copied into the result before
// buf goes away. Empty means neither source had an answer.
std::string homeDir() {
    std::string home = getEnv("HOME");
    if (!home.empty()) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string tempDir() {
    std::string t = getEnv("TMPDIR");
    return t.empty() ? std::string("/tmp") : t;
}

std::string computerName() {
    char buf[256] = {};
    // The zeroed buffer and the size one short of it guarantee a closing zero, even if a long name
    // is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string executablePath() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink adds no closing zero and cuts long targets silently. A result that fills the buffer
    // may be cut, so it counts as unknown instead of giving a wrong path.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::int64_t processId() { return ::getpid(); }

bool isAdmin() { return ::geteuid() == 0; }

std::vector<std::string> programArguments(int argc, char** argv) {
    // Drops the program's own name: argc 3 gives argv[1] and argv[2]. With argc 0 both ends are
    // argv, so the range is empty instead of running backwards.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void useParentConsole() {}

// --------------------------------------------------------------------- paths

char pathSeparator() { return '/'; }

std::string joinPath(std::string_view base, std::string_view name) {
    std::string joined;
    if (base.empty()) joined = name;
    else if (name.empty()) joined = base;
    else joined = std::string(base) + "/" + std::string(name);
    // Two empty parts stay empty here, because cleanLexically would turn them into a dot.
    // Otherwise the result is cleaned as text only: /a/b with ../c gives /a/c, without looking at
    // links on disk.
    if (joined.empty()) return joined;

    return cleanLexically(joined, '/');
}

// ---------------------------------------------------------------------- time

CivilTime localTime(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    // The C fields count years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// --------------------------------------------------------------------- files

MaybeError makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return Error::plain("mkdir: empty path");
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error::plain("mkdir " + path + ": not a folder");
    }
    auto slash = path.find_last_of('/');
    // Position 0 is the root's slash, so recursion stops there, and a plain relative name has no
    // parent to make.
    if (slash != std::string::npos && slash > 0) {
        if (auto err = makeDirs(path.substr(0, slash), mode)) return err;
    }
    // EEXIST is accepted because another process may have made the folder since the stat, and
    // because /a/b/ has /a/b made by the recursive call just before.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return sysError("mkdir " + path, errno);
    return {};
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open " + path, errno);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which could overwrite errno.
            int e = errno;
            ::close(fd);
            return sysError("read " + path, e);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

MaybeError writeFile(const std::string& path, std::string_view data, unsigned mode) {
    if (auto err = injected(faults::kWrite, path)) return err;
    // Written whole beside the target, then renamed over it: a reader sees
    // the old file or the new one, and a failed write leaves the old intact.
    static std::atomic<unsigned> serial{0};
    // The process id keeps processes apart and the atomic counter keeps threads and repeated calls
    // apart. The temporary file sits in the target's folder because rename cannot cross file
    // systems.
    const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return sysError("open " + path, errno);
    ::fchmod(fd, static_cast<mode_t>(mode));  // whatever the umask
    // Takes the error code as a value because unlink may change errno. Messages name the target,
    // not the temporary file.
    auto fail = [&](const char* what, int e) {
        ::unlink(temp.c_str());
        return sysError(what + (" " + path), e);
    };
    if (!writeAll(fd, data)) {
        const int e = errno;
        ::close(fd);
        return fail("write", e);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the target's
    // name pointing at a file whose contents were never stored.
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return fail("write", e);
    }
    if (::close(fd) != 0) return fail("close", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("write", errno);
    return {};
}

// O_EXCL makes the existence check and the creation one step, so an existing file is an error and
// is left untouched. A path with an embedded zero byte is refused, since c_str would cut it short
// and name a different file.
MaybeError createNewFile(const std::string& path, unsigned mode) {
    if (path.empty() || path.find('\0') != std::string::npos) return Error::plain("create: bad path");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return sysError("create " + path, errno);
    ::fchmod(fd, static_cast<mode_t>(mode));  // whatever the umask
    if (::close(fd) != 0) return sysError("create " + path, errno);
    return {};
}

MaybeError removeFile(const std::string& path) {
    if (auto err = injected(faults::kRemove, path)) return err;
    if (::unlink(path.c_str()) != 0) return sysError("remove " + path, errno);
    return {};
}

// Replaces an existing file at the new name in one step. Both names must be on the same file
// system. The fault hook is asked about the old name.
MaybeError renameFile(const std::string& from, const std::string& to) {
    if (auto err = injected(faults::kRename, from)) return err;
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename " + from + " " + to, errno);
    return {};
}

// The result keeps three outcomes apart: whether the old program was kept, whether the new one
// failed to take its place, and whether it is in place but not confirmed on disk. A failure to
// keep the old one does not stop the swap.
ProgramSwap replaceProgram(const std::string& fresh, const std::string& target, const std::string& old) {
    ProgramSwap swap;
    // A second name costs no space and leaves the program where it is; any
    // earlier file of that name is the program before the last update. A
    // folder in that place stays, and the old one is then not kept: the new
    // one still goes into place.
    (void)::unlink(old.c_str());
    swap.oldKept = !injected(faults::kLink, old) && ::link(target.c_str(), old.c_str()) == 0;
    // The one step that changes what the path names: before it the old
    // program, after it the new one, never neither.
    if ((swap.notInPlace = renameFile(fresh, target))) return swap;
    const auto slash = target.find_last_of('/');
    // A rename changes the folder, so the folder is what must be synced: /opt/app gives /opt, /app
    // gives /, and app gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    if ((swap.notOnDisk = injected(faults::kSyncDir, folder))) return swap;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        swap.notOnDisk = sysError("open " + folder, errno);
        return swap;
    }
    if (::fsync(fd) != 0) swap.notOnDisk = sysError("sync " + folder, errno);
    ::close(fd);
    return swap;
}

MaybeError setMode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return sysError("chmod " + path, errno);
    return {};
}

Result<std::int64_t> fileSize(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return sysError("stat " + path, errno);
    return static_cast<std::int64_t>(st.st_size);
}

// A handle of -1 means the object owns nothing. Moving resets the source to that, so the
// descriptor is closed by one owner only.
AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
    if (this != &o) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = o.handle_;
        path_ = std::move(o.path_);
        o.handle_ = -1;
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<AppendFile> AppendFile::open(const std::string& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return sysError("open " + path, errno);
    AppendFile file(fd);
    file.path_ = path;
    return file;
}

// Unlike open, this empties an existing file and sets its mode whatever the umask. O_NOFOLLOW
// refuses a path whose last part is a symbolic link.
Result<AppendFile> AppendFile::create(const std::string& path, unsigned mode) {
    if (auto err = injected(faults::kCreate, path)) return *err;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd < 0) return sysError("create " + path, errno);
    ::fchmod(fd, static_cast<mode_t>(mode));
    AppendFile file(fd);
    file.path_ = path;
    return file;
}

MaybeError AppendFile::finish() {
    if (handle_ < 0) return Error::plain("close: not open");
    const int fd = static_cast<int>(handle_);
    // Given up before any step can fail, so the destructor will not close the descriptor a second
    // time. A second finish reports that the file is not open.
    handle_ = -1;
    MaybeError failed = injected(faults::kSync, path_);
    if (!failed && ::fsync(fd) != 0) failed = sysError("sync " + path_, errno);
    if (!failed) failed = injected(faults::kClose, path_);
    // Close runs even after an earlier failure, so the descriptor is not leaked, while the first
    // error is the one reported.
    if (::close(fd) != 0 && !failed) failed = sysError("close " + path_, errno);
    return failed;
}

MaybeError AppendFile::append(std::string_view data) {
    if (auto err = injected(faults::kWrite, path_)) return err;
    // One write call, so that lines of several processes never interleave.
    ssize_t n;
    do {
        n = ::write(static_cast<int>(handle_), data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return sysError("write " + path_, errno);
    // The rest is not sent with a second write, because another process's line could land between
    // the two pieces.
    if (static_cast<std::size_t>(n) != data.size()) return Error::plain("write: short write");
    return {};
}

// ----------------------------------------------------------------- processes

std::string findOnPath(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    std::string path = getEnv("PATH");
    std::size_t i = 0;
    // The bound includes the end, so a trailing empty entry counts. An empty entry means the
    // current folder: /bin::/usr/bin tries /bin, then the current folder, then /usr/bin. An unset
    // PATH gives one empty entry.
    while (i <= path.size()) {
        std::size_t j = path.find(':', i);
        if (j == std::string::npos) j = path.size();
        std::string dir = path.substr(i, j - i);
        i = j + 1;
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st{};
        // Folders usually carry the execute bit too, so only regular files are accepted.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

Result<ProcessOutcome> runAndWait(const Launch& launch) { return runAndWait(launch, std::string_view{}); }

// Returns the child's standard output and error merged in one string, with its exit status. An
// error result means it could not be started or waited for; a child that ran and failed is still a
// normal result.
Result<ProcessOutcome> runAndWait(const Launch& launch, std::string_view input) {
    auto program = resolveProgram(launch.program);
    if (!program) return program.error();

    int out[2], in[2];
    // Close-on-exec keeps the original pipe ends out of the child and of other programs started
    // meanwhile. The copies that dup2 makes on 0, 1 and 2 stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) return sysError("pipe", errno);
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return sysError("pipe", errno);
    }
    const bool feed = !input.empty();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (feed) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    if (!launch.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.workDir.c_str());

    ChildArgv argv(*program, launch.args);
    ChildEnv env(launch.env);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program->c_str(), &fa, nullptr, argv.pointers.data(), env.pointers.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    // By now the parent has closed its copies of the child's ends. Holding out[1] would keep the
    // read loop below from ever seeing the end of the output.
    if (rc != 0) {
        ::close(out[0]);
        ::close(in[1]);
        return sysError("could not start " + launch.program, rc);
    }

    // Feed the input on its own task, so a child that writes a lot before it
    // reads can never block us both.
    std::thread writer;
    // The thread borrows the caller's input and is joined before this function returns. Closing
    // the pipe tells the child its input has ended. A failed write is ignored, since a child may
    // exit without reading everything.
    if (feed) writer = std::thread([fd = in[1], input] { writeAll(fd, input); ::close(fd); });
    else ::close(in[1]);

    ProcessOutcome outcome;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero arrives once every holder of the write end has closed it, including programs the
        // child itself started with that output.
        if (n <= 0) break;
        outcome.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (writer.joinable()) writer.join();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return sysError("wait " + launch.program, errno);
    }
    // An exit code of 3 gives 3, while death by a signal gives -1.
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// The program stays our child, so its pid must later go to waitForExit; until then it remains a
// zombie after it ends.
Result<StartedProgram> startProgram(const Launch& launch) {
    auto program = resolveProgram(launch.program);
    if (!program) return program.error();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!launch.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.workDir.c_str());
    ChildArgv argv(*program, launch.args);
    ChildEnv env(launch.env);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program->c_str(), &fa, nullptr, argv.pointers.data(), env.pointers.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return sysError("could not start " + launch.program, rc);
    return StartedProgram{pid};
}

int waitForExit(const StartedProgram& program) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(program.pid), &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> browsersOnPath() {
    std::vector<std::string> out;
    // Results keep this order. Two names that lead to the same browser give two entries.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"})
        if (std::string found = findOnPath(name); !found.empty()) out.push_back(found);
    return out;
}

// Chromium refuses to run as root with its sandbox on.
bool browserNeedsNoSandbox() { return ::geteuid() == 0; }

// On Linux, other users can by default read a process's arguments through /proc.
bool commandLinesArePublic() { return true; }

MaybeError startDetached(const Launch& launch, bool newSession) {
    auto program = resolveProgram(launch.program);
    if (!program) return program.error();
    // Both arrays are built before the fork, because allocating memory in a forked child of a
    // threaded process could deadlock.
    ChildArgv argv(*program, launch.args);
    ChildEnv env(launch.env);
    const char* dir = launch.workDir.empty() ? nullptr : launch.workDir.c_str();

    // A status pipe tells whether the grandchild's exec worked; it closes on a
    // successful exec and carries errno otherwise.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return sysError("pipe", errno);

    // Fork twice so that the program is never our child: nobody needs to wait
    // for it, and it leaves no zombie behind. Only async-signal-safe calls
    // follow the fork.
    pid_t child = ::fork();
    if (child < 0) {
        int e = errno;
        ::close(status[0]);
        ::close(status[1]);
        return sysError("fork", e);
    }
    if (child == 0) {
        // Done in the middle process, so the program joins the new session without leading it and
        // cannot acquire a controlling terminal by opening one.
        if (newSession) ::setsid();
        pid_t grandchild = ::fork();
        // The middle process ends at once and is collected below. Its status of 1 reports that the
        // second fork failed.
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (dir && ::chdir(dir) != 0) {
            int e = errno;
            (void)!::write(status[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execve(argv.pointers[0], argv.pointers.data(), env.pointers.data());
        int e = errno;
        (void)!::write(status[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(status[1]);
    int wst = 0;
    while (::waitpid(child, &wst, 0) < 0 && errno == EINTR) {
    }
    int childErr = 0;
    ssize_t n;
    do {
        // Waits until the grandchild has either started the program or failed. No bytes means the
        // exec closed the pipe; a whole int is the errno from chdir or execve.
        n = ::read(status[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) return sysError("could not start " + launch.program, childErr);
    if (!WIFEXITED(wst) || WEXITSTATUS(wst) != 0) return Error::plain("could not start " + launch.program);
    return {};
}

void exitNow(int status) {
    std::cout.flush();
    // _exit skips destructors and exit handlers, so buffered stream output would be lost without
    // these flushes.
    std::cerr.flush();
    ::_exit(status);
}

namespace {

constexpr int kMaxFrames = 64;
// Kept per thread, so one thread's throw does not overwrite another's. Only the innermost 64
// frames are stored, as raw addresses; turning them into text waits until someone asks.
thread_local void* thrownFrames[kMaxFrames];
thread_local int thrownCount = 0;

std::string describeFrames(void* const* frames, int n) {
    if (n <= 0) return {};
    char** names = ::backtrace_symbols(frames, n);
    if (!names) return {};
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += '\n';
        out += names[i];
    }
    // The names come in one allocated block, so one free releases them all.
    std::free(names);
    return out;
}

}  // namespace

std::string stackTrace() {
    void* frames[kMaxFrames];
    return describeFrames(frames, ::backtrace(frames, kMaxFrames));
}

// Describes the latest throw on the calling thread, so ask on the thread that caught it and before
// anything else throws there. It is empty if that thread has thrown nothing.
std::string thrownStackTrace() { return describeFrames(thrownFrames, thrownCount); }

}  // namespace sorvel::platform

// Every C++ throw passes through here first (this definition takes the place
// of the runtime's, which it then calls): the stack is noted while the
// thrower's frames still exist. Throws are rare here, since errors are values.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    using Throw = void (*)(void*, void*, void (*)(void*));
    // RTLD_NEXT skips this definition and finds the runtime's own; a plain lookup could return
    // this function and recurse without end. The static keeps the answer after the first throw.
    static const Throw runtimeThrow = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    sorvel::platform::thrownCount = ::backtrace(sorvel::platform::thrownFrames, sorvel::platform::kMaxFrames);
    runtimeThrow(object, type, destroy);
    __builtin_unreachable();
}

namespace sorvel::platform {

// ----------------------------------------------------------- desktop actions

MaybeError openDefault(const std::string& address) { return startDetached({"xdg-open", {address}, {}, {}}); }

MaybeError openFolder(const std::string& path) { return startDetached({"xdg-open", {path}, {}, {}}); }

void showError(const std::string& caption, const std::string& text) {
    const bool display = !getEnv("DISPLAY").empty() || !getEnv("WAYLAND_DISPLAY").empty();
    if (display && !findOnPath("zenity").empty()) {
        // Blocks until the dialog is closed. If zenity could not be run, the message falls through
        // to standard error, as it does without a display.
        if (runAndWait({"zenity", {"--error", "--no-markup", "--title=" + caption, "--text=" + text}, {}, {}})) return;
    }
    std::cerr << caption << ": " << text << std::endl;
}

}  // namespace sorvel::platform
