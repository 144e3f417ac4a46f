/*
 * Brings the session's window tree in line with what the host's window manager did, then tells the
 * proxy. Handlers take raw host events, find the window by its own or its frame's id, change the
 * tree, and report through tvmConfigureNotify. The last message sent stays in s_last, which drops
 * repeats and lets unchangedForProxy foresee that a change will go unnoticed upstream. A short
 * timer per window holds back moves until the real position can be asked for. Configure events
 * rebuild s_stack before siblingBelow and restackStep read it. Property changes are sorted by
 * wmPropertyTable into relaying, local handling or nothing.
 */
#include "dix/wmmirror.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dix/atoms.h"
#include "dix/display.h"
#include "dix/expose.h"
#include "dix/hostevents.h"
#include "dix/adaptor.h"
#include "dix/fullscreen.h"
#include "dix/selection.h"
#include "dix/mapconfig.h"
#include "dix/property.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/upcalls.h"
#include "dix/window.h"
#include "link/pio.h"
#include "link/sio.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

namespace {

// CN_BODY is the sum of what packNotify writes: two 32-bit ids, eight 16-bit geometry fields and
// one 32-bit flag word, 8 + 16 + 4 = 28 bytes. A field added there needs this changed too, since
// s_last and the stack buffers have this size.
enum { CN_BODY = 28, MOVE_TIMER_MS = 5 };
// A local property is read (and relayed) up to its first 1000 bytes, as texts coming down
// are cut: a client that keeps appending to a value buys no more than that per change.
enum { PROPERTY_READ_WORDS = 250 };
enum : uint32_t { XA_ATOM = 4, XA_WINDOW = 33, LX_WIN_WORKSPACE = 83 };
enum : uint32_t { FRAME_EVENTS = 0x20040 };  // StructureNotify | PointerMotion
// bit 2: the frame is unmapped (iconic, or the manager is giving the window up): it is not
// asked about until it is mapped again, since a manager that leaves destroys it meanwhile.
enum { WM_FLAG_EXTENTS = 2, WM_FLAG_FRAME_HIDDEN = 4 };

// The last message 40 and the window it was for. It counts only while valid is set and the host
// connection still has the same generation.
struct LastNotify {
    uint8_t bytes[CN_BODY];
    uint32_t window;
    int generation;
    int valid;
};
LastNotify s_last;

// Host stacking as LeanX ids, bottom first.
uint32_t *s_stack;
// Entries in use, which may be fewer than the host's children because rebuildStack leaves out
// windows that are not ours.
int s_stackCount;

int mode() { return xdt.display_mode; }
int managedMode() { return mode() == 1 || mode() == 3; }

void lookupFailed(const char *name, uint32_t window)
{
    if (__trace__ & TRACE_ERROR)
        _debug("%s: lookup window(0x%x)\n", name, window);
}

// The root child whose host id or frame is the event's window.
WindowRec *findTop(const char *name, uint32_t local)
{
    WindowRec *w = ClientWinFromTopID(local);
    // The record is used only while its id is still registered as a window, so a stale host or
    // frame mapping ends here with a trace line instead of a dangling pointer.
    if (!w || !w->drawable.id || !LookupIDByType(w->drawable.id, RT_WINDOW)) {
        lookupFailed(name, local);
        return nullptr;
    }
    return w;
}

// The topmost window, without a prevSib, gives all ones even when it is the only child. Others
// give the id of the window just below, and the bottom one gives 0.
uint32_t siblingField(const WindowRec *w)
{
    if (!w->prevSib)
        return 0xFFFFFFFFu;
    return w->nextSib ? w->nextSib->drawable.id : 0;
}

// x and y are the client area's absolute position, and ext holds left, right, top, bottom in that
// order. A 400x300 client at 100,80 with extents 4, 4, 24, 4 gives a frame at 96,56 of 408x328.
void packNotify(uint8_t *body, const WindowRec *w, uint32_t sibling, int x, int y, int width, int height,
                const uint32_t ext[4], uint32_t reason)
{
    int l = (int)ext[0], r = (int)ext[1], t = (int)ext[2], b = (int)ext[3];
    uint8_t *p = packCARD32(body, w->drawable.id);
    p = packCARD32(p, sibling);
    p = packINT16(p, x);
    p = packINT16(p, y);
    p = packCARD16(p, (uint32_t)width);
    p = packCARD16(p, (uint32_t)height);
    p = packINT16(p, x - l);
    p = packINT16(p, y - t);
    p = packCARD16(p, (uint32_t)(width + l + r));
    p = packCARD16(p, (uint32_t)(height + t + b));
    // The top bit says the window is mapped. The CN_ reasons all stay below that bit, so the two
    // can share the word.
    packCARD32(p, (winFlag(w, WF_MAPPED) ? 0x80000000u : 0u) | reason);
}

// drawable.x and y are absolute while ConfigureWindow is given positions relative to the parent
// and outside the border, so callers subtract these and the border width.
int rootX(const WindowRec *w) { return w->parent ? w->parent->drawable.x : 0; }
int rootY(const WindowRec *w) { return w->parent ? w->parent->drawable.y : 0; }

uint32_t moveTimer(int, uint32_t, void *value);

void armMoveTimer(WindowRec *w)
{
    if (!xio || !xio->sio.ctx)
        return;
    // The timer carries the id, not the record, because the window may be destroyed before the
    // timer fires; moveTimer looks it up again. If no timer could be added the field stays 0, and
    // later events are then not held back.
    int id = sioTimerAdd(xio->sio.ctx, MOVE_TIMER_MS, moveTimer, (void *)(uintptr_t)w->drawable.id);
    w->wm->moveTimer = id > 0 ? (uint32_t)id : 0;
}

void killMoveTimer(WindowRec *w)
{
    if (w->wm->moveTimer && xio && xio->sio.ctx)
        sioTimerKill(xio->sio.ctx, (int)w->wm->moveTimer);
    w->wm->moveTimer = 0;
}

// The tree's change that follows the host: exposures computed meanwhile carry the
// event's serial, and none are recorded when the proxy's view stays the same.
void applyMirrored(uint32_t id, uint32_t flags, int x, int y, int width, int height, int border, uint32_t below,
                   int stack, uint32_t sequence, int quiet)
{
    // Both globals are saved and put back, so a caller that already suppresses exposures keeps
    // doing so: quiet 0 leaves a set bNoFutureExpose alone.
    int keptQuiet = bNoFutureExpose;
    if (quiet)
        bNoFutureExpose = 1;
    int keptSerial = xio ? xio->next_serial : 0;
    // Host events carry 16-bit sequence numbers, so the serial is cut to the same width.
    if (xio)
        xio->next_serial = (int)(sequence & 0xFFFF);
    ConfigureWindow(id, flags, x, y, (unsigned)width, (unsigned)height, (unsigned)border, below, stack);
    if (xio)
        xio->next_serial = keptSerial;
    bNoFutureExpose = keptQuiet;
}

void rebuildStack(void)
{
    // The old list goes first, so every early exit below leaves an empty stack rather than an
    // outdated one.
    free(s_stack);
    s_stack = nullptr;
    s_stackCount = 0;
    uint32_t *tree = xio ? qrnQueryTree(xioRoot(xio, 0)) : nullptr;
    if (!tree) {
        fprintf(stderr, "Fatal Error: fail to query window tree from host X server.\n");
        dixEngine()->abort(ABORT_LOCAL);
        return;
    }
    // The children start at the third word and end at the first zero.
    int n = 0;
    while (tree[2 + n])
        n++;
    s_stack = (uint32_t *)calloc((size_t)n + 1, sizeof *s_stack);
    if (s_stack)
        for (int i = 0; i < n; i++) {
            // Host windows that belong to no client window are left out, so neighbours in s_stack
            // may have foreign windows between them on the host.
            uint32_t id = ClientWinIDFromTopID(tree[2 + i]);
            if (id)
                s_stack[s_stackCount++] = id;
        }
    free(tree);
}

// With a host stack of A, B, C from the bottom, B gives A and A gives 0. An id that is not listed
// gives the topmost entry, C, and an empty stack gives 0.
uint32_t siblingBelow(uint32_t id)
{
    if (!s_stackCount)
        return 0;
    for (int i = 0; i < s_stackCount; i++)
        if (s_stack[i] == id)
            return i ? s_stack[i - 1] : 0;
    return s_stack[s_stackCount - 1];
}

void restackStep(void)
{
    if (s_stackCount < 2)
        return;
    WindowRec *above = nullptr, *lowest = nullptr;
    // Walks from the top down, comparing each window with the one placed before it. Entry 0 needs
    // no visit, because putting the others in order from the top leaves it underneath them.
    for (int i = s_stackCount - 1; i >= 1; i--) {
        WindowRec *w = (WindowRec *)LookupIDByType(s_stack[i], RT_WINDOW);
        if (!w)
            continue;
        // A window is in place when its prevSib is the listed window above it, or NULL for the
        // topmost. With a host stack of A, B, C from the bottom and a tree of B, C, A from the
        // top, C is moved to the top; B then already follows C and is left alone.
        if ((!w->prevSib && above) || w->prevSib != above) {
            if (above)
                ConfigureWindow(w->drawable.id, CWSibling | CWStackMode, 0, 0, 0, 0, 0, above->drawable.id,
                                StackBelow);
            else
                ConfigureWindow(w->drawable.id, CWStackMode, 0, 0, 0, 0, 0, 0, StackAbove);
            // The walk goes downwards, so the last window moved is also the lowest one.
            lowest = w;
        }
        above = w;
    }
    if (!lowest)
        return;
    // When the lowest moved window is now the root's last child, the notifications start one
    // window higher, unless it has nothing above it.
    if (_rootWindow && lowest == _rootWindow->lastChild && lowest->prevSib)
        lowest = lowest->prevSib;
    // Windows above the lowest moved one may have a new neighbour below them, so they are reported
    // as well; tvmConfigureNotify filters out those that are not managed top-levels.
    for (WindowRec *w = lowest; w; w = w->prevSib)
        tvmConfigureNotify(w, CN_RESTACKED);
}

// The message 40 the change would give, compared with the last one sent.
int unchangedForProxy(WindowRec *w, int x, int y, int width, int height, uint32_t reason)
{
    // Only the last message is remembered, so for another window nothing is known and the change
    // counts as visible.
    if (!s_last.valid || s_last.window != w->drawable.id)
        return 0;
    static const uint32_t none[4] = {0, 0, 0, 0};
    const uint32_t *ext = w->wm && w->wm->frame ? w->wm->frameExtents : none;
    uint8_t body[CN_BODY];
    packNotify(body, w, siblingField(w), x, y, width, height, ext, reason);
    return memcmp(body, s_last.bytes, CN_BODY) == 0;
}

// Handles an event about the client window itself. Its position is relative to the frame when
// there is one, unless the event is synthetic, in which case it is in root coordinates.
void onWindowConfigure(WindowRec *w, const uint8_t *ev, int synthetic, uint32_t flags, uint32_t below, int stack)
{
    if (!winFlag(w, WF_TOPLEVEL))
        return;
    uint32_t id = w->drawable.id, sequence = getCARD16(ev + 2);
    int ex = getINT16(ev + 16), ey = getINT16(ev + 18);
    int width = getCARD16(ev + 20), height = getCARD16(ev + 22), border = getCARD16(ev + 24);
    int bw = w->borderWidth;
    // Starts from the tree's present position, turned into the parent-relative outer corner, so
    // the framed case can add just a difference.
    int x = w->drawable.x - bw - rootX(w), y = w->drawable.y - bw - rootY(w);
    int framed = w->wm && w->wm->frame;
    if (!framed) {
        flags |= CWX | CWY;
        x = ex;
        y = ey;
        if (!synthetic && w->wm) {
            if (w->wm->moveTimer) {
                // The size is kept; the rest waits for the timer.
                applyMirrored(id, CWWidth | CWHeight, 0, 0, width, height, 0, 0, 0, sequence, 0);
                return;
            }
            // The first move is applied at once and starts the timer. Events arriving while it
            // runs change the size only, and moveTimer then asks the host where the window ended
            // up.
            w->wm->aboveSibling = below;
            armMoveTimer(w);
        }
    } else if (synthetic) {
        flags |= CWX | CWY;
        x = ex;
        y = ey;
        // A synthetic event already gives the final root position, so the pending query is no
        // longer needed.
        killMoveTimer(w);
    } else {
        // Within a frame only the shift since the last known offset matters: with clientX 4 and an
        // event at 6, the window moves 2 to the right. The offset is updated even if the move is
        // then held back, so the same shift is not added again later.
        if (ex != w->wm->clientX) {
            flags |= CWX;
            x += ex - w->wm->clientX;
            w->wm->clientX = ex;
        }
        if (ey != w->wm->clientY) {
            flags |= CWY;
            y += ey - w->wm->clientY;
            w->wm->clientY = ey;
        }
        if (w->wm->moveTimer) {
            applyMirrored(id, CWWidth | CWHeight, 0, 0, width, height, 0, 0, 0, sequence, 0);
            return;
        }
        w->wm->aboveSibling = below;
        armMoveTimer(w);
    }
    // Must run before applyMirrored, as it compares the planned geometry with s_last. Adding the
    // parent's origin and the border gives the absolute client position that packNotify expects.
    int quiet = unchangedForProxy(w, x + rootX(w) + border, y + rootY(w) + border, width, height, CN_CONFIGURED);
    applyMirrored(id, flags, x, y, width, height, border, below, stack, sequence, quiet);
    // After a synthetic event the next message goes out even if it repeats the last. Forgetting
    // has to wait until quiet has been worked out from s_last.
    if (synthetic)
        forgetConfigureNotify(0);
    // w may be used again only if its id is still registered after the tree change.
    if (LookupIDByType(id, RT_WINDOW)) {
        tvmConfigureNotify(w, CN_CONFIGURED);
    }
    restackStep();
}

// Handles an event about the frame, or any host window that is not the client window itself. The
// frame's size says nothing direct about the client's, so size and border are dropped from the
// flags and the zeros passed for them have no effect.
void onFrameConfigure(WindowRec *w, const uint8_t *ev, uint32_t flags, uint32_t below, int stack)
{
    if (!w->wm) {
        if (__trace__)
            _debug("    error? wm is not set\n");
        return;
    }
    uint32_t id = w->drawable.id;
    flags &= ~(uint32_t)(CWWidth | CWHeight | CWBorderWidth);
    flags |= CWX | CWY;
    // The client lies inside the frame by the left and top extents: a frame at 96,56 with extents
    // 4 and 24 puts the client at 100,80.
    int x = getINT16(ev + 16) + (int)w->wm->frameExtents[0];
    int y = getINT16(ev + 18) + (int)w->wm->frameExtents[2];
    int bw = w->borderWidth;
    int quiet = unchangedForProxy(w, x + rootX(w) + bw, y + rootY(w) + bw, w->drawable.width, w->drawable.height,
                                  CN_MOVED);
    applyMirrored(id, flags, x, y, 0, 0, 0, below, stack, getCARD16(ev + 2), quiet);
    if (LookupIDByType(id, RT_WINDOW))
        tvmConfigureNotify(w, CN_MOVED);
    restackStep();
}

uint32_t moveTimer(int, uint32_t, void *value)
{
    uint32_t id = (uint32_t)(uintptr_t)value;
    WindowRec *w = (WindowRec *)LookupIDByType(id, RT_WINDOW);
    if (!w || !w->wm)
        return 0;
    // Cleared before anything can return, so later configure events are applied in full again.
    w->wm->moveTimer = 0;
    int x = 0, y = 0;
    if (!xio || !xTranslateCoords(w->drawable.local, xioRoot(xio, 0), &x, &y))
        return 0;
    // Only the axes that differ are corrected. If the tree says 100,80 and the host 103,80, just
    // CWX is set; if both agree, nothing is changed or sent.
    uint32_t flags = (x != w->drawable.x ? (uint32_t)CWX : 0u) | (y != w->drawable.y ? (uint32_t)CWY : 0u);
    if (!flags)
        return 0;
    int bw = w->borderWidth;
    // This only corrects a position that the host window already has, so exposures are not
    // recorded for it.
    int kept = bNoFutureExpose;
    bNoFutureExpose = 1;
    ConfigureWindow(id, flags, x - bw - rootX(w), y - bw - rootY(w), 0, 0, 0, 0, 0);
    bNoFutureExpose = kept;
    if (LookupIDByType(id, RT_WINDOW))
        tvmConfigureNotify(w, CN_MOVED);
    return 0;
}

// ---- Properties --------------------------------------------------------------------

enum Action { A_NET_STATE, A_WM_STATE, A_WORKSPACE, A_RELAY, A_WORKAREA, A_IGNORE, A_EXTENTS };
// With prefix set, name matches the beginning of a property's name; otherwise the whole name must
// be equal.
struct PropertyRow {
    const char *name;
    int prefix;
    Action action;
};
// The first match wins, so exact names and longer prefixes must stand before shorter ones.
// _NET_WM_ICON is ignored, _NET_WM_ICON_NAME falls through to _NET_WM_ and is relayed, and
// _NET_ACTIVE_WINDOW reaches _NET_ and is ignored.
const PropertyRow wmPropertyTable[] = {
    {"_NET_WM_STATE", 0, A_NET_STATE},    {"WM_STATE", 0, A_WM_STATE},
    {"_WIN_WORKSPACE", 0, A_WORKSPACE},   {"_WIN_WS_UNMAPPED", 0, A_RELAY},
    {"_DT_WORKSPACE_", 1, A_RELAY},       {"_NET_WORKAREA", 0, A_WORKAREA},
    {"_NET_WM_ICON", 0, A_IGNORE},        {"_NET_WM_", 1, A_RELAY},
    {"_NET_FRAME_EXTENTS", 0, A_EXTENTS}, {"_KDE_", 1, A_RELAY},
    {"_NET_", 1, A_IGNORE},
};

const PropertyRow *findRow(const char *name)
{
    for (const PropertyRow &r : wmPropertyTable) {
        size_t n = strlen(r.name);
        if (r.prefix ? strncmp(name, r.name, n) == 0 : strcmp(name, r.name) == 0)
            return &r;
    }
    return nullptr;
}

uint32_t item32(const LxPropertyRecord *rec, uint32_t i)
{
    // Copied bytewise because the data need not be aligned. The caller makes sure that the format
    // is 32 and that i is below items.
    uint32_t v;
    memcpy(&v, (const uint8_t *)rec->data + 4 * (size_t)i, 4);
    return v;
}

// A property or an atom without a LeanX number has no meaning upstream: such a property is
// not relayed, and such atoms are left out of a list.
void relay(LxPropertyRecord *rec, unsigned char *value)
{
    if (!rec->property)
        return;
    // Rewrites the list in place: value is the same buffer as rec->data. kept never passes i, so
    // no item is overwritten before it is read. Three atoms of which the second has no LeanX
    // number become two items.
    if (rec->format == 32 && value && rec->items) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < rec->items; i++) {
            uint32_t v = item32(rec, i);
            if (rec->type == XA_ATOM) {
                v = lxAtom(v);
                if (!v)
                    continue;
            } else if (rec->type == XA_WINDOW) {
                v = x2lx(v);
            }
            memcpy(value + 4 * (size_t)kept++, &v, 4);
        }
        rec->items = kept;
    }
    lxReqChangeProperty(rec);
}

