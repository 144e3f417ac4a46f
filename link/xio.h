// The engine's own X11 protocol client to the local display: connection and setup,
// authorization, requests with serial numbers, reply and error matching, event delivery
// (deferred while replies are pending), and the queries the engine asks of the server.
#pragma once

#include <stdint.h>

#include "link/sio.h"
#include "foundation/trace.h"

#include <assert.h>
#include <pthread.h>

struct XioRec;

struct XioFormat {
    int depth, bits_per_pixel, scanline_pad;
};

struct XioVisualType {
    uint32_t visual_id;
    int klass;
    int bits_per_rgb;
    int colormap_entries;
    uint32_t red_mask, green_mask, blue_mask;
};

struct XioDepth {
    int depth;
    int n_visuals;
    XioVisualType *visuals;
};

struct XioScreen {
    uint32_t root, default_colormap, white_pixel, black_pixel, current_input_masks;
    int width, height, width_mm, height_mm;
    int min_installed_maps, max_installed_maps;
    uint32_t root_visual;
    int backing_stores, save_unders, root_depth;
    int n_depths;
    XioDepth *depths;
};

struct XioSetupInfo {
    int protocol_major, protocol_minor;
    uint32_t release;
    uint32_t resource_id_base, resource_id_mask;
    uint32_t motion_buffer_size;
    char *vendor;
    uint32_t max_request_length;  // 4-byte units; the BIG-REQUESTS value once enabled
    int image_byte_order, bitmap_bit_order;
    int bitmap_scanline_unit, bitmap_scanline_pad;
    int min_keycode, max_keycode;
    int n_formats;
    XioFormat *formats;
    int n_screens;
    XioScreen *screens;
};

struct XioExtension {
    int major, first_event, first_error;
    char *name;
};

// One entry of the flat visual table.
struct XioVisual {
    uint32_t visual_id;
    int klass;
    int bits_per_rgb;
    int colormap_entries;
    uint32_t red_mask, green_mask, blue_mask;
    int depth;
    int red_shift, green_shift, blue_shift;
};

// The eight colour-offset bytes. Below depth 24: bits dropped from an 8-bit component at
// XIO_OFF_RED..BLUE and the channel shifts at XIO_OFF_SHIFT + the same index. Depth 24: the
// byte index of red, green, blue and the spare byte in a 32-bit pixel, in the client's order
// at 0..3 and in the server's image byte order at XIO_OFF_SERVER + the same index.
enum {
    XIO_OFF_RED = 0,
    XIO_OFF_GREEN = 1,
    XIO_OFF_BLUE = 2,
    XIO_OFF_SPARE = 3,
    XIO_OFF_SHIFT = 4,
    XIO_OFF_SERVER = 4,
};

// Reply and error bytes are valid during the callback, until it starts a round trip.
typedef void (*XioReplyFn)(const unsigned char *bytes, int len, void *data);
typedef void (*XioEventFn)(XioRec *x, const unsigned char *event);

struct XioReply {
    XioReply *next;
    int serial;  // -1 while free
    int opcode;
    XioReplyFn callback;
    void *data;
    int generation;
};

struct XioDeferred {
    int length;
    XioDeferred *next;
    unsigned char bytes[];
};

struct XioAtomEntry {
    uint32_t atom;
    char *name;
};

// The output queue: requests wait here until the next one does not fit, a flush or a round
// trip; a request that does not fit goes out with the queue in one write.
enum { XIO_QUEUE_SIZE = 16384 };

struct XioPrivate {
    int serial_validator;
    int out_len;
    int reserved;  // room given by xioReserve, 0 once anything else touched the queue
    XioReply *pending_head, *pending_tail;
    XioReply *free_list;
    int waiting;
    DynaBuf *reply;  // answer of the last round trip
    DynaBuf *spare;
    SioHookFn inner_close;
    unsigned char out[XIO_QUEUE_SIZE];
};

