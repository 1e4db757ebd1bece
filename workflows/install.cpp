/*
 * Puts the program and its scheduled check in place for one user, keeps them current, and takes
 * them away again. install() copies the running program to the installed path, makes the task's
 * own copy from that, and only then registers the task, because taskCommand() picks the program by
 * looking at which files exist at that moment. keepTaskProgram() repeats the last two steps at
 * later starts, when the copy is out of date or was never made. Calls to the system's task tool go
 * through schtasks(), whose captured words become the text that scheduleProblem() and install()
 * hand to the window.
 */
#include "workflows/install.h"

#include "core/connection.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

constexpr const char* kTaskCopyFailed = "could not copy the app for the scheduled check to %s: %v";

// The first %s takes the tool's own words, the second the platform's advice. firstLine() strips
// closing full stops from the words, since the bracket and full stop here already end the
// sentence.
constexpr const char* kScheduleProblem = "Automatic checks are not set up (%s). %s Then press Check again.";
constexpr const char* kLinkForgotten =
    "the website no longer knows this PC: its connection and scheduled check are removed";
// The scheduler's own words in the window stay a line, not a screenful.
constexpr std::size_t kMaxSchedulerWords = 200;

std::string trimSpace(const std::string& s) {
    const char* ws = " \t\r\n";
    auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// The first line of the tool's words, cut to a sentence's length.
std::string firstLine(const std::string& text) {
    std::string line = trimSpace(text.substr(0, text.find_first_of("\r\n")));
    if (line.size() > kMaxSchedulerWords) line = line.substr(0, kMaxSchedulerWords) + "...";
    while (!line.empty() && line.back() == '.') line.pop_back();
    return line;
}

// A link does not count, even one that leads to a regular file: the path itself is looked at, not
// its target.
bool isPlainFile(const std::string& path) {
    auto info = platform::pathInfo(path, false);
    return info && info->kind == platform::EntryKind::RegularFile;
}

// Quoted because the path may hold spaces, with "run" left outside the quotes as the argument. The
// choice is made anew at each call, so a copy made after the task was created is not used until
// the task is created again.
std::string taskCommand() {
    const std::string copy = taskProgramPath();
    return "\"" + (!copy.empty() && isPlainFile(copy) ? copy : installedExePath()) + "\" run";
}

// The check's minute within each half hour, drawn once and then kept, so
// that reinstalling does not move it.
int taskMinute() {
    const int saved = loadTaskMinute();
    // A saved value outside 0 to 29 counts as none, and a new minute is drawn and saved over it.
    if (saved >= 0 && saved < kTaskEveryMinutes) return saved;
    int minute = 0;
    if (auto bytes = platform::randomBytes(2); bytes && bytes->size() == 2) {
        // Two bytes give 0 to 65535, and the remainder gives the minute: bytes 0x01 and 0x35 make
        // 309, and 309 % 30 is 9, so the task starts at 00:09 and then runs at 9 and 39 minutes
        // past each hour. Without random bytes the minute is 0, which is saved as well.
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

std::string taskProgramPath() {
    const std::string name = platform::taskProgramFileName();
    return name.empty() ? std::string() : dataFile(name);
}

std::vector<std::string> taskCreateArgs() {
    // /F replaces a task of the same name without asking, so the same arguments serve a first
    // install, a reinstall and pointing an old task at the new copy.
    return {"/Create", "/TN", std::string(kTaskName), "/TR", taskCommand(), "/SC", "MINUTE",
            "/MO", std::to_string(kTaskEveryMinutes), "/ST", startTime(taskMinute()), "/F"};
}

Result<bool> refreshProgramCopy(const std::string& program, const std::string& copy) {
    if (!isPlainFile(program)) return Error::plain(program + " is not a program file");
    auto bytes = platform::readFile(program);
    if (!bytes) return bytes.error();
    if (auto have = platform::pathInfo(copy, false)) {
        if (have->kind != platform::EntryKind::RegularFile)
            return Error::plain(copy + " is not a copy of the program but something else: left as it is");
        // Sizes are compared first, so the copy is read only when it could be equal. A copy of
        // equal size that cannot be read counts as different and is written again.
        if (have->size == static_cast<std::int64_t>(bytes->size())) {
            if (auto current = platform::readFile(copy); current && *current == *bytes) return false;
        }
    }
    if (auto err = platform::writeFile(copy, *bytes, kProgramMode)) return *err;
    return true;
}

void keepTaskProgram() {
    const std::string copy = taskProgramPath();
    if (copy.empty() || platform::executablePath() == copy || !isPlainFile(installedExePath())) return;
    if (platform::pathInfo(copy, false)) {
        auto refreshed = refreshProgramCopy(installedExePath(), copy);
        if (!refreshed) {
            // Most often a scheduled check running from it.
            logf("the scheduled check's copy of the app stays as it was until a later start: %v", refreshed.error());
        } else if (*refreshed) {
            logf("the scheduled check's copy of the app was brought up to date");
        }
        return;
    }
    // Installed before the task had a copy of its own: its task starts the
    // installed copy, which an interrupted update can leave missing. After
    // an uninstall there is no connection and nothing to mend.
    if (!platform::pathInfo(dataFile(kConfigFile), false)) return;
    if (auto made = refreshProgramCopy(installedExePath(), copy); !made) {
        logLine(Level::Warn, kTaskCopyFailed, dataDir(), made.error());
        return;
    }
    // The copy must exist by now, or taskCommand() would name the installed program again. On
    // failure it is removed because its mere presence sends later starts into the refresh branch
    // above, which never touches the task.
    if (auto err = schtasks(taskCreateArgs())) {
        // The task still starts the installed copy; a later start tries again.
        (void)platform::removeFile(copy);
        logLine(Level::Warn, "could not point the scheduled check at its own copy of the app: %v", *err);
        return;
    }
    logf("the scheduled check now starts its own copy of the app");
}

std::string startMenuDir() { return platform::startMenuDir(); }

std::string shortcutPath() { return platform::joinPath(startMenuDir(), platform::shortcutFileName()); }

// Fails in two ways: the tool could not be run, or it ran and ended with a non-zero exit status.
// `words` is written only on failure, so a caller must not read it as a sign of success.
MaybeError schtasks(const std::vector<std::string>& args, std::string* words) {
    const std::string op = args.empty() ? std::string() : args[0];
    const std::string_view tool = platform::taskSchedulerName();
    auto outcome = platform::runTaskScheduler(args);
    if (!outcome) {
        const std::string said = trimSpace(outcome.error().text());
        logLine(Level::Warn, "%s %s: %s", tool, op, said);
        if (words) *words = said;
        return outcome.error();
    }
    if (outcome->exitStatus != 0) {
        const std::string output = trimSpace(outcome->output);
        logLine(Level::Warn, "%s %s: %s", tool, op, output);
        if (words) *words = output;
        return Error::plain(formatf("%s %s failed (exit status %d): %s", tool, op, outcome->exitStatus, output));
    }
    return {};
}

namespace {

std::string scheduleProblemText(const std::string& words) {
    return formatf(kScheduleProblem, firstLine(words), platform::taskSchedulerAdvice());
}

}  // namespace

std::string scheduleProblem() {
    std::string words;
    // Any failure of the query counts as a missing check, also when the tool itself could not be
    // run.
    if (schtasks({"/Query", "/TN", std::string(kTaskName)}, &words)) return scheduleProblemText(words);
    return {};
}

void forgetLink() {
    (void)schtasks({"/Delete", "/TN", std::string(kTaskName), "/F"});
    // Cleared in memory before the save, so that this process holds no token even when the file
    // cannot be written.
    setAccessToken("");
    if (auto err = saveConfig({serverURL(), ""})) logLine(Level::Warn, "could not forget the connection: %v", *err);
    logLine(Level::Warn, "%s", kLinkForgotten);
}

std::string install(std::string* problem) {
    std::string ignored;
    // A caller that passes nothing gets a local string instead, so the code below can write
    // through the pointer without testing it.
    if (!problem) problem = &ignored;
    problem->clear();
    const std::string installed = installedExePath();
    const std::string running = platform::executablePath();
    const std::string taskCopy = taskProgramPath();
    // The task's copy may be the previous version: it never overwrites the installed one.
    if (running != installed && (taskCopy.empty() || running != taskCopy)) {
        // A failed read or write here does not end the install: the steps below go on with
        // whatever already stands at the installed path.
        if (auto bytes = platform::readFile(running)) {
            if (auto err = platform::writeFile(installed, *bytes, kProgramMode)) {
                logLine(Level::Warn, "could not copy the app to %s: %v", dataDir(), *err);
            }
        }
    }

    // Made before the task that starts it; without it the task starts the installed copy.
    if (!taskCopy.empty()) {
        if (auto made = refreshProgramCopy(installed, taskCopy); !made)
            logLine(Level::Warn, kTaskCopyFailed, dataDir(), made.error());
    }

    std::string result;
    std::string words;
    if (auto err = schtasks(taskCreateArgs(), &words)) {
        logLine(Level::Warn, "could not add the scheduled check: %v", *err);
        result = std::string(kInstallWarning);
        *problem = scheduleProblemText(words);
    } else {
        logf("scheduled task Sorvel created (every 30 minutes)");
    }

    (void)platform::makeDirs(startMenuDir(), 0700);
    // The entry leads to the installed program, not to the task's copy. Its failure is only
    // logged, since the returned warning speaks of the scheduled check alone.
    if (auto err = platform::writeFile(shortcutPath(), platform::shortcutContent(installed), kFileMode)) {
        logLine(Level::Warn, "could not add the Start menu entry: %v", *err);
    }
    return result;
}

void uninstall() {
    (void)schtasks({"/Delete", "/TN", std::string(kTaskName), "/F"});
    // Comes after the task's deletion, so that no task is left to start a file that is gone. Each
    // result is ignored, so one failed removal does not stop the rest.
    if (const std::string copy = taskProgramPath(); !copy.empty()) (void)platform::removeFile(copy);
    (void)platform::removeFile(dataFile(kConfigFile));
    (void)platform::removeFile(dataFile(kStateFile));
    (void)platform::removeFile(shortcutPath());
    setAccessToken("");
    logf("uninstalled: schedule, saved connection and Start menu entry removed");
}

}  // namespace sorvel
