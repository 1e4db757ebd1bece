// Each PC's thinned history and the fleet's months: the thinning itself,
// which every store shares, and the SQLite store's part.
#include "site/store/history.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/clock.h"
#include "site/store/sqlite_store.h"

namespace sorvel::site {
namespace {

// The remainder takes the sign of t, so a time before 1970 needs one step more: with a step of
// 3600, 5000 gives 3600 and -1 gives -3600.
std::int64_t floorTo(std::int64_t t, std::int64_t step) {
    const std::int64_t r = t % step;
    return r < 0 ? t - r - step : t - r;
}

// Hours stay hours while their day is the newest's or the one before, so
// that a day is either all hours or one point, and no two slots overlap.
void thin(std::vector<HistoryPoint>& points) {
    if (points.empty()) return;
    std::int64_t newest = points.front().at;
    for (const auto& p : points) newest = std::max(newest, p.at);
    // With the newest point at 05:00 on day 10 (882000), this is 864000 - 86400 = 777600, the
    // start of day 9. Hours of days 9 and 10 stay, those of day 8 and before become day slots. As
    // the limit is always a midnight, no day is folded in part.
    const std::int64_t hourlyFrom = floorTo(newest, kDaySlot) - kHourlyFor;
    for (auto& p : points) {
        if (p.span == kHourSlot && p.slot < hourlyFrom) {
            p.slot = floorTo(p.slot, kDaySlot);
            p.span = kDaySlot;
        }
    }
    // Sorting brings points of one slot together, so the merge below need only look at the last
    // one put out. It is stable so that of two points with the same time the one added later stays
    // behind and its figure wins.
    std::stable_sort(points.begin(), points.end(), [](const HistoryPoint& a, const HistoryPoint& b) {
        return a.slot != b.slot ? a.slot < b.slot : a.at < b.at;
    });
    std::vector<HistoryPoint> out;
    for (const auto& p : points) {
        // A slot goes once its end is 31 days old: day slot 0 ends at 86400 and is dropped when
        // the newest time reaches 2764800, not a second before.
        if (p.slot + p.span <= newest - kHistoryKept) continue;
        if (!out.empty() && out.back().slot == p.slot) {
            HistoryPoint& into = out.back();
            into.span = std::max(into.span, p.span);
            // Sorted by time within a slot: a later check's figure wins.
            if (p.foundBytes) into.foundBytes = p.foundBytes;
            into.at = std::max(into.at, p.at);
            // Freed bytes add up while the found figure is replaced: a check of 500, a job that
            // freed 200 and a check of 300 in one hour leave found 300, freed 200.
            into.freedBytes = addBytes(into.freedBytes, p.freedBytes);
            continue;
        }
        out.push_back(p);
    }
    points = std::move(out);
}

// Reads the number at the front of the text and cuts it off. A number too large for T fails like a
// missing one, and the text is then left as it was.
template <class T>
bool number(std::string_view& text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{}) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool skip(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

// Each call adds a point of its own hour, and thin() merges it into the slot it belongs to. A time
// behind the newest is accepted too: it joins its day, or is dropped if too old.
void addToHistory(std::vector<HistoryPoint>& points, std::int64_t at, std::optional<std::int64_t> foundBytes,
                  std::int64_t freedBytes) {
    points.push_back(
        HistoryPoint{floorTo(at, kHourSlot), kHourSlot, at, foundBytes, std::max<std::int64_t>(freedBytes, 0)});
    thin(points);
}

void addOlderToHistory(std::vector<HistoryPoint>& points, const std::vector<HistoryEvent>& events) {
    // Taken once, before the loop, so that events added here do not move the limit for those after
    // them. It relies on the points being oldest first.
    const std::int64_t oldest = points.empty() ? kMaxSum : points.front().slot;
    for (const auto& e : events)
        if (e.at < oldest) addToHistory(points, e.at, e.foundBytes, e.freedBytes);
}

// "SLOT" "h"|"d" "AT-SLOT" "," [FOUND] "," FREED, joined by ";": about 35
// bytes a point.
std::string encodeHistory(const std::vector<HistoryPoint>& points) {
    // An hour slot at 3600 checked at 3700 with 500 found and 20 freed becomes "3600h100,500,20";
    // without a check it is "3600h100,,20".
    std::string out;
    for (const auto& p : points) {
        if (!out.empty()) out += ';';
        out += std::to_string(p.slot);
        out += p.span == kDaySlot ? 'd' : 'h';
        out += std::to_string(p.at - p.slot);
        out += ',';
        if (p.foundBytes) out += std::to_string(*p.foundBytes);
        out += ',';
        out += std::to_string(p.freedBytes);
    }
    return out;
}

std::vector<HistoryPoint> decodeHistory(std::string_view text) {
    std::vector<HistoryPoint> out;
    while (!text.empty()) {
        HistoryPoint p;
        std::int64_t offset = 0, found = 0;
        // The test for an empty text guards the front() below, which must not be called on one.
        if (!number(text, p.slot) || text.empty()) break;
        const char span = text.front();
        if (span != 'h' && span != 'd') break;
        text.remove_prefix(1);
        p.span = span == 'd' ? kDaySlot : kHourSlot;
        // A slot is a time of this era and a check's time lies within it:
        // anything else is damage, and no sum of the two can overflow.
        if (p.slot < 0 || p.slot > kMaxSum - p.span) break;
        // An offset equal to the span is refused: "3600h3600" would mean 7200, which belongs to
        // the next slot.
        if (!number(text, offset) || offset < 0 || offset >= p.span || !skip(text, ',')) break;
        p.at = p.slot + offset;
        if (!text.empty() && text.front() != ',') {
            if (!number(text, found) || found < 0) break;
            p.foundBytes = found;
        }
        // No store writes a negative figure: one is damage.
        if (!skip(text, ',') || !number(text, p.freedBytes) || p.freedBytes < 0) break;
        out.push_back(p);
        if (!skip(text, ';')) break;
    }
    return out;
}

// The case of b <= 0 comes first because kMaxSum - b would overflow for a negative b. Were the
// maximum 100, 90 and 20 would give 100, as 90 > 80, and 90 and 5 would give 95. Both arguments
// are pasted in several times without brackets, so pass plain column names, not compound
// expressions.
std::string saturatedSumSql(std::string_view a, std::string_view b) {
    // In this order, so that no part of it overflows: PostgreSQL refuses
    // the statement where SQLite would go over to floating point.
    return fmt::format("CASE WHEN {1} <= 0 THEN {0} + {1} WHEN {0} > {2} - {1} THEN {2} ELSE {0} + {1} END", a, b,
                       kMaxSum);
}

// Rounds down to the day, sets the day to the 1st and counts back to seconds: 2764800, 2 February
// 1970, gives 2678400, the 1st.
std::int64_t monthOf(std::int64_t at) {
    using namespace std::chrono;
    const sys_days day = floor<days>(sys_seconds(seconds(at)));
    const year_month_day ymd(day);
    return duration_cast<seconds>(sys_days(ymd.year() / ymd.month() / 1).time_since_epoch()).count();
}

// If the PC's last check this month found 500 and this one 300, the month moves by -200. If its
// last check was in another month, or there was none, the whole 300 counts. Points without a check
// are passed over.
std::int64_t foundChange(const std::vector<HistoryPoint>& before, std::int64_t at, std::int64_t foundBytes) {
    const HistoryPoint* last = nullptr;
    for (const auto& p : before)
        if (p.foundBytes && (!last || p.at >= last->at)) last = &p;
    if (last && monthOf(last->at) == monthOf(at)) return saturatingSub(foundBytes, *last->foundBytes);
    return foundBytes;
}

// ---- the SQLite store's part

namespace {

Result<std::vector<HistoryPoint>> pointsOf(sql::Db& db, std::int64_t pcId) {
    auto st = db.query("SELECT points FROM history WHERE pc_id = ?1", pcId);
    if (!st) return st.error();
    auto text = st->first([](const sql::Statement& row) { return row.text(0); });
    if (!text) return text.error();
    return decodeHistory(text->value_or(""));
}

// Replaces the whole text, so the points must have been read in the same write transaction, or
// another writer's would be lost.
MaybeError savePoints(sql::Db& db, std::int64_t pcId, const std::vector<HistoryPoint>& points) {
    return db.run("INSERT INTO history (pc_id, points) VALUES (?1, ?2) "
                  "ON CONFLICT (pc_id) DO UPDATE SET points = excluded.points",
                  pcId, encodeHistory(points));
}

// `found` may be negative, when a PC's figure went down. In the conflict part, fleet_months names
// the stored row and excluded the new values.
MaybeError addToMonth(sql::Db& db, std::int64_t at, std::int64_t found, std::int64_t freed) {
    static const std::string q = fmt::format(
        "INSERT INTO fleet_months (month, found_bytes, freed_bytes) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (month) DO UPDATE SET found_bytes = {}, freed_bytes = {}",
        saturatedSumSql("fleet_months.found_bytes", "excluded.found_bytes"),
        saturatedSumSql("fleet_months.freed_bytes", "excluded.freed_bytes"));
    return db.run(q, monthOf(at), found, freed);
}

}  // namespace

MaybeError addHistory(sql::Db& db, std::int64_t pcId, std::int64_t at, std::optional<std::int64_t> foundBytes,
                      std::int64_t freedBytes) {
    auto points = pointsOf(db, pcId);
    if (!points) return points.error();
    // Worked out before the new point goes in: afterwards that point would itself be the PC's last
    // figure, and the change would come out as 0.
    const std::int64_t found = foundBytes ? foundChange(*points, at, *foundBytes) : 0;
    addToHistory(*points, at, foundBytes, freedBytes);
    if (auto e = savePoints(db, pcId, *points)) return e;
    // The month's sums would not move, so its row is not touched.
    if (found == 0 && freedBytes <= 0) return {};
    return addToMonth(db, at, found, std::max<std::int64_t>(freedBytes, 0));
}

Result<std::vector<HistoryPoint>> SqliteStore::history(std::int64_t pcId) {
    return reading([&](sql::Db& db) { return pointsOf(db, pcId); });
}

MaybeError SqliteStore::addOlderHistory(std::int64_t pcId, const std::vector<HistoryEvent>& events) {
    return writing([&](sql::Db& db) -> MaybeError {
        auto points = pointsOf(db, pcId);
        if (!points) return points.error();
        addOlderToHistory(*points, events);
        return savePoints(db, pcId, *points);
    });
}

// `month` must be a value of monthOf, as rows are matched by equality. A month without a row reads
// as zeros.
Result<FleetMonth> SqliteStore::fleetMonth(std::int64_t month) {
    return reading([&](sql::Db& db) -> Result<FleetMonth> {
        auto st = db.query("SELECT found_bytes, freed_bytes FROM fleet_months WHERE month = ?1", month);
        if (!st) return st.error();
        auto row = st->first([](const sql::Statement& r) { return FleetMonth{r.int64(0), r.int64(1)}; });
        if (!row) return row.error();
        return row->value_or(FleetMonth{});
    });
}

}  // namespace sorvel::site