void onWmState(LxPropertyRecord *rec, const XioPropertyQuery *q, WindowRec *w)
{
    // The main window's state is offered first, because that window has no session record and
    // would otherwise be traced as a failed lookup.
    if (MainWindowState(q))
        return;
    if (!w) {
        lookupFailed("on_wm_state", rec->window);
        return;
    }
    if (!rec->data || rec->format != 32 || !rec->items || winFlag(w, WF_OVERRIDE_REDIRECT) || !managedMode())
        return;
    // Stored before the notification below, because sendConfigureNotify sends nothing while the
    // state is 3. Here 1 is the normal state and 3 the iconic one; other values are kept but not
    // reported.
    w->localWmState = item32(rec, 0);
    if (w->localWmState == 1) {
        wmNotify(w->drawable.id, WM_NORMAL);
        tvmConfigureNotify(w, CN_NORMAL);
    } else if (w->localWmState == 3) {
        wmNotify(w->drawable.id, WM_ICONIC);
    }
}

// Reads the workspace from the host's root again instead of using the record, and sends it for the
// session's root window. Changes on other windows are ignored.
void onWorkspace(LxPropertyRecord *rec)
{
    if (!_rootWindow || rec->window != _rootWindow->drawable.id || !xio)
        return;
    XioPropertyQuery q;
    memset(&q, 0, sizeof q);
    q.window = xioRoot(xio, 0);
    q.property = xAtom(LX_WIN_WORKSPACE);
    q.long_length = PROPERTY_READ_WORDS;
    // The query was zeroed, so value can be freed on this path even if the read never filled it
    // in.
    if (!xioGetProperty(xio, &q) || !q.type) {
        free(q.value);
        return;
    }
    LxPropertyRecord r = {_rootWindow->drawable.id, LX_WIN_WORKSPACE, lxAtom(q.type), q.format, q.n_items, q.value};
    lxReqChangeProperty(&r);
    free(q.value);
}

