/*
 * Carries window properties between the LeanX session and the local X server. Towards the server,
 * setProperty looks the property up in a table that fixes its size rule, local type and encoding,
 * translates atoms and ids in the value, and sends a ChangeProperty request; an empty value
 * becomes a deletion. Two properties take their own route, the backdrop on the root and the
 * desktop number as a client message. In the other direction lxReqChangeProperty packs a local
 * property into a message for the peer. Without a local connection, requests to the server are not
 * built.
 */
#include "dix/property.h"

#include <stdlib.h>
#include <string.h>

#include "dix/atoms.h"
#include "dix/display.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "link/pio.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

namespace {

enum { OK = 0, BAD_VALUE = 2, BAD_ALLOC = 11 };
enum : uint32_t { XA_ATOM = 4, XA_CARDINAL = 6, XA_WINDOW = 33, XA_WM_HINTS = 35, XA_WM_ICON_SIZE = 38,
                  XA_WM_SIZE_HINTS = 41 };
// HEAD is the fixed part of ChangeProperty: a 4-byte request header, then window, property, type,
// format with padding, and the item count, 20 bytes more.
enum { PROPERTY_BUFFER = 4096, TEXT_LIMIT = 1000, HEAD = 24, UP_PROPERTY = 65 };
// SubstructureNotify (0x80000) and SubstructureRedirect (0x100000) together, the mask with which
// client messages to the root reach the window manager.
enum : uint32_t { SUBSTRUCTURE = 0x180000 };

// Text types interned on first use, again for a new connection.
struct TextAtom {
    const char *name;
    uint32_t atom;
    XioRec *on;
};
TextAtom s_utf8 = {"UTF8_STRING", 0, NULL}, s_compound = {"COMPOUND_TEXT", 0, NULL};

uint32_t textAtom(TextAtom *t)
{
    // Atoms belong to one server, so a changed connection makes the cached one useless. An atom of
    // 0 is not kept as an answer either; the next call tries again.
    if (t->on != xio || !t->atom) {
        t->atom = xio ? xioInternAtom(xio, t->name, 0) : 0;
        t->on = xio;
    }
    return t->atom;
}

// How a row writes its value.
enum Kind {
    K_NONE,
    K_TEXT,        // format 8, cut to 1000 bytes
    K_UTF8,        // as text, cut back to a whole character
    K_COPY,        // format 32 items copied
    K_ATOMS,       // format 32 items translated with xAtom
    K_WM_HINTS,
    K_TRANSIENT,
    K_MOTIF_INFO,
    K_WM_STATE,
    K_DESKTOP,
};
// Negative, so that they cannot be confused with a required byte count in the same field.
enum { ANY = -1, MULTIPLE_OF_4 = -2, AT_LEAST_60 = -3 };

struct Row {
    uint32_t atom;
    Kind kind;
    int size;        // required data bytes, or ANY / MULTIPLE_OF_4 / AT_LEAST_60
    uint32_t type;   // local type; 0: the atom's own local atom; 1: default text; 2: COMPOUND_TEXT; 3: UTF8
    int large;       // may exceed the 4096-byte buffer
};

enum : uint32_t { T_SELF = 0, T_DEFAULT_TEXT = 1, T_COMPOUND = 2, T_UTF8 = 3 };

// A property without a row is accepted and ignored. Property 70 is absent because setProperty
// handles it before using the row.
const Row kTable[] = {
    {34, K_TEXT, ANY, T_DEFAULT_TEXT, 0},        // WM_COMMAND
    {35, K_WM_HINTS, 36, XA_WM_HINTS, 0},
    {36, K_TEXT, ANY, T_DEFAULT_TEXT, 0},        // WM_CLIENT_MACHINE
    {37, K_TEXT, ANY, T_COMPOUND, 0},            // WM_ICON_NAME
    {38, K_COPY, 24, XA_WM_ICON_SIZE, 0},
    {39, K_TEXT, ANY, T_COMPOUND, 0},            // WM_NAME
    {40, K_COPY, AT_LEAST_60, XA_WM_SIZE_HINTS, 0},
    {67, K_TEXT, ANY, T_DEFAULT_TEXT, 0},        // WM_CLASS
    {68, K_TRANSIENT, 4, XA_WINDOW, 0},
    {69, K_COPY, MULTIPLE_OF_4, T_SELF, 0},      // _MOTIF_WM_HINTS
    {71, K_MOTIF_INFO, 8, T_SELF, 0},
    {72, K_TEXT, ANY, T_DEFAULT_TEXT, 0},        // _QRN_WM_TOPMOST
    {73, K_WM_STATE, 8, T_SELF, 0},
    {74, K_ATOMS, ANY, XA_ATOM, 0},              // WM_PROTOCOLS
    {83, K_COPY, 4, T_SELF, 0},                  // _WIN_WORKSPACE
    {85, K_COPY, ANY, XA_CARDINAL, 1},           // _NET_WM_ICON
    {86, K_ATOMS, ANY, XA_ATOM, 1},              // _NET_WM_WINDOW_TYPE
    {95, K_ATOMS, ANY, XA_ATOM, 1},              // _NET_WM_STATE
    {108, K_UTF8, ANY, T_UTF8, 0},
    {109, K_UTF8, ANY, T_UTF8, 0},
    {110, K_UTF8, ANY, T_UTF8, 0},
    {111, K_UTF8, ANY, T_UTF8, 0},
    {113, K_DESKTOP, 4, 0, 0},                   // _NET_WM_DESKTOP
};

const Row *rowOf(uint32_t atom)
{
    for (const Row &r : kTable)
        if (r.atom == atom)
            return &r;
    return NULL;
}

int sizeFits(const Row *r, int length)
{
    switch (r->size) {
    case ANY:
        return 1;
    case MULTIPLE_OF_4:
        return length % 4 == 0;
    case AT_LEAST_60:
        return length >= 60;
    default:
        return length == r->size;
    }
}

uint32_t localType(const Row *r)
{
    switch (r->type) {
    case T_SELF:
        return xAtom(r->atom);
    case T_DEFAULT_TEXT:
        return xaDefaultTextType;
    case T_COMPOUND:
        return textAtom(&s_compound);
    case T_UTF8:
        return textAtom(&s_utf8);
    // Values above the four special codes are predefined X atoms, the same on every server, and
    // need no translation.
    default:
        return r->type;
    }
}

// The length of a UTF-8 text cut to at most limit bytes without splitting a character.
size_t utf8Cut(const uint8_t *s, size_t n, size_t limit)
{
    if (n <= limit)
        return n;
    // s[cut] is the first byte left out: a continuation byte there means the character
    // before it would be split, so the cut moves back to that character's lead byte.
    size_t cut = limit;
    // With limit 1000 and a three-byte character at 998 to 1000, bytes 1000 and 999 are
    // continuations, so the cut settles at 998 and the character is left out whole.
    while (cut > 0 && (s[cut] & 0xC0) == 0x80)
        cut--;
    return cut;
}

int sendRequest(XReq *r)
{
    return xreqSend(r) < 0 ? BAD_ALLOC : OK;
}

// The local id of a LeanX id inside a property value: 0 when unknown, and 0 for the session
// root where it stands for the desktop's root (outside display mode 2), whose id no value
// the local window manager reads may carry.
uint32_t valueId(uint32_t code, uint32_t id)
{
    uint32_t local = lx2x(code, id);
    return tvmDesktopRoot(local) ? 0 : local;
}

int backdrop(const uint8_t *data, int length)
{
    uint32_t root = xio ? xioRoot(xio, 0) : 0;
    if (!root || length >= PROPERTY_BUFFER)
        return BAD_VALUE;
    // Unterminated decimal text.
    uint64_t id = 0;
    int digits = 0;
    // The check on id before each step keeps the sum within 64 bits. Parsing ends at the first
    // non-digit, so "12ab" gives 12.
    for (int i = 0; i < length && data[i] >= '0' && data[i] <= '9' && id <= 0xFFFFFFFFu; i++, digits++)
        id = id * 10 + (uint64_t)(data[i] - '0');
    // Text without a leading number, or with one beyond 32 bits, is ignored without an error, as
    // is an id that has no local counterpart.
    if (!digits || id > 0xFFFFFFFFu)
        return OK;
    uint32_t local = valueId(RC_DRAWABLE, (uint32_t)id);
    if (!local)
        return OK;
    XReq r;
    xreqBegin(&r, 18, 0, HEAD + 4);
    xreqCARD32(&r, root);
    xreqCARD32(&r, xAtom(70));
    xreqCARD32(&r, XA_ATOM);
    xreqCARD8(&r, 32);
    xreqBytes(&r, "\0\0\0", 3);
    xreqCARD32(&r, 1);
    xreqCARD32(&r, local);
    return sendRequest(&r);
}

// A window manager treats _NET_WM_DESKTOP on a managed window as its own to set, so the change is
// requested by a client message to the root. sizeFits has already made sure of the 4 bytes.
int desktop(uint32_t window, const uint8_t *data)
{
    PackReader pr;
    prInit(&pr, data, 4, 0);
    uint32_t number = unpackCARD32(&pr);
    XReq r;
    // 44 bytes: the 4-byte header, the destination, the event mask and a 32-byte event.
    xreqBegin(&r, 25, 0, 44);
    xreqCARD32(&r, xioRoot(xio, 0));
    xreqCARD32(&r, SUBSTRUCTURE);
    xreqCARD8(&r, 33);  // ClientMessage
    xreqCARD8(&r, 32);
    xreqCARD16(&r, 0);
    xreqCARD32(&r, window);
    xreqCARD32(&r, xAtom(113));
    xreqCARD32(&r, number);
    for (int i = 1; i < 5; i++)
        xreqCARD32(&r, 0);
    return sendRequest(&r);
}

}  // namespace

