// The MRU hash table and the integer map against std::unordered_map on the
// same key sets: puts, hits and misses. Each row reports ns per operation and
// its ratio to the standard container (the anchor, which runs first).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/qhash.h"
#include "foundation/qrnhash.h"

namespace {

// Each key set is built with exactly this many keys, so it bounds every entry of kSizes: first()
// takes n keys without checking the vector's length.
const int kKeys = 8192;  // the most keys a row uses
// With the 2048 buckets the closing table mentions, these rows average 1 and 4 keys per bucket, so
// the larger one also measures walking longer chains.
const int kSizes[] = {2048, 8192};

// Two disjoint sets of distinct keys. Both loops share one seen map, so an absent key can never be
// a present one and a miss row has no accidental hits. The fixed seed gives each run the same
// keys.
struct KeySets {
    std::vector<uint32_t> present, absent;
    KeySets() {
        std::mt19937 rng(12345);
        std::unordered_map<uint32_t, int> seen;
        while ((int)present.size() < kKeys) {
            uint32_t k = rng() | 1;  // never 0
            if (seen.emplace(k, 0).second) present.push_back(k);
        }
        while ((int)absent.size() < kKeys) {
            uint32_t k = rng() | 1;
            if (seen.emplace(k, 0).second) absent.push_back(k);
        }
    }
};

const KeySets &keys() {
    // Built on the first call and kept until exit, so the Spans pointing into its vectors stay
    // valid.
    static KeySets k;
    return k;
}

// The first n keys of a set.
struct Span {
    // Borrowed pointers, end exclusive; the vector must outlive the span and not grow meanwhile.
    const uint32_t *b, *e;
    const uint32_t *begin() const { return b; }
    const uint32_t *end() const { return e; }
};
Span first(const std::vector<uint32_t> &v, int n) { return Span{v.data(), v.data() + n}; }

void *word(uint32_t k) { return (void *)(uintptr_t)k; }

// Word keys: identity compare, the key's bits as hash.
size_t hashWord(const void *k) {
    uintptr_t v = (uintptr_t)k;
    // The shift binds before the xor, folding the bits from 11 up onto the low ones: 0x801 gives
    // 0x801 ^ 1 = 0x800.
    return (size_t)(v ^ v >> 11);
}
QrnHashTable *newQrn() {
    QrnHashConfig c = {nullptr, nullptr, nullptr, hashWord, 0, 0, 0};
    return qrnHashCreate(&c);
}

// The values index kOpName and travel as the first benchmark argument, so both lists must keep the
// same order.
enum Op { PUT, HIT, MISS };
const char *kOpName[] = {"put", "hit", "miss"};
std::map<std::string, double> g_nsPerOp;  // "container/op/n" -> ns
std::map<std::string, double> g_anchor;   // "op/n" -> ns of unordered_map

using Clock = std::chrono::steady_clock;

std::string rowKey(Op op, int n) { return std::string(kOpName[op]) + "/" + std::to_string(n); }

// Turns the summed time into ns per operation: 409600 ns over 10 passes of 2048 keys is 20 ns. The
// library may call a benchmark several times while settling its iteration count; each call
// overwrites the stored figure, so the last one stands.
void report(benchmark::State &state, const char *container, Op op, int n, Clock::duration spent, int64_t ops) {
    double ns = std::chrono::duration<double, std::nano>(spent).count() / (double)ops;
    state.counters["ns_per_op"] = ns;
    if (std::string(container) == "unordered_map") g_anchor[rowKey(op, n)] = ns;
    // Indexing inserts 0 when the anchor row has not run, for instance under a filter; the ratio
    // is then left out.
    double anchor = g_anchor[rowKey(op, n)];
    if (anchor > 0) state.counters["ratio_to_unordered_map"] = ns / anchor;
    g_nsPerOp[std::string(container) + "/" + rowKey(op, n)] = ns;
    state.SetItemsProcessed(ops);
}

void BM_UnorderedMap(benchmark::State &state) {
    Op op = (Op)state.range(0);
    const int n = (int)state.range(1);
    const KeySets &ks = keys();
    std::unordered_map<uint32_t, void *> m;
    // Filled outside the timed part, so look-ups find a full map and the first put pass clears as
    // many entries as later ones.
    for (uint32_t k : first(ks.present, n)) m[k] = word(k);
    Clock::duration spent{};
    int64_t ops = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (op == PUT) {
            // Emptying is inside the timed span, so its cost is spread over the n puts.
            m.clear();
            for (uint32_t k : first(ks.present, n)) m[k] = word(k);
        } else {
            const Span probe = first(op == HIT ? ks.present : ks.absent, n);
            uintptr_t sum = 0;
            for (uint32_t k : probe) {
                auto it = m.find(k);
                sum += it == m.end() ? 0 : (uintptr_t)it->second;
            }
            // Keeps the sum observable, or the compiler could drop the look-ups.
            benchmark::DoNotOptimize(sum);
        }
        spent += Clock::now() - t0;
        ops += n;
    }
    report(state, "unordered_map", op, n, spent, ops);
}

