// Region algebra: a randomized differential run against pixman's 16-bit regions,
// brute-force pixel checks on small ranges, and tables for the sentinels, banded
// order, 16-bit clamping and allocation failure.
#include "mi/region.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Used in two ways: as arbitrary input, where boxes may overlap or come in any order, and as the
// list read back from a region, where order and splitting matter to sameBoxes.
typedef std::vector<BoxRec> Boxes;

// Ties a RegionRec to a scope, so an ASSERT that returns early from a test still uninitialises it.
// Copying is deleted because a member-wise copy would carry the same data pointer into two
// destructors.
struct Own {
    RegionRec r;
    Own() { miRegionInit(&r, nullptr, 0); }
    explicit Own(const BoxRec &b) { miRegionInit(&r, &b, 0); }
    ~Own() { miRegionUninit(&r); }
    Own(const Own &) = delete;
    Own &operator=(const Own &) = delete;
};

// Pixman counterpart of Own. loadBoth and the translate step call pixman_region_fini on r
// themselves and must initialise it again at once, since the destructor will finalise it once
// more.
struct Pix {
    pixman_region16_t r;
    Pix() { pixman_region_init(&r); }
    ~Pix() { pixman_region_fini(&r); }
    Pix(const Pix &) = delete;
    Pix &operator=(const Pix &) = delete;
};

Boxes ownBoxes(const RegionRec *r) {
    // Both an empty and a broken region stop here and give an empty list, so a caller that must
    // tell them apart has to ask miRegionBroken.
    if (!miRegionNotEmpty(r)) return {};
    const BoxRec *b = miRegionRects(r);
    return Boxes(b, b + miRegionNumRects(r));
}

Boxes pixBoxes(const pixman_region16_t *r) {
    int n = 0;
    const pixman_box16_t *b = pixman_region_rectangles(const_cast<pixman_region16_t *>(r), &n);
    Boxes out;
    for (int i = 0; i < n; i++) out.push_back({b[i].x1, b[i].y1, b[i].x2, b[i].y2});
    return out;
}

// Compares position by position, so the same pixels cut into different boxes count as different.
// That is intended: the banded form of a pixel set is unique, and a wrong split or a missed merge
// has to show up.
bool sameBoxes(const Boxes &a, const Boxes &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].x1 != b[i].x1 || a[i].y1 != b[i].y1 || a[i].x2 != b[i].x2 || a[i].y2 != b[i].y2) return false;
    return true;
}

// Canonical banded form of any box list, through our own validation.
Boxes canonical(const Boxes &in) {
    // An xRectangle holds a corner and an unsigned 16-bit size. The widest box, -32768 to 32767,
    // gives 65535 and still fits. A box with no width or height becomes a zero-sized rectangle,
    // which miRectsToRegion drops.
    std::vector<xRectangle> rects;
    for (const BoxRec &b : in)
        rects.push_back({b.x1, b.y1, (uint16_t)(b.x2 - b.x1), (uint16_t)(b.y2 - b.y1)});
    RegionPtr r = miRectsToRegion((int)rects.size(), rects.data(), 0);
    Boxes out = ownBoxes(r);
    miRegionDestroy(r);
    return out;
}

// Pixels of a box list inside a window (small-range checks).
std::set<std::pair<int, int>> pixels(const Boxes &bs) {
    // Right and bottom edges are exclusive, so {0, 0, 2, 1} yields (0,0) and (1,0), and a
    // degenerate box yields nothing. The cost grows with the area, hence the use on small fields
    // alone.
    std::set<std::pair<int, int>> s;
    for (const BoxRec &b : bs)
        for (int y = b.y1; y < b.y2; y++)
            for (int x = b.x1; x < b.x2; x++) s.insert({x, y});
    return s;
}

// Outcome counters of the differential run, printed at the end.
int g_pixNonCanonical = 0;
// Neither counter can fail the test. They show how often the reference itself left the canonical
// form, which helps in judging how much of the run was compared by way of canonical().
int g_pixSelfcheckFailed = 0;

::testing::AssertionResult matches(const RegionRec *own, const pixman_region16_t *pix) {
    // Validity comes first because the later steps read the box list and extents, whose meaning
    // depends on a well-formed region.
    if (!miRegionValid(own)) return ::testing::AssertionFailure() << "own region invalid";
    bool ownEmpty = !miRegionNotEmpty(own);
    bool pixEmpty = !pixman_region_not_empty(const_cast<pixman_region16_t *>(pix));
    if (ownEmpty != pixEmpty) return ::testing::AssertionFailure() << "emptiness differs";
    // Two empty regions match whatever their extents hold, since no pixel depends on them.
    if (ownEmpty) return ::testing::AssertionSuccess();
    Boxes a = ownBoxes(own), b = pixBoxes(pix);
    const pixman_box16_t *pe = &pix->extents;
    // The extents are stored apart from the boxes, so they are compared as well: a correct list
    // with stale extents would otherwise pass here and mislead a later operation.
    if (sameBoxes(a, b) && own->extents.x1 == pe->x1 && own->extents.y1 == pe->y1 && own->extents.x2 == pe->x2 &&
        own->extents.y2 == pe->y2)
        return ::testing::AssertionSuccess();
    auto res = ::testing::AssertionFailure() << "boxes differ: own";
    for (const BoxRec &x : a) res << " (" << x.x1 << "," << x.y1 << "," << x.x2 << "," << x.y2 << ")";
    res << " pixman";
    for (const BoxRec &x : b) res << " (" << x.x1 << "," << x.y1 << "," << x.x2 << "," << x.y2 << ")";
    return res;
}