int DeleteProperty(uint32_t local, uint32_t property)
{
    // A property with no local atom counts as already gone, so the caller gets OK.
    uint32_t atom = xAtom(property);
    if (!xio || !local || !atom)
        return OK;
    XReq r;
    xreqBegin(&r, 19, 0, 12);
    xreqCARD32(&r, local);
    xreqCARD32(&r, atom);
    return sendRequest(&r);
}

// Returns 0 or an X error code. Properties that are not forwarded also return 0, so the session
// sees them as set.
int setProperty(uint32_t local, uint32_t property, const void *value, int length)
{
    const uint8_t *data = (const uint8_t *)value;
    if (length < 0 || (length && !data))
        return BAD_VALUE;
    if (!xio)
        return OK;
    const Row *row = rowOf(property);
    if (length == 0) {
        if (property == 70)  // deleted where it is set
            return DeleteProperty(xioRoot(xio, 0), property);
        return row ? DeleteProperty(local, property) : OK;
    }
    if (property == 70)
        return backdrop(data, length);
    if (!row)
        return OK;
    if (!sizeFits(row, length))
        return BAD_VALUE;
    if (row->kind == K_DESKTOP)
        return desktop(local, data);

    int text = row->kind == K_TEXT || row->kind == K_UTF8;
    size_t bytes = (size_t)length;
    if (text && bytes > TEXT_LIMIT)
        bytes = row->kind == K_UTF8 ? utf8Cut(data, bytes, TEXT_LIMIT) : (size_t)TEXT_LIMIT;
    // Text counts bytes, other kinds count 32-bit items. Five bytes of text take 8 with padding;
    // ten bytes of items give two items, and the odd two bytes are dropped.
    size_t items = text ? bytes : bytes / 4;
    size_t body = text ? bytes + ((4 - bytes % 4) % 4) : items * 4;
    // With the 24-byte head, a row not marked large may carry at most 4072 bytes. Text has been
    // cut well below that already.
    if (!row->large && HEAD + body > PROPERTY_BUFFER)
        return BAD_ALLOC;

    uint32_t type = localType(row);  // may intern: before the request is begun
    XReq r;
    xreqBegin(&r, 18, 0, HEAD + body);
    xreqCARD32(&r, local);
    xreqCARD32(&r, xAtom(property));
    xreqCARD32(&r, type);
    xreqCARD8(&r, text ? 8 : 32);
    xreqBytes(&r, "\0\0\0", 3);
    xreqCARD32(&r, (uint32_t)items);
    if (text) {
        xreqBytes(&r, data, bytes);
        return sendRequest(&r);
    }
    PackReader pr;
    prInit(&pr, data, bytes, 0);
    uint32_t v[9];
    switch (row->kind) {
    case K_WM_HINTS:
        for (int i = 0; i < 9; i++)
            v[i] = unpackCARD32(&pr);
        if (xdt.settings & XDT_CLIENT_RESET)
            v[0] &= ~2u;
        // These words are the icon pixmap, icon window, icon mask and group leader. The ids mean
        // nothing to the local server until translated.
        v[3] = valueId(RC_DRAWABLE, v[3]);
        v[4] = valueId(RC_DRAWABLE, v[4]);
        v[7] = valueId(RC_DRAWABLE, v[7]);
        v[8] = valueId(RT_WINDOW, v[8]);
        for (int i = 0; i < 9; i++)
            xreqCARD32(&r, v[i]);
        break;
    case K_TRANSIENT:
        xreqCARD32(&r, lx2x(RC_DRAWABLE, unpackCARD32(&pr)));
        break;
    case K_MOTIF_INFO:
        xreqCARD32(&r, unpackCARD32(&pr));
        xreqCARD32(&r, valueId(RT_WINDOW, unpackCARD32(&pr)));
        break;
    case K_WM_STATE:
        xreqCARD32(&r, unpackCARD32(&pr));
        xreqCARD32(&r, valueId(RC_DRAWABLE, unpackCARD32(&pr)));
        break;
    case K_ATOMS:
        for (size_t i = 0; i < items; i++)
            xreqCARD32(&r, xAtom(unpackCARD32(&pr)));
        break;
    default:  // K_COPY
        for (size_t i = 0; i < items; i++)
            xreqCARD32(&r, unpackCARD32(&pr));
        break;
    }
    return sendRequest(&r);
}

