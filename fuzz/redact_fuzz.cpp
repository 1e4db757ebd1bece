// The log's masking: redact for every stored line, redactForUpload for the
// lines a problem report sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/version.h"
#include "fuzz/check.h"
#include "platform/platform.h"

using namespace sorvel;

namespace {

// A fixed home, so seeds can hold it and the fuzzer can splice it.
constexpr std::string_view kHome = "/home/fuzz";

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// No access token is left readable: the prefix is never followed by one of
// a token's characters.
bool tokensMasked(std::string_view text) {
    for (std::size_t at = text.find(kTokenPrefix); at != std::string_view::npos;
         at = text.find(kTokenPrefix, at + 1)) {
        const std::size_t next = at + kTokenPrefix.size();
        if (next < text.size() && isAlnum(text[next])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::setEnv("HOME", std::string(kHome));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string logged = redact(text);
    FUZZ_CHECK(tokensMasked(logged));
    FUZZ_CHECK(logged.find(kHome) == std::string::npos);
    const std::string uploaded = redactForUpload(text);
    FUZZ_CHECK(tokensMasked(uploaded));
    FUZZ_CHECK(uploaded.find(kHome) == std::string::npos);
    return 0;
}
