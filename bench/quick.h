// A bench program run by the test suite (TVMXC_BENCH_QUICK set, as bench/CMakeLists.txt
// sets it) runs each benchmark once: one iteration, one repetition and its small inputs,
// so that a bench that no longer starts or no longer checks out fails the suite in
// seconds. Its figures then mean nothing.
#pragma once

#include <stdlib.h>

namespace benchq {

inline bool quick()
{
    static const bool on = getenv("TVMXC_BENCH_QUICK") != nullptr;
    return on;
}

// n for a measurement, 1 under the suite.
inline int iters(int n) { return quick() ? 1 : n; }

// A size: full for a measurement, small under the suite.
inline int size(int full, int small) { return quick() ? small : full; }

}  // namespace benchq
