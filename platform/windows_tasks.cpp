// The scheduled task through the system's "schtasks" tool, and the
// Start-menu entry as an Internet shortcut.
#include "platform/windows_internal.h"

#include <algorithm>
#include <atomic>

namespace sorvel::platform {
namespace {

std::string argAfter(const std::vector<std::string>& args, const std::string& flag) {
    auto it = std::find_if(args.begin(), args.end(), [&](const std::string& a) { return _stricmp(a.c_str(), flag.c_str()) == 0; });
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
}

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

// The same task as a definition file: some schtasks (Wine's among them)
// refuse "/TR" but take "/XML".
std::string taskXml(const std::string& command, int minutes) {
    const auto [program, arguments] = splitCommand(command);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
           "  <Triggers>\r\n"
           "    <TimeTrigger>\r\n"
           "      <Repetition><Interval>PT" + std::to_string(minutes) + "M</Interval></Repetition>\r\n"
           "      <StartBoundary>2000-01-01T00:00:00</StartBoundary>\r\n"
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
           "    <Enabled>true</Enabled>\r\n"
           "  </Settings>\r\n"
           "  <Actions Context=\"Author\">\r\n"
           "    <Exec><Command>" + xmlEscaped(program) + "</Command><Arguments>" + xmlEscaped(arguments) +
           "</Arguments></Exec>\r\n"
           "  </Actions>\r\n"
           "</Task>\r\n";
}

}  // namespace

Result<ProcessOutcome> runTaskScheduler(const std::vector<std::string>& args) {
    auto ran = runAndWait({"schtasks", args, {}, {}});
    if (!ran || ran->exitStatus == 0 || args.empty() || _stricmp(args[0].c_str(), "/Create") != 0) return ran;
    const std::string name = argAfter(args, "/TN"), command = argAfter(args, "/TR");
    if (name.empty() || command.empty()) return ran;
    int minutes = 30;
    if (const std::string mo = argAfter(args, "/MO"); !mo.empty()) minutes = std::max(1, std::atoi(mo.c_str()));

    static std::atomic<unsigned> serial{0};
    const std::string file = joinPath(tempDir(), "sorvel-task-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                     std::to_string(serial++) + ".xml");
    if (auto err = writeFile(file, taskXml(command, minutes), 0600)) return ran;
    auto again = runAndWait({"schtasks", {"/Create", "/TN", name, "/XML", file, "/F"}, {}, {}});
    (void)removeFile(file);
    if (!again) return ran;
    // When both fail, the first answer says more about the request.
    if (again->exitStatus != 0) return ran;
    return again;
}

std::string startMenuDir() { return joinPath(getEnv("APPDATA"), "Microsoft\\Windows\\Start Menu\\Programs"); }

std::string shortcutFileName() { return "Sorvel.url"; }

std::string shortcutContent(const std::string& installedPath) {
    std::string url = installedPath;
    std::replace(url.begin(), url.end(), '\\', '/');
    return "[InternetShortcut]\r\nURL=file:///" + url + "\r\nIconIndex=0\r\nIconFile=" + installedPath + "\r\n";
}

}  // namespace sorvel::platform
