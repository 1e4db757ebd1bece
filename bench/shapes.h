// The three cache-like tree shapes that the deletion and whole-job
// benchmarks time, each the same in every benchmark.
#pragma once

namespace sorvel::bench {

struct Shape {
    const char* name;
    int folders;
    int filesPerFolder;
};
inline constexpr Shape kShapes[] = {
    {"flat", 1, 100000},
    {"cache", 10000, 10},
    {"sparse", 20000, 1},
};

}  // namespace sorvel::bench
