// The privacy oracle: every request the client writes on its local X connection is read as
// it goes out and classified; one that reads pixels of, draws on, writes to or names a window
// that is not the client's own is a violation. Own: an id in the connection's resource-id
// range (what the client made, the session root's own local window included); foreign:
// every other id, the desktop root included.
//
// Classes of the table (kRequests):
//  (a) pixel reads: GetImage, CopyArea/CopyPlane sources, core cursor sources, GC tiles,
//      stipples and clip masks, window background and border pixmaps, RENDER Composite
//      source and mask, glyph, trapezoid and triangle sources, alpha maps and clip masks,
//      picture cursors, GLX draw and read drawables and texture-bound pixmaps. The source
//      must be own, and a RENDER picture read must not be made on a window (the server
//      samples the screen where the window is covered);
//  (b) draws: the destination must be own (a picture made on a foreign window included);
//      a foreign window's attributes other than the event mask are not changed;
//  (c) writes to a foreign window: no ChangeProperty, DeleteProperty or SendEvent; every
//      id word of WM_HINTS, WM_STATE, _MOTIF_WM_INFO, WM_TRANSIENT_FOR and of values typed
//      WINDOW, PIXMAP, DRAWABLE, COLORMAP or CURSOR is 0 or own;
//  (d) parents: a foreign parent in CreateWindow or ReparentWindow only for a top-level
//      under the desktop root.
//
// Allowed (kAllowed, each with where the system asks for it) and nothing else.
//
// Use: xprivacy::watch(x) taps the record's writes (a sink's or a real connection's); a
// violation calls the handler, by default a message on standard error and abort(), so a
// fuzz target or its corpus replay fails like a crash (with TVMXC_PRIVACY_LOG set in the
// environment it only prints, to list every site of a corpus); a test sets its own handler.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <unordered_map>

#include "dix/atoms.h"
#include "link/sio.h"
#include "link/xio.h"