void onExtents(LxPropertyRecord *rec, WindowRec *w, unsigned char *value)
{
    // The four values arrive as left, right, top, bottom, the order frameExtents and packNotify
    // use. tvmConfigureNotify replaces them with measured values if a visible frame is known, and
    // with zeros if there is none.
    if (w && w->wm && rec->format == 32 && rec->items >= 4 && rec->data) {
        for (int i = 0; i < 4; i++)
            w->wm->frameExtents[i] = item32(rec, (uint32_t)i);
        w->wm->flags |= WM_FLAG_EXTENTS;
        tvmConfigureNotify(w, CN_NORMAL);
    }
    relay(rec, value);
}

}  // namespace

// ---- Configure notifications ------------------------------------------------------------

void forgetConfigureNotify(uint32_t window)
{
    if (!window || window == s_last.window)
        s_last.valid = 0;
}

int sendConfigureNotify(WindowRec *w, const uint8_t *msg, int size)
{
    // The message must fit into s_last.bytes, where it is copied below.
    if (size > CN_BODY || size < 0)
        return 0;
    if (w->localWmState == 3)
        return 0;
    int generation = xio ? xio->generation : -1;
    // A new host connection starts afresh: nothing remembered from an earlier generation may
    // suppress a message.
    if (!xio || generation != s_last.generation) {
        s_last.valid = 0;
        s_last.generation = generation;
    }
    if (!pio)
        return 0;
    if (s_last.valid && s_last.window == w->drawable.id && memcmp(s_last.bytes, msg, (size_t)size) == 0)
        return 0;
    // The rest is cleared so that a shorter message leaves no old bytes behind; unchangedForProxy
    // always compares the full 28.
    memset(s_last.bytes, 0, sizeof s_last.bytes);
    memcpy(s_last.bytes, msg, (size_t)size);
    s_last.window = w->drawable.id;
    s_last.valid = 1;
    return pioSendMessage(pio, UP_CONFIGURE_NOTIFY, msg, size) > 0;
}

