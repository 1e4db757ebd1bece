// The picture of a PC's history on its page: what could be cleaned at each
// kept check (a line with a dot per check) and what each job freed (bars),
// over the kept time. Drawn in the template as SVG from these figures, so
// every text in it goes through the template's escaping.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "site/store/store.h"

namespace sorvel::site {

// The drawing's own units; the page stretches it to the card's width.
inline constexpr int kChartWidth = 600;
inline constexpr int kChartHeight = 160;

struct ChartDot {
    double x = 0, y = 0;
    std::string title;  // when, and how much could be cleaned
};

struct ChartBar {
    double x = 0, y = 0, width = 0, height = 0;
    std::string title;  // when, how much was freed, and by which jobs
};

struct Chart {
    bool empty = true;          // nothing to draw yet
    std::int64_t from = 0, to = 0;  // the time across
    std::int64_t top = 0;       // the bytes at the top edge: a round figure
    std::string line;           // the polyline's points, "X,Y X,Y ..."
    std::vector<ChartDot> dots;
    std::vector<ChartBar> bars;
};

// The chart of `points` up to `now`; the jobs done in a bar's time (of the
// PC's kept ones) are named in its title by `jobText`.
Chart chartOf(const std::vector<HistoryPoint>& points, const std::vector<JobRow>& jobs,
              const std::function<std::string(const JobRow&)>& jobText, std::int64_t now);

}  // namespace sorvel::site
