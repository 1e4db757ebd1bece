#include "core/fmt_bytes.h"

#include "core/format.h"

namespace sorvel {
namespace {

constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
constexpr const char* kWholeBytes = "%d B";
constexpr const char* kScaled = "%.1f %s";
constexpr const char* kTerabytes = "%.1f TB";
constexpr double kStep = 1024.0;

}  // namespace

std::string fmtBytes(std::int64_t n) {
    double x = static_cast<double>(n);
    for (std::size_t u = 0; u < std::size(kUnits); ++u) {
        if (x < kStep) {
            if (u == 0) return formatf(kWholeBytes, static_cast<std::int64_t>(x));
            return formatf(kScaled, x, kUnits[u]);
        }
        x /= kStep;
    }
    return formatf(kTerabytes, x);
}

}  // namespace sorvel
