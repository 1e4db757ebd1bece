/*
 * Starts the site's real binary as a child process, either as a server that stays up or as one
 * command run to its end. Both ways go through spawn(), with the standard streams on files in the
 * temporary folder, so a child that prints much cannot block on a full pipe. The server's
 * constructor returns once the first line of output has come, which is the address it listens on.
 */
#include "tests/site/site_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/json_record.h"
#include "tests/support/sandbox.h"

namespace sorvel::test {
namespace {

// The process id keeps test programs that run side by side apart, the counter the files within one
// of them.
std::string freshPath(const char* what) {
    static int counter = 0;
    return (std::filesystem::temp_directory_path() /
            ("sorvel-site-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + what))
        .string();
}

// The pointers lead into the strings of args, which must therefore live, unchanged, until execv.
// The null at the end is how execv finds the last argument.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts the site with its standard streams on the given descriptors.
int spawn(std::vector<std::string> args, int in, int out, int err, long long fileSizeLimit = 0) {
    args.insert(args.begin(), SORVEL_SITE_BINARY);
    // Built before the fork, so the child has no memory to allocate between fork and execv.
    auto argv = argvOf(args);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (fileSizeLimit > 0) {
            // A write past the limit then fails as on a full disk, instead
            // of ending the process.
            const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test program, which would otherwise run or be written twice.
        _exit(127);
    }
    return pid;
}

}  // namespace

SiteProcess::SiteProcess(const std::string& dataDir, const std::vector<std::string>& extraFlags,
                         long long fileSizeLimit) {
    errFile_ = freshPath(".err");
    outFile_ = freshPath(".out");
    // Port 0 makes the site choose a free port, which is why the address has to be read back from
    // its output.
    std::vector<std::string> args = {"-data", dataDir, "-listen", "127.0.0.1:0"};
    args.insert(args.end(), extraFlags.begin(), extraFlags.end());
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn(args, in, out, err, fileSizeLimit);
    // The child has its own copies, so these are no longer needed here.
    close(in);
    close(out);
    close(err);
    // The address line, or the reason it never came.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = exists(outFile_) ? readText(outFile_) : "";
        // Waits for the newline, not just for some text, so that a half-written address is never
        // taken for the whole one.
        if (auto nl = text.find('\n'); nl != std::string::npos) {
            address_ = text.substr(0, nl);
            return;
        }
        int status = 0;
        // With WNOHANG the call returns 0 while the child is still running. When it returns the
        // pid, the child has ended and been collected, and its error text explains why.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("sorvel-site ended at start: " + readText(errFile_));
        }
        usleep(10'000);
    }
    throw std::runtime_error("sorvel-site printed no address: " + readText(errFile_));
}

SiteProcess::~SiteProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting until the child is gone means that it no longer writes to the files removed
        // below.
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove(errFile_, ec);
    std::filesystem::remove(outFile_, ec);
}

std::string SiteProcess::origin() const { return address_.substr(0, address_.size() - 1); }

std::string SiteProcess::laterOutput() const {
    const std::string text = readText(outFile_);
    // The 1 skips the newline after the address. The min keeps the start within the text, since
    // substr throws when it lies beyond the end.
    return text.substr(std::min(text.size(), address_.size() + 1));
}

std::string SiteProcess::errors() const { return readText(errFile_); }

void SiteProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as collected, so that neither a second kill() nor the destructor signals a
    // pid that may since belong to another process.
    pid_ = -1;
}

// The protected path is a neighbour of the junk folder that begins with the same text: "/a/junk"
// and "/a/junk-protected". A guard that compared only beginnings would confuse the two.
std::string tempFilesRules(const std::string& version, const std::string& junk) {
    return json::dump(json::Value{{"version", version},
                                  {"neverTouch", json::Value::array({junk + "-protected"})},
                                  {"system", json::Value::array({json::Value{{"id", "temp"},
                                                                             {"name", "Temporary files"},
                                                                             {"tier", "safe"},
                                                                             {"paths", json::Value::array({junk})},
                                                                             {"include", json::Value::array({"*.tmp"})},
                                                                             {"why", "Left behind by programs"}}})}});
}

// Runs one command to its end with no time limit, so it is only for commands that finish by
// themselves. The input comes from a file, so the command meets the end of input after it.
CommandRun siteCommand(const std::string& dataDir, const std::vector<std::string>& args, const std::string& input) {
    const std::string inFile = freshPath(".in"), outFile = freshPath(".out"), errFile = freshPath(".err");
    writeText(inFile, input);
    std::vector<std::string> full = {"-data", dataDir};
    full.insert(full.end(), args.begin(), args.end());
    const int in = open(inFile.c_str(), O_RDONLY);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int pid = spawn(full, in, out, err);
    close(in);
    close(out);
    close(err);
    int status = 0;
    waitpid(pid, &status, 0);
    CommandRun r;
    // -1 stands for a child ended by a signal, which has no exit status; 127 means that the binary
    // could not be started.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readText(outFile);
    r.err = readText(errFile);
    std::error_code ec;
    for (const auto& f : {inFile, outFile, errFile}) std::filesystem::remove(f, ec);
    return r;
}

}  // namespace sorvel::test
