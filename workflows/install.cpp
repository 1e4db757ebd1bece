#include "workflows/install.h"

#include "core/connection.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

std::string trimSpace(const std::string& s) {
    const char* ws = " \t\r\n";
    auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string taskCommand() { return "\"" + installedExePath() + "\" run"; }

// The check's minute within each half hour, drawn once and then kept, so
// that reinstalling does not move it.
int taskMinute() {
    const int saved = loadTaskMinute();
    if (saved >= 0 && saved < kTaskEveryMinutes) return saved;
    int minute = 0;
    if (auto bytes = platform::randomBytes(2); bytes && bytes->size() == 2) {
        const unsigned n = static_cast<unsigned char>((*bytes)[0]) << 8 | static_cast<unsigned char>((*bytes)[1]);
        minute = static_cast<int>(n % kTaskEveryMinutes);
    }
    saveTaskMinute(minute);
    return minute;
}

// The task tool's start time, "00:MM".
std::string startTime(int minute) { return formatf("00:%02d", minute); }

}  // namespace

std::string installedExePath() { return dataFile(kInstalledExe); }

std::string startMenuDir() { return platform::startMenuDir(); }

std::string shortcutPath() { return platform::joinPath(startMenuDir(), platform::shortcutFileName()); }

MaybeError schtasks(const std::vector<std::string>& args) {
    const std::string op = args.empty() ? std::string() : args[0];
    auto outcome = platform::runTaskScheduler(args);
    if (!outcome) {
        logLine(Level::Warn, "schtasks %s: %s", op, trimSpace(outcome.error().text()));
        return outcome.error();
    }
    if (outcome->exitStatus != 0) {
        const std::string output = trimSpace(outcome->output);
        logLine(Level::Warn, "schtasks %s: %s", op, output);
        return Error::plain(formatf("schtasks %s failed (exit status %d): %s", op, outcome->exitStatus, output));
    }
    return {};
}

std::string install() {
    const std::string installed = installedExePath();
    const std::string running = platform::executablePath();
    if (running != installed) {
        if (auto bytes = platform::readFile(running)) {
            if (auto err = platform::writeFile(installed, *bytes, kProgramMode)) {
                logLine(Level::Warn, "could not copy the app to %s: %v", dataDir(), *err);
            }
        }
    }

    std::string result;
    if (auto err = schtasks({"/Create", "/TN", std::string(kTaskName), "/TR", taskCommand(), "/SC", "MINUTE",
                             "/MO", std::to_string(kTaskEveryMinutes), "/ST", startTime(taskMinute()), "/F"})) {
        logLine(Level::Warn, "could not add the scheduled check: %v", *err);
        result = std::string(kInstallWarning);
    } else {
        logf("scheduled task Sorvel created (every 30 minutes)");
    }

    (void)platform::makeDirs(startMenuDir(), 0700);
    if (auto err = platform::writeFile(shortcutPath(), platform::shortcutContent(installed), kFileMode)) {
        logLine(Level::Warn, "could not add the Start menu entry: %v", *err);
    }
    return result;
}

void uninstall() {
    (void)schtasks({"/Delete", "/TN", std::string(kTaskName), "/F"});
    (void)platform::removeFile(dataFile(kConfigFile));
    (void)platform::removeFile(dataFile(kStateFile));
    (void)platform::removeFile(shortcutPath());
    setAccessToken("");
    logf("uninstalled: schedule, saved connection and Start menu entry removed");
}

}  // namespace sorvel
