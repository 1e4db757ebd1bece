// What a harness asserts beyond "does not crash": a broken promise aborts,
// which libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json_record.h"
#include "core/utf8.h"

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace sorvel::fuzz {

inline bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        const utf8::Rune r = utf8::decode(s);
        if (r.value >= utf8::kInvalidBase) return false;
        s.remove_prefix(r.length);
    }
    return true;
}

// A record that decoded must come back the same through its own encoding.
template <class T>
void roundTrips(const T& decoded) {
    const std::string once = json::encode(decoded);
    T again;
    FUZZ_CHECK(!json::decode(once, again));
    FUZZ_CHECK(json::encode(again) == once);
}

}  // namespace sorvel::fuzz