void tvmConfigureNotify(WindowRec *w, uint32_t reason)
{
    if (!managedMode() || !winFlag(w, WF_TOPLEVEL) || winFlag(w, WF_OVERRIDE_REDIRECT))
        return;
    static const uint32_t none[4] = {0, 0, 0, 0};
    uint32_t sibling = siblingField(w);
    uint8_t body[CN_BODY];
    // A window without window-manager data is reported only in mode 1 and only if it is a real
    // top-level, with extents of zero.
    if (!w->wm) {
        if (mode() != 1 || !isToplevel(w))
            return;
        packNotify(body, w, sibling, w->drawable.x, w->drawable.y, w->drawable.width, w->drawable.height, none, reason);
        sendConfigureNotify(w, body, CN_BODY);
        return;
    }
    if (!w->wm->frame) {
        memset(w->wm->frameExtents, 0, sizeof w->wm->frameExtents);
    } else if (w->wm->flags & WM_FLAG_FRAME_HIDDEN) {
        return;  // its map, or the window's reparenting, tells
    } else {
        w->wm->aboveSibling = sibling;
        // Measures the frame instead of relying on past events. A client at 4,24 inside a 408x328
        // frame at 96,56 is at 100,80 on the root; if it is 400x300, the extents are 4 left, 4
        // right, 24 top and 4 bottom.
        int ox = 0, oy = 0;
        if (!xTranslateCoords(w->drawable.local, w->wm->frame, &ox, &oy))
            return;
        XioGeometryQuery g = {};
        g.drawable = w->wm->frame;
        if (!xio || !xioGetGeometry(xio, &g))
            return;
        uint32_t id = w->drawable.id;
        int bw = w->borderWidth;
        // The tree takes the measured position before the message is packed, since packNotify is
        // given the drawable's coordinates.
        ConfigureWindow(id, CWX | CWY, g.x + ox - bw - rootX(w), g.y + oy - bw - rootY(w), 0, 0, 0, 0, 0);
        if (!LookupIDByType(id, RT_WINDOW))
            return;
        int32_t left = ox, top = oy;
        int32_t right = g.width - ox - w->drawable.width, bottom = g.height - oy - w->drawable.height;
        w->wm->frameExtents[0] = (uint32_t)left;
        w->wm->frameExtents[1] = (uint32_t)right;
        w->wm->frameExtents[2] = (uint32_t)top;
        w->wm->frameExtents[3] = (uint32_t)bottom;
    }
    packNotify(body, w, sibling, w->drawable.x, w->drawable.y, w->drawable.width, w->drawable.height,
               w->wm->frameExtents, reason);
    sendConfigureNotify(w, body, CN_BODY);
    // Set whether or not sendConfigureNotify dropped the message as a repeat.
    if (winFlag(w, WF_MAPPED))
        winSetFlag(w, WF_CONFIGURED_MAPPED, 1);
}

