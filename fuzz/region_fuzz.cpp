// Region construction from peer rectangles and every operation on the results;
// each step must leave all regions valid.
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "foundation/pack.h"
#include "fuzz/amplify.h"
#include "mi/region.h"

// Runs the input as a small program over four regions that start empty. Each step reads an
// operation byte and an operand byte, takes any further arguments from the same reader, and stores
// its result in one of the four. After each step all four regions go through this check, which
// aborts on the first invalid one, so a fault shows at the operation that caused it.
static void check(const RegionRec *r, int op) {
    if (!miRegionValid(r)) {
        fprintf(stderr, "region invalid after op %d\n", op);
        abort();
    }
}

static BoxRec readBox(PackReader *pr) {
    BoxRec b;
    b.x1 = prINT16(pr);
    b.y1 = prINT16(pr);
    b.x2 = prINT16(pr);
    b.y2 = prINT16(pr);
    return b;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ampBegin("region_fuzz");
    ampPeer(size);
    PackReader pr;
    prInit(&pr, data, size, 0);
    RegionRec reg[4];
    for (RegionRec &r : reg) miRegionInit(&r, nullptr, 0);
    // A step needs three bytes left even if its operation takes no arguments, so a tail of one or
    // two bytes is not run.
    for (int steps = 0; steps < 256 && prLeft(&pr) >= 3 && !pr.failed; steps++) {
        int op = prCARD8(&pr) % 12;
        int ab = prCARD8(&pr);
        // Two bits pick each region: 0x24 gives d = 0, a = 1 and b = 2. The picks may coincide, so
        // operations also run with the destination as a source.
        RegionRec *d = &reg[ab & 3], *a = &reg[(ab >> 2) & 3], *b = &reg[(ab >> 4) & 3];
        switch (op) {
        case 0: {  // rectangles from the peer, claimed banded or not; bit 7: a count of 32 bits
            int ordering = (ab & 0x40) ? miOrderingYXBanded : 0;
            uint32_t n = (ab & 0x80) ? prCARD32(&pr) : prCARD8(&pr);
            // A rectangle takes 8 bytes, so the count is cut to what the input can hold before
            // anything is allocated: a claimed 0xFFFFFFFF with 20 bytes left becomes 2.
            if (n > prLeft(&pr) / 8) n = (uint32_t)(prLeft(&pr) / 8);
            std::vector<xRectangle> rects(n ? n : 1);
            int got = 0;
            for (; (uint32_t)got < n && prLeft(&pr) >= 8; got++) {
                rects[got].x = prINT16(&pr);
                rects[got].y = prINT16(&pr);
                rects[got].width = prCARD16(&pr);
                rects[got].height = prCARD16(&pr);
            }
            RegionPtr r = miRectsToRegion(got, rects.data(), ordering);
            check(r, op);
            miRegionCopy(d, r);
            miRegionDestroy(r);
            break;
        }
        case 1: miUnion(d, a, b); break;
        case 2: miIntersect(d, a, b); break;
        case 3: miSubtract(d, a, b); break;
        case 4: {
            BoxRec box = readBox(&pr);
            miInverse(d, a, &box);
            break;
        }
        case 5: {
            int dx = prINT32(&pr);
            int dy = prINT32(&pr);
            miTranslateRegion(d, dx, dy);
            break;
        }
        case 6: {
            BoxRec box = readBox(&pr);
            int res = miRectIn(a, &box);
            if (res < 0 || res > 2) abort();
            break;
        }
        case 7: {
            BoxRec hit;
            int x = prINT16(&pr);
            int y = prINT16(&pr);
            miPointInRegion(a, x, y, &hit);
            break;
        }
        case 8: {  // collect, then validate as the clip code does
            int overlap;
            miRegionAppend(d, a);
            miRegionAppend(d, b);
            // Appended boxes may overlap or be out of order until this call, so it has to come
            // before the check at the end of the step.
            miRegionValidate(d, &overlap);
            break;
        }
        case 9: miRegionCopy(d, a); break;
        case 10: {
            DDXPointRec pts[8], out[64];
            int w[8], outW[64];
            int n = 0;
            for (; n < 8 && prLeft(&pr) >= 6; n++) {
                pts[n].x = prINT16(&pr);
                pts[n].y = prINT16(&pr);
                w[n] = prCARD16(&pr);
            }
            // A span can be cut into at most as many pieces as the widest band has boxes, so this
            // product bounds the output: 8 spans over a band of 8 just fill the 64 entries, and a
            // band of 9 is skipped.
            if (miFindMaxBand(a) * n <= 64) miClipSpans(a, pts, w, n, out, outW, 0);
            break;
        }
        default: {
            BoxRec box = readBox(&pr);
            miRegionReset(d, &box);
            break;
        }
        }
        for (RegionRec &r : reg) check(&r, op);
    }
    for (RegionRec &r : reg) miRegionUninit(&r);
    ampEnd();
    return 0;
}
