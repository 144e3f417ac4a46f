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
//  (e) every other request naming a window or a shared resource: its row (kCore, the
//      extension tables) says which words are ids and what each may name (own; own or 0;
//      own or the desktop root where only the screen is meant; own or the default colormap
//      for read-only colours); a request that changes state of the whole display (grabs of
//      the server, font path, hosts, screen saver, video modes, screen size) has no row.
//  (f) a request on no row and not in kFree (each entry with why it names nothing
//      private) is a violation naming the request and its first id.
//  (g) upstream: a GLX reply relayed to the proxy carries no byte the local server left
//      unused in that reply's layout (checkRelayed, fed by a tap on the upstream writes).
//  (h) upstream: no bytes of a property value the session did not set itself, outside the
//      window manager's properties it mirrors (kRootProperties, on any window) and the
//      clipboard answers it asked for: a target's local server fills such a value with a word
//      of the session (markProperty) that the upstream tap looks for. GetProperty on the
//      desktop root reads only the properties kRootProperties names.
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
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
    {"GetProperty on the desktop root of a property kRootProperties names",
     "host desktops: the window manager's current desktop and work areas size full screen; "
     "full screen, engine start and the window-manager mirror: the rest of that table"},
    {"QueryTree of any window",
     "window-manager mirror and full screen: the stacking order of the top-levels and the frame "
     "of a session window; it gives window ids, never their contents"},
    {"GetGeometry of any window",
     "adaptor and full screen: a top-level is placed by the frame the window manager gave it"},
    {"GetProperty of one word of a foreign window",
     "full screen: the window manager's check window names itself"},
    {"TranslateCoordinates into any window",
     "full screen: where a session window lies in the frame the window manager gave it"},
    {"ConfigureWindow of an own window stacked against a foreign sibling",
     "window-manager mirror and full screen: a session top-level goes above or below a window "
     "of the desktop (the main window's dialogs, a frame)"},
    {"SetInputFocus to PointerRoot",
     "session reset: the focus goes back to where the pointer is, as at the session's start"},
    {"SetInputFocus to the desktop root",
     "host events, display mode 0: focus on click, where the user clicked the desktop root"},
    {"QRN_BACKDROP on the desktop root naming an own window, or its deletion",
     "host property bridge, step 2; decided: never the desktop root itself (the session root "
     "of a multiple-window session sets nothing)"},
};

// The desktop root's properties the client reads (by name, or by prefix), and so relays
// where its reason says: the window manager's, and the display's overlay visuals.
struct RootProperty {
    const char *name;
    int prefix;
    const char *why;
};
inline const RootProperty kRootProperties[] = {
    {"_NET_CURRENT_DESKTOP", 0, "host desktops: the window manager's current desktop"},
    {"_NET_WORKAREA", 0, "host desktops: the work areas that size full screen"},
    {"_NET_SUPPORTING_WM_CHECK", 0, "full screen: the window manager's check window"},
    {"_NET_SUPPORTED", 0, "full screen: whether that manager shows windows full screen"},
    {"SERVER_OVERLAY_VISUALS", 0, "engine start: the overlay visuals, sent up with the visual maps"},
    {"_WIN_WORKSPACE", 0, "window-manager mirror: the root's workspace, relayed"},
    {"_WIN_WS_UNMAPPED", 0, "window-manager mirror: relayed"},
    {"_DT_WORKSPACE_", 1, "window-manager mirror: relayed"},
    {"_NET_WM_", 1, "window-manager mirror: relayed"},
    {"_KDE_", 1, "window-manager mirror: relayed"},
    {"WM_STATE", 0, "window-manager mirror: iconic or not (its rows are read on any window)"},
    {"_NET_FRAME_EXTENTS", 0, "window-manager mirror: the frame (as WM_STATE)"},
};

enum Kind : uint8_t { K_WINDOW = 1, K_PIXMAP, K_PICT_WINDOW, K_PICT_PIXMAP, K_PICT_FOREIGN, K_PICT_NONE };

typedef void (*ViolationFn)(const std::string &text);

inline void abortOn(const std::string &text)
{
    fprintf(stderr, "privacy violation: %s\n", text.c_str());
    if (!getenv("TVMXC_PRIVACY_LOG"))
        abort();
}

// The longest request held whole: larger than any the client writes (a 64 MiB LeanX frame
// becomes requests of at most the local server's BIG-REQUESTS length).
const uint64_t kLongest = (uint64_t)1 << 28;

