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
// A bar of a few bytes beside one of gigabytes still shows: in pixels.
constexpr double kMinBarHeight = 3;
// A PC linked an hour ago still gets a day across, its checks at the right.
constexpr std::int64_t kMinSpan = kDaySlot;
// Days named on the axis when the page's script cannot measure its width
// (it names the reader's own midnights): every day, every other, every week
// or fortnight, whichever gives no more.
constexpr int kMostDays = 8;
// The table's word for a point without a check (only a job's result).
constexpr std::string_view kNotChecked = "no check";

// The smallest of 1, 2 and 5 times a power of 1024 (as sizes are shown)
// times a power of ten that is at least `max`; at least 10 bytes, so that
// half of it is a whole byte, and a kibibyte when there is nothing.
std::int64_t roundTop(std::int64_t max) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (max <= 0) return 1024;
    for (std::int64_t unit = 1;; unit *= 1024) {
        for (std::int64_t scale = unit == 1 ? 10 : 1; scale <= 100; scale *= 10)
            for (std::int64_t m : {1, 2, 5}) {
                if (unit > kMax / (m * scale)) return max;
                if (m * scale * unit >= max) return m * scale * unit;
            }
        if (unit > kMax / 1024) return max;
    }
}

std::string number(double v) { return fmt::format("{:.1f}", v); }

bool shown(const HistoryPoint& p, const Chart& c) { return p.slot + p.span > c.from && p.at <= c.to; }

}  // namespace

std::string markText(const ChartMark& mark) { return timeText(mark.at) + ": " + mark.what; }

Chart chartOf(const std::vector<HistoryPoint>& points, const std::vector<JobRow>& jobs,
              const std::function<std::string(const JobRow&)>& jobText, std::int64_t now) {
    Chart c;
    c.to = now;
    c.from = now - kHistoryKept;
    std::int64_t earliest = now, maxFound = 0, maxFreed = 0;
    for (const auto& p : points) {
        if (!shown(p, c)) continue;
        c.empty = false;
        earliest = std::min(earliest, std::max(p.slot, c.from));
        maxFound = std::max(maxFound, p.foundBytes.value_or(0));
        maxFreed = std::max(maxFreed, p.freedBytes);
    }
    if (c.empty) return c;
    c.from = std::min(earliest, now - kMinSpan);
    c.foundTop = roundTop(maxFound);
    c.freedTop = maxFreed > 0 ? roundTop(maxFreed) : 0;
    // Each panel on its own scale: a dual axis would invite comparing a bar
    // of megabytes freed with a line of gigabytes, and a shared one hides it.
    const double across = static_cast<double>(c.to - c.from);  // at least kMinSpan
    auto x = [&](std::int64_t t) {
        return std::clamp(static_cast<double>(t - c.from) / across, 0.0, 1.0) * kChartWidth;
    };
    auto share = [](std::int64_t bytes, std::int64_t top) {
        return std::clamp(static_cast<double>(bytes) / static_cast<double>(top), 0.0, 1.0);
    };
    for (const auto& p : points) {
        if (!shown(p, c)) continue;
        ChartRow row{p.at, p.foundBytes ? fmtBytes(*p.foundBytes) : std::string(kNotChecked), fmtBytes(p.freedBytes)};
        if (p.foundBytes) {
            ChartMark d{x(p.at), kFoundHeight * (1 - share(*p.foundBytes, c.foundTop)), 0, 0, p.at,
                        fmtBytes(*p.foundBytes) + " could be cleaned"};
            if (!c.line.empty()) c.line += ' ';
            c.line += number(d.x) + "," + number(d.y);
            c.dots.push_back(std::move(d));
        }
        if (p.freedBytes > 0) {
            ChartMark b;
            const double left = x(std::max(p.slot, c.from));
            b.width = std::max(x(p.slot + p.span) - left, kMinBarWidth);
            b.x = std::min(left, kChartWidth - b.width);
            b.height = std::max(share(p.freedBytes, c.freedTop) * kFreedHeight, kMinBarHeight);
            b.y = kFreedHeight - b.height;
            b.at = p.at;
            b.what = fmtBytes(p.freedBytes) + " freed";
            for (const auto& job : jobs)
                if (job.state == JobState::Done && job.doneAt >= p.slot && job.doneAt < p.slot + p.span)
                    b.what += "\n" + jobText(job);
            c.bars.push_back(std::move(b));
        }
        c.rows.push_back(std::move(row));
    }
    const std::int64_t firstDay = (c.from + kDaySlot - 1) / kDaySlot * kDaySlot;
    const std::int64_t dayCount = (c.to - firstDay) / kDaySlot + 1;
    std::int64_t step = 1;
    for (std::int64_t s : {1, 2, 7, 14}) {
        step = s;
        if ((dayCount + s - 1) / s <= kMostDays) break;
    }
    for (std::int64_t day = firstDay; day <= c.to; day += step * kDaySlot) c.days.push_back(day);
    return c;
}

}  // namespace sorvel::site