// Every random choice of a run comes from this one generator, so adding, removing or reordering a
// draw changes all that follow for the same seed. The algorithm of uniform_int_distribution is
// left to the standard library, so a seed repeats a run only with the same library.
struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    // Mostly a small field, so boxes touch and overlap; sometimes at the 16-bit limits.
    BoxRec box() {
        // Seven in ten boxes lie in the small field, two in ten anywhere in the 16-bit range and
        // one in ten close to its corners or edges.
        int kind = range(0, 9);
        int x1, y1, w, h;
        if (kind < 7) {
            x1 = range(0, 40);
            y1 = range(0, 40);
            w = range(1, 16);
            h = range(1, 16);
        } else if (kind < 9) {
            x1 = range(-32768, 32766);
            y1 = range(-32768, 32766);
            w = range(1, 3000);
            h = range(1, 3000);
        } else {
            x1 = range(0, 1) ? range(32600, 32766) : range(-32768, -32600);
            y1 = range(0, 1) ? range(32600, 32766) : range(-32768, -32600);
            w = range(1, 400);
            h = range(1, 400);
        }
        // The sums are made in int and cut at 32767 before narrowing. As x1 and y1 never exceed
        // 32766, the box keeps at least one pixel: x1 = 32766 with w = 400 ends at 32767, not at a
        // wrapped negative value.
        int x2 = std::min(x1 + w, 32767), y2 = std::min(y1 + h, 32767);
        return {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
    }
    Boxes boxes() {
        Boxes b;
        // One list in four may reach 40 boxes, the others stop at 6. Either range can give 0, so
        // empty regions enter the sequences too.
        int n = range(0, 3) == 0 ? range(0, 40) : range(0, 6);
        for (int i = 0; i < n; i++) b.push_back(box());
        return b;
    }
    int delta() {
        int kind = range(0, 9);
        // Small moves keep boxes of the small field near each other; the wider ones below exceed
        // 16 bits and force clamping. A move of 40000 takes a box of the small field out
        // completely, while one near -32768 lands around 7232 and survives.
        if (kind < 7) return range(-40, 40);
        if (kind < 9) return range(-33000, 33000);
        return range(0, 1) ? 40000 : -40000;
    }
};

// Gives both libraries the same boxes through their own constructors. Both regions must already be
// initialised, because their old content is replaced. The function returns void because the ASSERT
// macros need that.
void loadBoth(RegionRec *own, pixman_region16_t *pix, const Boxes &bs) {
    std::vector<xRectangle> rects;
    for (const BoxRec &b : bs) rects.push_back({b.x1, b.y1, (uint16_t)(b.x2 - b.x1), (uint16_t)(b.y2 - b.y1)});
    RegionPtr r = miRectsToRegion((int)rects.size(), rects.data(), 0);
    ASSERT_TRUE(miRegionCopy(own, r));
    miRegionDestroy(r);
    std::vector<pixman_box16_t> pb;
    for (const BoxRec &b : bs) pb.push_back({b.x1, b.y1, b.x2, b.y2});
    // pixman_region_init_rects treats its target as uninitialised memory, so the old storage has
    // to be released first or it would leak.
    pixman_region_fini(pix);
    ASSERT_TRUE(pixman_region_init_rects(pix, pb.data(), (int)pb.size()));
}

