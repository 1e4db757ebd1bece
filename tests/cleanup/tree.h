// Fixture trees for the clean-up tests: real files in the sandbox, with
// chosen contents and modification times, and a real process that holds a
// file open.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/records.h"
#include "cleanup/scanner.h"
#include "platform/platform.h"
#include "tests/support/sandbox.h"

namespace sorvel::test {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

inline void setModified(const std::string& path, SysTime t) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

// A file with this content; with `modified`, last modified then.
inline std::string makeFile(const std::string& path, std::string_view content = "x",
                            std::optional<SysTime> modified = std::nullopt) {
    writeText(path, content);
    if (modified) setModified(path, *modified);
    return path;
}

inline std::string makeDir(const std::string& path) {
    fs::create_directories(path);
    return path;
}

// A file old enough for any rule of these tests.
inline std::string makeOld(const std::string& path, std::string_view content = "x") {
    return makeFile(path, content, std::chrono::system_clock::now() - std::chrono::hours(24 * 400));
}

// The selected paths relative to `base`, in selection order.
inline std::vector<std::string> relative(const CandList& cands, const std::string& base) {
    std::vector<std::string> out;
    for (const auto& c : cands) {
        const std::string prefix = base + "/", path = c.path();
        out.push_back(path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : "OUTSIDE:" + path);
    }
    return out;
}

// An ordinary category of tier "safe" over these paths.
inline Rule fileRule(std::string id, std::vector<std::string> paths) {
    Rule r;
    r.id = std::move(id);
    r.name = r.id;
    r.tier = "safe";
    r.paths = std::move(paths);
    return r;
}

inline void sleepBriefly() { (void)platform::runAndWait({"/bin/sleep", {"0.02"}, {}, {}}); }

// Another process that holds a file open for reading until it is destroyed
// (or a minute passes, so that a failed test leaves nothing behind).
class FileHolder {
public:
    FileHolder(const Sandbox& sb, const std::string& file)
        : ready_(sb.root() + "/holder-ready-" + std::to_string(count_)),
          stop_(sb.root() + "/holder-stop-" + std::to_string(count_)),
          gone_(sb.root() + "/holder-gone-" + std::to_string(count_)) {
        ++count_;
        const std::string script =
            "exec 3<\"$1\" || exit 1; : > \"$2\"; i=0; "
            "while [ ! -e \"$3\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
            "exec 3<&-; : > \"$4\"";
        EXPECT_FALSE(platform::startDetached({"/bin/sh", {"-c", script, "holder", file, ready_, stop_, gone_}, {}, {}}));
        for (int i = 0; i < 1000 && !exists(ready_); ++i) sleepBriefly();
        EXPECT_TRUE(exists(ready_)) << "the holding process did not start";
    }
    ~FileHolder() {
        writeText(stop_, "");
        for (int i = 0; i < 1000 && !exists(gone_); ++i) sleepBriefly();
    }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

private:
    static inline int count_ = 0;
    std::string ready_, stop_, gone_;
};

// Every archive below `dir`: entry names ("f<i>/<name>") to their contents.
std::map<std::string, std::string> archivedFiles(const std::string& dir);

// WARN lines of the recent log that hold `text`.
int warnLinesWith(std::string_view text);

}  // namespace sorvel::test