struct Oracle {
    XioRec *x = nullptr;
    uint32_t base = 0, mask = 0, root = 0;
    int render = -1, glx = -1;  // major opcodes, -1: from the connection's extensions
    std::unordered_map<uint32_t, Kind> kinds;
    uint32_t colormap = 0;  // the screen's default colormap
    // Extension majors by name, -1: not yet looked up.
    int ext[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    // The serial of the next request written, and the GLX requests that wait for a reply
    // (serial -> GLX opcode, and the vendor code or 0), for the upstream check.
    int serial = 0;
    std::unordered_map<int, std::pair<uint8_t, uint32_t>> glxAsked;
    int replying = -1;  // the serial the local reply being handled answers
    std::vector<uint8_t> up;  // upstream bytes of a message not yet whole
    // The request being read, whole (the BIG-REQUESTS length word dropped).
    std::vector<uint8_t> req;
    size_t have = 0, head = 0;
    uint64_t left = 0;  // bytes of it still to come
    uint64_t skip = 0;  // bytes of a request too long to hold, still to come
    uint8_t headBytes[8];
    // Atom names the record does not hold (tests).
    std::unordered_map<uint32_t, std::string> atomNames;
    // (window, property) values the session wrote, and those it asked a selection owner for.
    std::set<std::pair<uint32_t, uint32_t>> wrote, answers;
    // GetProperty requests by serial whose value the session did not set: (window, property).
    std::unordered_map<int, std::pair<uint32_t, uint32_t>> propAsked;
    uint32_t taint = 0;   // the word such values are filled with, 0: none yet
    std::string marked;   // the last value filled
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

// An atom's name from the record's cache (never a round trip), or NULL.
inline const char *atomName(const Oracle &o, uint32_t atom)
{
    auto n = o.atomNames.find(atom);
    if (n != o.atomNames.end())
        return n->second.c_str();
    if (!o.x || !o.x->atoms)
        return nullptr;
    for (int i = 0; i < o.x->n_atoms; i++)
        if (o.x->atoms[i].atom == atom)
            return o.x->atoms[i].name;
    return nullptr;
}

inline int named(const Oracle &o, uint32_t atom, const RootProperty *t, size_t n)
{
    const char *name = atomName(o, atom);
    for (size_t i = 0; name && i < n; i++)
        if (t[i].prefix ? strncmp(name, t[i].name, strlen(t[i].name)) == 0 : strcmp(name, t[i].name) == 0)
            return 1;
    return 0;
}

inline int rootProperty(const Oracle &o, uint32_t atom)
{
    return named(o, atom, kRootProperties, sizeof kRootProperties / sizeof kRootProperties[0]);
}


inline std::string atomText(const Oracle &o, uint32_t atom)
{
    const char *name = atomName(o, atom);
    return name ? std::string(name) : hex(atom);
}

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
    o.wrote.insert({window, property});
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

// ---- GLX replies relayed upstream -------------------------------------------------------
// The head bytes a GLX reply uses (bit i: byte i) by the GLX opcode of its request (and the
// vendor code of VendorPrivateWithReply); 0: no reply, or a layout the relay does not know.
inline uint32_t glxBytes(int from, int to)
{
    uint32_t m = 0;
    for (int i = from; i <= to; i++)
        m |= 1u << i;
    return m;
}
inline uint32_t glxReplyUsed(int opcode, uint32_t vendor)
{
    const uint32_t head = 0xFDu;  // type, sequence, length; byte 1 is unused in every GLX reply
    switch (opcode) {
    case 5: case 25: case 26: case 29: return head | glxBytes(8, 11);  // context tag, counts
    case 6: return head | glxBytes(8, 8);
    case 7: case 14: case 21: return head | glxBytes(8, 15);
    case 18: case 19: case 129: return head | glxBytes(12, 15);  // string length
    case 17:
        switch (vendor) {
        case 65537: return head | glxBytes(8, 27);
        case 65540: return head | glxBytes(8, 15);
        case 1024: case 65546: return head | glxBytes(8, 11);
        default: return 0;
        }
    case 104: case 115: case 140: case 141: case 143: case 146: return head | glxBytes(8, 11);
    case 107: return head | glxBytes(8, 19);
    case 108: case 111: case 113: case 128: case 145: case 157: return head;
    case 135: return head | glxBytes(16, 27);
    case 147: case 154: return head | glxBytes(16, 19);
    case 150: case 153: return head | glxBytes(16, 23);
    case 142: case 144: return 0;
    default:
        return opcode >= 112 && opcode <= 159 ? head | glxBytes(12, 23) : 0;  // count and one value
    }
}

// The local reply or error about to be delivered answers this serial (-1: none).
inline void answering(int serial);
// Fills the head bytes that the reply to serial leaves unused with what a local server may
// leave there, as a test of the relay.
inline void garble(int serial, uint8_t *head);
// The tap on the upstream writes: whole messages in the client's own byte order.
inline void checkRelayed(const uint8_t *m, size_t n);
// For a stream read later, in any pieces: mark writes kMarker over the head bytes the reply
// to serial leaves unused (and takes it out of the fields it uses); upstream reads the
// stream and fails a GLX reply or error whose head carries it (either byte order).
const uint32_t kMarker = 0xF7E1C3A5u;
inline void mark(int serial, uint8_t *head);
inline void upstream(const uint8_t *b, size_t n);
// The local server's reply to serial, n bytes: when it answers a GetProperty whose value the
// session did not set, the value is filled with the session's word (ids excepted), which
// upstream fails on (class h).
inline void markProperty(int serial, uint8_t *reply, size_t n);

// ---- Rows of ids ---------------------------------------------------------------------
// An id word of a request and what it may name besides 0 (None) and the client's own ids:
// 'O' nothing else, 'S' the desktop root (the screen only: depth, visual, coordinates), 'C'
// the default colormap (read-only colours), 'N' 1 (PointerRoot), 'F' PointerRoot or the
// desktop root (the focus where the user clicked it).
struct Id {
    uint8_t off;
    char may;
};
struct Row {
    int op;  // core opcode, or extension minor
    const char *name;
    Id ids[3];
};

// Requests that name nothing private (no id, or only a new id of the client's range, checked
// by its row), with why each is allowed.
struct Free {
    int op;
    const char *name, *why;
};

inline const Free kFree[] = {
    {16, "InternAtom", "atom names are the display's shared vocabulary; interning tells nothing of a window"},
    {17, "GetAtomName", "as InternAtom"},
    {14, "GetGeometry", "a window's place and size only: the frame the window manager gave a session window"},
    {15, "QueryTree", "window ids only: the desktop's stacking order and a session window's frame"},
    {23, "GetSelectionOwner", "clipboard bridge: who owns PRIMARY, before asking it"},
    {27, "UngrabPointer", "ends the client's own grab"},
    {32, "UngrabKeyboard", "ends the client's own grab"},
    {35, "AllowEvents", "releases events frozen by the client's own grab"},
    {43, "GetInputFocus", "the round trip that flushes the connection"},
    {44, "QueryKeymap", "keys held down: which of those sent as pressed are up again after a focus change"},
    {49, "ListFonts", "font names of the local server, for the session's fonts"},
    {50, "ListFontsWithInfo", "as ListFonts"},
    {98, "QueryExtension", "extension list of the local server"},
    {99, "ListExtensions", "as QueryExtension"},
    {100, "ChangeKeyboardMapping", "device requests: the proxy's keyboard mapping is made local"},
    {101, "GetKeyboardMapping", "device report: the local keyboard mapping goes to the proxy"},
    {104, "Bell", "the session's bell rings on the local display"},
    {105, "ChangePointerControl", "device requests: the proxy's pointer acceleration is made local"},
    {106, "GetPointerControl", "device report"},
    {116, "SetPointerMapping", "device requests: the proxy's button map is made local"},
    {117, "GetPointerMapping", "device report"},
    {118, "SetModifierMapping", "device requests: the proxy's modifier map is made local"},
    {119, "GetModifierMapping", "device report"},
    {127, "NoOperation", "names nothing"},
};

inline const Row kCore[] = {
    {3, "GetWindowAttributes", {{4, 'O'}}},
    {5, "DestroySubwindows", {{4, 'O'}}},
    {6, "ChangeSaveSet", {{4, 'O'}}},
    {8, "MapWindow", {{4, 'O'}}},
    {9, "MapSubwindows", {{4, 'O'}}},
    {10, "UnmapWindow", {{4, 'O'}}},
    {11, "UnmapSubwindows", {{4, 'O'}}},
    {13, "CirculateWindow", {{4, 'O'}}},
    {21, "ListProperties", {{4, 'O'}}},
    {22, "SetSelectionOwner", {{4, 'O'}}},
    {26, "GrabPointer", {{4, 'O'}, {20, 'O'}, {24, 'O'}}},
    {28, "GrabButton", {{4, 'O'}, {12, 'O'}, {16, 'O'}}},
    {29, "UngrabButton", {{4, 'O'}}},
    {30, "ChangeActivePointerGrab", {{4, 'O'}}},
    {31, "GrabKeyboard", {{4, 'O'}}},
    {33, "GrabKey", {{4, 'O'}}},
    {34, "UngrabKey", {{4, 'O'}}},
    {38, "QueryPointer", {{4, 'O'}}},
    {39, "GetMotionEvents", {{4, 'O'}}},
    {40, "TranslateCoordinates", {{4, 'O'}}},
    {41, "WarpPointer", {{4, 'O'}, {8, 'O'}}},
    {42, "SetInputFocus", {{4, 'F'}}},
    {45, "OpenFont", {{4, 'O'}}},
    {46, "CloseFont", {{4, 'O'}}},
    {47, "QueryFont", {{4, 'O'}}},
    {48, "QueryTextExtents", {{4, 'O'}}},
    {54, "FreePixmap", {{4, 'O'}}},
    {57, "CopyGC", {{4, 'O'}, {8, 'O'}}},
    {58, "SetDashes", {{4, 'O'}}},
    {59, "SetClipRectangles", {{4, 'O'}}},
    {60, "FreeGC", {{4, 'O'}}},
    {78, "CreateColormap", {{4, 'O'}, {8, 'S'}}},
    {79, "FreeColormap", {{4, 'O'}}},
    {80, "CopyColormapAndFree", {{4, 'O'}, {8, 'O'}}},
    {81, "InstallColormap", {{4, 'O'}}},
    {82, "UninstallColormap", {{4, 'O'}}},
    {83, "ListInstalledColormaps", {{4, 'S'}}},
    {84, "AllocColor", {{4, 'C'}}},
    {85, "AllocNamedColor", {{4, 'C'}}},
    {86, "AllocColorCells", {{4, 'O'}}},
    {87, "AllocColorPlanes", {{4, 'O'}}},
    {88, "FreeColors", {{4, 'C'}}},
    {89, "StoreColors", {{4, 'O'}}},
    {90, "StoreNamedColor", {{4, 'O'}}},
    {91, "QueryColors", {{4, 'C'}}},
    {92, "LookupColor", {{4, 'C'}}},
    {94, "CreateGlyphCursor", {{4, 'O'}, {8, 'O'}, {12, 'O'}}},
    {95, "FreeCursor", {{4, 'O'}}},
    {96, "RecolorCursor", {{4, 'O'}}},
    {97, "QueryBestSize", {{8, 'S'}}},
    {113, "KillClient", {{4, 'O'}}},
    {114, "RotateProperties", {{4, 'O'}}},
};

inline const Row kConvertSelection = {24, "ConvertSelection", {{4, 'O'}}};

inline const Free *freeRow(const Free *t, size_t n, int op)
{
    for (size_t i = 0; i < n; i++)
        if (t[i].op == op)
            return &t[i];
    return nullptr;
}
inline const Row *row(const Row *t, size_t n, int op)
{
    for (size_t i = 0; i < n; i++)
        if (t[i].op == op)
            return &t[i];
    return nullptr;
}

inline void checkIds(Oracle &o, const Row &w, const uint8_t *r, size_t n)
{
    for (const Id &d : w.ids) {
        if (!d.off || n < d.off + 4u)
            continue;
        uint32_t id = word(r + d.off);
        int ok = !id || own(o, id) || ((d.may == 'N' || d.may == 'F') && id == 1) ||
                 (d.may == 'F' && id == o.root) ||
                 (d.may == 'S' && id == o.root) || (d.may == 'C' && id && id == o.colormap);
        if (!ok)
            violation(o, w.name, 'e', id, "names a foreign id at byte " + std::to_string(d.off));
    }
}

inline void noRow(Oracle &o, const std::string &name, const uint8_t *r, size_t n)
{
    violation(o, name.c_str(), 'f', n >= 8 ? word(r + 4) : 0, "request on no row of the oracle");
}

// ---- Extensions ------------------------------------------------------------------------
// SHAPE: the destination changed and the windows read are the client's.
inline const Row kShape[] = {
    {1, "ShapeRectangles", {{8, 'O'}}},      {2, "ShapeMask", {{8, 'O'}, {16, 'O'}}},
    {3, "ShapeCombine", {{8, 'O'}, {16, 'O'}}}, {4, "ShapeOffset", {{8, 'O'}}},
    {5, "ShapeQueryExtents", {{4, 'O'}}},    {6, "ShapeSelectInput", {{4, 'O'}}},
    {7, "ShapeInputSelected", {{4, 'O'}}},   {8, "ShapeGetRectangles", {{4, 'O'}}},
};
inline const Free kShapeFree[] = {{0, "ShapeQueryVersion", "names nothing"}};
// RANDR: the screen's layout is read, never set; events selected on own windows.
inline const Row kRandr[] = {
    {4, "RRSelectInput", {{4, 'O'}}},        {5, "RRGetScreenInfo", {{4, 'S'}}},
    {6, "RRGetScreenSizeRange", {{4, 'S'}}}, {8, "RRGetScreenResources", {{4, 'S'}}},
    {25, "RRGetScreenResourcesCurrent", {{4, 'S'}}}, {31, "RRGetOutputPrimary", {{4, 'S'}}},
};
inline const Free kRandrFree[] = {
    {0, "RRQueryVersion", "names nothing"},
    {9, "RRGetOutputInfo", "monitor report: outputs of the screen"},
    {20, "RRGetCrtcInfo", "monitor report: the screen's monitors"},
};
// XKEYBOARD: the bell, on no window or an own one.
inline const Row kXkb[] = {{3, "XkbBell", {{24, 'O'}}}};
inline const Free kXkbFree[] = {
    {0, "XkbUseExtension", "names nothing"},
    {1, "XkbSelectEvents", "the core keyboard's map changes, for the keyboard report"},
    {10, "XkbGetCompatMap", "the groups' core modifiers, for the key state's core form"},
};
// XFree86-VidModeExtension: the mode lines, monitor and gamma are read, never set.
inline const Free kVidmodeFree[] = {
    {0, "VidModeQueryVersion", "names nothing"},        {1, "VidModeGetModeLine", "screen report"},
    {4, "VidModeGetMonitor", "screen report"},          {6, "VidModeGetAllModeLines", "screen report"},
    {11, "VidModeGetViewPort", "screen report"},        {13, "VidModeGetDotClocks", "screen report"},
    {14, "VidModeSetClientVersion", "the client's own protocol version"},
    {16, "VidModeGetGamma", "screen report"},           {17, "VidModeGetGammaRamp", "screen report"},
    {19, "VidModeGetGammaRampSize", "screen report"},   {20, "VidModeGetPermissions", "screen report"},
};
// XFree86-Misc: the keyboard and mouse settings are read, never set.
inline const Free kMiscFree[] = {
    {0, "MiscQueryVersion", "names nothing"},
    {3, "MiscGetMouseSettings", "device report"},
    {4, "MiscGetKbdSettings", "device report"},
};
// XINERAMA: the monitors of the screen.
inline const Row kXinerama[] = {
    {1, "XineramaGetState", {{4, 'S'}}}, {2, "XineramaGetScreenCount", {{4, 'S'}}},
    {3, "XineramaGetScreenSize", {{4, 'S'}}},
};
inline const Free kXineramaFree[] = {
    {0, "XineramaQueryVersion", "names nothing"}, {4, "XineramaIsActive", "monitor report"},
    {5, "XineramaQueryScreens", "monitor report"},
};
inline const Free kBigFree[] = {{0, "BigReqEnable", "the connection's own request length"}};

struct Extension {
    const char *name;
    const Row *rows;
    size_t nRows;
    const Free *free;
    size_t nFree;
};
#define XPRIV_EXT(name, rows, free) {name, rows, sizeof rows / sizeof rows[0], free, sizeof free / sizeof free[0]}
inline const Row kNoRows[] = {{-1, "", {}}};
inline const Extension kExtensions[] = {
    XPRIV_EXT("SHAPE", kShape, kShapeFree),
    XPRIV_EXT("RANDR", kRandr, kRandrFree),
    XPRIV_EXT("XKEYBOARD", kXkb, kXkbFree),
    XPRIV_EXT("XFree86-VidModeExtension", kNoRows, kVidmodeFree),
    XPRIV_EXT("XFree86-Misc", kNoRows, kMiscFree),
    XPRIV_EXT("XINERAMA", kXinerama, kXineramaFree),
    XPRIV_EXT("BIG-REQUESTS", kNoRows, kBigFree),
};
#undef XPRIV_EXT

inline int extensionRequest(Oracle &o, const uint8_t *r, size_t n)
{
    for (size_t e = 0; e < sizeof kExtensions / sizeof kExtensions[0]; e++) {
        const Extension &x = kExtensions[e];
        if (r[0] != major(o, &o.ext[e], x.name))
            continue;
        if (const Row *w = row(x.rows, x.nRows, r[1]))
            checkIds(o, *w, r, n);
        else if (!freeRow(x.free, x.nFree, r[1]))
            noRow(o, std::string(x.name) + " request " + std::to_string(r[1]), r, n);
        return 1;
    }
    return 0;
}

inline void renderRequest(Oracle &o, const uint8_t *r, size_t n)
{
    static const char *const names[] = {
        "RenderQueryVersion", "RenderQueryPictFormats", "", "", "RenderCreatePicture",
        "RenderChangePicture", "", "", "RenderComposite", "", "RenderTrapezoids", "RenderTriangles",
        "RenderTriStrip", "RenderTriFan", "", "", "", "", "", "", "", "", "", "RenderCompositeGlyphs8",
        "RenderCompositeGlyphs16", "RenderCompositeGlyphs32", "RenderFillRectangles", "RenderCreateCursor",
    };
    static const Row rows[] = {
        {6, "RenderSetPictureClipRectangles", {{4, 'O'}}}, {7, "RenderFreePicture", {{4, 'O'}}},
        {17, "RenderCreateGlyphSet", {{4, 'O'}}},           {18, "RenderReferenceGlyphSet", {{4, 'O'}, {8, 'O'}}},
        {19, "RenderFreeGlyphSet", {{4, 'O'}}},             {20, "RenderAddGlyphs", {{4, 'O'}}},
        {22, "RenderFreeGlyphs", {{4, 'O'}}},               {28, "RenderSetPictureTransform", {{4, 'O'}}},
        {29, "RenderQueryFilters", {{4, 'S'}}},             {30, "RenderSetPictureFilter", {{4, 'O'}}},
        {31, "RenderCreateAnimCursor", {{4, 'O'}}},
    };
    static const Free free[] = {{0, "RenderQueryVersion", "names nothing"},
                                {1, "RenderQueryPictFormats", "the formats of the local server"}};
    int minor = r[1];
    const char *name = minor < (int)(sizeof names / sizeof names[0]) && *names[minor] ? names[minor] : "Render";
    auto at = [&](size_t off) { return n >= off + 4 ? word(r + off) : 0; };
    if (const Row *w = row(rows, sizeof rows / sizeof rows[0], minor))
        checkIds(o, *w, r, n);
    switch (minor) {
    case 4: {  // CreatePicture
        uint32_t pid = at(4), drawable = at(8);
        if (!own(o, pid))
            violation(o, name, 'e', pid, "a picture id outside the client's range");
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
    case 31:  // CreateAnimCursor: the frames' cursors
        for (size_t off = 8; off + 8 <= n; off += 8)
            idValue(o, "RenderCreateAnimCursor", word(r + off), "a frame");
        break;
    case 32:
        dest(o, "RenderAddTraps", at(4));
        break;
    case 33: case 34: case 35: case 36:
        if (!own(o, at(4)))
            violation(o, "RenderCreateFill", 'e', at(4), "a picture id outside the client's range");
        o.kinds[at(4)] = K_PICT_NONE;
        break;
    default:
        if (!row(rows, sizeof rows / sizeof rows[0], minor) && !freeRow(free, 2, minor))
            noRow(o, "Render request " + std::to_string(minor), r, n);
        break;
    }
}

inline void glxRequest(Oracle &o, const uint8_t *r, size_t n)
{
    static const Row rows[] = {
        {3, "GLXCreateContext", {{4, 'O'}, {16, 'O'}}},  {4, "GLXDestroyContext", {{4, 'O'}}},
        {6, "GLXIsDirect", {{4, 'O'}}},                  {10, "GLXCopyContext", {{4, 'O'}, {8, 'O'}}},
        {12, "GLXUseXFont", {{8, 'O'}}},                 {15, "GLXDestroyGLXPixmap", {{4, 'O'}}},
        {23, "GLXDestroyPixmap", {{4, 'O'}}},            {24, "GLXCreateNewContext", {{4, 'O'}, {20, 'O'}}},
        {25, "GLXQueryContext", {{4, 'O'}}},             {27, "GLXCreatePbuffer", {{12, 'O'}}},
        {28, "GLXDestroyPbuffer", {{4, 'O'}}},           {29, "GLXGetDrawableAttributes", {{4, 'O'}}},
        {30, "GLXChangeDrawableAttributes", {{4, 'O'}}}, {32, "GLXDestroyWindow", {{4, 'O'}}},
    };
    static const Free free[] = {
        {1, "GLXRender", "GL commands on the current context, whose drawables are checked when made current"},
        {2, "GLXRenderLarge", "as GLXRender"},
        {7, "GLXQueryVersion", "names nothing"},
        {8, "GLXWaitGL", "the current context"},
        {9, "GLXWaitX", "the current context"},
        {14, "GLXGetVisualConfigs", "the local visuals"},
        {18, "GLXQueryExtensionsString", "the local extensions"},
        {19, "GLXQueryServerString", "the local vendor and version"},
        {20, "GLXClientInfo", "the session's own client strings"},
        {21, "GLXGetFBConfigs", "the local configurations"},
        {33, "GLXSetClientInfoARB", "the session's own client strings"},
        {35, "GLXSetClientInfo2ARB", "the session's own client strings"},
    };
    auto at = [&](size_t off) { return n >= off + 4 ? word(r + off) : 0; };
    int minor = r[1];
    if (const Row *w = row(rows, sizeof rows / sizeof rows[0], minor))
        checkIds(o, *w, r, n);
    switch (minor) {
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
        // GL single requests (101 and up) act on the current context, checked when made current.
        if (minor < 101 && !row(rows, sizeof rows / sizeof rows[0], minor) &&
            !freeRow(free, sizeof free / sizeof free[0], minor))
            noRow(o, "GLX request " + std::to_string(minor), r, n);
        break;
    }
}

// One whole request.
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
        if (op == major(o, &o.render, "RENDER")) {
            renderRequest(o, r, n);
        } else if (op == major(o, &o.glx, "GLX")) {
            glxRequest(o, r, n);
        } else if (!extensionRequest(o, r, n)) {
            noRow(o, "request of major " + std::to_string(op) + ", minor " + std::to_string(r[1]), r, n);
        }
        return;
    }
    if (const Row *w = row(kCore, sizeof kCore / sizeof kCore[0], op)) {
        checkIds(o, *w, r, n);
        if (op == 4 || op == 54 || op == 60 || op == 79 || op == 95)
            o.kinds.erase(at(4));
        return;
    }
    if (freeRow(kFree, sizeof kFree / sizeof kFree[0], op))
        return;
    switch (op) {
    case 1: {  // CreateWindow
        uint32_t wid = at(4), parent = at(8);
        if (!own(o, wid))
            violation(o, "CreateWindow", 'e', wid, "a window id outside the client's range");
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
    case 4:  // DestroyWindow
        if (!own(o, at(4)))
            violation(o, "DestroyWindow", 'e', at(4), "a foreign window destroyed");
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
    case 12:  // ConfigureWindow: an own window (its sibling may be any, see kAllowed)
        if (at(4) && !own(o, at(4)))
            violation(o, "ConfigureWindow", 'e', at(4), "a foreign window configured");
        break;
    case 18:
        changeProperty(o, r, n);
        break;
    case 20: {  // GetProperty: own windows, the desktop root's named ones, one word of another window
        uint32_t w = at(4), property = at(8);
        int wrote = o.wrote.count({w, property}) > 0;
        if (w && !own(o, w) && w != o.root && at(20) > 1)
            violation(o, "GetProperty", 'e', w, "property " + atomText(o, property) + " of a foreign window read");
        else if (w && w == o.root && !wrote && !rootProperty(o, property))
            violation(o, "GetProperty", 'e', w, "property " + atomText(o, property) + " of the desktop root read");
        if (!wrote && !o.answers.count({w, property}) && !rootProperty(o, property))
            o.propAsked[o.serial] = {w, property};
        break;
    }
    case 24:  // ConvertSelection: the owner's answer comes on the requestor's property
        checkIds(o, kConvertSelection, r, n);
        o.answers.insert({at(4), at(16)});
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
    case 53:  // CreatePixmap: on the screen of a drawable
        if (!own(o, at(4)))
            violation(o, "CreatePixmap", 'e', at(4), "a pixmap id outside the client's range");
        if (!own(o, at(8)) && at(8) != o.root)
            violation(o, "CreatePixmap", 'e', at(8), "the drawable is foreign");
        o.kinds[at(4)] = K_PIXMAP;
        break;
    case 55:
        if (!own(o, at(4)))
            violation(o, "CreateGC", 'e', at(4), "a GC id outside the client's range");
        if (!own(o, at(8)) && at(8) != o.root)
            violation(o, "CreateGC", 'e', at(8), "the drawable is foreign");
        if (n >= 16)
            gcValues(o, "CreateGC", at(12), r + 16, r + n);
        break;
    case 56:
        if (!own(o, at(4)))
            violation(o, "ChangeGC", 'e', at(4), "a foreign GC");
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
        if (!own(o, at(4)))
            violation(o, "CreateCursor", 'e', at(4), "a cursor id outside the client's range");
        source(o, "CreateCursor", at(8), "source");
        source(o, "CreateCursor", at(12), "mask");
        break;
    default:
        noRow(o, "core request " + std::to_string(op) + (o.x ? std::string(" ") + xioReq(o.x, op) : ""), r, n);
        break;
    }
}

// A request read whole: classified, and a GLX request that waits for a reply remembered by
// its serial.
inline void done(Oracle &o)
{
    const uint8_t *r = o.req.data();
    classify(o, r, o.have);
    if (o.have >= 8 && r[0] == o.glx && o.glx >= 0 && glxReplyUsed(r[1], word(r + 4)))
        o.glxAsked[o.serial] = {r[1], r[1] == 17 ? word(r + 4) : 0};
    o.serial++;
    if (o.req.capacity() > 65536)
        std::vector<uint8_t>().swap(o.req);
}

// Reads a stream of requests, classifying each once whole.
inline void feed(Oracle &o, const uint8_t *b, size_t n)
{
    while (n) {
        if (o.skip) {
            size_t k = o.skip < n ? (size_t)o.skip : n;
            o.skip -= k;
            b += k;
            n -= k;
            continue;
        }
        if (o.left) {
            size_t k = o.left < n ? (size_t)o.left : n;
            memcpy(o.req.data() + o.have, b, k);
            o.have += k;
            o.left -= k;
            b += k;
            n -= k;
            if (!o.left)
                done(o);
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
        uint64_t rest = total > (uint64_t)(big ? 8 : 4) ? total - (big ? 8 : 4) : 0;
        o.head = 0;
        if (rest > kLongest) {  // no request of the client is this long: its stream is broken
            violation(o, "a request", 'f', 0, "of " + std::to_string(total) + " bytes");
            o.skip = rest;
            o.serial++;
            continue;
        }
        o.req.resize(4 + (size_t)rest);
        memcpy(o.req.data(), o.headBytes, 4);
        o.have = 4;
        o.left = rest;
        if (!o.left)
            done(o);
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
    o.colormap = x->info->n_screens > 0 ? x->info->screens[0].default_colormap : 0;
    o.serial = x->next_serial;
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

// An input's end: the GLX requests it asked that no reply answered go with it, so that the
// oracle keeps nothing from one input to the next.
inline void forgetAsked()
{
    std::unordered_map<int, std::pair<uint8_t, uint32_t>>().swap(oracle().glxAsked);
    std::unordered_map<int, std::pair<uint32_t, uint32_t>>().swap(oracle().propAsked);
}

inline void markProperty(int serial, uint8_t *reply, size_t n)
{
    Oracle &o = oracle();
    auto k = o.propAsked.find(serial);
    if (k == o.propAsked.end() || n < 32 || reply[0] != 1)
        return;
    uint32_t type = word(reply + 8);
    int format = reply[1];
    // Ids are checked where they are written: a value of them keeps what the server gave.
    if (format == 32 && (type == 33 || type == 20 || type == 17 || type == 7 || type == 10 || type == 4))
        return;
    if (!o.taint) {
        std::random_device rd;
        o.taint = (uint32_t)rd() | 0x80808080u;
    }
    size_t end = 32 + 4 * (size_t)word(reply + 4);
    if (end > n)
        end = n;
    for (size_t i = 32; i < end; i++)
        reply[i] = (uint8_t)(o.taint >> (8 * (i & 3)));
    o.marked = "property " + atomText(o, k->second.second) + " of window " + hex(k->second.first);
    o.propAsked.erase(k);
}

// Two words of the session's fill in a row, at any offset, in either byte order.
inline int carriesTaint(const Oracle &o, const uint8_t *m, size_t n)
{
    if (!o.taint)
        return 0;
    uint32_t swapped = __builtin_bswap32(o.taint);
    for (size_t i = 0; i + 8 <= n; i++) {
        uint32_t a = word(m + i);
        if ((a == o.taint || a == swapped) && word(m + i + 4) == a)
            return 1;
        // the fill starts at a word's boundary of the value: any rotation of it
        for (int r = 8; r < 32; r += 8) {
            uint32_t t = o.taint >> r | o.taint << (32 - r);
            if (a == t && word(m + i + 4) == t)
                return 1;
        }
    }
    return 0;
}

inline void answering(int serial)
{
    Oracle &o = oracle();
    if (serial < 0)
        o.glxAsked.erase(o.replying);
    o.replying = serial;
}

inline void garble(int serial, uint8_t *head)
{
    Oracle &o = oracle();
    auto k = o.glxAsked.find(serial);
    uint32_t used = head[0] != 1 ? glxBytes(0, 10) : k == o.glxAsked.end() ? 0 : glxReplyUsed(k->second.first, k->second.second);
    if (!used)
        return;
    for (int i = 0; i < 32; i++)
        if (!(used & (1u << i)))
            head[i] = 0xA5;
}

inline void mark(int serial, uint8_t *head)
{
    Oracle &o = oracle();
    auto k = o.glxAsked.find(serial);
    uint32_t used = head[0] != 1 ? glxBytes(0, 10) : k == o.glxAsked.end() ? 0 : glxReplyUsed(k->second.first, k->second.second);
    if (!used)
        return;
    for (int i = 8; i + 4 <= 32; i += 4) {
        uint32_t w = word(head + i);
        if (w == kMarker || w == __builtin_bswap32(kMarker))
            head[i] ^= 1;
    }
    for (int i = 0; i < 32; i++)
        if (!(used & (1u << i)))
            head[i] = (uint8_t)(kMarker >> (8 * (i & 3)));
}

inline void upstream(const uint8_t *b, size_t n)
{
    Oracle &o = oracle();
    o.up.insert(o.up.end(), b, b + n);
    size_t at = 0;
    while (o.up.size() - at >= 8) {
        const uint8_t *m = o.up.data() + at;
        size_t words = (size_t)m[2] | (size_t)m[3] << 8, body = 4;
        if (!words) {
            words = word(m + 4);
            body = 8;
        }
        size_t total = 4 * words;
        if (m[0] != 0x80 || total < body) {  // not a message head: the stream is lost
            o.up.clear();
            return;
        }
        if (o.up.size() - at < total)
            break;
        if (carriesTaint(o, m, total))
            violation(o, "upstream", 'h', 0,
                      "message " + std::to_string(m[1]) + " carries bytes of a value the session did not set (" +
                          o.marked + ")");
        if (m[1] == 51 && total >= body + 36) {
            const uint8_t *head = m + body + 4;
            for (int i = 8; i + 4 <= 32; i += 4) {
                uint32_t w = word(head + i);
                if (w == kMarker || w == __builtin_bswap32(kMarker)) {
                    violation(o, "GlxReply", 'g', 0,
                              std::string("relayed GLX ") + (head[0] == 1 ? "reply" : "error") +
                                  " carries bytes the local server left unused, at " + std::to_string(i));
                    break;
                }
            }
        }
        at += total;
    }
    o.up.erase(o.up.begin(), o.up.begin() + (long)at);
    if (o.up.capacity() > 65536 && o.up.empty())
        std::vector<uint8_t>().swap(o.up);
}

inline void checkRelayed(const uint8_t *m, size_t n)
{
    Oracle &o = oracle();
    while (n >= 4) {
        size_t words = (size_t)m[2] | (size_t)m[3] << 8, body = 4;
        if (!words && n >= 8) {
            words = word(m + 4);
            body = 8;
        }
        size_t total = 4 * words;
        if (total < body || total > n)
            return;
        if (m[1] == 51 && total >= body + 36) {  // GlxReply: index, flags, pad, the 32-byte head
            const uint8_t *head = m + body + 4;
            uint32_t used = 0;
            const char *what = "error";
            if (head[0] == 1) {
                auto k = o.glxAsked.find(o.replying);
                if (k != o.glxAsked.end()) {
                    used = glxReplyUsed(k->second.first, k->second.second);
                    what = "reply";
                }
            } else {
                used = glxBytes(0, 10);
            }
            for (int i = 0; used && i < 32; i++) {
                if (!(used & (1u << i)) && head[i]) {
                    char t[160];
                    snprintf(t, sizeof t, "relayed GLX %s (request opcode %d) carries 0x%02x in byte %d, unused", what,
                             head[0] == 1 ? o.glxAsked[o.replying].first : -1, head[i], i);
                    violation(o, "GlxReply", 'g', 0, t);
                    break;
                }
            }
        }
        m += total;
        n -= total;
    }
}

}  // namespace xprivacy
