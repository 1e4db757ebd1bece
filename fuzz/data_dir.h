// A data directory of the harness's own, so the file readers read what the
// fuzzer wrote and never the user's files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/files.h"
#include "platform/platform.h"

namespace sorvel::fuzz {

inline std::string& scratchRoot() {
    static std::string root;
    return root;
}

inline void removeScratch() {
    for (std::string_view name : {kConfigFile, kStateFile}) std::remove(dataFile(name).c_str());
    std::remove(dataDir().c_str());
    std::remove(scratchRoot().c_str());
}

// Points LOCALAPPDATA at a fresh folder below TMPDIR and creates the data
// directory in it.
inline void useScratchDataDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvel-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    scratchRoot() = pattern;
    platform::setEnv("LOCALAPPDATA", pattern);
    if (platform::makeDirs(dataDir(), kDirMode)) std::abort();
    std::atexit(removeScratch);
}

inline void writeDataFile(std::string_view name, std::string_view content) {
    std::FILE* f = std::fopen(dataFile(name).c_str(), "wb");
    if (!f) std::abort();
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
    std::fclose(f);
}

}  // namespace sorvel::fuzz
