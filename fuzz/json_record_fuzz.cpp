// The JSON record decoder on a record with every kind of field it knows.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"

using namespace sorvel;

namespace {

// Field kinds the outer record lacks, one level down.
struct Part {
    std::string label;
    std::optional<std::int64_t> count;
    std::vector<double> weights;
    static constexpr auto fields() {
        return std::tuple{json::field("Label", &Part::label), json::field("COUNT", &Part::count),
                          json::field("weights", &Part::weights)};
    }
};

struct Outer {
    std::string text;
    std::int64_t big = 0;
    int small = 0;
    std::uint16_t tiny = 0;
    double ratio = 0;
    bool flag = false;
    std::optional<bool> maybe;
    std::optional<Part> part;
    std::vector<Part> parts;
    std::vector<std::int64_t> numbers;
    json::Value raw;
    static constexpr auto fields() {
        return std::tuple{json::field("text", &Outer::text),   json::field("big", &Outer::big),
                          json::field("small", &Outer::small), json::field("tiny", &Outer::tiny),
                          json::field("ratio", &Outer::ratio), json::field("flag", &Outer::flag),
                          json::field("maybe", &Outer::maybe), json::field("part", &Outer::part),
                          json::field("parts", &Outer::parts), json::field("numbers", &Outer::numbers),
                          json::field("raw", &Outer::raw)};
    }
};

bool allFinite(const Outer& o) {
    auto finite = [](const Part& p) {
        return std::all_of(p.weights.begin(), p.weights.end(), [](double w) { return std::isfinite(w); });
    };
    return std::isfinite(o.ratio) && (!o.part || finite(*o.part)) &&
           std::all_of(o.parts.begin(), o.parts.end(), finite);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Any document that parses can be written out again, whatever its bytes.
    if (auto parsed = json::parse(text)) (void)json::dump(*parsed);

    Outer strict;
    const bool strictOk = !json::decode(text, strict);
    Outer lenient;
    const bool lenientOk = !json::decodeLenient(text, lenient);
    if (strictOk) {
        // Leniency only forgives; where nothing needed forgiving both agree.
        FUZZ_CHECK(lenientOk);
        FUZZ_CHECK(json::encode(strict) == json::encode(lenient));
        // Infinity (from 1e999) has no JSON form; everything else comes back.
        if (allFinite(strict)) fuzz::roundTrips(strict);
    }
    return 0;
}
