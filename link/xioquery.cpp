// Questions the engine asks the local X server: setup facts, visuals, atoms, properties,
// geometry, coordinates, the server clock and the colour layout of the host visual.
#include <stdlib.h>
#include <string.h>

#include "link/xio.h"
#include "foundation/pack.h"

// Gate for the screen-based questions below: a null connection, a connection without setup info, a
// negative number or one at or past n_screens gives NULL, which the callers turn into 0.
static const XioScreen *xio_screen(XioRec *x, int screen)
{
    if (!x || !x->info || screen < 0 || screen >= x->info->n_screens)
        return NULL;
    return &x->info->screens[screen];
}

int xioDefaultDepth(XioRec *x, int screen)
{
    return xio_screen(x, screen) ? x->info->screens[0].root_depth : 0;
}

uint32_t xioDefaultVisual(XioRec *x, int screen)
{
    return xio_screen(x, screen) ? x->info->screens[0].root_visual : 0;
}

// The first visual in list order wins. A negative klass matches whatever class the visual has, and
// 0 means that no visual fits.
uint32_t xioVisual(XioRec *x, int depth, int klass)
{
    if (!x)
        return 0;
    for (int i = 0; i < x->n_visuals; i++)
        if (x->visuals[i].depth == depth && (klass < 0 || x->visuals[i].klass == klass))
            return x->visuals[i].visual_id;
    return 0;
}

// Failure is -1 rather than 0, because 0 is itself a valid visual class in the X protocol.
int xioVisualClass(XioRec *x, uint32_t visual)
{
    if (!x)
        return -1;
    for (int i = 0; i < x->n_visuals; i++)
        if (x->visuals[i].visual_id == visual)
            return x->visuals[i].klass;
    return -1;
}

// Counts the visuals that xioVisual would choose among for the same arguments. A null connection
// ends the loop before its first turn and gives 0.
int xioOverloadedVisuals(XioRec *x, int depth, int klass)
{
    int n = 0;
    for (int i = 0; x && i < x->n_visuals; i++)
        if (x->visuals[i].depth == depth && (klass < 0 || x->visuals[i].klass == klass))
            n++;
    return n;
}

int xioDepthAllowed(XioRec *x, int screen, int depth)
{
    if (!xio_screen(x, screen))
        return 0;
    const XioScreen *sc = &x->info->screens[0];
    for (int d = 0; d < sc->n_depths; d++)
        if (sc->depths[d].depth == depth)
            return 1;
    return 0;
}

// Bytes in one row of a ZPixmap-style image, taken from the first format entry with this depth; 0
// when no entry has it. With 24 bits per pixel and a pad of 32, a width of 5 makes 120 bits, so 15
// bytes, padded to 16.
int xioPixmapBytePad(XioRec *x, int width, int depth)
{
    if (!x || !x->info || width < 0)
        return 0;
    for (int i = 0; i < x->info->n_formats; i++) {
        const XioFormat *f = &x->info->formats[i];
        if (f->depth != depth)
            continue;
        if (f->scanline_pad == 0)
            return 0;
        // The product is formed in 64 bits because width times bits_per_pixel can exceed an int.
        // Adding 7 rounds a partly filled byte up.
        int bytes = (int)(((int64_t)width * f->bits_per_pixel + 7) / 8);
        // The masks round up to 2 or 4 bytes. A pad of 8 needs no step, since the count is already
        // in whole bytes.
        if (f->scanline_pad == 16)
            bytes = (bytes + 1) & ~1;
        else if (f->scanline_pad == 32)
            bytes = (bytes + 3) & ~3;
        return bytes;
    }
    return 0;
}

// A bitmap has one bit per pixel, so the width itself is the bit count. A width of 33 gives 5
// bytes with a pad of 8, 6 with 16 and 8 with 32.
int xioBitmapBytePad(XioRec *x, int width)
{
    if (!x || !x->info)
        return 0;
    switch (x->info->bitmap_scanline_pad) {
    case 8: return (width + 7) / 8;
    case 16: return (width + 15) / 16 * 2;
    case 32: return (width + 31) / 32 * 4;
    default: return width;
    }
}

