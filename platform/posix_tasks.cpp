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

// In a crontab line "%" ends the command, unless escaped.
std::string cronEscape(const std::string& command) {
    std::string out;
    for (char c : command) {
        if (c == '%') out += '\\';
        out += c;
    }
    return out;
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

Result<ProcessOutcome> runTaskScheduler(const std::vector<std::string>& args) {
    const std::string op = args.empty() ? std::string() : args[0];
    const std::string name = argAfter(args, "/TN");
    if (name.empty() || (op != "/Create" && op != "/Delete")) return Error::plain("unsupported task operation");
    const std::string tag = " # " + name;

    auto lines = currentCrontab();
    if (!lines) return ProcessOutcome{1, lines.error().text()};
    const auto before = lines->size();
    std::erase_if(*lines, [&](const std::string& l) { return l.ends_with(tag); });

    if (op == "/Delete") {
        if (lines->size() == before) return ProcessOutcome{1, "ERROR: The task " + name + " does not exist."};
    } else {
        const std::string command = argAfter(args, "/TR");
        std::string minutes = argAfter(args, "/MO");
        if (minutes.empty()) minutes = "30";
        lines->push_back("*/" + minutes + " * * * * " + cronEscape(command) + tag);
    }
    auto done = installCrontab(*lines);
    if (!done) return ProcessOutcome{1, done.error().text()};
    return *done;
}

std::string startMenuDir() {
    std::string base = getEnv("XDG_DATA_HOME");
    if (base.empty()) base = joinPath(joinPath(homeDir(), ".local"), "share");
    return joinPath(base, "applications");
}

std::string shortcutFileName() { return "Sorvel.desktop"; }

std::string shortcutContent(const std::string& installedPath) {
    // Exec takes the path quoted; inside quotes these four need a backslash,
    // and "%" introduces a field code unless doubled.
    std::string quoted = "\"";
    for (char c : installedPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return "[Desktop Entry]\nType=Application\nName=Sorvel\nExec=" + quoted + "\nTerminal=false\n";
}

}  // namespace sorvel::platform
