// state.json as loadState reads it from the data directory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/data_dir.h"

using namespace sorvel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchDataDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::writeDataFile(kStateFile, text);
    const State loaded = loadState();
    // A file that reads strictly reads the same leniently.
    State strict;
    if (!json::decode(text, strict)) FUZZ_CHECK(loaded == strict);
    return 0;
}