// Keeps four pairs of regions and applies each operation to both members of a pair, 6000 times 24
// steps or 144000 in all. Results stay in the pool and become operands later, so shapes arise that
// no single constructor call would give.
TEST(RegionDifferential, RandomSequencesMatchPixman) {
    const int kSeqs = 6000, kSteps = 24;
    int steps = 0;
    for (int seq = 0; seq < kSeqs; seq++) {
        // The messages print seq, not the generator's seed: a failure reported as "seed 12" is
        // reproduced with Gen(1012).
        Gen g(1000 + seq);
        Own own[4];
        Pix pix[4];
        for (int i = 0; i < 4; i++) {
            loadBoth(&own[i].r, &pix[i].r, g.boxes());
            // Checking the starting regions separately keeps a construction error from being
            // reported as a fault of the first operation.
            ASSERT_TRUE(matches(&own[i].r, &pix[i].r)) << "seed " << seq;
        }
        for (int s = 0; s < kSteps; s++, steps++) {
            int op = g.range(0, 10);
            // operands may alias the result and each other
            int d = g.range(0, 3), a = g.range(0, 3), b = g.range(0, 3);
            RegionRec *od = &own[d].r, *oa = &own[a].r, *ob = &own[b].r;
            pixman_region16_t *pd = &pix[d].r, *pa = &pix[a].r, *pb = &pix[b].r;
            switch (op) {
            case 0:
                ASSERT_TRUE(miUnion(od, oa, ob));
                ASSERT_TRUE(pixman_region_union(pd, pa, pb));
                break;
            case 1:
                ASSERT_TRUE(miIntersect(od, oa, ob));
                ASSERT_TRUE(pixman_region_intersect(pd, pa, pb));
                break;
            case 2:
                ASSERT_TRUE(miSubtract(od, oa, ob));
                ASSERT_TRUE(pixman_region_subtract(pd, pa, pb));
                break;
            case 3: {
                BoxRec box = g.box();
                pixman_box16_t pbox = {box.x1, box.y1, box.x2, box.y2};
                ASSERT_TRUE(miInverse(od, oa, &box));
                ASSERT_TRUE(pixman_region_inverse(pd, pa, &pbox));
                break;
            }
            case 4: {
                int dx = g.delta(), dy = g.delta();
                // Translation works in place on slot a, so the slot d drawn above is not written
                // in this case.
                miTranslateRegion(oa, dx, dy);
                pixman_region_translate(pa, dx, dy);
                // pixman leaves storage with no boxes when every box is dropped: make it plainly empty
                if (pa->data && pa->data->numRects == 0 && pa->data->size > 0) {
                    pixman_region_fini(pa);
                    pixman_region_init(pa);
                }
                // pixman can keep empty or uncoalesced boxes after clamping: the pixel sets must
                // agree, and the reference goes on from the canonical form
                {
                    // If pixman's list is already canonical, nothing is done here and matches()
                    // below compares the boxes directly. Otherwise our list is compared with the
                    // canonical form, and pixman's region is rebuilt from it so that later steps
                    // start from equal operands.
                    Boxes pbx = pixBoxes(pa), cb = canonical(pbx);
                    if (!sameBoxes(pbx, cb)) {
                        g_pixNonCanonical++;
                        ASSERT_TRUE(sameBoxes(ownBoxes(oa), cb)) << "seed " << seq << " step " << s;
                        std::vector<pixman_box16_t> pbv;
                        for (const BoxRec &x : cb) pbv.push_back({x.x1, x.y1, x.x2, x.y2});
                        pixman_region_fini(pa);
                        ASSERT_TRUE(pixman_region_init_rects(pa, pbv.data(), (int)pbv.size()));
                    }
                }
                // The check after the switch looks at od and pd. Pointing them at slot a makes it
                // examine the pair that was just moved and not an untouched one.
                d = a;
                od = oa;
                pd = pa;
                break;
            }
            case 5: {
                BoxRec box = g.box();
                pixman_box16_t pbox = {box.x1, box.y1, box.x2, box.y2};
                // The two results are compared as numbers, so miRectOut, miRectInside and
                // miRectPart must keep the same values as pixman's out, in and part constants.
                ASSERT_EQ(miRectIn(oa, &box), (int)pixman_region_contains_rectangle(pa, &pbox))
                    << "seed " << seq << " step " << s;
                d = a;
                od = oa;
                pd = pa;
                break;
            }
            case 6: {
                // Boxes of the small field reach at most 40 + 16 = 56, so -5 to 60 covers the
                // field and a margin on each side where points should miss.
                int x = g.range(-5, 60), y = g.range(-5, 60);
                BoxRec ob1 = {0, 0, 0, 0};
                pixman_box16_t pb1 = {0, 0, 0, 0};
                int in = miPointInRegion(oa, x, y, &ob1);
                ASSERT_EQ(in, (int)pixman_region_contains_point(pa, x, y, &pb1)) << "seed " << seq;
                // The containing box is compared on a hit only; after a miss there is no such box
                // to agree on.
                if (in) {
                    ASSERT_TRUE(ob1.x1 == pb1.x1 && ob1.y1 == pb1.y1 && ob1.x2 == pb1.x2 && ob1.y2 == pb1.y2);
                }
                d = a;
                od = oa;
                pd = pa;
                break;
            }
            case 7:
                // Intersections and subtractions tend to shrink the regions, and fresh boxes keep
                // the pool from ending up empty for the rest of a sequence.
                loadBoth(od, pd, g.boxes());
                break;
            case 8:
                ASSERT_TRUE(miRegionCopy(od, oa));
                ASSERT_TRUE(pixman_region_copy(pd, pa));
                break;
            case 9:  // equal operands by identity
                ASSERT_TRUE(miSubtract(od, oa, oa));
                ASSERT_TRUE(pixman_region_subtract(pd, pa, pa));
                break;
            default: {  // content-equal copies go through the sweep
                // The copies are made before od is written, so they hold the operand's old content
                // even when d equals a.
                Own c;
                Pix pc;
                ASSERT_TRUE(miRegionCopy(&c.r, oa));
                ASSERT_TRUE(pixman_region_copy(&pc.r, pa));
                int which = g.range(0, 2);
                if (which == 0) {
                    ASSERT_TRUE(miUnion(od, oa, &c.r));
                    ASSERT_TRUE(pixman_region_union(pd, pa, &pc.r));
                } else if (which == 1) {
                    ASSERT_TRUE(miIntersect(od, oa, &c.r));
                    ASSERT_TRUE(pixman_region_intersect(pd, pa, &pc.r));
                } else {
                    ASSERT_TRUE(miSubtract(od, oa, &c.r));
                    ASSERT_TRUE(pixman_region_subtract(pd, pa, &pc.r));
                }
                break;
            }
            }
            // Comparing after every step ties a mismatch to the operation that produced it, before
            // it can spread through the pool.
            ASSERT_TRUE(matches(od, pd)) << "seed " << seq << " step " << s << " op " << op;
            Pix check;
            ASSERT_TRUE(pixman_region_copy(&check.r, pd));
            if (!pixman_region_selfcheck(&check.r)) g_pixSelfcheckFailed++;
        }
    }
    printf("differential steps: %d; pixman results not in canonical form: %d; failing its selfcheck: %d\n", steps,
           g_pixNonCanonical, g_pixSelfcheckFailed);
}

