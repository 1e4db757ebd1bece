// answerText: what an answer may put in front of the user and in the log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "server/api.h"

using namespace sorvel;

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string shown = answerText(raw);
    FUZZ_CHECK(fuzz::validUtf8(shown));
    FUZZ_CHECK(shown.size() <= kMaxAnswerText + kEllipsis.size());
    // Text that needs nothing done to it comes through as it was.
    if (fuzz::validUtf8(raw) && raw.size() <= kMaxAnswerText) FUZZ_CHECK(shown == raw);
    return 0;
}