int lxReqChangeProperty(const LxPropertyRecord *rec)
{
    if (!pio || !rec || (rec->format != 8 && rec->format != 16 && rec->format != 32))
        return 0;
    // Computed in 64 bits so that a large item count cannot wrap before the limit is checked; the
    // total is later passed as an int.
    uint64_t bytes = (uint64_t)rec->items * (uint64_t)(rec->format / 8);
    if (bytes && !rec->data)
        return 0;
    // 20 is the packed head. Three items of format 16 add 6 bytes and 2 of padding, giving 28.
    uint64_t total = 20 + bytes + ((4 - bytes % 4) % 4);
    if (total > (uint64_t)INT32_MAX - 16)
        return 0;
    uint8_t *body = (uint8_t *)malloc((size_t)total);
    if (!body)
        return 0;
    uint8_t *p = packCARD32(body, rec->window);
    p = packCARD32(p, rec->property);
    p = packCARD32(p, rec->type);
    p = packCARD8(p, (uint32_t)rec->format);
    p = packCARD8(p, 0);
    p = packCARD16(p, 0);
    p = packCARD32(p, rec->items);
    const uint8_t *src = (const uint8_t *)rec->data;
    for (uint32_t i = 0; i < rec->items; i++) {
        if (rec->format == 8) {
            *p++ = src[i];
        } else if (rec->format == 16) {
            uint16_t v;
            // Items lie packed at their own width; memcpy reads them without assuming that the
            // data is aligned.
            memcpy(&v, src + 2 * (size_t)i, 2);
            p = packCARD16(p, v);
        } else {
            uint32_t v;
            memcpy(&v, src + 4 * (size_t)i, 4);
            p = packCARD32(p, v);
        }
    }
    // Clears the padding, which malloc left undefined and which would otherwise go out with the
    // message.
    memset(p, 0, (size_t)(body + total - p));
    int sent = pioSendMessage(pio, UP_PROPERTY, body, (int)total) > 0;
    free(body);
    return sent;
}

// Window and type go out as given, so they must already be local ids. The caller fills three of
// the five data words; the last two are fixed at 1 and 0.
int xReqSendClientMessage(uint32_t window, uint32_t type, uint32_t data0, uint32_t data1, uint32_t data2)
{
    if (!xio)
        return 0;
    XReq r;
    xreqBegin(&r, 25, 1, 44);
    xreqCARD32(&r, xioRoot(xio, 0));
    xreqCARD32(&r, SUBSTRUCTURE);
    xreqCARD8(&r, 33);
    xreqCARD8(&r, 32);
    xreqCARD16(&r, 0);
    xreqCARD32(&r, window);
    xreqCARD32(&r, type);
    xreqCARD32(&r, data0);
    xreqCARD32(&r, data1);
    xreqCARD32(&r, data2);
    xreqCARD32(&r, 1);
    xreqCARD32(&r, 0);
    return xreqSend(&r) >= 0;
}
