/*
 * Carries a run from its arguments to its exit status. runMain answers help and malformed command
 * lines at once; otherwise it sets the server, opens the log and tidies up, then dispatch picks a
 * mode by the first positional word. An exception from the mode ends in panic, which logs it,
 * tells the user and reports it.
 */
#include "app/shell.h"

#include <exception>

#include "core/connection.h"
#include "core/desktop.h"
#include "core/files.h"
#include "app/flags.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

constexpr const char* kPanicCaption = "Sorvel";
constexpr const char* kPanicText = "Sorvel stopped unexpectedly. A report is being sent so it can be fixed.";

// "host//" becomes "host"; a string of slashes alone becomes empty.
std::string trimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Anything that matches no command, a mistyped word included, falls through to interactive. Only
// restore is tested for being empty; calling another empty entry would throw
// std::bad_function_call, which runMain turns into a panic.
int dispatch(const CommandLine& cl, const Modes& modes, std::ostream& out) {
    const std::string command = cl.positional.empty() ? "" : cl.positional[0];
    if (command == "run") return modes.scheduled(cl.flags.force, cl.flags.dryRun);
    if (command == "connect") return modes.connect(normalizeCode(cl.positional.size() > 1 ? cl.positional[1] : ""));
    if (command == "version") {
        out << kProductName << ' ' << kVersion << '\n';
        out.flush();
        return kExitOk;
    }
    if (command == "uninstall") return modes.uninstall();
    if (command == "restore" && modes.restore)
        return modes.restore({cl.positional.begin() + 1, cl.positional.end()}, cl.flags.dryRun, out);
    return modes.interactive();
}

int panic(const std::string& what, const Modes& modes) {
    // Where the failure was thrown; the handler's own stack says little.
    std::string trace = platform::thrownStackTrace();
    if (trace.empty()) trace = platform::stackTrace();
    logLine(Level::Error, "panic: %v\n%s", what, trace);
    showError(kPanicCaption, kPanicText);
    if (modes.report) modes.report("panic");
    return kExitPanic;
}

}  // namespace

// Only a to z are raised, whatever the locale; other bytes pass through unchanged. "ab-1 2c" gives
// "AB12C".
std::string normalizeCode(const std::string& raw) {
    std::string code;
    for (char c : raw) {
        if (c == '-' || c == ' ') continue;
        code += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return code;
}

int runMain(const std::vector<std::string>& args, const Modes& modes, std::ostream& out, std::ostream& err) {
    const CommandLine cl = parseCommandLine(args);
    // Help and usage errors return before the log is opened, so such runs write no start lines.
    if (cl.outcome == CommandLine::Outcome::Help) {
        err << usageText();
        return kExitOk;
    }
    if (cl.outcome == CommandLine::Outcome::Malformed) {
        err << cl.problem << '\n' << usageText();
        return kExitUsage;
    }

    setServerURL(trimTrailingSlashes(cl.flags.server));
    openLog();
    logf("---- start ---- args=%v", args);
    logf("%s", sysInfo());
    // Without its folder the program keeps nothing, not even this line in
    // the log: the one place left to say so is the standard error.
    if (const MaybeError problem = dataDirProblem()) {
        logLine(Level::Error, "%v", *problem);
        err << problem->text() << '\n';
        err.flush();
    } else if (modes.tidy) {
        // Skipped when the data folder has a problem; the mode itself still runs then.
        modes.tidy();
    }

    // The failure guard covers the dispatch alone.
    try {
        return dispatch(cl, modes, out);
    } catch (const std::exception& e) {
        return panic(e.what(), modes);
    } catch (...) {
        return panic("unknown failure", modes);
    }
}

}  // namespace sorvel
