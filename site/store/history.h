// A PC's history for its chart, thinned as it ages so that a PC costs the
// database the same whatever it does: one point an hour for the latest
// day, one a day before that, nothing older than a calendar month can
// reach. Every store keeps the points in one text per PC and thins them
// here, so that each database keeps the same picture.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::site {

inline constexpr std::int64_t kHourSlot = 60 * 60;
inline constexpr std::int64_t kDaySlot = 24 * kHourSlot;
// Points of the latest day stay an hour wide.
inline constexpr std::int64_t kHourlyFor = kDaySlot;
// 31 days: the longest month, so that the fleet's month can be told from it.
inline constexpr std::int64_t kHistoryKept = 31 * kDaySlot;

// Sums of bytes are held here rather than wrap: the fleet's month adds up
// every PC's figures, and a slot every result of its hour.
inline constexpr std::int64_t kMaxSum = std::numeric_limits<std::int64_t>::max();

// sum + bytes held at kMaxSum; a negative size counts as none.
inline std::int64_t addBytes(std::int64_t sum, std::int64_t bytes) {
    bytes = std::max<std::int64_t>(bytes, 0);
    return sum > kMaxSum - bytes ? kMaxSum : sum + bytes;
}

// The SQL of `a + b` held at kMaxSum, which SQLite and PostgreSQL read
// alike; `b` may be negative (a PC's figure that went down).
std::string saturatedSumSql(std::string_view a, std::string_view b);

// One slot of the history: an hour or a day from `slot` on.
struct HistoryPoint {
    std::int64_t slot = 0;                 // the slot's first second
    std::int64_t span = kHourSlot;         // kHourSlot or kDaySlot
    std::int64_t at = 0;                   // the latest check or result in it
    std::optional<std::int64_t> foundBytes;  // what could be cleaned at its latest check; none without a check
    std::int64_t freedBytes = 0;           // what the jobs finished in it freed
    bool operator==(const HistoryPoint&) const = default;
};

// Adds what happened at `at` (a check's figure, a job's bytes freed, or
// both) and thins the points around the newest time: oldest first.
void addToHistory(std::vector<HistoryPoint>& points, std::int64_t at, std::optional<std::int64_t> foundBytes,
                  std::int64_t freedBytes);

// What happened at one time, as addToHistory takes it.
struct HistoryEvent {
    std::int64_t at = 0;
    std::optional<std::int64_t> foundBytes;
    std::int64_t freedBytes = 0;
};

// Adds the events older than the oldest of `points` (all of them when there
// is none) and drops the rest: what a PC sent stays as it was, and as its
// latest figure is still the newest the fleet's month stays right.
void addOlderToHistory(std::vector<HistoryPoint>& points, const std::vector<HistoryEvent>& events);

// The points as the stores keep them, and back; a damaged text reads as
// the points before the damage, so a chart never stops a check.
std::string encodeHistory(const std::vector<HistoryPoint>& points);
std::vector<HistoryPoint> decodeHistory(std::string_view text);

// The first second (UTC) of the calendar month that holds `at`.
std::int64_t monthOf(std::int64_t at);

// The fleet's figures for one month: the latest check's size of every PC
// checked in it, and what all jobs finished in it freed.
struct FleetMonth {
    std::int64_t foundBytes = 0;
    std::int64_t freedBytes = 0;
};

// How a check at `at` moves its month's found figure, given the PC's points
// before it: the PC's last figure of that month is replaced by this one.
std::int64_t foundChange(const std::vector<HistoryPoint>& before, std::int64_t at, std::int64_t foundBytes);

}  // namespace sorvel::site