// ---- Host events ----------------------------------------------------------------------------

void wmConfigureNotify(const uint8_t *ev)
{
    uint32_t event = getCARD32(ev + 4), window = getCARD32(ev + 8), above = getCARD32(ev + 12);
    if (window == event && window == above)
        return;
    WindowRec *w = findTop("ConfigureNotify", window);
    if (!w)
        return;
    // The id is kept aside because the checks after rebuildStack and the tree changes need it
    // without touching a record that may be gone.
    uint32_t id = w->drawable.id;
    rebuildStack();
    if (!LookupIDByType(id, RT_WINDOW))
        return;
    uint32_t below = siblingBelow(id);
    uint32_t flags = CWWidth | CWHeight | CWBorderWidth;
    int stack = 0;
    uint32_t next = w->nextSib ? w->nextSib->drawable.id : 0;
    // The stacking is left alone if the tree's next lower sibling is already the host's, or if
    // both have the window at the bottom.
    int agrees = (below && next == below) || below == id || (!below && !w->nextSib);
    if (!agrees) {
        // Otherwise the window goes directly above the host's lower neighbour, or to the very
        // bottom when there is none.
        if (below) {
            flags |= CWSibling | CWStackMode;
            stack = StackAbove;
        } else {
            flags |= CWStackMode;
            stack = StackBelow;
        }
    }
    // The top bit of the event code marks an event sent by a client, here a window manager, rather
    // than generated by the X server.
    int synthetic = (ev[0] & 0x80) != 0;
    const XioSetupInfo *info = xio ? xio->info : nullptr;
    // Ids within our own resource range were created by this connection. An event for such a
    // window that is also the client window is about the client; anything else is treated as the
    // frame's.
    if (info && (window & ~info->resource_id_mask) == info->resource_id_base && window == w->drawable.local)
        onWindowConfigure(w, ev, synthetic, flags, below, stack);
    else
        onFrameConfigure(w, ev, flags, below, stack);
}

