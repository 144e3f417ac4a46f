// Ours against a reference in one process. Each repetition runs both sides in
// alternating batches (A, B, A, B ...) and reports their time ratio; the
// repetitions then give the ratio's median, minimum and maximum:
//
//     void BM_X(benchmark::State &s) { paired::run(s, [&] { ours(); }, [&] { theirs(); }); }
//     PAIRED_BENCHMARK(BM_X)->Arg(10);
//
// Only the aggregate rows are printed: BM_X/10_median ratio=..., _min, _max.
#pragma once

#include <benchmark/benchmark.h>

#include "bench/quick.h"

#include <time.h>

#include <algorithm>
#include <vector>

namespace paired {

enum Clock { kWall, kThreadCpu };

inline double nowNs(Clock clock) {
    timespec ts;
    clock_gettime(clock == kWall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// Times `batch` calls of each side per benchmark iteration, alternating which
// side goes first so that neither always runs on a warm cache.
template <typename Own, typename Ref>
void run(benchmark::State &state, Own own, Ref ref, int batch = 32, Clock clock = kWall) {
    double ownNs = 0, refNs = 0;
    long calls = 0;
    bool ownFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            bool doOwn = (side == 0) == ownFirst;
            double t0 = nowNs(clock);
            if (doOwn)
                for (int i = 0; i < batch; i++) own();
            else
                for (int i = 0; i < batch; i++) ref();
            double spent = nowNs(clock) - t0;
            (doOwn ? ownNs : refNs) += spent;
        }
        ownFirst = !ownFirst;
        calls += batch;
    }
    state.counters["own_ns"] = calls ? ownNs / (double)calls : 0;
    state.counters["ref_ns"] = calls ? refNs / (double)calls : 0;
    state.counters["ratio"] = refNs > 0 ? ownNs / refNs : 0;
}

// Reports a ratio measured by the caller (for sides that cannot be split into
// calls, such as a whole stream of requests).
inline void report(benchmark::State &state, double ownNs, double refNs, double perCalls = 1) {
    state.counters["own_ns"] = ownNs / perCalls;
    state.counters["ref_ns"] = refNs / perCalls;
    state.counters["ratio"] = refNs > 0 ? ownNs / refNs : 0;
}

inline double minOf(const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double maxOf(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Repetitions with the median, minimum and maximum of every counter.
inline benchmark::internal::Benchmark *configure(benchmark::internal::Benchmark *b, int repetitions = 7) {
    return b->Repetitions(benchq::iters(repetitions))
        ->ComputeStatistics("min", minOf)
        ->ComputeStatistics("max", maxOf)
        ->ReportAggregatesOnly(true);
}

}  // namespace paired

#define PAIRED_BENCHMARK(fn) \
    static benchmark::internal::Benchmark *BENCHMARK_PRIVATE_NAME(fn) BENCHMARK_UNUSED = \
        paired::configure(benchmark::RegisterBenchmark(#fn, fn))
