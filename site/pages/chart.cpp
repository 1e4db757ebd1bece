#include "site/pages/chart.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/fmt_bytes.h"
#include "site/pages/render.h"

namespace sorvel::site {
namespace {

// A bar narrower than this is lost on a phone.
constexpr double kMinBarWidth = 3;
// A PC linked an hour ago still gets a day across, its checks at the right.
constexpr std::int64_t kMinSpan = kDaySlot;

// The smallest of 1, 2 and 5 times a power of 1024 (as sizes are shown)
// times a power of ten that is at least `max`.
std::int64_t roundTop(std::int64_t max) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (max <= 0) return 1024;
    for (std::int64_t unit = 1;; unit *= 1024) {
        for (std::int64_t scale = 1; scale <= 100; scale *= 10)
            for (std::int64_t m : {1, 2, 5}) {
                if (unit > kMax / (m * scale)) return max;
                if (m * scale * unit >= max) return m * scale * unit;
            }
        if (unit > kMax / 1024) return max;
    }
}

std::string number(double v) { return fmt::format("{:.1f}", v); }

}  // namespace

Chart chartOf(const std::vector<HistoryPoint>& points, const std::vector<JobRow>& jobs,
              const std::function<std::string(const JobRow&)>& jobText, std::int64_t now) {
    Chart c;
    c.to = now;
    c.from = now - kHistoryKept;
    std::int64_t earliest = now, max = 0;
    for (const auto& p : points) {
        if (p.slot + p.span <= c.from || p.at > now) continue;
        c.empty = false;
        earliest = std::min(earliest, std::max(p.slot, c.from));
        max = std::max({max, p.foundBytes.value_or(0), p.freedBytes});
    }
    if (c.empty) return c;
    c.from = std::min(earliest, now - kMinSpan);
    c.top = roundTop(max);
    const double across = static_cast<double>(c.to - c.from);
    auto x = [&](std::int64_t t) { return std::clamp((t - c.from) / across, 0.0, 1.0) * kChartWidth; };
    auto height = [&](std::int64_t bytes) {
        return std::clamp(static_cast<double>(bytes) / static_cast<double>(c.top), 0.0, 1.0) * kChartHeight;
    };
    for (const auto& p : points) {
        if (p.slot + p.span <= c.from || p.at > now) continue;
        if (p.foundBytes) {
            ChartDot d{x(p.at), kChartHeight - height(*p.foundBytes),
                       fmt::format("{}: {} could be cleaned", timeText(p.at), fmtBytes(*p.foundBytes))};
            if (!c.line.empty()) c.line += ' ';
            c.line += number(d.x) + "," + number(d.y);
            c.dots.push_back(std::move(d));
        }
        if (p.freedBytes > 0) {
            ChartBar b;
            const double left = x(std::max(p.slot, c.from));
            b.width = std::max(x(p.slot + p.span) - left, kMinBarWidth);
            b.x = std::min(left, kChartWidth - b.width);
            b.height = std::max(height(p.freedBytes), 1.0);
            b.y = kChartHeight - b.height;
            b.title = fmt::format("{}: {} freed", timeText(p.slot), fmtBytes(p.freedBytes));
            for (const auto& job : jobs)
                if (job.state == JobState::Done && job.doneAt >= p.slot && job.doneAt < p.slot + p.span)
                    b.title += "\n" + jobText(job);
            c.bars.push_back(std::move(b));
        }
    }
    return c;
}

}  // namespace sorvel::site
