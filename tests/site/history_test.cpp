// Each PC's history as the store thins it, the fleet's month, the restore
// job's refusals in the store, and the chart drawn from a known history.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/clock.h"
#include "site/api/bodies.h"
#include "site/pages/chart.h"
#include "site/store/history.h"
#include "site/store/store.h"
#include "tests/site/site_process.h"
#include "tests/site/store_backends.h"
#include "tests/support/sandbox.h"

namespace sorvel::site {
namespace {

// Pins down how a stream of checks and clean-up results becomes a short list of history points,
// and what is then drawn and summed from it. Plain tests feed addToHistory directly and cover the
// stored text, the month boundaries and the chart. The StoreHistory tests send the same events
// through each kind of store and expect the same points, so kKnownHistory and kKnownPoints tie the
// two together. All but the demo-history test use the fixed kNow, so their expected slots do not
// depend on the day they run.
constexpr std::int64_t kHour = kHourSlot, kDay = kDaySlot;
// 2026-12-30 12:00 UTC.
constexpr std::int64_t kNow = 1'798'632'000;
// Midnight of kNow's day, which holds only because kNow is at noon. Day slots are counted from
// here, so a change to kNow has to keep this on a UTC midnight.
constexpr std::int64_t kToday = kNow - 12 * kHour;

// What happened, oldest first: a check's figure, a job's bytes, or both.
struct Event {
    std::int64_t at;
    // Empty means that no check was made, which differs from a check that found 0 bytes.
    std::optional<std::int64_t> found;
    std::int64_t freed = 0;
};

// The order matters: points are built by adding events oldest first. The job of ten days ago has
// no check figure, so it must add its bytes without erasing the 7,000 found an hour earlier.
const std::vector<Event> kKnownHistory = {
    {kNow - 40 * kDay, 9'000, 0},                  // beyond the month kept
    {kToday - 10 * kDay + 1 * kHour, 5'000, 0},    // one day of two checks and a job
    {kToday - 10 * kDay + 5 * kHour, 7'000, 0},
    {kToday - 10 * kDay + 6 * kHour, std::nullopt, 4'000},
    {kNow - 40 * kHour, 3'000, 0},                 // the day before yesterday
    {kToday - 20 * kHour, 2'500, 0},               // yesterday: still hours
    {kNow - 3 * kHour, 8'000, 0},                  // today, twice in one hour
    {kNow - 3 * kHour + 20 * 60, 6'000, 1'500},
    {kNow, 1'000, 0},
};

// What must remain: slot start, slot length, time of the last event, latest figure found, sum of
// bytes freed. In the day slot, 5,000 gives way to 7,000, the job adds 4,000 and moves the time to
// 06:00. In the hour slot from 09:00, 8,000 gives way to 6,000 and the time becomes 09:20. The
// event of 40 days ago leaves nothing.
const std::vector<HistoryPoint> kKnownPoints = {
    {kToday - 10 * kDay, kDay, kToday - 10 * kDay + 6 * kHour, 7'000, 4'000},
    {kToday - 2 * kDay, kDay, kNow - 40 * kHour, 3'000, 0},
    {kToday - 20 * kHour, kHour, kToday - 20 * kHour, 2'500, 0},
    {kNow - 3 * kHour, kHour, kNow - 3 * kHour + 20 * 60, 6'000, 1'500},
    {kNow, kHour, kNow, 1'000, 0},
};

// Replays the events through addToHistory alone, with no store, so that the chart and text tests
// share the very points that the stores are held to.
std::vector<HistoryPoint> known() {
    std::vector<HistoryPoint> points;
    for (const auto& e : kKnownHistory) addToHistory(points, e.at, e.found, e.freed);
    return points;
}

TEST(SiteHistory, AKnownHistoryIsThinnedToHoursOfTwoDaysAndDaysOfAMonth) {
    EXPECT_EQ(known(), kKnownPoints);
    // Every hour of three days, as a PC checking hourly sends them: today's
    // and yesterday's hours stay, the day before is one point.
    std::vector<HistoryPoint> hourly;
    // Each figure is the number of seconds since the first check, so all differ and the value left
    // in a merged point shows which check it came from.
    for (std::int64_t t = kToday - 2 * kDay; t <= kNow; t += kHour) addToHistory(hourly, t, t - (kToday - 2 * kDay), 0);
    // One point for the day before yesterday, 24 hours of yesterday, and 13 of today, since 00:00
    // and 12:00 both count.
    ASSERT_EQ(hourly.size(), 1u + 24u + 13u);
    // The merged day carries its last check, the one at 23:00: 82,800 seconds after the start,
    // with nothing freed.
    EXPECT_EQ(hourly.front(), (HistoryPoint{kToday - 2 * kDay, kDay, kToday - kDay - kHour, kDay - kHour, 0}));
    EXPECT_EQ(hourly[1].slot, kToday - kDay);
    EXPECT_EQ(hourly.back().slot, kNow);
}

// Sixty days of input is about twice what is kept, so the bound is tested with old points being
// dropped as new ones arrive. The limit is 31 day points plus 48 hour points.
TEST(SiteHistory, AMonthOfHourlyChecksKeepsAtMostSeventyNinePoints) {
    std::vector<HistoryPoint> points;
    for (std::int64_t t = kNow - 60 * kDay; t <= kNow; t += kHour) addToHistory(points, t, 1, 1);
    EXPECT_LE(points.size(), 31u + 48u);
    // The oldest point may start before the kept period, but its slot must end inside it.
    EXPECT_GT(points.front().slot + points.front().span, kNow - kHistoryKept);
    // Bounds the stored text as well: 79 points at no more than 40 characters each on average.
    EXPECT_LE(encodeHistory(points).size(), 79u * 40u);
}

// Decoding stops at the first point it cannot accept and keeps those before it, so a damaged text
// costs its tail and not the whole history.
TEST(SiteHistory, TheStoredTextReadsBackAndADamagedOneReadsUpToTheDamage) {
    const auto points = known();
    EXPECT_EQ(decodeHistory(encodeHistory(points)), points);
    const std::string text = encodeHistory(points);
    struct Case {
        std::string text;
        std::size_t points;
    };
    // Each point is written as slot start, h or d for its length, seconds into the slot, figure
    // found and bytes freed, with a semicolon between points. Two cases put a sound first point
    // before a broken second one and so expect 1. The last two hold slot starts at the ends of the
    // 64-bit range, which must be refused without overflowing.
    const std::vector<Case> cases = {
        {"", 0},
        {text.substr(0, text.find(';')) + ";1798610400x0,1,2", 1},
        {text.substr(0, text.find(';')) + ";1798610400h", 1},
        {"garbage", 0},
        {"1798610400h0,,7", 1},  // a slot with a result and no check
        {"1798610400h0,-5,7", 0},  // no store writes a negative figure
        {"1798610400h0,5,-7", 0},
        {"1798610400h3600,5,7", 0},  // a time outside its hour
        {"9223372036854775807d1,5,7", 0},
        {"-9223372036854775807h1,5,7", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeHistory(c.text).size(), c.points) << c.text;
    // The empty field must come back as no figure, not as 0, or a job alone would look like a
    // check that found nothing.
    EXPECT_FALSE(decodeHistory("1798610400h0,,7").front().foundBytes);
}

TEST(SiteHistory, MonthsStartAtTheFirstSecondOfTheirUtcMonth) {
    struct Case {
        std::int64_t at, month;
    };
    // The pairs sit on both sides of a month's first second, where an error of one would show. The
    // time -1 must round down to 1969-12-01, 31 days before zero; division that truncates towards
    // zero would put it in January 1970.
    const std::vector<Case> cases = {
        {kNow, 1'796'083'200},               // 2026-12-01
        {1'796'083'200, 1'796'083'200},      // its very first second
        {1'796'083'199, 1'793'491'200},      // the last of November
        {1'709'208'000, 1'706'745'600},      // 2024-02-29 12:00, a leap day
        {0, 0},
        {-1, -2'678'400},                    // 1969-12
    };
    for (const auto& c : cases) EXPECT_EQ(monthOf(c.at), c.month) << c.at;
}

// On every kind of store: they share the thinning, and each keeps its text.
class StoreHistory : public ::testing::TestWithParam<std::string> {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the tests may use store
    // without checking it.
    void SetUp() override {
        if (GetParam() == "postgresql" && !test::postgresMissing().empty()) GTEST_SKIP() << test::postgresMissing();
        backend = test::StoreBackend::make(GetParam(), box.root());
        auto s = backend->open();
        ASSERT_TRUE(s) << s.error().text();
        store = std::move(*s);
    }

    // Links a PC through the code exchange and returns its id. The claim is dated 50 days back,
    // before the oldest known event and before the code expires at kNow + 900. The name goes into
    // the code and the token, so each PC in a test needs its own name. EXPECT is used because
    // ASSERT cannot return from a function that yields a value.
    std::int64_t link(const std::string& name) {
        EXPECT_FALSE(store->addCode("code-" + name, kNow + 900));
        auto claim = store->claimCode("code-" + name, kNow - 50 * kDay, name, "1.3.0", "token-" + name);
        EXPECT_TRUE(claim && claim->outcome == ClaimOutcome::Linked);
        return claim->pcId;
    }

    // A clean-up asked for and finished at `at`.
    std::string cleanUp(std::int64_t pc, std::int64_t at, std::int64_t freed, bool undoable) {
        // The id is made of the PC and the time, so two clean-ups of one PC in a test need
        // different times.
        const std::string id = "job-" + std::to_string(pc) + "-" + std::to_string(at);
        EXPECT_TRUE(*store->addJob(pc, id, {"temp"}, at));
        // The job is finished at once, so it does not stay waiting and block the next one.
        EXPECT_EQ(*store->finishJob(pc, id, at, true, freed, "done", undoable), JobOutcome::Done);
        return id;
    }

    // Members are destroyed in reverse order: the store closes first, then the backend goes, then
    // the directory under them. Keep this order.
    test::Sandbox box;
    std::unique_ptr<test::StoreBackend> backend;
    std::unique_ptr<Store> store;
};

INSTANTIATE_TEST_SUITE_P(Kinds, StoreHistory, ::testing::ValuesIn(test::kStoreKinds),
                         [](const auto& info) { return info.param; });

TEST_P(StoreHistory, ChecksAndResultsBuildTheKnownHistory) {
    const std::int64_t pc = link("desk");
    for (const auto& e : kKnownHistory) {
        // An event with both figures goes in as two calls at the same time, a check and then a
        // job. They must meet in one point, just as the single addToHistory call in known() makes
        // them.
        if (e.found) ASSERT_FALSE(store->addTotals(pc, {e.at, "", "[]", *e.found}));
        if (e.freed) cleanUp(pc, e.at, e.freed, false);
    }
    EXPECT_EQ(*store->history(pc), kKnownPoints);
    // A second PC on the same store stays empty, so history is kept per PC.
    EXPECT_TRUE(store->history(link("laptop"))->empty());
}

TEST_P(StoreHistory, TheFleetsMonthHoldsEachPcsLatestFigureAndAllThatWasFreed) {
    const std::int64_t desk = link("desk"), laptop = link("laptop");
    // One second before December's start falls in November, whatever that month's length.
    const std::int64_t december = monthOf(kNow), november = monthOf(december - 1);
    ASSERT_FALSE(store->addTotals(desk, {december - 2 * kDay, "", "[]", 4'000}));  // November's
    ASSERT_FALSE(store->addTotals(desk, {kNow - 5 * kDay, "", "[]", 1'000}));
    ASSERT_FALSE(store->addTotals(desk, {kNow - 2 * kDay, "", "[]", 3'000}));  // replaces desk's 1,000
    ASSERT_FALSE(store->addTotals(laptop, {kNow - kDay, "", "[]", 500}));
    // The clean-ups lie between the checks on purpose: a result adds to the bytes freed and must
    // leave the latest figure found alone.
    cleanUp(desk, kNow - kHour, 2'000, true);
    cleanUp(laptop, kNow, 300, false);
    ASSERT_FALSE(store->addTotals(laptop, {kNow, "", "[]", 200}));  // replaces laptop's 500
    auto now = store->fleetMonth(december);
    ASSERT_TRUE(now);
    // Only the last check of each PC in the month counts, 3,000 and 200; the earlier 1,000 and 500
    // are not added.
    EXPECT_EQ(now->foundBytes, 3'000 + 200);
    EXPECT_EQ(now->freedBytes, 2'000 + 300);
    // December's checks must not replace the figure that November ended with.
    EXPECT_EQ(store->fleetMonth(november)->foundBytes, 4'000);
    EXPECT_EQ(store->fleetMonth(monthOf(december + 40 * kDay))->foundBytes, 0) << "a month without checks";
}

// The store takes any figure (the API bounds what agents send): sums of
// the largest hold at the limit rather than wrap negative, in the PC's
// hour, in the month's row and in the month's parts summed when read.
TEST_P(StoreHistory, SumsOfTheLargestFiguresHoldAtTheLimitInsteadOfWrapping) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    const std::int64_t desk = link("desk");
    // The three jobs fall within two minutes, so they share one hour slot. The second reaches the
    // limit and the third, of 1 byte, shows that the sum then stays there.
    cleanUp(desk, kNow, kMost, false);
    cleanUp(desk, kNow + 60, kMost, false);
    cleanUp(desk, kNow + 120, 1, false);
    EXPECT_EQ(store->history(desk)->back().freedBytes, kMaxSum);
    // Three more PCs with one check each, because found figures replace one another within a PC
    // and only add up across PCs.
    for (const char* name : {"laptop", "tower", "spare"})
        ASSERT_FALSE(store->addTotals(link(name), {kNow, "", "[]", kMost}));
    auto month = store->fleetMonth(monthOf(kNow));
    ASSERT_TRUE(month) << month.error().text();
    EXPECT_EQ(month->freedBytes, kMaxSum);
    EXPECT_EQ(month->foundBytes, kMaxSum);
}

// The console's demo-history, run as the real program on this store: made-up
// days before the PC's own, and nothing else of the PC or the fleet changed.
TEST_P(StoreHistory, DemoHistoryWritesMadeUpDaysBeforeThePcsOwnAndNothingElse) {
    // Runs the program with the backend's own flags put before the command, so that it works on
    // the same store that this test holds open.
    auto console = [&](std::vector<std::string> args) {
        auto flags = backend->flags();
        args.insert(args.begin(), flags.begin(), flags.end());
        return test::siteCommand(box.root() + "/unused", args);
    };
    const std::int64_t now = unixNow();
    // The PC's own check and its next one in the month of now, whenever the test runs.
    const std::int64_t checked = std::max(now - 120, monthOf(now));
    // One PC for each situation: desk has its own check and job, fresh is linked but has never
    // checked, and gone is unlinked below.
    const std::int64_t desk = link("desk"), fresh = link("fresh"), gone = link("gone");
    ASSERT_FALSE(store->addTotals(desk, {checked, "", "[]", 40LL << 30}));
    cleanUp(desk, checked, 9LL << 20, false);
    ASSERT_TRUE(*store->unlinkPc(gone));
    // Both snapshots are taken before the command runs; everything after compares with them.
    const auto own = *store->history(desk);
    const FleetMonth month = *store->fleetMonth(monthOf(now));

    struct Refused {
        std::vector<std::string> args;
        int status;
        std::string why;
    };
    // Exit status 1 is for a PC that cannot take the data, 2 for a number of days out of range.
    const std::vector<Refused> refused = {
        {{"demo-history", "42"}, 1, "There is no linked PC with the id 42."},
        {{"demo-history", std::to_string(gone)}, 1, "There is no linked PC with the id"},
        {{"demo-history", std::to_string(fresh)}, 1, "has not sent a check yet"},
        {{"demo-history", std::to_string(desk), "32"}, 2, "demo-history takes 1 to 31 days"},
    };
    for (const auto& r : refused) {
        auto run = console(r.args);
        EXPECT_EQ(run.status, r.status) << r.args.back();
        EXPECT_NE(run.err.find(r.why), std::string::npos) << r.args.back() << ": " << run.err;
    }
    EXPECT_TRUE(store->history(fresh)->empty());

    auto run = console({"demo-history", std::to_string(desk), "10"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("Demonstration data: ")) << run.out;
    const auto points = *store->history(desk);
    ASSERT_GT(points.size(), own.size());
    // Points run oldest first, so the PC's own must be the last ones. The size check above keeps
    // this subtraction inside the vector.
    const std::vector<HistoryPoint> tail(points.end() - static_cast<std::ptrdiff_t>(own.size()), points.end());
    EXPECT_EQ(tail, own) << "the PC's own points as they were";
    int checks = 0;
    // Starting from opposite extremes makes both size checks below fail if no bytes were freed at
    // all.
    std::int64_t least = kMaxSum, most = 0;
    // Visits only the made-up points. Adding to i rather than subtracting from the size avoids
    // unsigned wrap-around.
    for (std::size_t i = 0; i + own.size() < points.size(); ++i) {
        const auto& p = points[i];
        EXPECT_GE(p.at, now - 10 * kDay - 60) << i;
        // Strictly earlier than the PC's first own slot, so that no made-up figure is merged into
        // a real point.
        EXPECT_LT(p.slot, own.front().slot) << i;
        if (p.foundBytes) {
            ++checks;
            EXPECT_GT(*p.foundBytes, 0) << i;
            EXPECT_LE(*p.foundBytes, kMaxFigure) << i;
        }
        // The comma makes both updates depend on the one condition; points without freed bytes
        // would otherwise pull least down to 0.
        if (p.freedBytes > 0) least = std::min(least, p.freedBytes), most = std::max(most, p.freedBytes);
    }
    EXPECT_GE(checks, 9) << "a check a day";
    EXPECT_LT(least, 100LL << 20) << "a clean-up of megabytes";
    EXPECT_GT(most, 100LL << 20) << "and a larger one";
    // The made-up days can fall in the current month, yet the fleet's sums must not count them.
    EXPECT_EQ(store->fleetMonth(monthOf(now))->foundBytes, month.foundBytes);
    EXPECT_EQ(store->fleetMonth(monthOf(now))->freedBytes, month.freedBytes);
    // The bytes freed on made-up days appear in the history only; the one job is the PC's own.
    EXPECT_EQ(store->jobs(desk, kJobsKept)->size(), 1u);

    // A second run is a success that changes nothing, so repeating the command does not pile up
    // data.
    auto again = console({"demo-history", std::to_string(desk), "10"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("nothing added"), std::string::npos) << again.out;
    EXPECT_EQ(*store->history(desk), points);

    // The PC's next check replaces its own latest figure in the month, not a made-up one.
    ASSERT_FALSE(store->addTotals(desk, {checked + 1, "", "[]", 30LL << 30}));
    // 30 GB takes the place of the PC's own 40 GB, so the month falls by exactly 10 GB.
    EXPECT_EQ(store->fleetMonth(monthOf(now))->foundBytes, month.foundBytes - (10LL << 30));
}

TEST_P(StoreHistory, ARestoreJobIsAddedOnlyForThisPcsDoneUndoableCleanUpOnce) {
    const std::int64_t desk = link("desk"), laptop = link("laptop");
    const std::string plain = cleanUp(desk, kNow - 5 * kHour, 10, false);
    const std::string undoable = cleanUp(desk, kNow - 4 * kHour, 10, true);
    const std::string laptops = cleanUp(laptop, kNow - 4 * kHour, 10, true);
    struct Case {
        std::string undoes;
        RestoreOutcome outcome;
    };
    // Another PC's clean-up gets the same answer as an id that does not exist, so a PC's restore
    // can reach only its own jobs.
    const std::vector<Case> refused = {
        {laptops, RestoreOutcome::NotFound}, {"made-up", RestoreOutcome::NotFound},
        {plain, RestoreOutcome::NotUndoable},
    };
    for (const auto& c : refused)
        EXPECT_EQ(*store->addRestoreJob(desk, "r-" + c.undoes, c.undoes, kNow), c.outcome) << c.undoes;
    // A refusal must leave no job behind for the agent to pick up.
    EXPECT_FALSE(*store->waitingJob(desk));

    ASSERT_EQ(*store->addRestoreJob(desk, "r1", undoable, kNow), RestoreOutcome::Added);
    auto waiting = store->waitingJob(desk);
    ASSERT_TRUE(waiting && *waiting);
    // A restore job names the clean-up it undoes and carries no items of its own.
    EXPECT_EQ((*waiting)->restores, undoable);
    EXPECT_TRUE((*waiting)->itemIds.empty());
    // While r1 still waits, the clean-up already counts as undone. This answer comes before the
    // general one that some job is waiting.
    EXPECT_EQ(*store->addRestoreJob(desk, "r2", undoable, kNow), RestoreOutcome::AlreadyUndone);
    // The job to be undone is judged first: r1 is not finished, so the answer is NotDone although
    // a job is waiting too.
    EXPECT_EQ(*store->addRestoreJob(desk, "r2", "r1", kNow), RestoreOutcome::NotDone);

    // A restore that failed put nothing back: it may be asked for again. One
    // that succeeded may not, and is itself never undoable.
    ASSERT_EQ(*store->finishJob(desk, "r1", kNow, false, 0, "the archive is gone", true), JobOutcome::Done);
    ASSERT_TRUE(*store->addJob(desk, "other", {"temp"}, kNow));
    // The failed r1 no longer stands in the way; what blocks now is the unrelated job, and
    // finishing it lets r2 in.
    EXPECT_EQ(*store->addRestoreJob(desk, "r2", undoable, kNow), RestoreOutcome::Waiting);
    ASSERT_EQ(*store->finishJob(desk, "other", kNow, true, 0, ""), JobOutcome::Done);
    ASSERT_EQ(*store->addRestoreJob(desk, "r2", undoable, kNow), RestoreOutcome::Added);
    ASSERT_EQ(*store->finishJob(desk, "r2", kNow, true, 0, "restored 3 of 3", true), JobOutcome::Done);
    EXPECT_EQ(*store->addRestoreJob(desk, "r3", undoable, kNow), RestoreOutcome::AlreadyUndone);
    // r2 was reported as undoable when it finished, but the store disregards that for a restore,
    // so restores cannot be chained.
    EXPECT_EQ(*store->addRestoreJob(desk, "r3", "r2", kNow), RestoreOutcome::NotUndoable);
    auto jobs = store->jobs(desk, kJobsKept);
    ASSERT_TRUE(jobs);
    // The newest job comes first, even though r2 and the one before it were asked for at the same
    // second.
    EXPECT_EQ(jobs->front().id, "r2");
    EXPECT_FALSE(jobs->front().undoable);
    EXPECT_EQ(jobs->front().detail, "restored 3 of 3");
}

TEST(SiteChart, AKnownHistoryGivesItsDotsLineBarsDaysAndTable) {
    // The finish times equal the times of the two points with freed bytes, which lets each bar's
    // text name its job.
    const std::vector<JobRow> jobs = {
        {"j1", 1, {"temp"}, JobState::Done, 0, kToday - 10 * kDay + 6 * kHour, true, 4'000, "one", true, ""},
        {"j2", 1, {"temp"}, JobState::Done, 0, kNow - 3 * kHour + 20 * 60, true, 1'500, "two", false, ""},
    };
    const Chart c = chartOf(known(), jobs, [](const JobRow& j) { return "job " + j.id; }, kNow);
    ASSERT_FALSE(c.empty);
    EXPECT_EQ(c.to, kNow);
    EXPECT_EQ(c.from, kToday - 10 * kDay);  // the oldest slot kept
    EXPECT_EQ(c.foundTop, 10'240);          // 7,000 rounded up to 10 KB
    EXPECT_EQ(c.freedTop, 5'120) << "the bars on their own scale: 4,000 rounded up to 5 KB";
    // Ten and a half days, 907,200 seconds, stretched over the chart's width of 600.
    const double across = static_cast<double>(kNow - c.from);
    auto x = [&](std::int64_t t) { return (t - c.from) / across * kChartWidth; };
    // Heights count down from the top, so 0 bytes lies on the bottom edge: 7,000 of 10,240 in a
    // panel 140 high gives 44.3.
    auto y = [&](std::int64_t bytes) { return kFoundHeight - bytes / 10'240.0 * kFoundHeight; };
    ASSERT_EQ(c.dots.size(), kKnownPoints.size());
    for (std::size_t i = 0; i < c.dots.size(); ++i) {
        EXPECT_NEAR(c.dots[i].x, x(kKnownPoints[i].at), 1e-9) << i;
        EXPECT_NEAR(c.dots[i].y, y(*kKnownPoints[i].foundBytes), 1e-9) << i;
    }
    // The line is a text of x,y pairs to one decimal, split by spaces. Its first pair is at the
    // event's time, 06:00, and not at the slot's start: 14.3.
    EXPECT_EQ(c.line.substr(0, c.line.find(' ')), fmt::format("{:.1f},{:.1f}", x(kKnownPoints[0].at), y(7'000)));
    EXPECT_EQ(c.line.substr(c.line.rfind(' ') + 1), fmt::format("{:.1f},{:.1f}", 600.0, y(1'000)));
    EXPECT_EQ(markText(c.dots.back()), "2026-12-30 12:00 UTC: 1000 B could be cleaned");

    ASSERT_EQ(c.bars.size(), 2u);
    // Unlike the dots, a bar starts where its slot starts, here the left edge.
    EXPECT_NEAR(c.bars[0].x, 0, 1e-9);
    EXPECT_NEAR(c.bars[0].width, x(kToday - 9 * kDay), 1e-9) << "a day wide";
    EXPECT_NEAR(c.bars[0].height, 4'000 / 5'120.0 * kFreedHeight, 1e-9);
    EXPECT_NEAR(c.bars[0].y + c.bars[0].height, kFreedHeight, 1e-9);
    EXPECT_EQ(markText(c.bars[0]), "2026-12-20 06:00 UTC: 3.9 KB freed\njob j1");
    // An hour would be 600 / 252, about 2.4 wide, so the minimum of 3 applies.
    EXPECT_NEAR(c.bars[1].width, 3, 1e-9) << "an hour is drawn no thinner than a finger can find";
    EXPECT_EQ(markText(c.bars[1]), "2026-12-30 09:20 UTC: 1.5 KB freed\njob j2");

    // Eleven midnights across: every other one.
    EXPECT_EQ(c.days, (std::vector<std::int64_t>{kToday - 10 * kDay, kToday - 8 * kDay, kToday - 6 * kDay,
                                                 kToday - 4 * kDay, kToday - 2 * kDay, kToday}));

    // The table: a line a point, with the times and figures that the marks name.
    ASSERT_EQ(c.rows.size(), kKnownPoints.size());
    EXPECT_EQ(c.rows[0].at, c.bars[0].at);
    // Units are of 1,024: 7,000 bytes is 6.84 KB, shown with one decimal.
    EXPECT_EQ(c.rows[0].found, "6.8 KB");
    EXPECT_EQ(c.rows[0].freed, "3.9 KB");
    EXPECT_EQ(c.rows[1].freed, "0 B");
    EXPECT_EQ(c.rows.back().at, c.dots.back().at);
}

TEST(SiteChart, NothingKeptOrOnlyTheLatestHourStillDrawsSanely) {
    EXPECT_TRUE(chartOf({}, {}, [](const JobRow&) { return ""; }, kNow).empty);
    std::vector<HistoryPoint> old;
    // addToHistory is given no current time, so this lone old point is left for chartOf to drop by
    // the time passed to it.
    addToHistory(old, kNow - 40 * kDay, 5, 0);
    EXPECT_TRUE(chartOf(old, {}, [](const JobRow&) { return ""; }, kNow).empty) << "older than the month drawn";

    std::vector<HistoryPoint> one;
    // A check that found 0 is still a point, so this chart is not empty.
    addToHistory(one, kNow, 0, 0);
    const Chart c = chartOf(one, {}, [](const JobRow&) { return ""; }, kNow);
    ASSERT_FALSE(c.empty);
    EXPECT_EQ(c.from, kNow - kDay) << "a new PC gets a day across";
    EXPECT_EQ(c.foundTop, 1024) << "nothing to clean still has a scale";
    EXPECT_EQ(c.freedTop, 0) << "nothing freed: no scale to draw";
    // The right edge and the bottom: a check at kNow that found nothing.
    EXPECT_EQ(c.line, "600.0,140.0");
    ASSERT_EQ(c.days.size(), 1u);
    EXPECT_EQ(c.days[0], kToday) << "the one midnight across";
}

// Figures at the edges: nothing, a byte, the largest the site takes and the
// sum it holds at, all equal, alone, or with nothing freed. Every place is a
// finite number inside its panel and every bar drawn is a few pixels tall.
TEST(SiteChart, ZeroTinyHugeAndEqualFiguresDrawInsideThePanels) {
    constexpr std::int64_t kHuge = std::int64_t{1} << 53, kMost = kMaxSum;
    struct Case {
        std::string name;
        std::vector<Event> events;
        std::int64_t foundTop, freedTop;
    };
    // The scale tops are round figures in units of 1,024: 123,456 bytes is 120.6 KB and gets 200
    // KB, 40 GB gets 50 GB. At the limit no larger figure fits the type, so the top is the limit
    // itself.
    const std::vector<Case> cases = {
        {"only zeros", {{kNow - 3 * kDay, 0, 0}, {kNow, 0, 0}}, 1024, 0},
        {"a byte each", {{kNow - 3 * kDay, 1, 1}, {kNow, 1, 0}}, 10, 10},
        {"a flat line", {{kNow - 5 * kDay, 5'000, 0}, {kNow - 2 * kDay, 5'000, 0}, {kNow, 5'000, 0}}, 5'120, 0},
        {"a single point", {{kNow - 2 * kHour, 123'456, 789}}, 200 * 1024, 1024},
        {"9 MB beside 40 GB", {{kNow - 2 * kDay, 40LL << 30, 0}, {kNow, 40LL << 30, 9LL << 20}}, 50LL << 30, 10LL << 20},
        {"the largest figure", {{kNow - kDay, kHuge, kHuge}, {kNow, kHuge, 1}}, 10LL << 50, 10LL << 50},
        {"sums held at the limit", {{kNow - kDay, kMost, kMost}, {kNow, kMost, 1}}, kMost, kMost},
    };
    for (const auto& k : cases) {
        std::vector<HistoryPoint> points;
        for (const auto& e : k.events) addToHistory(points, e.at, e.found, e.freed);
        const Chart c = chartOf(points, {}, [](const JobRow&) { return ""; }, kNow);
        ASSERT_FALSE(c.empty) << k.name;
        EXPECT_EQ(c.foundTop, k.foundTop) << k.name;
        EXPECT_EQ(c.freedTop, k.freedTop) << k.name;
        EXPECT_GT(c.foundTop / 2, 0) << k.name << ": the middle line has a figure";
        auto inside = [&](double v, double most) { return std::isfinite(v) && v >= 0 && v <= most; };
        for (const auto& d : c.dots) {
            EXPECT_TRUE(inside(d.x, kChartWidth) && inside(d.y, kFoundHeight)) << k.name << ": " << d.x << "," << d.y;
        }
        // Counting events works because no two events of a case with freed bytes share a slot; a
        // new case must keep to that.
        std::size_t freed = 0;
        for (const auto& e : k.events) freed += e.freed > 0;
        EXPECT_EQ(c.bars.size(), freed) << k.name << ": a bar for each figure above 0, none for 0";
        for (const auto& b : c.bars) {
            // A bar at kNow would start on the right edge, so it has to be moved left to keep its
            // minimum width inside.
            EXPECT_TRUE(inside(b.x, kChartWidth) && inside(b.x + b.width, kChartWidth)) << k.name;
            // One byte against a top of 10 PB would have no visible height; 3 is the least. The
            // tiny allowance is for floating-point rounding.
            EXPECT_TRUE(inside(b.y, kFreedHeight) && b.height >= 3 && b.y + b.height <= kFreedHeight + 1e-9) << k.name;
        }
        // A division by a zero scale or time span would show up as one of these words in the
        // formatted text.
        for (const std::string bad : {"nan", "inf"}) EXPECT_EQ(c.line.find(bad), std::string::npos) << k.name;
        EXPECT_FALSE(c.days.empty()) << k.name;
    }
}

}  // namespace
}  // namespace sorvel::site