// ---- Atoms ---------------------------------------------------------------

static const char *xio_cache_atom(XioRec *x, uint32_t atom, const char *name, int len)
{
    // The extra 1 keeps a slot for the zero entry written after the last atom. With 64 slots, the
    // array therefore grows once 63 are in use.
    if (x->n_atoms + 1 >= x->atoms_cap) {
        int cap = x->atoms_cap ? x->atoms_cap * 2 : 64;
        // The result goes to a separate pointer first: when realloc fails the old array is still
        // allocated, and the cache stays usable.
        XioAtomEntry *na = (XioAtomEntry *)realloc(x->atoms, sizeof *na * (size_t)cap);
        if (!na)
            return NULL;
        x->atoms = na;
        x->atoms_cap = cap;
    }
    // The copy is made before the list changes, so running out of memory here adds no half-filled
    // entry. The source need not be terminated, hence the explicit length and zero.
    char *copy = (char *)malloc((size_t)len + 1);
    if (!copy)
        return NULL;
    memcpy(copy, name, (size_t)len);
    copy[len] = 0;
    x->atoms[x->n_atoms].atom = atom;
    x->atoms[x->n_atoms].name = copy;
    x->n_atoms++;
    // The entry after the last is kept zero, so the list also ends in a terminator for code that
    // walks it without n_atoms.
    x->atoms[x->n_atoms].atom = 0;
    x->atoms[x->n_atoms].name = NULL;
    return copy;
}

// Answers from the cache when it can; otherwise it asks the server and caches the answer, so a
// name normally costs one round trip. Atom 0 and failed requests give NULL.
const char *xioAtomName(XioRec *x, uint32_t atom)
{
    if (!x || atom == 0)
        return NULL;
    for (int i = 0; i < x->n_atoms; i++)
        if (x->atoms[i].atom == atom)
            return x->atoms[i].name;
    unsigned char req[8];
    unsigned char *p = putCARD8(req, 17);
    p = putCARD8(p, 0);
    // X requests state their length in units of four bytes: these 8 bytes are 2 units.
    p = putCARD16(p, 2);
    p = putCARD32(p, atom);
    const unsigned char *rep = xioRoundTrip(x, req, (int)(p - req));
    if (!rep || rep[0] != 1)
        return NULL;
    // The name length comes from the reply itself, so it is checked against the bytes that follow
    // the 32-byte header. A reply with 2 extra words holds 8 bytes, and a claimed length of 9 is
    // refused.
    int len = getCARD16(rep + 8);
    int have = (int)getCARD32(rep + 4) * 4;
    if (len == 0 || len > have)
        return NULL;
    const char *cached = xio_cache_atom(x, atom, (const char *)rep + 32, len);
    if (cached)
        return cached;
    // Valid only until the next round trip; not terminated in the reply, so cut in place.
    static char fallback[256];
    // Reached when the cache could not store the name. At most 255 bytes are copied, leaving one
    // for the terminator, so a longer name comes back cut.
    int n = len < (int)sizeof fallback - 1 ? len : (int)sizeof fallback - 1;
    memcpy(fallback, rep + 32, (size_t)n);
    fallback[n] = 0;
    return fallback;
}

// The InternAtom request of a name in a new buffer: its size, or 0.
static int intern_request(const char *name, int only_if_exists, unsigned char **out)
{
    // The length travels in a 16-bit field, so a longer name cannot be sent at all.
    size_t n = strlen(name);
    if (n > 0xFFFF)
        return 0;
    // Room for the 8-byte header, the name and its padding to a multiple of four. On success the
    // buffer belongs to the caller, which frees it.
    unsigned char *req = (unsigned char *)calloc(1, 8 + n + 4);
    if (!req)
        return 0;
    unsigned char *p = putCARD8(req, 16);
    p = putCARD8(p, only_if_exists ? 1 : 0);
    p = putCARD16(p, 0);
    p = putCARD16(p, (uint32_t)n);
    p = putCARD16(p, 0);
    memcpy(p, name, n);
    p = putPad(p + n, (int)n);
    // The length field was first written as 0, because the size is known only after padding. A
    // 5-byte name takes 8 + 5 + 3 = 16 bytes, so the field becomes 4.
    putCARD16(req + 2, (uint32_t)(p - req) / 4);
    *out = req;
    return (int)(p - req);
}

