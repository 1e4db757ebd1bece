// A throw-away home for one test: temporary data, home, desktop and temp
// folders, stand-in tools first on PATH, and a way to run the real binary
// inside it. Tests never touch the real user's files.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::test {

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string localAppData() const { return root_ + "/localappdata"; }
    std::string home() const { return root_ + "/home"; }
    std::string xdgDataHome() const { return root_ + "/xdg"; }
    std::string tmp() const { return root_ + "/tmp"; }
    std::string bin() const { return root_ + "/bin"; }
    std::string dataDir() const { return localAppData() + "/Sorvel"; }
    std::string dataFile(std::string_view name) const { return dataDir() + "/" + std::string(name); }

    // A stand-in program on PATH: a shell script with this body.
    void addTool(const std::string& name, const std::string& scriptBody) const;

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    // Runs build/sorvel with the sandbox's environment (and extra variables).
    Run run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) const;

private:
    std::string root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, std::string_view content);
// A file of `size` bytes, written two days ago: old enough for any age rule.
void writeOldFile(const std::string& path, std::size_t size);
bool exists(const std::string& path);
unsigned modeOf(const std::string& path);  // permission bits

}  // namespace sorvel::test
