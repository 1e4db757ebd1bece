// The start of every run: flags, the log, the two start lines, the failure
// guard and the choice of mode.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace sorvel {

// What each command runs. Every entry returns the process's exit status.
struct Modes {
    std::function<int(bool force, bool dryRun)> scheduled;
    std::function<int(const std::string& code)> connect;  // the code already normalised
    std::function<int()> uninstall;
    // "restore": the arguments after the command; lists, or puts a job back.
    std::function<int(const std::vector<std::string>& args, bool dryRun, std::ostream& out)> restore;
    std::function<int()> interactive;
    // Sends a problem report and waits for it; its outcome is not looked at.
    std::function<void(const std::string& trigger)> report;
    // Runs at every start, before the mode: what an interrupted update left.
    std::function<void()> tidy;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPanic = 2;

// Runs the program with the arguments after its own path; returns the exit status.
int runMain(const std::vector<std::string>& args, const Modes& modes, std::ostream& out, std::ostream& err);

// Every "-" and " " removed in one pass, then upper case.
std::string normalizeCode(const std::string& raw);

}  // namespace sorvel
