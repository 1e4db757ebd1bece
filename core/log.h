// The activity log: one masked line per notable step, appended to
// sorvel.log and kept in memory as the recent lines.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "platform/platform.h"

namespace sorvel {

enum class Level { Info, Warn, Error };

inline constexpr std::size_t kRecentLines = 600;
inline constexpr std::int64_t kLogRotateBytes = 1048576;

// Creates the data directory, rotates a log past its limit, opens the file.
void openLog();

// Stores one finished message at the level; never fails.
void logMessage(Level level, std::string_view message);

template <class... A>
void logLine(Level level, std::string_view format, const A&... args) {
    std::string message;
    try {
        message = formatf(format, args...);
    } catch (const std::exception&) {
        message = std::string(format);  // a wrong format must not cost the line
    }
    logMessage(level, message);
}

template <class... A>
void logf(std::string_view format, const A&... args) {
    logLine(Level::Info, format, args...);
}

// The INFO log as a plain callback, for code that logs through a function it
// is handed (the scanner and the job runner).
using LogFunc = std::function<void(const std::string& message)>;
LogFunc infoLog();

// The last n recent lines (fewer when there are fewer), oldest first.
std::vector<std::string> logTail(std::size_t n);

std::string redact(std::string_view text);
std::string redactForUpload(std::string_view text);
std::string sysInfo();

// The line as stored, before masking: "%s %-5s %s".
std::string formatLogLine(const platform::CivilTime& t, Level level, std::string_view message);

}  // namespace sorvel