void wmReparentNotify(const uint8_t *ev)
{
    uint32_t window = getCARD32(ev + 8), parent = getCARD32(ev + 12);
    WindowRec *w = findTop("ReparentNotify", window);
    if (!w || !w->parent || !winFlag(w, WF_TOPLEVEL) || !w->wm || window != w->drawable.local)
        return;
    uint32_t id = w->drawable.id;
    // Back under the root means the manager has let the window go: the frame is forgotten and the
    // event's position is already in root coordinates.
    if (xio && parent == xioRoot(xio, 0)) {
        if (w->wm->frame) {
            delWMWindow(w->wm->frame);
            w->wm->frame = 0;
        }
        w->wm->flags &= (uint8_t)~WM_FLAG_FRAME_HIDDEN;
        ConfigureWindow(id, CWX | CWY, getINT16(ev + 16), getINT16(ev + 18), 0, 0, 0, 0, 0);
        return;
    }
    // The new parent may be only an inner part of the decoration, so the outermost host window is
    // looked up and taken as the frame.
    uint32_t frame = xToplevel(w);
    if (!frame || frame == w->drawable.local || !LookupIDByType(id, RT_WINDOW))
        return;
    putWMWindow(frame, w);
    // Has to be cleared before tvmConfigureNotify, which sends nothing for a framed window whose
    // frame is marked hidden.
    w->wm->flags &= (uint8_t)~WM_FLAG_FRAME_HIDDEN;
    int ox = 0, oy = 0;
    if (xTranslateCoords(w->drawable.local, frame, &ox, &oy)) {
        // The starting offset inside the frame, against which onWindowConfigure measures later
        // shifts.
        w->wm->clientX = ox;
        w->wm->clientY = oy;
    }
    if (winFlag(w, WF_MAPPED))
        tvmConfigureNotify(w, CN_MOVED);
    // Without this selection the frame's own moves, maps and destruction would not be reported to
    // us, as it belongs to another client.
    xSelectEvents(frame, FRAME_EVENTS);
}

