#include "window/launcher.h"

#include <chrono>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/connection.h"
#include "core/desktop.h"
#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/report.h"
#include "window/control_server.h"
#include "workflows/check_cycle.h"
#include "workflows/flows.h"
#include "workflows/install.h"
#include "workflows/self_update.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPingAddress = "http://127.0.0.1:%d/ping?k=%s";
constexpr auto kPingLimit = 1500ms;
constexpr int kMaxPort = 65535;

constexpr auto kWatchPause = 2s;
constexpr auto kByeGrace = 6s;
constexpr auto kPollSilence = 30s;
constexpr auto kFirstPollLimit = 180s;
constexpr std::int64_t kRecentScanSeconds = 21600;

constexpr const char* kNoBrowserVariable = "SORVEL_NO_BROWSER";
constexpr const char* kProfileFolder = "window";
constexpr const char* kLaunchPage = "launch.html";

constexpr const char* kAlreadyOpen = "app already open, showing it";
constexpr const char* kUnlinkedTitle = "Reading the schedule failed";
constexpr const char* kStartFailed = "could not start the app window: %v";
constexpr const char* kStartFailedCaption = "Sorvel";
constexpr const char* kStartFailedText = "Sorvel could not start its window.\n\n";
constexpr const char* kDetailsIn = "Details are in ";
constexpr const char* kWindowOpened = "app window opened with %s";
constexpr const char* kBrowserFailed = "could not start %s: %v";
constexpr const char* kQuitClosed = "quitting: window closed";
constexpr const char* kQuitSilent = "quitting: window stopped answering";
constexpr const char* kQuitNeverOpened = "quitting: the app window never opened";
constexpr const char* kTriggerStartFailed = "ui-start-failed";
constexpr const char* kTriggerNeverOpened = "window-never-opened";
constexpr const char* kScanWork = "scan";

constexpr const char* kEdge = "Microsoft\\Edge\\Application\\msedge.exe";
constexpr const char* kChrome = "Google\\Chrome\\Application\\chrome.exe";

std::vector<std::string> browserCandidates() {
    std::vector<std::string> out;
    for (const char* base : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
        const std::string dir = platform::getEnv(base);
        if (dir.empty()) continue;
        out.push_back(platform::joinPath(dir, kEdge));
        out.push_back(platform::joinPath(dir, kChrome));
    }
    for (auto& b : platform::browsersOnPath()) out.push_back(std::move(b));
    return out;
}

