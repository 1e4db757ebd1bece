// The scheduled task through the system's "schtasks" tool, and the
// Start-menu entry as an Internet shortcut.
#include "platform/windows_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace sorvel::platform {
namespace {

using win::wide;

std::string xmlEscaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The task command arrives as `"<program>" <arguments>`.
std::pair<std::string, std::string> splitCommand(const std::string& command) {
    if (command.starts_with('"')) {
        const auto close = command.find('"', 1);
        if (close != std::string::npos) {
            std::string rest = command.substr(close + 1);
            while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
            return {command.substr(1, close - 1), rest};
        }
    }
    const auto space = command.find(' ');
    return {command.substr(0, space), space == std::string::npos ? std::string() : command.substr(space + 1)};
}

struct TaskRequest {
    std::string name, command;
    int minutes = 30;
    std::string startTime = "00:00";  // HH:MM, local time
};

bool twoDigits(std::string_view s, int most) {
    return s.size() == 2 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && (s[0] - '0') * 10 + (s[1] - '0') <= most;
}

// The "/Create" arguments that the definition carries; any other is refused,
// so that nothing asked for is silently left out of the task.
Result<TaskRequest> parseCreate(const std::vector<std::string>& args) {
    TaskRequest t;
    auto bad = [](const std::string& why) { return Error::plain("schtasks /Create: " + why); };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& flag = args[i];
        auto is = [&](const char* f) { return _stricmp(flag.c_str(), f) == 0; };
        if (is("/F")) continue;
        if (i + 1 >= args.size()) return bad(flag + " without a value");
        const std::string& value = args[++i];
        if (is("/TN")) t.name = value;
        else if (is("/TR")) t.command = value;
        else if (is("/SC")) {
            if (_stricmp(value.c_str(), "MINUTE") != 0) return bad("only /SC MINUTE is made, not " + value);
        } else if (is("/MO")) {
            const int m = std::atoi(value.c_str());
            if (m < 1 || m > 1439 || std::to_string(m) != value) return bad("not a number of minutes: " + value);
            t.minutes = m;
        } else if (is("/ST")) {
            if (value.size() != 5 || value[2] != ':' || !twoDigits(value.substr(0, 2), 23) || !twoDigits(value.substr(3), 59))
                return bad("not a start time (HH:MM): " + value);
            t.startTime = value;
        } else {
            return bad("the task definition does not take " + flag);
        }
    }
    if (t.name.empty() || t.command.empty()) return bad("a task needs /TN and /TR");
    return t;
}

// Longer than any check takes, and short enough that one stalled check (with
// new starts ignored while it runs) does not hold up the next ones for the
// scheduler's default of three days.
constexpr const char* kCheckTimeLimit = "PT2H";

// The task as a definition file, the one form that sets what the task needs
// on a laptop: it starts and keeps running on battery, and a check missed
// while the PC was off runs as soon as it can.
std::string taskXml(const TaskRequest& t) {
    const auto [program, arguments] = splitCommand(t.command);
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
        "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
        "  <Triggers>\r\n"
        "    <TimeTrigger>\r\n"
        "      <Repetition><Interval>PT" + std::to_string(t.minutes) + "M</Interval></Repetition>\r\n"
        "      <StartBoundary>2000-01-01T" + t.startTime + ":00</StartBoundary>\r\n"
        "      <Enabled>true</Enabled>\r\n"
        "    </TimeTrigger>\r\n"
        "  </Triggers>\r\n"
        "  <Principals><Principal id=\"Author\"><LogonType>InteractiveToken</LogonType>"
        "<RunLevel>LeastPrivilege</RunLevel></Principal></Principals>\r\n"
        "  <Settings>\r\n"
        "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
        "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
        "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
        "    <StartWhenAvailable>true</StartWhenAvailable>\r\n"
        "    <ExecutionTimeLimit>" + std::string(kCheckTimeLimit) + "</ExecutionTimeLimit>\r\n"
        "    <Enabled>true</Enabled>\r\n"
        "  </Settings>\r\n"
        "  <Actions Context=\"Author\">\r\n"
        "    <Exec><Command>" + xmlEscaped(program) + "</Command><Arguments>" + xmlEscaped(arguments) +
        "</Arguments></Exec>\r\n"
        "  </Actions>\r\n"
        "</Task>\r\n";
    return xml;
}

}  // namespace

Result<std::string> taskDefinition(const std::vector<std::string>& args) {
    auto task = parseCreate(args);
    if (!task) return task.error();
    if (!wide(task->name) || !wide(task->command)) return Error::plain("schtasks /Create: the task is not valid text");
    return taskXml(*task);
}

Result<ProcessOutcome> runTaskScheduler(const std::vector<std::string>& args) {
    if (args.empty() || _stricmp(args[0].c_str(), "/Create") != 0) return runAndWait({"schtasks", args, {}, {}});
    // Always from the definition: what the tests make is what ships.
    auto task = parseCreate(args);
    if (!task) return task.error();
    auto xml = taskDefinition(args);
    if (!xml) return xml.error();
    // UTF-16 with its mark, as the Task Scheduler writes its own.
    const std::wstring w = L"\xFEFF" + wide(*xml).value_or(std::wstring());
    const std::string temp = tempDir();
    if (temp.empty()) return Error::plain("schtasks /Create: no temporary folder to write the task definition in");
    static std::atomic<unsigned> serial{0};
    const std::string file = joinPath(temp, "sorvel-task-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                std::to_string(serial++) + ".xml");
    if (auto err = writeFile(file, std::string_view(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t)), 0600))
        return Error::wrap("schtasks /Create", *err);
    auto ran = runAndWait({"schtasks", {"/Create", "/TN", task->name, "/XML", file, "/F"}, {}, {}});
    (void)removeFile(file);
    return ran;
}

std::string_view taskSchedulerName() { return "schtasks"; }

std::string_view taskSchedulerAdvice() {
    return "Automatic checks need the Task Scheduler: make sure its service runs and that TEMP names a folder "
           "you can write to.";
}

std::string startMenuDir() { return joinPath(getEnv("APPDATA"), "Microsoft\\Windows\\Start Menu\\Programs"); }

std::string shortcutFileName() { return "Sorvel.url"; }

// No update ever renames it: it is only ever replaced whole by one rename,
// which Windows allows while it is not running.
std::string taskProgramFileName() { return "Sorvel-task.exe"; }

std::string shortcutContent(const std::string& installedPath) {
    std::string url = installedPath;
    std::replace(url.begin(), url.end(), '\\', '/');
    return "[InternetShortcut]\r\nURL=file:///" + url + "\r\nIconIndex=0\r\nIconFile=" + installedPath + "\r\n";
}

}  // namespace sorvel::platform
