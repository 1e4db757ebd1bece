// The data directory and the small JSON files kept in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.h"

namespace sorvel {

inline constexpr std::string_view kDataFolderName = "Sorvel";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kUiFile = "ui.json";
inline constexpr std::string_view kLogFile = "sorvel.log";
inline constexpr std::string_view kInstalledExe = "Sorvel.exe";
inline constexpr std::string_view kTaskFile = "task.json";
inline constexpr std::string_view kUpdateRecordFile = "update.json";
// Where a file that could not be read is kept: its name with this added.
inline constexpr std::string_view kDamagedSuffix = ".damaged";
// No file that the program writes here comes near this; a larger one is
// damaged and is not read (it would cost its size in memory).
inline constexpr std::int64_t kMaxLocalFileBytes = 1048576;
inline constexpr unsigned kDirMode = 0700;
inline constexpr unsigned kFileMode = 0600;
inline constexpr unsigned kProgramMode = 0700;  // the installed copy and its update

// The saved connection.
struct Config {
    std::string server;
    std::string token;
    static constexpr auto fields() {
        return std::tuple{json::field("server", &Config::server), json::field("token", &Config::token)};
    }
};

// Totals of the last accepted scan, and when the scheduled mode last reported.
struct State {
    std::int64_t lastScan = 0;
    std::int64_t safeBytes = 0;
    std::int64_t allBytes = 0;
    std::int64_t lastReport = 0;
    static constexpr auto fields() {
        return std::tuple{json::field("lastScan", &State::lastScan), json::field("safeBytes", &State::safeBytes),
                          json::field("allBytes", &State::allBytes),
                          json::field("lastReport", &State::lastReport)};
    }
    bool operator==(const State&) const = default;
};

// Where the running app window's control server listens.
struct UiInfo {
    int port = 0;
    std::string key;
    std::int64_t pid = 0;
    static constexpr auto fields() {
        return std::tuple{json::field("port", &UiInfo::port), json::field("key", &UiInfo::key),
                          json::field("pid", &UiInfo::pid)};
    }
};

// The scheduled check's own minute past the hour, drawn once at install,
// so that a fleet does not arrive at the website all at once.
struct TaskInfo {
    int minute = -1;
    static constexpr auto fields() { return std::tuple{json::field("minute", &TaskInfo::minute)}; }
};

// Computed afresh from the environment on every call; never created here.
std::string dataDir();
std::string dataFile(std::string_view name);
// Why the data directory cannot hold the program's files (a file or a link
// to nothing in its place); nothing when it is a folder or does not exist.
MaybeError dataDirProblem();
// A file of the data directory whole; an error, and nothing read, for one
// larger than kMaxLocalFileBytes.
Result<std::string> readLocalFile(const std::string& path);

// True when config.json holds a token; then sets accessToken and, when the
// saved server is not empty, serverURL. Otherwise changes nothing. A file
// that cannot be decoded is logged and kept beside as config.json.damaged,
// so that the next connect does not write over what the user may need.
bool loadConfig();
// Writes config.json; unlike the state, a failure matters to the caller.
MaybeError saveConfig(const Config& config);

// Never fails: what cannot be read reads as zero, field by field.
State loadState();
// Best effort: failures are ignored.
void saveState(const State& state);

// The saved minute of the scheduled check; -1 when none is saved.
int loadTaskMinute();
// Best effort, like the state: a minute that is not kept is drawn again.
void saveTaskMinute(int minute);

}  // namespace sorvel