// Brute force on a small field: set operations, containment and the overlap flag.
TEST(RegionBruteForce, OperationsContainmentAndOverlap) {
    // Corners run from 0 to 14 and sizes from 1 to 6, so all boxes lie within 20 by 20 pixels.
    // That is small enough to list every pixel and dense enough for frequent overlaps and shared
    // edges.
    for (int seed = 0; seed < 1500; seed++) {
        Gen g(seed);
        auto smallBoxes = [&]() {
            Boxes b;
            int n = g.range(0, 7);
            for (int i = 0; i < n; i++) {
                int x = g.range(0, 14), y = g.range(0, 14);
                b.push_back({(int16_t)x, (int16_t)y, (int16_t)(x + g.range(1, 6)), (int16_t)(y + g.range(1, 6))});
            }
            return b;
        };
        Boxes ba = smallBoxes(), bb = smallBoxes();
        auto pa = pixels(ba), pb = pixels(bb);

        // overlap: true exactly when two boxes share pixels or touch side by side
        bool expectOverlap = false;
        for (size_t i = 0; i < ba.size(); i++)
            for (size_t j = i + 1; j < ba.size(); j++) {
                const BoxRec &p = ba[i], &q = ba[j];
                // With exclusive far edges, {0, 0, 5, 5} and {5, 2, 8, 4} share rows but no
                // columns; they still count because p.x2 equals q.x1. Boxes that meet only top to
                // bottom share no row and do not count.
                bool rows = p.y1 < q.y2 && q.y1 < p.y2;
                bool cols = p.x1 < q.x2 && q.x1 < p.x2;
                if ((rows && cols) || (rows && (p.x2 == q.x1 || q.x2 == p.x1))) expectOverlap = true;
            }
        Own a, b;
        for (const BoxRec &x : ba) {
            Own one(x);
            ASSERT_TRUE(miRegionAppend(&a.r, &one.r));
        }
        int overlap = -1;
        // When data is null the extents are themselves the single box, and collapsing them would
        // lose it. With a box array they are derived, and x2 = x1 tells miRegionValidate that the
        // order is unknown.
        if (a.r.data) a.r.extents.x2 = a.r.extents.x1;  // unknown extents: sort everything
        ASSERT_TRUE(miRegionValidate(&a.r, &overlap));
        ASSERT_TRUE(miRegionValid(&a.r));
        ASSERT_EQ(pixels(ownBoxes(&a.r)), pa) << "seed " << seed;
        // With fewer than two boxes there is no pair that could overlap, so the flag is not
        // examined.
        if (ba.size() > 1) {
            ASSERT_EQ(overlap, expectOverlap ? 1 : 0) << "seed " << seed;
        }
        Pix unusedB;
        loadBoth(&b.r, &unusedB.r, bb);

        Own u, in, sub;
        ASSERT_TRUE(miUnion(&u.r, &a.r, &b.r));
        ASSERT_TRUE(miIntersect(&in.r, &a.r, &b.r));
        ASSERT_TRUE(miSubtract(&sub.r, &a.r, &b.r));
        std::set<std::pair<int, int>> eu = pa, ei, es;
        eu.insert(pb.begin(), pb.end());
        // One pass splits the pixels of a: those also in b form the expected intersection, the
        // rest the expected difference.
        for (auto &p : pa) (pb.count(p) ? ei : es).insert(p);
        ASSERT_EQ(pixels(ownBoxes(&u.r)), eu);
        ASSERT_EQ(pixels(ownBoxes(&in.r)), ei);
        ASSERT_EQ(pixels(ownBoxes(&sub.r)), es);

        BoxRec q = {(int16_t)g.range(0, 15), (int16_t)g.range(0, 15), 0, 0};
        q.x2 = (int16_t)(q.x1 + g.range(1, 6));
        q.y2 = (int16_t)(q.y1 + g.range(1, 6));
        int inside = 0, total = 0;
        for (int y = q.y1; y < q.y2; y++)
            for (int x = q.x1; x < q.x2; x++, total++) inside += (int)pa.count({x, y});
        // The box is at least one pixel in size, so total is never 0 and the first two conditions
        // cannot both hold.
        int want = inside == 0 ? miRectOut : inside == total ? miRectInside : miRectPart;
        ASSERT_EQ(miRectIn(&a.r, &q), want) << "seed " << seed;
    }
}