void wmMapNotify(const uint8_t *ev)
{
    uint32_t window = getCARD32(ev + 8);
    WindowRec *w = findTop("MapNotify", window);
    if (!w || !w->parent)
        return;
    // The mark has to go before tvmConfigureNotify below, or that would return without measuring
    // or sending.
    if (w->wm && w->wm->frame == window)
        w->wm->flags &= (uint8_t)~WM_FLAG_FRAME_HIDDEN;
    uint32_t id = w->drawable.id;
    MapWindow(w);
    tvmConfigureNotify(w, CN_MAPPED);
    wmNotify(id, WM_NORMAL);
    if (!LookupIDByType(id, RT_WINDOW))
        return;
    if (winFlag(w, WF_MAP_PENDING))
        winSetFlag(w, WF_MAP_PENDING, 0);
    // A requested unmap is carried out only after the map has been recorded and reported; then
    // both the tree and the host window are unmapped.
    if (winFlag(w, WF_UNMAP_REQUESTED)) {
        winSetFlag(w, WF_UNMAP_REQUESTED, 0);
        UnmapWindow(w, 0);
        qrnUnmapWindow(w->drawable.local);
    }
}

void wmUnmapNotify(const uint8_t *ev)
{
    uint32_t window = getCARD32(ev + 8);
    WindowRec *w = findTop("UnmapNotify", window);
    if (!w || !w->parent)
        return;
    if (w->wm && w->wm->frame == window)
        w->wm->flags |= WM_FLAG_FRAME_HIDDEN;
    uint32_t id = w->drawable.id;
    // Lets the first message after the next map go out even if it equals the one sent before the
    // unmap.
    forgetConfigureNotify(id);
    UnmapWindow(w, 0);
    if (managedMode())
        wmNotify(id, WM_UNMAPPED);
}

