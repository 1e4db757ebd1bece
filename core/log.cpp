#include "core/log.h"

#include <deque>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/connection.h"
#include "core/files.h"
#include "core/patterns.h"
#include "core/version.h"

namespace sorvel {
namespace {

struct LogState {
    std::mutex lock;
    platform::AppendFile file;
    std::deque<std::string> recent;
};

// Never destroyed: a background task may log while the process ends.
LogState& state() {
    static auto* s = new LogState;
    return *s;
}

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string replaceEvery(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size()) {
        out.append(text.substr(from, at - from));
        out.append(with);
    }
    out.append(text.substr(from));
    return out;
}

std::string runtimeTag() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "gcc " __VERSION__;
#else
    return "c++ " + std::to_string(__cplusplus);
#endif
}

}  // namespace

void openLog() {
    const std::string dir = dataDir();
    (void)platform::makeDirs(dir, kDirMode);
    const std::string path = platform::joinPath(dir, kLogFile);
    if (auto size = platform::fileSize(path); size && *size > kLogRotateBytes) {
        // Each step is tried whatever became of the one before.
        (void)platform::removeFile(path + ".3");
        (void)platform::renameFile(path + ".2", path + ".3");
        (void)platform::renameFile(path + ".1", path + ".2");
        (void)platform::renameFile(path, path + ".1");
    }
    auto file = platform::AppendFile::open(path, kFileMode);
    std::lock_guard g(state().lock);
    if (file) state().file = std::move(*file);
}

std::string formatLogLine(const platform::CivilTime& t, Level level, std::string_view message) {
    return fmt::sprintf("%04d-%02d-%02d %02d:%02d:%02d %-5s %s", t.year, t.month, t.day, t.hour, t.minute,
                        t.second, std::string(levelName(level)), std::string(message));
}

void logMessage(Level level, std::string_view message) {
    std::string line;
    try {
        line = redact(formatLogLine(platform::localTime(clock().now()), level, message));
    } catch (...) {
        return;  // out of memory: logging never fails its caller
    }
    LogState& s = state();
    std::lock_guard g(s.lock);
    if (s.file.isOpen()) (void)s.file.append(line + "\n");
    s.recent.push_back(std::move(line));
    while (s.recent.size() > kRecentLines) s.recent.pop_front();
}

LogFunc infoLog() {
    return [](const std::string& message) { logMessage(Level::Info, message); };
}

std::vector<std::string> logTail(std::size_t n) {
    LogState& s = state();
    std::lock_guard g(s.lock);
    const std::size_t take = std::min(n, s.recent.size());
    return {s.recent.end() - static_cast<std::ptrdiff_t>(take), s.recent.end()};
}

std::string redact(std::string_view text) {
    std::string home = platform::homeDir();
    // A home of "/" alone would turn every separator into "~".
    std::string out = home.size() <= 1 ? std::string(text) : replaceEvery(text, home, "~");
    return patterns::maskTokens(out);
}

std::string redactForUpload(std::string_view text) { return patterns::maskPaths(redact(text)); }

std::string sysInfo() {
    return fmt::format("{} {} | {}/{} | {} | admin={} | host={} | exe={} | data={} | server={}", kProductName,
                       kVersion, platform::systemName(), platform::processorName(), runtimeTag(),
                       platform::isAdmin(), platform::computerName(), platform::executablePath(), dataDir(),
                       serverURL());
}

}  // namespace sorvel