// The clamping rows need sums wider than 16 bits: 32700 + 65535 is 98235 and must end as 32767.
// The "banded claim" rows pass the banded ordering with input that breaks it, and expect the same
// canonical result as unordered input would give.
TEST(RegionTables, RectsToRegionEdges) {
    struct Case {
        const char *name;
        std::vector<xRectangle> in;
        int ordering;
        Boxes want;
    } cases[] = {
        {"width 0", {{5, 5, 0, 10}}, 0, {}},
        {"height 0 among others", {{5, 5, 10, 0}, {0, 0, 2, 2}}, 0, {{0, 0, 2, 2}}},
        {"x + width beyond 32767", {{32760, 0, 100, 10}}, 0, {{32760, 0, 32767, 10}}},
        {"x at 32767 keeps nothing", {{32767, 0, 5, 5}}, 0, {}},
        {"both edges clamped", {{32700, 32700, 65535, 65535}, {0, 0, 1, 1}}, 0,
         {{0, 0, 1, 1}, {32700, 32700, 32767, 32767}}},
        {"negative limit", {{-32768, -32768, 10, 10}}, 0, {{-32768, -32768, -32758, -32758}}},
        {"banded kept", {{0, 0, 5, 5}, {10, 0, 5, 5}, {0, 5, 15, 5}}, miOrderingYXBanded,
         {{0, 0, 5, 5}, {10, 0, 15, 5}, {0, 5, 15, 10}}},
        {"banded claim, unsorted", {{10, 0, 5, 5}, {0, 0, 5, 5}}, miOrderingYXBanded, {{0, 0, 5, 5}, {10, 0, 15, 5}}},
        {"banded claim, overlapping", {{0, 0, 10, 5}, {5, 0, 10, 5}}, miOrderingYXBanded, {{0, 0, 15, 5}}},
        {"banded claim, touching", {{0, 0, 5, 5}, {5, 0, 5, 5}}, miOrderingYXBanded, {{0, 0, 10, 5}}},
        {"banded claim, uncoalesced", {{0, 0, 5, 5}, {0, 5, 5, 5}}, miOrderingYXBanded, {{0, 0, 5, 10}}},
        {"banded claim, unequal band heights", {{0, 0, 5, 5}, {10, 0, 5, 8}}, miOrderingYXBanded,
         {{0, 0, 5, 5}, {10, 0, 15, 5}, {10, 5, 15, 8}}},
        {"overlapping pair", {{0, 0, 10, 10}, {5, 5, 10, 10}}, 0,
         {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}},
    };
    for (const Case &c : cases) {
        RegionPtr r = miRectsToRegion((int)c.in.size(), c.in.data(), c.ordering);
        EXPECT_TRUE(miRegionValid(r)) << c.name;
        EXPECT_TRUE(sameBoxes(ownBoxes(r), c.want)) << c.name;
        // A region of exactly one box keeps it in the extents with no box array, also when several
        // input rectangles merged into that one.
        if (c.want.size() == 1) {
            EXPECT_EQ(r->data, nullptr) << c.name;
        }
        if (c.want.empty()) {
            EXPECT_FALSE(miRegionNotEmpty(r)) << c.name;
        }
        miRegionDestroy(r);
    }
}

// Lists of more boxes than one band scan takes (validated in halves and united): the same
// regions as pixman's, and the overlap flag set when boxes overlap and not when apart.
TEST(RegionTables, ManyBoxesMatchPixman) {
    // The field overlap is the flag expected from miRegionValidate, or -1 where it is not checked.
    struct Case {
        const char *name;
        Boxes in;
        int overlap;
    };
    std::vector<Case> cases(5);
    Gen g(7);
    cases[0].name = "nested bands, one column";
    // Box i covers rows i to 2999 + i, so row 2999 lies in all 3000 boxes at once. They share one
    // column range, and the union is the single box {0, 0, 10, 5999}.
    for (int i = 0; i < 3000; i++) cases[0].in.push_back({0, (int16_t)i, 10, (int16_t)(3000 + i)});
    cases[0].overlap = 1;
    cases[1].name = "nested bands, a column each";
    // A one-pixel gap separates neighbouring columns, so nothing merges sideways. Each row from 0
    // to 598 has a different set of boxes, giving 599 bands and 300 * 300 = 90000 boxes in the
    // result from only 300 given.
    for (int i = 0; i < 300; i++) cases[1].in.push_back({(int16_t)(2 * i), (int16_t)i, (int16_t)(2 * i + 1), (int16_t)(300 + i)});
    cases[1].overlap = 0;
    cases[2].name = "grid, shuffled";
    // Sixty columns by fifty rows of 2 by 2 boxes at a pitch of 3; box 61 is {3, 3, 5, 5}. The
    // gaps keep all boxes apart, and the shuffle makes the sort do real work.
    for (int i = 0; i < 3000; i++) cases[2].in.push_back({(int16_t)(i % 60 * 3), (int16_t)(i / 60 * 3), (int16_t)(i % 60 * 3 + 2), (int16_t)(i / 60 * 3 + 2)});
    std::shuffle(cases[2].in.begin(), cases[2].in.end(), g.rng);
    cases[2].overlap = 0;
    cases[3].name = "random, overlapping";
    for (int i = 0; i < 2000; i++) cases[3].in.push_back(g.box());
    cases[3].overlap = 1;
    cases[4].name = "touching in a row, one band";
    // Each box starts where the one before it ends, so the whole row must collapse to {0, 0, 4000,
    // 4} whatever the order after the shuffle.
    for (int i = 0; i < 1000; i++) cases[4].in.push_back({(int16_t)(i * 4), 0, (int16_t)(i * 4 + 4), 4});
    std::shuffle(cases[4].in.begin(), cases[4].in.end(), g.rng);
    cases[4].overlap = -1;  // touching: not asked
    for (const Case &c : cases) {
        Own own;
        Pix pix;
        loadBoth(&own.r, &pix.r, c.in);
        EXPECT_TRUE(matches(&own.r, &pix.r)) << c.name;
        // Builds the same region a second way, one append per box followed by a validation, which
        // also exposes the overlap flag that loadBoth does not return.
        Own appended;
        for (const BoxRec &b : c.in) {
            Own one(b);
            ASSERT_TRUE(miRegionAppend(&appended.r, &one.r));
        }
        int overlap = -1;
        ASSERT_TRUE(miRegionValidate(&appended.r, &overlap)) << c.name;
        EXPECT_TRUE(matches(&appended.r, &pix.r)) << c.name;
        if (c.overlap >= 0) {
            EXPECT_EQ(overlap, c.overlap) << c.name;
        }
    }
}

