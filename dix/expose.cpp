/*
 * Keeps a per-window list of areas already computed as exposed, each tagged with the local
 * connection's next request serial, so that the server's Expose area for that serial can be
 * reduced by them. Validation results enter through miHandleValidateExposures and the screen's
 * WindowExposures slot; miWindowExposures merges and simplifies them, then miSendExposures appends
 * a record. subtractAlreadyExposedRegion later consumes it. Both recording and subtracting prune
 * first and rely on the list running from oldest to newest.
 */
#include "dix/expose.h"

#include <stdlib.h>

#include "dix/winutil.h"
#include "link/xio.h"

using namespace winutil;

int bNoFutureExpose;

ExposeSerials exposeSerials(void) {
    ExposeSerials s = {0, 0};
    if (xio) {
        s.next = (uint32_t)xio->next_serial & 0xFFFF;
        s.lastEvent = (uint32_t)xio->last_event_seq & 0xFFFF;
    }
    return s;
}

namespace {

// Serials from the last event sequence up to, not including, the next serial, with wrap.
bool inFlight(uint32_t serial, const ExposeSerials &s) {
    // The range is half-open on a 16-bit circle: with lastEvent 0xFFFE and next 3, serials 0xFFFE,
    // 0xFFFF, 0, 1 and 2 are in flight and 3 is not.
    serial &= 0xFFFF;
    if (s.lastEvent <= s.next) return serial >= s.lastEvent && serial < s.next;
    return serial >= s.lastEvent || serial < s.next;
}

void prune(WindowRec *w) {
    ExposeSerials s = exposeSerials();
    // Equal serials form an empty range that would reject every record and free the whole list.
    // Without a connection both are 0, so the list is kept then too.
    if (s.lastEvent == s.next) return;
    while (w->exposed && !inFlight(w->exposed->serial, s)) {
        ExposedRec *e = w->exposed;
        w->exposed = e->next;
        miRegionUninit(&e->region);
        free(e);
    }
}

// 0x8000 is X11's ExposureMask.
bool interested(const WindowRec *w) { return (eventMasks(w) & 0x8000) != 0; }

}  // namespace

void miSendExposures(WindowPtr w, RegionPtr region, int x, int y) {
    if (bNoFutureExpose) return;
    prune(w);
    ExposedRec *e = (ExposedRec *)calloc(1, sizeof(ExposedRec));
    if (!e) return;
    e->serial = exposeSerials().next;
    miRegionInit(&e->region, nullptr, 0);
    // The record owns a copy in window coordinates, so the caller may empty or free its region
    // afterwards.
    miRegionCopy(&e->region, region);
    miTranslateRegion(&e->region, -x, -y);
    ExposedRec **tail = &w->exposed;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
}

void subtractAlreadyExposedRegion(WindowPtr w, RegionPtr region, uint32_t sequence) {
    prune(w);
    ExposedRec *e = w->exposed;
    // Only the head is compared, and a match is removed, so each record is subtracted once.
    if (!e || (e->serial & 0xFFFF) != (sequence & 0xFFFF)) return;
    miSubtract(region, region, &e->region);
    w->exposed = e->next;
    miRegionUninit(&e->region);
    free(e);
}