void BM_QHash(benchmark::State &state) {
    Op op = (Op)state.range(0);
    const int n = (int)state.range(1);
    const KeySets &ks = keys();
    QHashTable *t = newQHash(nullptr);
    for (uint32_t k : first(ks.present, n)) putQHash(t, k, word(k));
    Clock::duration spent{};
    int64_t ops = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (op == PUT) {
            cleanQHash(t);
            for (uint32_t k : first(ks.present, n)) putQHash(t, k, word(k));
        } else {
            const Span probe = first(op == HIT ? ks.present : ks.absent, n);
            uintptr_t sum = 0;
            for (uint32_t k : probe) sum += (uintptr_t)getQHash(t, k);
            benchmark::DoNotOptimize(sum);
        }
        spent += Clock::now() - t0;
        ops += n;
    }
    report(state, "QHashTable", op, n, spent, ops);
    freeQHash(t);
}

void BM_QrnHash(benchmark::State &state) {
    Op op = (Op)state.range(0);
    const int n = (int)state.range(1);
    const KeySets &ks = keys();
    QrnHashTable *t = newQrn();
    for (uint32_t k : first(ks.present, n)) qrnHashPut(t, 1, word(k), word(k));
    Clock::duration spent{};
    int64_t ops = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (op == PUT) {
            qrnHashClean(t);  // parks the nodes: the puts below allocate nothing
            for (uint32_t k : first(ks.present, n)) qrnHashPut(t, 1, word(k), word(k));
        } else {
            const Span probe = first(op == HIT ? ks.present : ks.absent, n);
            uintptr_t sum = 0;
            for (uint32_t k : probe) sum += (uintptr_t)qrnHashGet(t, word(k));
            benchmark::DoNotOptimize(sum);
        }
        spent += Clock::now() - t0;
        ops += n;
    }
    report(state, "QrnHashTable", op, n, spent, ops);
    qrnHashDelete(t);
}

// Arguments are op, then n, as the benchmarks read them: put, hit and miss at 2048, then the same
// at 8192.
void rows(benchmark::internal::Benchmark *b) {
    for (int n : kSizes)
        for (int op = PUT; op <= MISS; op++) b->Args({op, n});
}

// The anchor first, so every later row has its ratio.
BENCHMARK(BM_UnorderedMap)->Apply(rows);
BENCHMARK(BM_QHash)->Apply(rows);
BENCHMARK(BM_QrnHash)->Apply(rows);

}  // namespace

// Written out instead of BENCHMARK_MAIN because the summary needs the figures that report() stored
// during the run.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nns per operation (ratio to unordered_map); both tables have 2048 buckets\n");
    for (int n : kSizes) {
        for (int op = PUT; op <= MISS; op++) {
            std::string row = rowKey((Op)op, n);
            double anchor = g_anchor[row];
            printf("%-10s", row.c_str());
            for (const char *c : {"unordered_map", "QHashTable", "QrnHashTable"}) {
                auto it = g_nsPerOp.find(std::string(c) + "/" + row);
                // A container filtered out of the run loses its column, while the row's name still
                // prints.
                if (it == g_nsPerOp.end()) continue;
                printf("  %s %.2f ns (%.2fx)", c, it->second, anchor > 0 ? it->second / anchor : 0.0);
            }
            printf("\n");
        }
    }
    return 0;
}
