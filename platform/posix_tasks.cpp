// The scheduled task as a tagged line of the user's crontab, and the
// Start-menu entry as a desktop entry.
#include <algorithm>

#include "platform/platform.h"

namespace sorvel::platform {
namespace {

std::string argAfter(const std::vector<std::string>& args, const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
}

// The task command arrives in its Windows form, `"<program>" <arguments>`.
// cron hands the line to /bin/sh, so the program stays in double quotes with
// the four characters that sh still reads inside them escaped; "%" would end
// the command. A line break cannot be carried in a crontab line at all.
Result<std::string> cronCommand(const std::string& command) {
    if (command.find_first_of("\r\n") != std::string::npos)
        return Error::plain("the task command holds a line break, which a crontab line cannot carry");
    std::string out = command;
    const std::size_t close = command.rfind('"');
    if (command.starts_with('"') && close > 0) {
        out = "\"";
        for (char c : std::string_view(command).substr(1, close - 1)) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += command.substr(close);
    }
    std::string line;
    for (char c : out) {
        if (c == '%') line += '\\';
        line += c;
    }
    return line;
}

int twoDigits(std::string_view s) {
    if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return -1;
    return (s[0] - '0') * 10 + (s[1] - '0');
}

// The minute field for a repetition every "/MO" minutes from the start time
// "/ST" ("HH:MM"): "*/30" without a start time, else each minute of the
// hour that the repetition meets, such as "17,47".
Result<std::string> cronMinutes(const std::string& every, const std::string& start) {
    int step = 30;
    if (!every.empty()) {
        step = 0;
        for (char c : every) {
            if (c < '0' || c > '9' || step > 60) return Error::plain("the task repetition is not a number of minutes: " + every);
            step = step * 10 + (c - '0');
        }
        if (step < 1 || step > 60) return Error::plain("the task repetition is not a number of minutes: " + every);
    }
    if (start.empty()) return "*/" + std::to_string(step);
    const int hour = start.size() == 5 && start[2] == ':' ? twoDigits(start.substr(0, 2)) : -1;
    const int minute = start.size() == 5 ? twoDigits(std::string_view(start).substr(3)) : -1;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return Error::plain("the task start time is not HH:MM: " + start);
    std::string field;
    for (int m = minute % step; m < 60; m += step) {
        if (!field.empty()) field += ',';
        field += std::to_string(m);
    }
    return field;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

Result<std::vector<std::string>> currentCrontab() {
    auto listed = runAndWait({"crontab", {"-l"}, {}, {}});
    if (!listed) return listed.error();
    // An empty crontab is reported as a failure ("no crontab for ..."): it is
    // simply an empty list here.
    if (listed->exitStatus != 0) {
        if (listed->output.find("no crontab") != std::string::npos) return std::vector<std::string>{};
        return Error::plain(listed->output);
    }
    return splitLines(listed->output);
}

Result<ProcessOutcome> installCrontab(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // An empty standard input would read as /dev/null; an empty crontab is
    // better removed.
    if (text.empty()) return runAndWait({"crontab", {"-r"}, {}, {}});
    return runAndWait({"crontab", {"-"}, {}, {}}, text);
}

}  // namespace

Result<std::string> taskDefinition(const std::vector<std::string>& args) {
    auto command = cronCommand(argAfter(args, "/TR"));
    if (!command) return command.error();
    auto schedule = cronMinutes(argAfter(args, "/MO"), argAfter(args, "/ST"));
    if (!schedule) return schedule.error();
    return *schedule + " * * * * " + *command + " # " + argAfter(args, "/TN");
}

Result<ProcessOutcome> runTaskScheduler(const std::vector<std::string>& args) {
    const std::string op = args.empty() ? std::string() : args[0];
    const std::string name = argAfter(args, "/TN");
    if (name.empty() || (op != "/Create" && op != "/Delete" && op != "/Query"))
        return Error::plain("unsupported task operation");
    const std::string tag = " # " + name;

    auto lines = currentCrontab();
    if (!lines) return ProcessOutcome{1, lines.error().text()};
    if (op == "/Query") {
        const bool there = std::any_of(lines->begin(), lines->end(), [&](const std::string& l) { return l.ends_with(tag); });
        return there ? ProcessOutcome{0, {}} : ProcessOutcome{1, "the crontab has no line for " + name};
    }
    const auto before = lines->size();
    std::erase_if(*lines, [&](const std::string& l) { return l.ends_with(tag); });

    if (op == "/Delete") {
        if (lines->size() == before) return ProcessOutcome{1, "ERROR: The task " + name + " does not exist."};
    } else {
        auto line = taskDefinition(args);
        if (!line) return ProcessOutcome{1, line.error().text()};
        lines->push_back(*line);
    }
    auto done = installCrontab(*lines);
    if (!done) return ProcessOutcome{1, done.error().text()};
    return *done;
}

std::string_view taskSchedulerName() { return "crontab"; }

std::string_view taskSchedulerAdvice() {
    return "Automatic checks need cron: install it (on Debian or Ubuntu: sudo apt-get install cron) and make "
           "sure its service runs.";
}

std::string startMenuDir() {
    std::string base = getEnv("XDG_DATA_HOME");
    if (base.empty()) base = joinPath(joinPath(homeDir(), ".local"), "share");
    return joinPath(base, "applications");
}

std::string shortcutFileName() { return "Sorvel.desktop"; }

std::string taskProgramFileName() { return {}; }

std::string shortcutContent(const std::string& installedPath) {
    // Exec takes the path quoted, where four characters need a backslash and
    // "%" introduces a field code unless doubled. The value as a whole is
    // then a desktop-entry string, whose own escapes come on top.
    std::string quoted = "\"";
    for (char c : installedPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string exec;
    for (char c : quoted) {
        switch (c) {
            case '\\': exec += "\\\\"; break;
            case '\n': exec += "\\n"; break;
            case '\r': exec += "\\r"; break;
            case '\t': exec += "\\t"; break;
            default: exec += c;
        }
    }
    return "[Desktop Entry]\nType=Application\nName=Sorvel\nExec=" + exec + "\nTerminal=false\n";
}

}  // namespace sorvel::platform