// Linear search by text. 0 can stand for "not cached" because zero atoms are not put into the
// cache.
static uint32_t cached_atom(XioRec *x, const char *name)
{
    for (int i = 0; i < x->n_atoms; i++)
        if (strcmp(x->atoms[i].name, name) == 0)
            return x->atoms[i].atom;
    return 0;
}

// Looks in the cache first and asks the server on a miss. With only_if_exists, a name the server
// does not know gives 0; that answer is not cached, so a later call asks again.
uint32_t xioInternAtom(XioRec *x, const char *name, int only_if_exists)
{
    if (!x || !name || !*name)
        return 0;
    if (uint32_t atom = cached_atom(x, name))
        return atom;
    unsigned char *req = NULL;
    int size = intern_request(name, only_if_exists, &req);
    if (!size)
        return 0;
    const unsigned char *rep = xioRoundTrip(x, req, size);
    // The request is released before the reply is examined, so the returns below need no cleanup.
    free(req);
    if (!rep || rep[0] != 1)
        return 0;
    uint32_t atom = getCARD32(rep + 8);
    if (atom)
        xio_cache_atom(x, atom, name, (int)strlen(name));
    return atom;
}

// What the reply callback needs to put an answer in its place. Requests and names are numbered
// separately, because cached, empty and repeated names send no request.
struct AtomBatch {
    XioRec *x;
    const char *const *names;
    const int *which;  // the name of each request
    uint32_t *atoms;
};

// Translates the request number i back to the name number through which, stores the atom there and
// caches it. An answer that is not a reply leaves 0 for that name.
static void atom_answered(int i, const unsigned char *rep, int len, void *data)
{
    (void)len;
    AtomBatch *b = (AtomBatch *)data;
    int k = b->which[i];
    uint32_t atom = rep[0] == 1 ? getCARD32(rep + 8) : 0;
    b->atoms[k] = atom;
    if (atom)
        xio_cache_atom(b->x, atom, b->names[k], (int)strlen(b->names[k]));
}

// Resolves many names in one batch instead of one round trip each. For the names A, B, A with B
// cached, one request goes out: which[0] is 0, first[2] is 0, and the third atom is copied from
// the first at the end.
void xioInternAtoms(XioRec *x, const char *const *names, int n, int only_if_exists, uint32_t *atoms)
{
    if (n < 1 || !names || !atoms)
        return;
    // Cleared before the connection is checked, so a null connection, an empty name or a failed
    // allocation leaves 0 in the caller's array.
    memset(atoms, 0, (size_t)n * sizeof *atoms);
    if (!x)
        return;
    unsigned char **reqs = (unsigned char **)calloc((size_t)n, sizeof *reqs);
    int *sizes = (int *)calloc((size_t)n, sizeof *sizes);
    int *which = (int *)calloc((size_t)n, sizeof *which);
    int *first = (int *)calloc((size_t)n, sizeof *first);  // an earlier request of the same name, or -1
    int m = 0;
    if (reqs && sizes && which && first) {
        for (int k = 0; k < n; k++) {
            first[k] = -1;
            if (!names[k] || !*names[k])
                continue;
            if ((atoms[k] = cached_atom(x, names[k])) != 0)
                continue;
            for (int j = 0; j < k && first[k] < 0; j++)
                if (names[j] && strcmp(names[j], names[k]) == 0)
                    first[k] = first[j] >= 0 ? first[j] : j;
            if (first[k] >= 0)
                continue;
            // m moves on only when a request was built, so the first m slots of reqs, sizes and
            // which are filled without gaps.
            if ((sizes[m] = intern_request(names[k], only_if_exists, &reqs[m])) != 0)
                which[m++] = k;
        }
        AtomBatch b = {x, names, which, atoms};
        if (m > 0)
            xioRoundTrips(x, m, reqs, sizes, atom_answered, &b);
        // Repeated names are filled in last, because the atom of the first occurrence is known
        // only after the replies have arrived.
        for (int k = 0; k < n; k++)
            if (first[k] >= 0)
                atoms[k] = atoms[first[k]];
    }
    for (int i = 0; i < m; i++)
        free(reqs[i]);
    free(reqs);
    free(sizes);
    free(which);
    free(first);
}