// Far edges are exclusive, so a box whose right edge lands on -32768 has no pixels left: 10 -
// 32778 = -32768. In "dropping recoalesces" the left box vanishes that way, which leaves two bands
// with the same columns that must then merge into one box.
TEST(RegionTables, TranslateClamping) {
    struct Case {
        const char *name;
        Boxes in;
        std::vector<std::pair<int, int>> moves;
        Boxes want;
    } cases[] = {
        {"partly beyond 32767", {{32000, 0, 32700, 10}}, {{100, 0}}, {{32100, 0, 32767, 10}}},
        {"far box dropped", {{0, 0, 10, 10}, {32000, 20, 32700, 30}}, {{100, 0}, {1000, 0}}, {{1100, 0, 1110, 10}}},
        {"below -32768", {{-100, 0, -50, 10}}, {{-32700, 0}}, {{-32768, 0, -32750, 10}}},
        {"fully out", {{0, 0, 10, 10}}, {{40000, 0}}, {}},
        {"lands exactly on the limit", {{0, 0, 10, 10}}, {{-32778, 0}}, {}},
        {"box left on the limit is dropped", {{0, 0, 10, 10}, {100, 0, 110, 10}}, {{-32778, 0}}, {{-32678, 0, -32668, 10}}},
        {"dropping recoalesces", {{0, 0, 10, 5}, {100, 0, 110, 5}, {100, 5, 110, 10}}, {{-32778, 0}},
         {{-32678, 0, -32668, 10}}},
        {"inside moves every box", {{0, 0, 10, 10}, {20, 20, 30, 30}}, {{-5, 7}}, {{-5, 7, 5, 17}, {15, 27, 25, 37}}},
    };
    for (const Case &c : cases) {
        Own r;
        Pix unused;
        loadBoth(&r.r, &unused.r, c.in);
        // The moves are applied one at a time because clamping loses pixels: a right edge of 32700
        // moved by 100 and back by 100 ends at 32667, so the sum of the moves would not give the
        // same result.
        for (auto m : c.moves) miTranslateRegion(&r.r, m.first, m.second);
        EXPECT_TRUE(miRegionValid(&r.r)) << c.name;
        EXPECT_TRUE(sameBoxes(ownBoxes(&r.r), c.want)) << c.name;
        if (c.want.size() == 1) {
            EXPECT_EQ(r.r.data, nullptr) << c.name;
        }
    }
}

TEST(RegionTables, SentinelsAndTrivialCases) {
    BoxRec b = {0, 0, 10, 10};
    RegionPtr empty = miRegionCreate(nullptr, 0);
    // An empty region made without a size hint points at the shared miEmptyData. With a hint it
    // has its own array of that capacity and no boxes, so code must test emptiness through
    // miRegionNotEmpty and not by comparing data pointers.
    EXPECT_EQ(empty->data, &miEmptyData);
    EXPECT_FALSE(miRegionNotEmpty(empty));
    RegionPtr hinted = miRegionCreate(nullptr, 8);
    EXPECT_EQ(hinted->data->size, 8);
    EXPECT_TRUE(miRegionValid(hinted));
    RegionPtr one = miRegionCreate(&b, 0);
    EXPECT_EQ(one->data, nullptr);
    EXPECT_TRUE(miRegionValid(one));

    // subtracting a region from itself, by identity and by content
    RegionPtr r = miRegionCreate(nullptr, 0);
    ASSERT_TRUE(miRegionCopy(r, one));
    EXPECT_TRUE(miSubtract(r, r, r));
    EXPECT_FALSE(miRegionNotEmpty(r));
    RegionPtr copy = miRegionCreate(&b, 0);
    EXPECT_TRUE(miSubtract(r, one, copy));
    EXPECT_FALSE(miRegionNotEmpty(r));

    // the broken region propagates and reports failure
    RegionRec broken;
    miRegionInit(&broken, &b, 0);
    EXPECT_EQ(miRegionBreak(&broken), 0);
    EXPECT_TRUE(miRegionBroken(&broken));
    // A broken region passes the validity check and reports itself as not non-empty, so it looks
    // just like an empty one until miRegionBroken is asked.
    EXPECT_TRUE(miRegionValid(&broken));
    EXPECT_FALSE(miRegionNotEmpty(&broken));
    // Failure must come through from either operand and mark the result, even though r held an
    // ordinary region before.
    EXPECT_EQ(miIntersect(r, one, &broken), 0);
    EXPECT_TRUE(miRegionBroken(r));
    EXPECT_EQ(miUnion(r, &broken, one), 0);
    EXPECT_TRUE(miRegionBroken(r));
    EXPECT_EQ(miSubtract(r, one, &broken), 0);
    EXPECT_TRUE(miRegionBroken(r));
    EXPECT_EQ(miSubtract(r, &broken, one), 0);
    EXPECT_EQ(miInverse(r, &broken, &b), 0);
    EXPECT_EQ(miRegionCopy(r, &broken), 0);
    EXPECT_EQ(miRegionAppend(r, &broken), 0);
    // No result is checked for a translation, so the test is that the broken mark outlives the
    // move.
    miTranslateRegion(&broken, 5, 5);
    EXPECT_TRUE(miRegionBroken(&broken));
    int overlap;
    EXPECT_EQ(miRegionValidate(&broken, &overlap), 0);
    // a broken result is rebuilt by the next full operation
    EXPECT_TRUE(miRegionCopy(r, one));
    EXPECT_FALSE(miRegionBroken(r));

    // inverse of an empty region is the box; of a degenerate box is empty
    EXPECT_TRUE(miInverse(r, empty, &b));
    EXPECT_TRUE(sameBoxes(ownBoxes(r), {b}));
    BoxRec flat = {5, 5, 5, 9};
    EXPECT_TRUE(miInverse(r, one, &flat));
    EXPECT_FALSE(miRegionNotEmpty(r));
    EXPECT_TRUE(miRegionValid(r));

    // a degenerate or inverted box never makes a one-box region
    BoxRec inverted = {10, 10, 0, 0};
    miRegionReset(r, &inverted);
    EXPECT_TRUE(miRegionValid(r));
    EXPECT_FALSE(miRegionNotEmpty(r));

    miRegionDestroy(&miBrokenRegion);  // never freed
    EXPECT_TRUE(miRegionBroken(&miBrokenRegion));
    for (RegionPtr p : {empty, hinted, one, r, copy}) miRegionDestroy(p);
}