struct XioRec {
    SioRec sio;
    int endian;
    XioSetupInfo *info;
    int n_ext;
    XioExtension *ext;
    int ext_loaded;
    const char *req_names[256];
    int generation;
    int next_serial;
    int last_event_seq;
    XioPrivate *priv;
    XioVisual *offset_visual;
    unsigned char offsets[8];
    int n_visuals;
    XioVisual *visuals;
    int time_known;
    uint32_t time_offset;
    XioDeferred *deferred_head, *deferred_tail;
    XioAtomEntry *atoms;  // terminated by an entry with a NULL name
    int n_atoms, atoms_cap;
    XioEventFn handlers[128];
    uint32_t immediate[4];
    XioEventFn generic_handlers[128];

    int (*send)(XioRec *x, const void *request, int size);
    int (*getdata)(XioRec *x, unsigned char **out, int n);
    const unsigned char *(*roundtrip)(XioRec *x, const void *request, int size);
    void (*flush_events)(XioRec *x);
};

// An authorization to send in the setup (name and data).
struct XioAuth {
    const char *name;
    int name_len;
    const unsigned char *data;
    int data_len;
};
// Connects to the display and reads its setup; NULL display gives an unconnected record,
// NULL auth reads the authority file. NULL on failure.
XioRec *xioOpen(const char *name, const char *display, const XioAuth *auth);
void xioBind(XioRec *x, int fd);
// Installs the X11 receive handler, close and operations on a record whose SioRec part is
// open (after the setup, or over any transport that carries the message stream).
int _xioInit(XioRec *x);

// Where a display name leads: the socket address, the display number and whether it is
// a local socket. 1, or 0 for a name that names nothing.
int _xioDisplayAddress(const char *display, char *address, int size, int *number, int *local);

int xioSend(XioRec *x, const void *request, int size);
// A request written in place: room for size bytes at the end of the output queue (written
// out first when the room is short), or NULL when a request cannot be queued so (no queue,
// closed, locked use, a send slot replaced, or larger than the queue). Nothing may be sent
// between this and xioCommit, which ends the request written there: its bytes, at most the
// room, with a length field that says so; anything else is refused with -1. Until then
// nothing is sent or counted.
static inline unsigned char *xioReserve(XioRec *x, int size);
int xioCommit(XioRec *x, const unsigned char *request, int size);
// xioCommit for a request builder that wrote the length field from size itself: only the
// room is checked (the reservation's start, at most its size; nothing sent in between).
static inline int xioCommitBuilt(XioRec *x, const unsigned char *request, int size);
const unsigned char *xioRoundTrip(XioRec *x, const void *request, int size);
// n requests sent one after another and their replies awaited together: the same requests,
// in the same order, as n round trips, with one wait. fn gets each reply or error (index,
// bytes, length) as it arrives, in request order. 1 when every request was answered; 0 when
// a request could not be sent or the connection broke first (the rest are not answered).
// With a stand-in round trip installed on the connection, each request goes through it in turn.
typedef void (*XioBatchFn)(int index, const unsigned char *reply, int len, void *data);
int xioRoundTrips(XioRec *x, int n, const unsigned char *const *requests, const int *sizes, XioBatchFn fn, void *data);
void xioFlushEvents(XioRec *x);
void xioRegisterReply(XioRec *x, XioReplyFn callback, void *data);
int xioRegisterEvent(XioRec *x, int code, XioEventFn handler, int immediate);
int xioRegisterGenericEvent(XioRec *x, int code, XioEventFn handler);
void xioLoadExtentions(XioRec *x);
const XioExtension *xioGetExtension(XioRec *x, const char *name);
const char *xioReq(XioRec *x, int opcode);
const char *strResult(int code);
const char *strXEvent(int code);
int _check_x_length(int endian, const void *request, int size);
void xioFreeInfo(XioSetupInfo *info);

// Setup bytes after the first 8 (in the client's order) -> parsed record, or NULL when the
// bytes are short or inconsistent.
XioSetupInfo *_xioParseSetup(const unsigned char *bytes, int len, const unsigned char head[8]);

// Queries.
struct XioPropertyQuery {
    int delete_flag;
    uint32_t window, property, type;
    uint32_t long_offset, long_length;
    int format;
    uint32_t bytes_after;
    uint32_t n_items;
    unsigned char *value;  // allocated, the caller frees it
};

struct XioGeometryQuery {
    uint32_t drawable;
    uint32_t root;
    int depth, x, y, width, height, border_width;
};