// ---- Properties, geometry, coordinates --------------------------------------

int xioGetProperty(XioRec *x, XioPropertyQuery *q)
{
    if (!x || !q || !q->window || !q->property)
        return 0;
    // type is both input and output: the wanted type must be saved before the result fields are
    // cleared.
    uint32_t want_type = q->type;
    q->type = 0;
    q->format = 0;
    q->bytes_after = 0;
    q->n_items = 0;
    q->value = NULL;
    unsigned char req[24];
    unsigned char *p = putCARD8(req, 20);
    p = putCARD8(p, q->delete_flag ? 1 : 0);
    p = putCARD16(p, 6);
    p = putCARD32(p, q->window);
    p = putCARD32(p, q->property);
    p = putCARD32(p, want_type);
    p = putCARD32(p, q->long_offset);
    // A long_length of 0 asks for as much as the server will give. Offset and length count
    // four-byte units in the X protocol.
    p = putCARD32(p, q->long_length ? q->long_length : 0xFFFFFFFFu);
    const unsigned char *rep = xioRoundTrip(x, req, (int)(p - req));
    if (!rep || rep[0] != 1)
        return 0;
    // A type of 0 means the window has no such property. That is a successful answer, returned as
    // 1 with a NULL value.
    q->type = getCARD32(rep + 8);
    if (q->type == 0)
        return 1;
    q->format = rep[1];
    q->bytes_after = getCARD32(rep + 12);
    q->n_items = getCARD32(rep + 16);
    uint32_t words = getCARD32(rep + 4);
    if (words == 0)
        return 0;
    // The value is copied out of the reply into a block of its own, which passes to the caller;
    // nothing here frees it.
    q->value = (unsigned char *)malloc((size_t)words * 4);
    if (!q->value)
        return 0;
    memcpy(q->value, rep + 32, (size_t)words * 4);
    // Callers read n_items items: never more than the value bytes hold.
    uint64_t room = q->format == 8 || q->format == 16 || q->format == 32 ? (uint64_t)words * 32 / q->format : 0;
    // For example, 2 words with format 16 hold 2 * 32 / 16 = 4 items. A format other than 8, 16 or
    // 32 gives no room, so the count becomes 0.
    if (q->n_items > room)
        q->n_items = (uint32_t)room;
    return 1;
}

// The result fields are cleared before the request, so a failed call leaves zeros rather than the
// values of an earlier query. With no drawable, nothing is touched.
int xioGetGeometry(XioRec *x, XioGeometryQuery *q)
{
    if (!x || !q || !q->drawable)
        return 0;
    q->root = 0;
    q->depth = q->x = q->y = q->width = q->height = q->border_width = 0;
    unsigned char req[8];
    unsigned char *p = putCARD8(req, 14);
    p = putCARD8(p, 0);
    p = putCARD16(p, 2);
    p = putCARD32(p, q->drawable);
    const unsigned char *rep = xioRoundTrip(x, req, (int)(p - req));
    if (!rep || rep[0] != 1)
        return 0;
    q->depth = rep[1];
    q->root = getCARD32(rep + 8);
    q->x = getINT16(rep + 12);
    q->y = getINT16(rep + 14);
    q->width = getCARD16(rep + 16);
    q->height = getCARD16(rep + 18);
    q->border_width = getCARD16(rep + 20);
    return 1;
}

