#include "core/files.h"

#include "core/connection.h"
#include "core/log.h"
#include "platform/platform.h"

namespace sorvel {

std::string dataDir() {
    std::string base = platform::getEnv("LOCALAPPDATA");
    if (base.empty()) {
        // With no home folder this stays relative, below the current folder.
        base = platform::joinPath(platform::joinPath(platform::homeDir(), ".local"), "share");
    }
    return platform::joinPath(base, kDataFolderName);
}

std::string dataFile(std::string_view name) { return platform::joinPath(dataDir(), name); }

MaybeError dataDirProblem() {
    const std::string dir = dataDir();
    auto problem = [&](const char* why) {
        return Error::plain(formatf("Sorvel cannot use its data folder %s: %s", dir, why));
    };
    auto entry = platform::pathInfo(dir, false);
    if (!entry) return problem("it does not exist and could not be made");
    if (entry->kind == platform::EntryKind::Folder) return {};
    if (entry->kind != platform::EntryKind::SymbolicLink) return problem("it is a file, not a folder");
    auto target = platform::pathInfo(dir, true);
    if (!target) return problem("it is a link to something that does not exist");
    if (target->kind != platform::EntryKind::Folder) return problem("it is a link to a file, not a folder");
    return {};
}

Result<std::string> readLocalFile(const std::string& path) {
    // Asked first, so that a huge file is never taken into memory.
    if (auto size = platform::fileSize(path); size && *size > kMaxLocalFileBytes)
        return Error::plain(formatf("%d bytes, more than this program ever writes", *size));
    return platform::readFile(path);
}

namespace {

// A local file that is there but cannot be read as its record.
void reportDamage(const std::string& path, const Error& why, bool keep) {
    if (!keep) {
        logLine(Level::Warn, "%s is damaged and was not read: %v", path, why);
        return;
    }
    const std::string kept = path + std::string(kDamagedSuffix);
    if (auto err = platform::renameFile(path, kept)) {
        logLine(Level::Warn, "%s is damaged and was not read: %v; it could not be set aside: %v", path, why, *err);
        return;
    }
    logLine(Level::Warn, "%s is damaged and was not read: %v; kept as %s", path, why, kept);
}

}  // namespace

bool loadConfig() {
    const std::string path = dataFile(kConfigFile);
    if (!platform::pathInfo(path, true)) return false;  // not connected yet
    auto text = readLocalFile(path);
    if (!text) {
        // Too large is damage; a file that cannot be opened is left as it is.
        const auto size = platform::fileSize(path);
        if (size && *size > kMaxLocalFileBytes) reportDamage(path, text.error(), true);
        return false;
    }
    Config config;
    if (auto err = json::decode(*text, config)) {
        reportDamage(path, *err, true);
        return false;
    }
    if (config.token.empty()) return false;
    if (!config.server.empty()) setServerURL(config.server);
    setAccessToken(config.token);
    return true;
}

MaybeError saveConfig(const Config& config) {
    return platform::writeFile(dataFile(kConfigFile), json::encode(config), kFileMode);
}

State loadState() {
    State state;
    const std::string path = dataFile(kStateFile);
    if (!platform::pathInfo(path, true)) return state;
    auto text = readLocalFile(path);
    if (!text) {
        reportDamage(path, text.error(), false);
        return state;
    }
    if (auto err = json::decodeLenient(*text, state)) {
        reportDamage(path, *err, false);
        return State{};
    }
    return state;
}

void saveState(const State& state) {
    (void)platform::writeFile(dataFile(kStateFile), json::encode(state), kFileMode);
}

int loadTaskMinute() {
    auto text = readLocalFile(dataFile(kTaskFile));
    TaskInfo info;
    if (!text || json::decode(*text, info)) return -1;
    return info.minute;
}

void saveTaskMinute(int minute) {
    (void)platform::writeFile(dataFile(kTaskFile), json::encode(TaskInfo{minute}), kFileMode);
}


}  // namespace sorvel
