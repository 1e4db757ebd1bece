// The picture of a PC's history on its page: what could be cleaned at each
// kept check (a line with a dot per check) and, in a panel of its own under
// it, what each job freed (bars), over the kept time, with a day on the
// axis and the same figures as a table. Drawn in the template as SVG from
// these figures, so every text in it goes through the template's escaping.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "site/store/store.h"

namespace sorvel::site {

// The drawing's own units; the page stretches them to the card's width and
// shows a unit of height as a pixel.
inline constexpr int kChartWidth = 600;
inline constexpr int kFoundHeight = 140;  // the line's panel
inline constexpr int kFreedHeight = 56;   // the bars' panel

// One dot or bar: where it is drawn and what it says when focused.
struct ChartMark {
    double x = 0, y = 0, width = 0, height = 0;  // a dot is a point: no width or height
    std::int64_t at = 0;
    std::string what;  // "5.0 GB could be cleaned", "3.9 KB freed\n<the jobs>"
};

// The table's line of one kept point, in the chart's words.
struct ChartRow {
    std::int64_t at = 0;
    std::string found, freed;
};

struct Chart {
    bool empty = true;              // nothing to draw yet
    std::int64_t from = 0, to = 0;  // the time across
    std::int64_t foundTop = 0;      // the bytes at each panel's top edge: round figures
    std::int64_t freedTop = 0;      // 0: nothing was freed, the panel says so
    std::string line;               // the polyline's points, "X,Y X,Y ..."
    std::vector<ChartMark> dots, bars;
    std::vector<std::int64_t> days;  // the midnights (UTC) named across
    std::vector<ChartRow> rows;
};

// The chart of `points` up to `now`; the jobs done in a bar's time (of the
// PC's kept ones) are named in its text by `jobText`.
Chart chartOf(const std::vector<HistoryPoint>& points, const std::vector<JobRow>& jobs,
              const std::function<std::string(const JobRow&)>& jobText, std::int64_t now);

// How one mark names itself: when, and what.
std::string markText(const ChartMark& mark);

}  // namespace sorvel::site