std::string fileName(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A file address for a local path, every byte outside the plain ones escaped.
std::string fileAddress(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// What the browser or the default handler is given for the page address.
// Where other accounts can read every command line, the key must not stand
// on one: they get a private page that forwards to the address instead.
std::string windowTarget(const std::string& address) {
    if (!platform::commandLinesArePublic()) return address;
    // The address holds only digits, letters, ":", "/", "?", "=" and ".".
    const std::string page = "<!doctype html><meta charset=\"utf-8\"><title>Sorvel</title>"
                             "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">"
                             "<script>location.replace(\"" + address + "\")</script>\n";
    (void)platform::makeDirs(dataDir(), kDirMode);
    const std::string path = dataFile(kLaunchPage);
    if (platform::writeFile(path, page, kFileMode)) return {};
    return fileAddress(path);
}

void showWindow(const std::string& address) {
    const std::string target = windowTarget(address);
    if (target.empty()) {
        logLine(Level::Error, "could not write the page that opens the app window");
        return;
    }
    if (!openAppWindow(target)) openDefault(target);
}

void startupChecks() {
    if (tracker().snap().connected) {
        const std::string problem = scheduleProblem();
        tracker().set([&](Status& s) { s.schedule = problem; });
    }
    checkUpdate();
    if (!tracker().snap().connected) return;
    const PlanRead plan = fetchPlan();
    if (plan.error) {
        (void)forgetIfUnlinked(kUnlinkedTitle, *plan.error);
        return;
    }
    const std::int64_t now = unixNow();
    const State local = loadState();
    const bool due = plan.lastScan == 0 || (saturatingSub(now, local.lastScan) > kRecentScanSeconds &&
                                            saturatingSub(now, plan.lastScan) > kRecentScanSeconds);
    if (due) (void)startWork(kScanWork, scanFlow);
}

}  // namespace

std::string existingUI() {
    auto text = platform::readFile(dataFile(kUiFile));
    if (!text) return {};
    UiInfo info;
    if (json::decode(*text, info)) return {};
    // Another program's port or a key that this program never makes: no
    // request at all.
    if (info.port <= 0 || info.port > kMaxPort || !isKeyForm(info.key)) return {};
    platform::HttpRequest request;
    request.url = formatf(kPingAddress, info.port, info.key);
    request.timeout = kPingLimit;
    request.maxBody = static_cast<std::int64_t>(kPingBody.size()) + 1;
    auto answer = platform::httpSend(request);
    // Only this program answers the ping with its own word.
    if (!answer || answer->status != 200 || answer->body != kPingBody) return {};
    return pageAddress(info.port, info.key);
}

bool openAppWindow(const std::string& address) {
    std::vector<std::string> args = {"--app=" + address,
                                     "--window-size=540,800",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--user-data-dir=" + platform::joinPath(dataDir(), kProfileFolder)};
    // A minimised window's page is a hidden one, whose chained timers the
    // browser slows to one a minute after five minutes: the polls would fall
    // silent for longer than the watcher waits, and the app would quit.
    args.push_back("--disable-background-timer-throttling");
    // As root the browser runs only without its sandbox, and would then
    // cover the window with a bar about that flag, which the user cannot
    // act on; the test-type switch keeps that bar away.
    if (platform::browserNeedsNoSandbox()) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");
    }
    for (const auto& candidate : browserCandidates()) {
        if (!platform::pathInfo(candidate, true)) continue;
        auto started = platform::startProgram({candidate, args, {}, {}});
        if (!started) {
            logLine(Level::Error, kBrowserFailed, fileName(candidate), started.error());
            continue;
        }
        logLine(Level::Info, kWindowOpened, fileName(candidate));
        // A browser that already runs with this profile takes the window
        // over and ends at once; the page's polls decide when we quit.
        std::thread([p = *started] { (void)platform::waitForExit(p); }).detach();
        return true;
    }
    return false;
}

void waitForWindow() {
    for (;;) {
        clock().sleep(kWatchPause);
        if (isBusy()) continue;
        const WindowWatch watch = windowWatch();
        const auto now = clock().now();
        if (watch.byeAt && now - *watch.byeAt > kByeGrace) {
            logLine(Level::Info, kQuitClosed);
            return;
        }
        if (watch.lastPoll) {
            if (now - *watch.lastPoll > kPollSilence) {
                logLine(Level::Info, kQuitSilent);
                return;
            }
            continue;
        }
        if (now - startTime() > kFirstPollLimit) {
            logLine(Level::Error, kQuitNeverOpened);
            (void)sendReport(kTriggerNeverOpened);
            return;
        }
    }
}

void runUI() {
    if (const std::string address = existingUI(); !address.empty()) {
        logLine(Level::Info, kAlreadyOpen);
        showWindow(address);
        return;
    }
    if (const MaybeError problem = dataDirProblem()) {
        // Nothing that the window needs can be kept: say why at once.
        logLine(Level::Error, kStartFailed, *problem);
        showError(kStartFailedCaption, kStartFailedText + problem->text());
        (void)sendReport(kTriggerStartFailed);
        return;
    }
    if (loadConfig()) {
        const State state = loadState();
        tracker().set([&](Status& s) {
            s.phase = phase::kConnected;
            s.connected = true;
            s.lastScan = state.lastScan;
            s.safeBytes = state.safeBytes;
            s.allBytes = state.allBytes;
        });
    }
    const std::string host = platform::computerName();
    const std::string server = serverHost();
    tracker().set([&](Status& s) {
        s.host = host;
        s.server = server;
    });

    auto address = serveUI();
    if (!address) {
        logLine(Level::Error, kStartFailed, address.error());
        showError(kStartFailedCaption, kStartFailedText + (kDetailsIn + dataFile(kLogFile)));
        (void)sendReport(kTriggerStartFailed);
        return;
    }
    if (platform::getEnv(kNoBrowserVariable) != "1") showWindow(*address);
    std::thread(startupChecks).detach();
    waitForWindow();
    (void)platform::removeFile(dataFile(kUiFile));
    (void)platform::removeFile(dataFile(kLaunchPage));
}

}  // namespace sorvel