void miWindowExposures(WindowPtr w, RegionPtr region, RegionPtr other) {
    ScreenRec *s = screenOf(w);
    RegionPtr exposures = region;
    if (w->backStorage && region && s && s->RestoreAreas) exposures = s->RestoreAreas(w, region);
    bool regionFull = region && miRegionNotEmpty(region);
    if (regionFull || (exposures && miRegionNotEmpty(exposures)) || other) {
        bool want = interested(w);
        if (other) {
            if (exposures) {
                // The result gathers in the caller's other region, so a separate region from
                // RestoreAreas is no longer needed.
                miUnion(other, other, exposures);
                if (exposures != region) miRegionDestroy(exposures);
            }
            exposures = other;
        }
        RegionRec local;
        bool localBox = false;
        // Above 25 rectangles the exposure is widened to its bounding box, trading precision for a
        // short list.
        if (want && miRegionNumRects(exposures) > 25) {
            BoxRec box = *miRegionExtents(exposures);
            if (exposures == region) {
                // The box needs storage of its own because region is reset and clipped below.
                miRegionInit(&local, &box, 1);
                localBox = true;
                exposures = &local;
                miRegionReset(region, &box);
            } else {
                miRegionReset(exposures, &box);
                if (region) miUnion(region, region, exposures);
            }
            if (region) miIntersect(region, region, &w->clipList);
            if (w->backStorage && s && s->ClearBackingStore) {
                // The slot takes window-relative coordinates: a window at (100, 50) and a box from
                // (120, 70) to (160, 90) give 20, 20, 40, 20.
                RegionPtr r = s->ClearBackingStore(w, box.x1 - w->drawable.x, box.y1 - w->drawable.y,
                                                   box.x2 - box.x1, box.y2 - box.y1, 0);
                if (r) miRegionDestroy(r);
            }
        }
        if (want && miRegionNotEmpty(exposures)) miSendExposures(w, exposures, w->drawable.x, w->drawable.y);
        // Frees only what was made here or by RestoreAreas; region and other stay with the caller.
        if (localBox) miRegionUninit(&local);
        else if (exposures != region && exposures != other) miRegionDestroy(exposures);
        if (region) miRegionEmpty(region);
    } else if (exposures && exposures != region) {
        miRegionDestroy(exposures);
    }
}

void miHandleValidateExposures(WindowPtr top) {
    ScreenRec *s = screenOf(top);
    for (WindowRec *w = top; w;) {
        ValidateRec *v = mark(w);
        if (!v) {
            // UnmapValData is a marker, not an allocated record, so it is cleared without being
            // freed.
            if (w->valdata == UnmapValData) w->valdata = nullptr;
            w = w == top ? nullptr : skipSubtree(w, top);
            continue;
        }
        if (miRegionNotEmpty(&v->after.borderExposed) && s && s->PaintWindowBorder)
            s->PaintWindowBorder(w, &v->after.borderExposed, 1);
        miRegionUninit(&v->after.borderExposed);
        if (s && s->WindowExposures) s->WindowExposures(w, &v->after.exposed, nullptr);
        miRegionUninit(&v->after.exposed);
        free(v);
        w->valdata = nullptr;
        w = nextInSubtree(w, top);
    }
}

void miCopyWindow(WindowPtr w, uint32_t oldOrigin, RegionPtr region) {
    // The origin packs signed 16-bit x low and y high: 0x000AFFFB is (-5, 10). No pixels are
    // copied here.
    int oldx = (int16_t)(oldOrigin & 0xFFFF), oldy = (int16_t)(oldOrigin >> 16);
    if (region) miTranslateRegion(region, w->drawable.x - oldx, w->drawable.y - oldy);
}

void miClearToBackground(WindowPtr w, int x, int y, int width, int height, int exposures) {
    ScreenRec *s = screenOf(w);
    int x1 = w->drawable.x + x, y1 = w->drawable.y + y;
    // Zero width or height reaches to the window's far edge: origin 100, x 10 and window width 300
    // give 110 to 400.
    int x2 = width ? x1 + width : w->drawable.x + w->drawable.width;
    int y2 = height ? y1 + height : w->drawable.y + w->drawable.height;
    const BoxRec &e = w->clipList.extents;
    // Clamping to the clip extents comes before the narrowing to 16 bits, which could otherwise
    // wrap large requests.
    if (x1 < e.x1) x1 = e.x1;
    if (x2 > e.x2) x2 = e.x2;
    if (y1 < e.y1) y1 = e.y1;
    if (y2 > e.y2) y2 = e.y2;
    BoxRec box = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
    RegionRec reg;
    miRegionInit(&reg, x2 > x1 && y2 > y1 ? &box : nullptr, x2 > x1 && y2 > y1 ? 1 : 0);
    RegionPtr bs = nullptr;
    if (w->backStorage && s && s->ClearBackingStore) bs = s->ClearBackingStore(w, x, y, width, height, exposures);
    miIntersect(&reg, &reg, &w->clipList);
    if (exposures) {
        if (s && s->WindowExposures) s->WindowExposures(w, &reg, bs);
    } else if (winFlag(w, WF_BACKGROUND_STATE) != BackgroundNone && s && s->PaintWindowBackground) {
        s->PaintWindowBackground(w, &reg, 0);
    }
    // WindowExposures does not free its third argument, so the backing store's region is released
    // here.
    if (bs) miRegionDestroy(bs);
    miRegionUninit(&reg);
}
