// The UTF-8 reader and case folding used for path keys and name patterns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cleanup/utf8.h"
#include "fuzz/check.h"

using namespace sorvel;

namespace {

std::size_t encodedLength(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view rest = text; !rest.empty();) {
        const utf8::Rune r = utf8::decode(rest);
        FUZZ_CHECK(r.length >= 1 && r.length <= rest.size());
        if (r.value >= utf8::kInvalidBase) {
            // A byte standing for itself: exactly that byte, taken alone.
            FUZZ_CHECK(r.length == 1);
            FUZZ_CHECK(r.value == utf8::kInvalidBase + static_cast<unsigned char>(rest[0]));
            FUZZ_CHECK(utf8::lower(r.value) == r.value);
        } else {
            // A character: in range, no surrogate, in its shortest form.
            FUZZ_CHECK(r.value <= 0x10FFFF && !(r.value >= 0xD800 && r.value <= 0xDFFF));
            FUZZ_CHECK(r.length == encodedLength(r.value));
            FUZZ_CHECK(utf8::lower(utf8::lower(r.value)) == utf8::lower(r.value));
        }
        rest.remove_prefix(r.length);
    }
    const std::string folded = utf8::foldCase(text);
    FUZZ_CHECK(utf8::foldCase(folded) == folded);
    return 0;
}
