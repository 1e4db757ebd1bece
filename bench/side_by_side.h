// Two ways of doing the same work, timed in one run: one warm-up round each
// (so both meet a warm cache), then alternating rounds, compared by median.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace sorvel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Medians {
    double ours = 0, theirs = 0;
};

// Each function does its work once and returns the seconds that count.
template <class Ours, class Theirs>
Medians sideBySide(int rounds, Ours ours, Theirs theirs) {
    ours();
    theirs();
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(ours());
        b.push_back(theirs());
    }
    return {median(a), median(b)};
}

}  // namespace sorvel::bench
