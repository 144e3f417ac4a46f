// Region operations against pixman's 16-bit regions on the same inputs; the
// "ratio" counter is our time over pixman's (below 1 is faster), with
// own_ns and ref_ns the time per call of each side, run interleaved.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>
#include <vector>

#include "bench/paired.h"
#include "mi/region.h"

namespace {

// Times region operations on two libraries that hold the same boxes. A list of boxes from shape or
// randomBoxes goes through loadOwn into a RegionRec and through loadPix into a pixman_region16_t,
// and paired::run then gets one lambda for each library. Operands are loaded before the timed
// part, except in BM_Validate, where building the region is what is measured. Destination regions
// are initialised once and reused from pass to pass, so each result replaces the one before. The
// benchmarks release their regions only after paired::run returns, since the lambdas hold
// references to them.
typedef std::vector<BoxRec> Boxes;

// About n boxes: a grid of squares with gaps, or rows of squares offset so that
// no two rows share their spans (window clip shapes look like both).
Boxes shape(int n, bool staggered, int shift) {
    Boxes b;
    // The smallest square that holds n boxes; the last row may be short. For n = 10 side becomes
    // 4, and the rows hold 4, 4 and 2 boxes.
    int side = 1;
    while (side * side < n) side++;
    for (int i = 0; i < n; i++) {
        int row = i / side, col = i % side;
        // Boxes are 15 wide on a pitch of 20, which leaves gaps of 5. Staggered rows move right by
        // 0, 5 or 10 and repeat after three rows, so row 1 starts at x = 5 and row 3 at 0 again.
        int x = col * 20 + shift + (staggered ? (row % 3) * 5 : 0);
        int y = row * 20 + shift;
        b.push_back({(int16_t)x, (int16_t)y, (int16_t)(x + 15), (int16_t)(y + 15)});
    }
    return b;
}

// A fixed seed makes the boxes repeat from run to run. Sizes start at 1, so no box is empty, and
// the far edge is at most 2000 + 200 = 2200, well inside 16 bits.
Boxes randomBoxes(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pos(0, 2000), size(1, 200);
    Boxes b;
    for (int i = 0; i < n; i++) {
        int x = pos(rng), y = pos(rng);
        // Braces evaluate left to right, so the width is drawn before the height; as plain
        // function arguments the two draws could swap.
        b.push_back({(int16_t)x, (int16_t)y, (int16_t)(x + size(rng)), (int16_t)(y + size(rng))});
    }
    return b;
}

// Turns corners into origin and size, so that 8..23 becomes x = 8, width 15. The caller owns the
// contents of r afterwards and must call miRegionUninit on it.
void loadOwn(RegionRec *r, const Boxes &bs) {
    std::vector<xRectangle> rects;
    for (const BoxRec &b : bs) rects.push_back({b.x1, b.y1, (uint16_t)(b.x2 - b.x1), (uint16_t)(b.y2 - b.y1)});
    RegionPtr t = miRectsToRegion((int)rects.size(), rects.data(), 0);
    // r arrives as uninitialised stack memory, so it has to become a valid empty region before the
    // copy uses it as a destination.
    miRegionInit(r, nullptr, 0);
    miRegionCopy(r, t);
    miRegionDestroy(t);
}

// pixman boxes keep both corners, so nothing is converted, and the init call sets up r itself. The
// caller ends it with pixman_region_fini.
void loadPix(pixman_region16_t *r, const Boxes &bs) {
    std::vector<pixman_box16_t> pb;
    for (const BoxRec &b : bs) pb.push_back({b.x1, b.y1, b.x2, b.y2});
    pixman_region_init_rects(r, pb.data(), (int)pb.size());
}

enum Op { kUnion, kIntersect, kSubtract };

void setOp(benchmark::State &state, Op op, bool staggered) {
    int n = (int)state.range(0);
    // The shift of 8 makes b overlap a only in part: b's first box spans 8..23 and meets a's 0..15
    // over 7 units and, from n = 2 on, the next column's 20..35 over 3.
    Boxes a = shape(n, staggered, 0), b = shape(n, staggered, 8);
    RegionRec oa, ob, od;
    loadOwn(&oa, a);
    loadOwn(&ob, b);
    miRegionInit(&od, nullptr, 0);
    pixman_region16_t pa, pb, pd;
    loadPix(&pa, a);
    loadPix(&pb, b);
    pixman_region_init(&pd);
    // The operation is chosen outside the lambdas, so the switch is not part of the time.
    switch (op) {
    case kUnion:
        paired::run(state, [&] { miUnion(&od, &oa, &ob); }, [&] { pixman_region_union(&pd, &pa, &pb); });
        break;
    case kIntersect:
        paired::run(state, [&] { miIntersect(&od, &oa, &ob); }, [&] { pixman_region_intersect(&pd, &pa, &pb); });
        break;
    case kSubtract:
        // Subtraction is the one operation here where operand order matters; both sides compute a
        // minus b.
        paired::run(state, [&] { miSubtract(&od, &oa, &ob); }, [&] { pixman_region_subtract(&pd, &pa, &pb); });
        break;
    }
    miRegionUninit(&oa);
    miRegionUninit(&ob);
    miRegionUninit(&od);
    pixman_region_fini(&pa);
    pixman_region_fini(&pb);
    pixman_region_fini(&pd);
}

void BM_UnionGrid(benchmark::State &s) { setOp(s, kUnion, false); }
void BM_IntersectGrid(benchmark::State &s) { setOp(s, kIntersect, false); }
void BM_SubtractGrid(benchmark::State &s) { setOp(s, kSubtract, false); }
void BM_UnionStaggered(benchmark::State &s) { setOp(s, kUnion, true); }
void BM_IntersectStaggered(benchmark::State &s) { setOp(s, kIntersect, true); }
void BM_SubtractStaggered(benchmark::State &s) { setOp(s, kSubtract, true); }

// Random rectangle sets, validated first on both sides.
void BM_SetOpsRandom(benchmark::State &state) {
    int n = (int)state.range(0);
    // Different seeds, because equal ones would make both operands the same region.
    Boxes a = randomBoxes(n, 1), b = randomBoxes(n, 2);
    RegionRec oa, ob, od;
    loadOwn(&oa, a);
    loadOwn(&ob, b);
    miRegionInit(&od, nullptr, 0);
    pixman_region16_t pa, pb, pd;
    loadPix(&pa, a);
    loadPix(&pb, b);
    pixman_region_init(&pd);
    // One pass is three operations, so the time per call is the sum of a union, an intersection
    // and a subtraction.
    paired::run(
        state,
        [&] {
            miUnion(&od, &oa, &ob);
            miIntersect(&od, &oa, &ob);
            miSubtract(&od, &oa, &ob);
        },
        [&] {
            pixman_region_union(&pd, &pa, &pb);
            pixman_region_intersect(&pd, &pa, &pb);
            pixman_region_subtract(&pd, &pa, &pb);
        });
    miRegionUninit(&oa);
    miRegionUninit(&ob);
    miRegionUninit(&od);
    pixman_region_fini(&pa);
    pixman_region_fini(&pb);
    pixman_region_fini(&pd);
}

// A window clipped by a containing box: the trivial cases.
void BM_IntersectContaining(benchmark::State &state) {
    Boxes a = shape((int)state.range(0), true, 0);
    BoxRec big = {-100, -100, 30000, 30000};
    RegionRec oa, ob, od;
    loadOwn(&oa, a);
    miRegionInit(&ob, &big, 0);
    miRegionInit(&od, nullptr, 0);
    pixman_region16_t pa, pb, pd;
    loadPix(&pa, a);
    // This call takes a width and height where BoxRec has corners: 30000 - (-100) = 30100 gives
    // the same box as big.
    pixman_region_init_rect(&pb, -100, -100, 30100, 30100);
    pixman_region_init(&pd);
    paired::run(state, [&] { miIntersect(&od, &oa, &ob); }, [&] { pixman_region_intersect(&pd, &pa, &pb); });
    miRegionUninit(&oa);
    miRegionUninit(&ob);
    miRegionUninit(&od);
    pixman_region_fini(&pa);
    pixman_region_fini(&pb);
    pixman_region_fini(&pd);
}

void BM_Translate(benchmark::State &state) {
    Boxes a = shape((int)state.range(0), true, 0);
    RegionRec oa;
    loadOwn(&oa, a);
    pixman_region16_t pa;
    loadPix(&pa, a);
    // The sign turns after each call, so the region moves by (3, -2) and then back, and its
    // coordinates never drift towards the 16-bit limits. Each side needs its own sign: with a
    // shared one, strictly alternating calls would push one region the same way every time.
    int flip = 1, pflip = 1;
    paired::run(
        state, [&] { miTranslateRegion(&oa, 3 * flip, -2 * flip); flip = -flip; },
        [&] { pixman_region_translate(&pa, 3 * pflip, -2 * pflip); pflip = -pflip; });
    miRegionUninit(&oa);
    pixman_region_fini(&pa);
}

void BM_ContainsRectangle(benchmark::State &state) {
    Boxes a = shape((int)state.range(0), true, 0);
    RegionRec oa;
    loadOwn(&oa, a);
    pixman_region16_t pa;
    loadPix(&pa, a);
    // A 12x12 query near the middle. With 100 boxes the extents end at (205, 195), so it spans
    // 102..114 by 97..109 and touches boxes as well as the gaps between them.
    BoxRec q = {(int16_t)(oa.extents.x2 / 2), (int16_t)(oa.extents.y2 / 2), (int16_t)(oa.extents.x2 / 2 + 12),
                (int16_t)(oa.extents.y2 / 2 + 12)};
    pixman_box16_t pq = {q.x1, q.y1, q.x2, q.y2};
    int sink = 0;
    paired::run(state, [&] { sink += miRectIn(&oa, &q); }, [&] { sink += pixman_region_contains_rectangle(&pa, &pq); });
    // Uses the summed results, so that the compiler cannot drop the queries as dead code.
    benchmark::DoNotOptimize(sink);
    miRegionUninit(&oa);
    pixman_region_fini(&pa);
}

// Validating 1k random boxes: miRectsToRegion against pixman_region_init_rects.
void BM_Validate(benchmark::State &state) {
    Boxes a = randomBoxes((int)state.range(0), 3);
    std::vector<xRectangle> rects;
    for (const BoxRec &b : a) rects.push_back({b.x1, b.y1, (uint16_t)(b.x2 - b.x1), (uint16_t)(b.y2 - b.y1)});
    std::vector<pixman_box16_t> pb;
    for (const BoxRec &b : a) pb.push_back({b.x1, b.y1, b.x2, b.y2});
    // A region is built and released in each call on both sides, so allocation and freeing count
    // too. The conversion to each library's input type was done above and does not.
    paired::run(
        state, [&] { miRegionDestroy(miRectsToRegion((int)rects.size(), rects.data(), 0)); },
        [&] {
            pixman_region16_t r;
            pixman_region_init_rects(&r, pb.data(), (int)pb.size());
            pixman_region_fini(&r);
        });
}

}  // namespace

PAIRED_BENCHMARK(BM_UnionGrid)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
PAIRED_BENCHMARK(BM_IntersectGrid)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
PAIRED_BENCHMARK(BM_SubtractGrid)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
// Staggered shapes start at 10 boxes: a single box lies in row 0, which has no offset, and would
// repeat the grid case.
PAIRED_BENCHMARK(BM_UnionStaggered)->Arg(10)->Arg(100)->Arg(1000);
PAIRED_BENCHMARK(BM_IntersectStaggered)->Arg(10)->Arg(100)->Arg(1000);
PAIRED_BENCHMARK(BM_SubtractStaggered)->Arg(10)->Arg(100)->Arg(1000);
PAIRED_BENCHMARK(BM_SetOpsRandom)->Arg(10)->Arg(100)->Arg(1000);
PAIRED_BENCHMARK(BM_IntersectContaining)->Arg(1)->Arg(100);
PAIRED_BENCHMARK(BM_Translate)->Arg(1)->Arg(100);
PAIRED_BENCHMARK(BM_ContainsRectangle)->Arg(1)->Arg(100)->Arg(1000);
PAIRED_BENCHMARK(BM_Validate)->Arg(1000);

BENCHMARK_MAIN();