// Reacts only to the destruction of a recorded frame. Other windows are passed over without a
// trace line, and the client window stays in the tree.
void wmDestroyNotify(const uint8_t *ev)
{
    uint32_t window = getCARD32(ev + 8);
    WindowRec *w = ClientWinFromTopID(window);
    if (!w || !w->wm || w->wm->frame != window)
        return;
    delWMWindow(window);
    w->wm->frame = 0;
    w->wm->flags &= (uint8_t)~WM_FLAG_FRAME_HIDDEN;
}

void wmPropertyNotify(const uint8_t *ev)
{
    if (!xio)
        return;
    uint32_t local = getCARD32(ev + 4), atom = getCARD32(ev + 8);
    int isRoot = local == xioRoot(xio, 0);
    uint32_t id = 0;
    WindowRec *w = nullptr;
    if (isRoot) {
        id = _rootWindow ? _rootWindow->drawable.id : 0;
    } else if (sbIsAdaptor(local)) {
        // No session window: its window-manager states are read below, nothing goes upstream
        // (its host id read as a LeanX id would name some session client's resource).
        id = 0;
    } else {
        id = x2lx(local);
        w = id ? (WindowRec *)LookupIDByType(id, RT_WINDOW) : nullptr;
        if (!w) {
            lookupFailed("PropertyNotify", local);
            return;
        }
    }
    // Looked up by name, since host atom numbers differ between servers. Names without a row are
    // dropped before the property is read.
    const char *name = xioAtomName(xio, atom);
    const PropertyRow *row = name ? findRow(name) : nullptr;
    if (!row || row->action == A_IGNORE)
        return;
    if (row->action == A_WORKAREA) {
        // Every mode: the timer keeps its own mode check.
        if (isRoot)
            hostx_desktop_change();
        return;
    }
    XioPropertyQuery q;
    memset(&q, 0, sizeof q);
    q.window = local;
    q.property = atom;
    q.long_length = PROPERTY_READ_WORDS;
    // A failed read counts like a deleted property: type 0 makes the record below empty, and an
    // empty record is still relayed.
    if (!xioGetProperty(xio, &q))
        q.type = 0;
    LxPropertyRecord rec = {id, lxAtom(atom), lxAtom(q.type), q.type ? q.format : 0, q.type ? q.n_items : 0,
                            q.type ? q.value : nullptr};
    switch (row->action) {
    case A_RELAY:
        // id is 0 for the adaptor and for a root that does not exist yet, so neither is relayed.
        if (id)
            relay(&rec, q.value);
        break;
    case A_WM_STATE:
        onWmState(&rec, &q, w);
        break;
    case A_NET_STATE:
        // The main window's check runs for every window; only if it declines and there is no
        // session window is a failed lookup traced.
        if (!MainWindowNetState(&q) && !w)
            lookupFailed("on_net_wm_state", local);
        break;
    case A_WORKSPACE:
        onWorkspace(&rec);
        break;
    case A_EXTENTS:
        if (id)
            onExtents(&rec, w, q.value);
        break;
    default:
        break;
    }
    // rec.data points into this buffer, so it is released only after the action has finished.
    free(q.value);
}