TEST(RegionTables, EqualityAndBands) {
    Own a, b;
    Pix unused;
    loadBoth(&a.r, &unused.r, {{0, 0, 5, 5}, {10, 0, 15, 5}, {20, 0, 25, 5}, {0, 5, 25, 10}});
    loadBoth(&b.r, &unused.r, {{0, 0, 5, 5}, {10, 0, 15, 5}, {20, 0, 25, 5}, {0, 5, 25, 10}});
    EXPECT_TRUE(miRegionEqual(&a.r, &b.r));
    EXPECT_TRUE(miRegionEqual(nullptr, nullptr));
    EXPECT_FALSE(miRegionEqual(&a.r, nullptr));
    // The top band has three boxes and the lower one has one: the answer is the widest band, not
    // the total of four.
    EXPECT_EQ(miFindMaxBand(&a.r), 3);
    miTranslateRegion(&b.r, 1, 0);
    EXPECT_FALSE(miRegionEqual(&a.r, &b.r));
    // The address is compared, not the content: the caller receives a pointer into the region,
    // which follows later changes to it.
    EXPECT_EQ(miRegionExtents(&a.r), &a.r.extents);
}

TEST(RegionTables, AppendAndRectAllocGrowth) {
    // a one-box region gets n + 1 boxes, the old extents first
    BoxRec b = {0, 0, 4, 4};
    Own r(b);
    ASSERT_TRUE(miRectAlloc(&r.r, 3));
    EXPECT_EQ(r.r.data->size, 4);
    EXPECT_EQ(r.r.data->numRects, 1);
    EXPECT_EQ(miRegionRects(&r.r)[0].x2, 4);
    // one more box doubles, and grows by 250 once above 500
    r.r.data->numRects = 4;
    // The count is set to 4 by hand to make the array look full, so one more box forces growth
    // from 4 to 8.
    ASSERT_TRUE(miRectAlloc(&r.r, 1));
    EXPECT_EQ(r.r.data->size, 8);
    ASSERT_TRUE(miRectAlloc(&r.r, 600));
    // Above 500 the growth is a fixed step: 501 + 250 = 751, where doubling would give 1002.
    r.r.data->numRects = 501;
    ASSERT_TRUE(miRectAlloc(&r.r, 1));
    EXPECT_EQ(r.r.data->size, 751);
    // Only the first box was ever filled in, so the count goes back to 1 before the region is
    // released.
    r.r.data->numRects = 1;
    miRegionUninit(&r.r);
    miRegionInit(&r.r, nullptr, 0);

    // boxes strictly below are appended in order and need no sort; storage for 200 boxes at first
    Own dst;
    miRegionUninit(&dst.r);
    miRegionInit(&dst.r, nullptr, 2);
    for (int i = 0; i < 5; i++) {
        BoxRec s = {(int16_t)(i * 3), (int16_t)(i * 10), (int16_t)(i * 3 + 2), (int16_t)(i * 10 + 5)};
        Own src(s);
        ASSERT_TRUE(miRegionAppend(&dst.r, &src.r));
    }
    // Extents that are still non-empty show that the list was kept in order; collapsed ones would
    // mark it as needing a sort.
    EXPECT_LT(dst.r.extents.x1, dst.r.extents.x2);
    EXPECT_GE(dst.r.data->size, 200);
    int overlap;
    ASSERT_TRUE(miRegionValidate(&dst.r, &overlap));
    EXPECT_TRUE(miRegionValid(&dst.r));
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(miRegionNumRects(&dst.r), 5);

    // joining the last band can make it equal the band above: it must be revalidated
    Own j;
    Pix unused;
    // The appended box {10, 5, 15, 10} continues the last band to its right. That band then has
    // the same columns as the one above it, and the two must merge into boxes ten rows high.
    loadBoth(&j.r, &unused.r, {{0, 0, 5, 5}, {10, 0, 15, 5}, {0, 5, 5, 10}});
    BoxRec right = {10, 5, 15, 10};
    Own src(right);
    ASSERT_TRUE(miRegionAppend(&j.r, &src.r));
    ASSERT_TRUE(miRegionValidate(&j.r, &overlap));
    EXPECT_TRUE(miRegionValid(&j.r));
    EXPECT_TRUE(sameBoxes(ownBoxes(&j.r), {{0, 0, 5, 10}, {10, 0, 15, 10}}));

    // appending a region to itself
    ASSERT_TRUE(miRegionAppend(&j.r, &j.r));
    // Every box is now present twice, so validation must report an overlap and yet return the
    // region unchanged.
    ASSERT_TRUE(miRegionValidate(&j.r, &overlap));
    EXPECT_EQ(overlap, 1);
    EXPECT_TRUE(sameBoxes(ownBoxes(&j.r), {{0, 0, 5, 10}, {10, 0, 15, 10}}));
}

