// config.json as loadConfig reads it from the data directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/connection.h"
#include "fuzz/check.h"
#include "fuzz/data_dir.h"

using namespace sorvel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchDataDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::writeDataFile(kConfigFile, std::string_view(reinterpret_cast<const char*>(data), size));
    setAccessToken("");
    const bool loaded = loadConfig();
    // Connected exactly when a token was taken.
    FUZZ_CHECK(loaded == !accessToken().empty());
    return 0;
}