struct XioTranslateQuery {
    uint32_t src, dst;
    int x, y;
    int same_screen;
    uint32_t child;
};

static inline uint32_t xioRoot(XioRec *x, int screen)
{
    if (!x || !x->info || screen < 0 || screen >= x->info->n_screens)
        return 0;
    return x->info->screens[screen].root;
}
int xioDefaultDepth(XioRec *x, int screen);
uint32_t xioDefaultVisual(XioRec *x, int screen);
uint32_t xioVisual(XioRec *x, int depth, int klass);
int xioVisualClass(XioRec *x, uint32_t visual);
int xioOverloadedVisuals(XioRec *x, int depth, int klass);
int xioDepthAllowed(XioRec *x, int screen, int depth);
// The largest request in 4-byte units (the BIG-REQUESTS value once enabled, at most
// 0x100000), or 0 without a setup.
static inline uint32_t xioMaxRequestLength(XioRec *x)
{
    if (!x || !x->info)
        return 0;
    uint32_t n = x->info->max_request_length;
    return n > 0x100000 ? 0x100000 : n;
}
int xioPixmapBytePad(XioRec *x, int width, int depth);
int xioBitmapBytePad(XioRec *x, int width);
const char *xioAtomName(XioRec *x, uint32_t atom);
uint32_t xioInternAtom(XioRec *x, const char *name, int only_if_exists);
// xioInternAtom of each name, in order, with the requests sent together and their replies
// awaited once: atoms[i] for names[i] (0 where that one failed).
void xioInternAtoms(XioRec *x, const char *const *names, int n, int only_if_exists, uint32_t *atoms);
int xioGetProperty(XioRec *x, XioPropertyQuery *q);
int xioGetGeometry(XioRec *x, XioGeometryQuery *q);
int xioTranslateCoordinates(XioRec *x, XioTranslateQuery *q);
uint32_t xioGetTimeInMillis(XioRec *x);
int xioPrecalcOffsets(XioRec *x, int depth);

// ---- Requests written in place: the inline part --------------------------------------

typedef int (*XioSendFn)(XioRec *x, const void *request, int size);
// The connection's own send slots: a request goes into the queue in place only through them.
extern XioSendFn const xioQueueSend;
extern int (*const xioQueueSioSend)(SioRec *, const void *, int);
unsigned char *xioReserveFlushed(XioRec *x, int size);
void xioTraceSent(XioRec *x, const unsigned char *r, int size);

// A request was sent: an armed reply registration takes its serial, and the serial advances.
static inline void xioCountSent(XioRec *x, int opcode)
{
    XioPrivate *p = x->priv;
    XioReply *n = p->free_list;
    if (n && n->serial >= 0) {
        p->free_list = n->next;
        n->next = NULL;
        n->serial = x->next_serial;
        n->opcode = opcode;
        if (p->pending_tail)
            p->pending_tail->next = n;
        else
            p->pending_head = n;
        p->pending_tail = n;
    }
    x->next_serial = (x->next_serial + 1) & 0xFFFF;
    p->serial_validator = x->next_serial;
}

static inline unsigned char *xioReserve(XioRec *x, int size)
{
    XioPrivate *p = x ? x->priv : NULL;
    if (!p || x->send != xioQueueSend || x->sio.send != xioQueueSioSend || (x->sio.flags & SIO_CLOSED) ||
        (x->sio.locked_use & 1) || size < 4 || size > XIO_QUEUE_SIZE)
        return NULL;
    assert(x->sio.thread_id == 0 || pthread_self() == x->sio.thread_id);
    if (size > XIO_QUEUE_SIZE - p->out_len)
        return xioReserveFlushed(x, size);
    p->reserved = size;
    return p->out + p->out_len;
}

static inline int xioCommitBuilt(XioRec *x, const unsigned char *request, int size)
{
    XioPrivate *p = x ? x->priv : NULL;
    if (!p || request != p->out + p->out_len || size < 4 || size > p->reserved || (x->sio.flags & SIO_CLOSED))
        return -1;
    assert(x->next_serial == p->serial_validator);
    if (__trace__ & TRACE_X)
        xioTraceSent(x, request, size);
    p->out_len += size;
    p->reserved = 0;
    xioCountSent(x, request[0]);
    return size;
}
