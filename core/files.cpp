#include "core/files.h"

#include "core/connection.h"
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

bool loadConfig() {
    auto text = platform::readFile(dataFile(kConfigFile));
    if (!text) return false;
    Config config;
    if (json::decode(*text, config)) return false;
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
    auto text = platform::readFile(dataFile(kStateFile));
    if (!text) return state;
    if (json::decodeLenient(*text, state)) return State{};
    return state;
}

void saveState(const State& state) {
    (void)platform::writeFile(dataFile(kStateFile), json::encode(state), kFileMode);
}

}  // namespace sorvel
