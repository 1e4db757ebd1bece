/*
 * Builds a private folder tree for a test, points the process's environment at it and puts the
 * environment back at the end. The constructor saves the old variables before it changes them, and
 * the destructor restores from that copy before it deletes the tree. Programs started meanwhile
 * find the shell scripts in bin first, because that folder leads PATH. The free functions read,
 * write and inspect files for the tests and throw when a read or write fails.
 */
#include "tests/support/sandbox.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace sorvel::test {
namespace {

const char* const kVars[] = {"LOCALAPPDATA", "HOME",    "XDG_DATA_HOME", "TMPDIR", "PATH",
                             "DISPLAY",      "WAYLAND_DISPLAY", "APPDATA", "USERPROFILE", "TEMP"};

// The process id separates test programs running side by side, the counter separates sandboxes
// within one of them, and the random number guards against a folder left by an earlier run.
std::string uniqueRoot() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    std::string base = fs::temp_directory_path().string();
    return base + "/sorvel-test-" + std::to_string(platform::processId()) + "-" +
           std::to_string(counter++) + "-" + std::to_string(rd());
}

}  // namespace

Sandbox::Sandbox() : root_(uniqueRoot()) {
    for (const char* v : {"/localappdata", "/home", "/xdg", "/tmp", "/bin"}) fs::create_directories(root_ + v);
    for (const char* v : kVars) {
        // An empty value is kept as "none", so the destructor unsets that variable.
        std::string cur = platform::getEnv(v);
        saved_[v] = cur.empty() ? std::nullopt : std::optional<std::string>(cur);
    }
    platform::setEnv("LOCALAPPDATA", localAppData());
    platform::setEnv("HOME", home());
    platform::setEnv("XDG_DATA_HOME", xdgDataHome());
    platform::setEnv("TMPDIR", tmp());
    platform::setEnv("PATH", bin() + ":" + saved_["PATH"].value_or("/usr/bin:/bin"));
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "APPDATA", "USERPROFILE", "TEMP"}) platform::unsetEnv(v);
    // Nothing may open a real browser or a message box, or edit the real
    // crontab, from a test; tests that schedule put a working stand-in here.
    addTool("crontab", "echo 'crontab: this test has no stand-in crontab' >&2; exit 1");
    addTool("xdg-open", "echo \"$@\" >> \"" + root_ + "/xdg-open.log\"");
    addTool("zenity", "echo \"$@\" >> \"" + root_ + "/zenity.log\"");
}

Sandbox::~Sandbox() {
    for (const auto& [k, v] : saved_) {
        if (v) platform::setEnv(k, *v);
        else platform::unsetEnv(k);
    }
    std::error_code ec;
    // Tests make read-only files and folders; give the owner access back first.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped because changing permissions follows a link and would reach its
        // target, perhaps outside the sandbox.
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
}

void Sandbox::addTool(const std::string& name, const std::string& scriptBody) const {
    const std::string path = bin() + "/" + name;
    writeText(path, "#!/bin/sh\n" + scriptBody + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

Sandbox::Run Sandbox::run(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extraEnv) const {
    static std::atomic<int> counter{0};
    const std::string errFile = root_ + "/stderr-" + std::to_string(counter++);
    platform::Launch launch;
    launch.program = "/bin/sh";
    // The shell takes the binary as $0 and the arguments as "$@", so no argument needs quoting. It
    // sends stderr to a file of its own, which keeps it apart from the output, and exec makes the
    // exit status the binary's own.
    launch.args = {"-c", "exec \"$0\" \"$@\" 2>\"$SORVEL_TEST_STDERR\"", SORVEL_BINARY};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.env = {{"LOCALAPPDATA", localAppData()}, {"HOME", home()},       {"XDG_DATA_HOME", xdgDataHome()},
                {"TMPDIR", tmp()},                {"SORVEL_TEST_STDERR", errFile},
                {"PATH", platform::getEnv("PATH")}};
    for (const auto& [k, v] : extraEnv) launch.env.emplace_back(k, v);
    auto outcome = platform::runAndWait(launch);
    if (!outcome) throw std::runtime_error(outcome.error().text());
    Run r;
    r.status = outcome->exitStatus;
    r.out = outcome->output;
    r.err = exists(errFile) ? readText(errFile) : "";
    return r;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::string& path, std::string_view content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void writeOldFile(const std::string& path, std::size_t size) {
    writeText(path, std::string(size, 'x'));
    // The time is set after the write, since writing would make the file new again.
    fs::last_write_time(fs::u8path(path), fs::file_time_type::clock::now() - std::chrono::hours(48));
}

bool exists(const std::string& path) {
    std::error_code ec;
    // Looks at the link itself, so a link whose target is missing still counts as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

unsigned modeOf(const std::string& path) {
    // Keeps the nine read, write and execute bits: 04755 gives 0755.
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

}  // namespace sorvel::test