// x and y carry the source position in and the translated position out. On failure they keep the
// input, since the query is written only after the reply has been checked.
int xioTranslateCoordinates(XioRec *x, XioTranslateQuery *q)
{
    if (!x || !q || !q->src || !q->dst)
        return 0;
    unsigned char req[16];
    unsigned char *p = putCARD8(req, 40);
    p = putCARD8(p, 0);
    p = putCARD16(p, 4);
    p = putCARD32(p, q->src);
    p = putCARD32(p, q->dst);
    p = putINT16(p, q->x);
    p = putINT16(p, q->y);
    const unsigned char *rep = xioRoundTrip(x, req, (int)(p - req));
    if (!rep || rep[0] != 1)
        return 0;
    q->same_screen = rep[1];
    q->child = getCARD32(rep + 8);
    q->x = getINT16(rep + 12);
    q->y = getINT16(rep + 14);
    return 1;
}

// Costs no round trip: the local click is shifted by the stored offset, and the unsigned result
// wraps modulo 2^32. Without a connection the plain click is returned.
uint32_t xioGetTimeInMillis(XioRec *x)
{
    return getClick() - (x ? x->time_offset : 0);
}

// ---- Colour offsets ----------------------------------------------------------

static int xio_bits(uint32_t mask)
{
    return ones(mask);
}

// Turns channel shifts into byte positions within a four-byte pixel and finds the byte no channel
// uses. Shifts 16, 8, 0 give 2, 1, 0 with spare 3; with msb_first they give 1, 2, 3 with spare 0.
static void xio_byte_indexes(unsigned char *out, const XioVisual *v, int msb_first)
{
    int idx[3] = {v->red_shift / 8, v->green_shift / 8, v->blue_shift / 8};
    int used = 0;
    for (int c = 0; c < 3; c++) {
        // Holding the index to 3 also keeps the mirrored value below from going negative.
        if (idx[c] > 3)
            idx[c] = 3;
        if (msb_first)
            idx[c] = 3 - idx[c];
        out[c] = (unsigned char)idx[c];
        used |= 1 << idx[c];
    }
    int spare = 0;
    // Finds the lowest free position. The bound of 3 keeps the result a valid byte index.
    while (spare < 3 && (used >> spare) & 1)
        spare++;
    out[XIO_OFF_SPARE] = (unsigned char)spare;
}

// Fills the channel table for the given depth from the TrueColor visuals. The loop does not stop
// at a match, so the last fitting visual decides. The result is the number of visuals, not a sign
// that one matched; without a match the offsets stay as they were.
int xioPrecalcOffsets(XioRec *x, int depth)
{
    if (!x)
        return 0;
    for (int i = 0; i < x->n_visuals; i++) {
        const XioVisual *v = &x->visuals[i];
        if (v->klass != 4)
            continue;
        if (depth < 24 && v->depth == depth) {
            // The requested depth, not any TrueColor depth below 24.
            x->offset_visual = &x->visuals[i];
            // Below depth 24 the table holds, per channel, how many low bits an 8-bit value loses,
            // and then its shift. A 5-6-5 layout gives 3, 2, 3.
            x->offsets[XIO_OFF_RED] = (unsigned char)(8 - xio_bits(v->red_mask));
            x->offsets[XIO_OFF_GREEN] = (unsigned char)(8 - xio_bits(v->green_mask));
            x->offsets[XIO_OFF_BLUE] = (unsigned char)(8 - xio_bits(v->blue_mask));
            x->offsets[XIO_OFF_SHIFT + XIO_OFF_RED] = (unsigned char)v->red_shift;
            x->offsets[XIO_OFF_SHIFT + XIO_OFF_GREEN] = (unsigned char)v->green_shift;
            x->offsets[XIO_OFF_SHIFT + XIO_OFF_BLUE] = (unsigned char)v->blue_shift;
        } else if (depth == 24 && v->depth == 24) {
            x->offset_visual = &x->visuals[i];
            // At depth 24 the table holds byte positions instead, worked out twice: once for
            // x->endian and once for the image byte order the server announced.
            xio_byte_indexes(x->offsets, v, x->endian != 0);
            xio_byte_indexes(x->offsets + XIO_OFF_SERVER, v, x->info && x->info->image_byte_order != 0);
        }
    }
    return x->n_visuals;
}