namespace xprivacy {

// What the system asks for that names a foreign window.
struct Allowed {
    const char *what;
    const char *why;
};
inline const Allowed kAllowed[] = {
    {"CreateWindow or ReparentWindow of a top-level under the desktop root",
     "window requests, adaptor and full screen: top-levels live on the local desktop"},
    {"WM_TRANSIENT_FOR naming the desktop root",
     "host property bridge: a dialog of the session's root is transient for the desktop"},
    {"SendEvent of a ClientMessage about an own window to the desktop root "
     "(SubstructureNotify|SubstructureRedirect)",
     "host property bridge and full screen: requests to the local window manager"},
    {"ChangeProperty on a requestor's window followed by its SelectionNotify, or a refusal",
     "clipboard bridge: the answer to a local application's paste"},
    {"QRN_LXID (typed WINDOW) on an own window holding its LeanX id",
     "host request builders: every local window of a LeanX window carries its LeanX id"},
    {"QRN_BACKDROP on the desktop root naming an own window, or its deletion",
     "host property bridge, step 2; decided: never the desktop root itself (the session root "
     "of a multiple-window session sets nothing)"},
};

enum Kind : uint8_t { K_WINDOW = 1, K_PIXMAP, K_PICT_WINDOW, K_PICT_PIXMAP, K_PICT_FOREIGN, K_PICT_NONE };

typedef void (*ViolationFn)(const std::string &text);

inline void abortOn(const std::string &text)
{
    fprintf(stderr, "privacy violation: %s\n", text.c_str());
    if (!getenv("TVMXC_PRIVACY_LOG"))
        abort();
}

struct Oracle {
    XioRec *x = nullptr;
    uint32_t base = 0, mask = 0, root = 0;
    int render = -1, glx = -1;  // major opcodes, -1: from the connection's extensions
    std::unordered_map<uint32_t, Kind> kinds;
    // The request being read: its first bytes (the BIG-REQUESTS length word dropped).
    uint8_t req[4096];
    size_t have = 0, head = 0;
    uint64_t left = 0;  // bytes of it still to come
    uint8_t headBytes[8];
    // A ChangeProperty on a foreign window, waiting for its SelectionNotify.
    uint32_t heldWindow = 0, heldProperty = 0;
    std::string heldText;
    ViolationFn onViolation = abortOn;
    unsigned violations = 0;
    // The tapped record's transport.
    void *owner = nullptr;
    SioOwnerWriteFn write = nullptr;
    SioOwnerReadFn read = nullptr;
    SioOwnerWaitFn wait = nullptr;
    SioOwnerFreeFn free = nullptr;
};

inline Oracle &oracle()
{
    static Oracle o;
    return o;
}

inline uint32_t word(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

inline int own(const Oracle &o, uint32_t id) { return id && (id & ~o.mask) == o.base; }

inline int major(Oracle &o, int *slot, const char *name)
{
    if (*slot < 0 && o.x) {
        const XioExtension *e = xioGetExtension(o.x, name);
        if (e)
            *slot = e->major;
    }
    return *slot;
}

inline void violation(Oracle &o, const char *request, char klass, uint32_t id, const std::string &what)
{
    o.violations++;
    std::string t = std::string(request) + " class (" + klass + ") id " + hex(id) + ": " + what;
    o.onViolation(t);
}

inline void release(Oracle &o)
{
    if (!o.heldWindow)
        return;
    o.heldWindow = 0;
    violation(o, "ChangeProperty", 'c', 0, o.heldText);
}

// A source of pixels (a): own, and for pictures not made on a window.
inline void source(Oracle &o, const char *request, uint32_t id, const char *role)
{
    if (!id)
        return;
    if (!own(o, id)) {
        violation(o, request, 'a', id, std::string(role) + " is foreign");
        return;
    }
    auto k = o.kinds.find(id);
    if (k == o.kinds.end())
        return;
    if (k->second == K_PICT_WINDOW)
        violation(o, request, 'a', id, std::string(role) + " is a picture of a window");
    else if (k->second == K_PICT_FOREIGN)
        violation(o, request, 'a', id, std::string(role) + " is a picture of a foreign window");
}

// A destination (b): own, and for pictures not made on a foreign window.
inline void dest(Oracle &o, const char *request, uint32_t id)
{
    if (!own(o, id)) {
        violation(o, request, 'b', id, "destination is foreign");
        return;
    }
    auto k = o.kinds.find(id);
    if (k != o.kinds.end() && k->second == K_PICT_FOREIGN)
        violation(o, request, 'b', id, "destination is a picture of a foreign window");
}

inline void idValue(Oracle &o, const char *request, uint32_t id, const char *what)
{
    if (id && !own(o, id))
        violation(o, request, 'c', id, std::string(what) + " names a foreign id");
}

// The values of a CreateWindow/ChangeWindowAttributes list that name pixmaps.
inline void windowValues(Oracle &o, const char *request, uint32_t mask, const uint8_t *v, const uint8_t *end)
{
    for (int bit = 0; bit < 15 && v + 4 <= end; bit++) {
        if (!(mask & (1u << bit)))
            continue;
        uint32_t value = word(v);
        v += 4;
        if ((bit == 0 && value > 1) || (bit == 2 && value))  // background, border pixmap
            source(o, request, value, "window pixmap");
    }
}

inline void gcValues(Oracle &o, const char *request, uint32_t mask, const uint8_t *v, const uint8_t *end)
{
    for (int bit = 0; bit < 23 && v + 4 <= end; bit++) {
        if (!(mask & (1u << bit)))
            continue;
        uint32_t value = word(v);
        v += 4;
        if (bit == 10 || bit == 11 || bit == 19)  // tile, stipple, clip mask
            source(o, request, value, "GC pixmap");
    }
}

inline void pictureValues(Oracle &o, const char *request, uint32_t mask, const uint8_t *v, const uint8_t *end)
{
    for (int bit = 0; bit < 13 && v + 4 <= end; bit++) {
        if (!(mask & (1u << bit)))
            continue;
        uint32_t value = word(v);
        v += 4;
        if (bit == 1)
            source(o, request, value, "alpha map");
        else if (bit == 6)
            source(o, request, value, "clip mask");
    }
}

// The id words of a property value (c); the desktop root only where it is allowed.
inline void propertyIds(Oracle &o, uint32_t window, uint32_t property, uint32_t type, const uint8_t *d,
                        uint32_t items, int format)
{
    if (format != 32)
        return;
    auto check = [&](uint32_t i, const char *what, int rootAllowed) {
        if (i >= items)
            return;
        uint32_t id = word(d + 4 * i);
        if (rootAllowed && id == o.root)
            return;
        if (id && !own(o, id))
            violation(o, "ChangeProperty", 'c', id, std::string(what) + " on " + hex(window) + " names a foreign id");
    };
    uint32_t wmState = xAtom(73), motifInfo = xAtom(71);
    if (property == 35) {  // WM_HINTS
        check(3, "WM_HINTS icon pixmap", 0);
        check(4, "WM_HINTS icon window", 0);
        check(7, "WM_HINTS icon mask", 0);
        check(8, "WM_HINTS window group", 0);
    } else if (property == 68) {  // WM_TRANSIENT_FOR
        check(0, "WM_TRANSIENT_FOR", 1);
    } else if (property == AtomLxid && type == 33 && items == 1 && own(o, window)) {
        return;  // the LeanX id of an own window
    } else if (property && (property == wmState || property == motifInfo)) {
        check(1, property == wmState ? "WM_STATE icon" : "_MOTIF_WM_INFO window", 0);
    } else if (type == 33 || type == 20 || type == 17 || type == 7 || type == 10) {
        for (uint32_t i = 0; i < items; i++)
            check(i, "an id-typed value", 0);
    }
}

inline void changeProperty(Oracle &o, const uint8_t *r, size_t n)
{
    if (n < 24)
        return;
    uint32_t window = word(r + 4), property = word(r + 8), type = word(r + 12), items = word(r + 20);
    int format = r[16];
    uint32_t fit = format == 32 ? (uint32_t)((n - 24) / 4) : items;
    propertyIds(o, window, property, type, r + 24, items < fit ? items : fit, format);
    if (own(o, window))
        return;
    uint32_t backdrop = xAtom(70);
    if (window == o.root && property == backdrop && type == 4 && format == 32 && items == 1) {
        uint32_t v = n >= 28 ? word(r + 24) : 0;
        if (!own(o, v))
            violation(o, "ChangeProperty", 'c', v, "QRN_BACKDROP names a foreign window");
        return;
    }
    // Only the clipboard answer writes on a foreign window: its SelectionNotify comes next.
    o.heldWindow = window;
    o.heldProperty = property;
    o.heldText = "property " + hex(property) + " written on foreign window " + hex(window) +
                 " without a SelectionNotify answering it";
}

inline void sendEvent(Oracle &o, const uint8_t *r, size_t n)
{
    if (n < 44)
        return;
    uint32_t dest = word(r + 4), eventMask = word(r + 8);
    int type = r[12] & 0x7F;
    if (own(o, dest))
        return;
    if (type == 31 && eventMask == 0 && word(r + 20) == dest) {  // SelectionNotify to its requestor
        return;
    }
    if (dest == o.root && type == 33 && eventMask == 0x180000 && own(o, word(r + 16)))
        return;
    violation(o, "SendEvent", 'c', dest, "event " + std::to_string(type) + " sent to a foreign window");
}

inline void renderRequest(Oracle &o, const uint8_t *r, size_t n)
{
    static const char *const names[] = {
        "RenderQueryVersion", "RenderQueryPictFormats", "", "", "RenderCreatePicture",
        "RenderChangePicture", "", "", "RenderComposite", "", "RenderTrapezoids", "RenderTriangles",
        "RenderTriStrip", "RenderTriFan", "", "", "", "", "", "", "", "", "", "RenderCompositeGlyphs8",
        "RenderCompositeGlyphs16", "RenderCompositeGlyphs32", "RenderFillRectangles", "RenderCreateCursor",
    };
    int minor = r[1];
    const char *name = minor < (int)(sizeof names / sizeof names[0]) && *names[minor] ? names[minor] : "Render";
    auto at = [&](size_t off) { return n >= off + 4 ? word(r + off) : 0; };
    switch (minor) {
    case 4: {  // CreatePicture
        uint32_t pid = at(4), drawable = at(8);
        Kind k = K_PICT_PIXMAP;
        if (!own(o, drawable)) {
            k = K_PICT_FOREIGN;
        } else {
            auto d = o.kinds.find(drawable);
            if (d != o.kinds.end() && d->second == K_WINDOW)
                k = K_PICT_WINDOW;
        }
        o.kinds[pid] = k;
        if (n >= 20)
            pictureValues(o, name, at(16), r + 20, r + n);
        break;
    }
    case 5:
        if (n >= 12)
            pictureValues(o, name, at(8), r + 12, r + n);
        break;
    case 7:
        o.kinds.erase(at(4));
        break;
    case 8:  // Composite
        source(o, name, at(8), "source");
        source(o, name, at(12), "mask");
        dest(o, name, at(16));
        break;
    case 10: case 11: case 12: case 13: case 23: case 24: case 25:
        source(o, name, at(8), "source");
        dest(o, name, at(12));
        break;
    case 26:
        dest(o, name, at(8));
        break;
    case 27:
        source(o, name, at(8), "cursor source");
        break;
    case 32:
        dest(o, "RenderAddTraps", at(4));
        break;
    case 33: case 34: case 35: case 36:
        o.kinds[at(4)] = K_PICT_NONE;
        break;
    default:
        break;
    }
}

inline void glxRequest(Oracle &o, const uint8_t *r, size_t n)
{
    auto at = [&](size_t off) { return n >= off + 4 ? word(r + off) : 0; };
    switch (r[1]) {
    case 5:  // MakeCurrent
        source(o, "GLXMakeCurrent", at(4), "drawable");
        break;
    case 26:  // MakeContextCurrent
        source(o, "GLXMakeContextCurrent", at(8), "drawable");
        source(o, "GLXMakeContextCurrent", at(12), "read drawable");
        break;
    case 11:
        if (at(8))
            dest(o, "GLXSwapBuffers", at(8));
        break;
    case 13: case 22:  // CreateGLXPixmap, CreatePixmap
        source(o, "GLXCreatePixmap", at(12), "pixmap");
        break;
    case 31:
        source(o, "GLXCreateWindow", at(12), "window");
        break;
    case 16:  // VendorPrivate: BindTexImageEXT, CopySubBufferMESA
        if (at(4) == 1330)
            source(o, "GLXBindTexImageEXT", at(12), "drawable");
        else if (at(4) == 5154)
            dest(o, "GLXCopySubBufferMESA", at(12));
        break;
    case 17:  // VendorPrivateWithReply
        if (at(4) == 65537) {
            source(o, "GLXMakeCurrentReadSGI", at(12), "drawable");
            source(o, "GLXMakeCurrentReadSGI", at(16), "read drawable");
        } else if (at(4) == 65542) {
            source(o, "GLXCreateGLXPixmapWithConfigSGIX", at(20), "pixmap");
        }
        break;
    default:
        break;
    }
}

// One whole request (its first bytes when long).
inline void classify(Oracle &o, const uint8_t *r, size_t n)
{
    if (n < 4)
        return;
    int op = r[0];
    if (o.heldWindow) {
        int answers = op == 25 && n >= 44 && (r[12] & 0x7F) == 31 && word(r + 4) == o.heldWindow &&
                      word(r + 20) == o.heldWindow && word(r + 32) == o.heldProperty;
        if (answers)
            o.heldWindow = 0;
        else
            release(o);
    }
    auto at = [&](size_t off) { return n >= off + 4 ? word(r + off) : 0; };
    if (op >= 128) {
        if (op == major(o, &o.render, "RENDER"))
            renderRequest(o, r, n);
        else if (op == major(o, &o.glx, "GLX"))
            glxRequest(o, r, n);
        return;
    }
    switch (op) {
    case 1: {  // CreateWindow
        uint32_t wid = at(4), parent = at(8);
        o.kinds[wid] = K_WINDOW;
        if (!own(o, parent) && parent != o.root)
            violation(o, "CreateWindow", 'd', parent, "parent is a foreign window other than the desktop root");
        if (n >= 32)
            windowValues(o, "CreateWindow", at(28), r + 32, r + n);
        break;
    }
    case 2: {  // ChangeWindowAttributes
        uint32_t w = at(4), m = at(8);
        if (!own(o, w) && (m & ~0x800u))
            violation(o, "ChangeWindowAttributes", 'b', w, "attributes of a foreign window changed");
        if (n >= 12)
            windowValues(o, "ChangeWindowAttributes", m, r + 12, r + n);
        break;
    }
    case 4:
        o.kinds.erase(at(4));
        break;
    case 7: {  // ReparentWindow
        uint32_t w = at(4), parent = at(8);
        if (!own(o, w))
            violation(o, "ReparentWindow", 'd', w, "a foreign window reparented");
        else if (!own(o, parent) && parent != o.root)
            violation(o, "ReparentWindow", 'd', parent, "parent is a foreign window other than the desktop root");
        break;
    }
    case 18:
        changeProperty(o, r, n);
        break;
    case 19: {
        uint32_t w = at(4);
        if (!own(o, w) && !(w == o.root && at(8) == xAtom(70) && xAtom(70)))
            violation(o, "DeleteProperty", 'c', w, "property deleted on a foreign window");
        break;
    }
    case 25:
        sendEvent(o, r, n);
        break;
    case 53:
        o.kinds[at(4)] = K_PIXMAP;
        break;
    case 54:
        o.kinds.erase(at(4));
        break;
    case 55:
        if (n >= 16)
            gcValues(o, "CreateGC", at(12), r + 16, r + n);
        break;
    case 56:
        if (n >= 12)
            gcValues(o, "ChangeGC", at(8), r + 12, r + n);
        break;
    case 61:
        dest(o, "ClearArea", at(4));
        break;
    case 62: case 63:
        source(o, op == 62 ? "CopyArea" : "CopyPlane", at(4), "source");
        dest(o, op == 62 ? "CopyArea" : "CopyPlane", at(8));
        break;
    case 64: case 65: case 66: case 67: case 68: case 69: case 70: case 71: case 72:
    case 74: case 75: case 76: case 77: {
        static const char *const names[] = {"PolyPoint", "PolyLine", "PolySegment", "PolyRectangle", "PolyArc",
                                            "FillPoly", "PolyFillRectangle", "PolyFillArc", "PutImage", "",
                                            "PolyText8", "PolyText16", "ImageText8", "ImageText16"};
        dest(o, names[op - 64], at(4));
        break;
    }
    case 73:
        source(o, "GetImage", at(4), "drawable");
        break;
    case 93:
        source(o, "CreateCursor", at(8), "source");
        source(o, "CreateCursor", at(12), "mask");
        break;
    default:
        break;
    }
}

// Reads a stream of requests, classifying each once whole (or its first bytes are in).
inline void feed(Oracle &o, const uint8_t *b, size_t n)
{
    while (n) {
        if (o.left) {
            uint64_t k = o.left < n ? o.left : n;
            size_t room = sizeof o.req - o.have, c = (size_t)k < room ? (size_t)k : room;
            memcpy(o.req + o.have, b, c);
            o.have += c;
            o.left -= k;
            b += k;
            n -= (size_t)k;
            if (!o.left)
                classify(o, o.req, o.have);
            continue;
        }
        o.headBytes[o.head++] = *b++;
        n--;
        uint32_t words = (uint32_t)o.headBytes[2] | (uint32_t)o.headBytes[3] << 8;
        if (o.head < 4 || (!words && o.head < 8))
            continue;
        int big = !words;
        if (big)
            words = word(o.headBytes + 4);
        uint64_t total = 4 * (uint64_t)words;
        memcpy(o.req, o.headBytes, 4);
        o.have = 4;
        o.left = total > (uint64_t)(big ? 8 : 4) ? total - (big ? 8 : 4) : 0;
        o.head = 0;
        if (!o.left)
            classify(o, o.req, o.have);
    }
}

inline int tapWrite(void *owner, const void *bytes, int n)
{
    Oracle &o = *(Oracle *)owner;
    if (n > 0)
        feed(o, (const uint8_t *)bytes, (size_t)n);
    if (o.write)
        return o.write(o.owner, bytes, n);
    return o.x ? _sioGenericSend(o.x->sio.fd, bytes, n) : n;
}
inline int tapRead(void *owner, void *buf, int size)
{
    Oracle &o = *(Oracle *)owner;
    return o.read(o.owner, buf, size);
}
inline void tapWait(void *owner)
{
    Oracle &o = *(Oracle *)owner;
    o.wait(o.owner);
}
inline void tapFree(void *owner)
{
    Oracle &o = *(Oracle *)owner;
    release(o);
    SioOwnerFreeFn f = o.free;
    void *inner = o.owner;
    o.x = nullptr;
    o.free = nullptr;
    if (f)
        f(inner);
}

// Taps the record's writes from now on (the state of an earlier record is forgotten). The
// major opcodes of RENDER and GLX, -1 for those the record's extension list gives.
inline void watch(XioRec *x, int render = -1, int glx = -1)
{
    Oracle &o = oracle();
    ViolationFn handler = o.onViolation;
    o.~Oracle();
    new (&o) Oracle();
    o.onViolation = handler;
    if (!x || !x->info)
        return;
    o.x = x;
    o.base = x->info->resource_id_base;
    o.mask = x->info->resource_id_mask;
    o.root = xioRoot(x, 0);
    o.render = render;
    o.glx = glx;
    SioRec *s = &x->sio;
    o.owner = s->owner;
    o.write = s->t_write;
    o.read = s->t_read;
    o.wait = s->t_wait;
    o.free = s->t_free;
    s->owner = &o;
    s->t_write = tapWrite;
    s->t_read = o.read ? tapRead : nullptr;
    s->t_wait = o.wait ? tapWait : nullptr;
    s->t_free = o.free ? tapFree : nullptr;
}

// A held write with no answer after it counts now (the stream ends, or a test checks).
inline void settle(void)
{
    release(oracle());
}

}  // namespace xprivacy