TEST(RegionTables, ClipSpans) {
    Own r;
    Pix unused;
    // Row 5 lies in the gap between the bands and row 100 below both, so those two spans vanish.
    // The span from -5 to 35 in row 1 is cut into two pieces of 10, and the one at (5, 7) shrinks
    // from 10 to 3.
    loadBoth(&r.r, &unused.r, {{0, 0, 10, 4}, {20, 0, 30, 4}, {5, 6, 8, 9}});
    std::vector<DDXPointRec> pts = {{5, 7}, {-5, 1}, {25, 3}, {0, 5}, {0, 100}};
    std::vector<int> widths = {10, 40, 2, 50, 5};
    DDXPointRec out[16];
    int outW[16];
    int n = miClipSpans(&r.r, pts.data(), widths.data(), (int)pts.size(), out, outW, 0);
    // A set is used because the last argument is 0 and the test does not rely on the order of the
    // pieces.
    std::set<std::tuple<int, int, int>> got, want = {{0, 1, 10}, {20, 1, 10}, {25, 3, 2}, {5, 7, 3}};
    for (int i = 0; i < n; i++) got.insert({out[i].x, out[i].y, outW[i]});
    EXPECT_EQ(got, want);
    BoxRec b = {0, 0, 4, 4};
    Own single(b);
    DDXPointRec p[1] = {{-2, 1}};
    int w[1] = {10};
    // The span covers -2 to 8 and the box 0 to 4, so one piece at 0 with width 4 is left.
    EXPECT_EQ(miClipSpans(&single.r, p, w, 1, out, outW, 1), 1);
    EXPECT_EQ(out[0].x, 0);
    EXPECT_EQ(outW[0], 4);
}

// Allocation failure: an allocator that fails the Nth call.
int g_failAt = -1, g_calls = 0;
// The count rises before the comparison, so g_failAt = 1 fails the first call, and -1 never
// matches. Exactly one call fails and later ones succeed again, which tests that a break is
// remembered and not hidden by the next success.
void *failingAlloc(size_t n) { return ++g_calls == g_failAt ? nullptr : malloc(n); }
// On failure the old block is left as it was, as with realloc itself, and still belongs to the
// caller.
void *failingRealloc(void *p, size_t n) { return ++g_calls == g_failAt ? nullptr : realloc(p, n); }

TEST(RegionTables, AllocationFailureBreaksTheResult) {
    miRegionAllocator a = {failingAlloc, failingRealloc, nullptr};
    Gen g(7);
    int brokenSeen = 0;
    for (int failAt = 1; failAt < 40; failAt++) {
        Own x, y, out;
        Pix ux, uy;
        Boxes bx, by;
        for (int i = 0; i < 30; i++) {
            bx.push_back(g.box());
            by.push_back(g.box());
        }
        // The operands are built before the failing allocator is installed, so the counted calls
        // come from the three operations below alone.
        loadBoth(&x.r, &ux.r, bx);
        loadBoth(&y.r, &uy.r, by);
        g_calls = 0;
        g_failAt = failAt;
        miRegionSetAllocator(&a);
        int ok = miUnion(&out.r, &x.r, &y.r);
        // The earlier result is fed back in as an operand, so a region broken by the union has to
        // stay broken through both later steps.
        ok &= miSubtract(&out.r, &out.r, &y.r);
        ok &= miIntersect(&out.r, &out.r, &x.r);
        miRegionSetAllocator(nullptr);
        EXPECT_TRUE(miRegionValid(&out.r));
        // With a high failAt the operations may finish before the chosen call is reached; then ok
        // stays set and only validity is required.
        if (!ok) {
            brokenSeen++;
            EXPECT_TRUE(miRegionBroken(&out.r));
        }
    }
    // Guards against a loop that never hits an allocation and would pass without testing anything.
    EXPECT_GT(brokenSeen, 0);
    // miRegionCreate without memory gives the shared broken region
    g_calls = 0;
    g_failAt = 1;
    miRegionSetAllocator(&a);
    RegionPtr r = miRegionCreate(nullptr, 0);
    miRegionSetAllocator(nullptr);
    EXPECT_EQ(r, &miBrokenRegion);
}

}  // namespace
