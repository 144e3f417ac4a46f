// The sdc field coder: requests as an opcode and a per-opcode list of
// fields, each a literal of a few bits or a position in one of 95 small
// caches of recent values. The caches, the position code and the cache
// update rules are shared with the proxy's encoder.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "link/bitstream.h"

enum { SDC_CACHE_COUNT = 95, SDC_MIN_CAPACITY = 8, SDC_MAX_OPCODE = 101 };

struct SdcCache {
    const char *name;
    int width;
    unsigned misses;
    unsigned hits[8];
    int capacity;
    int used;
    uint32_t *entries;
};

SdcCache *cacheNew(const char *name, int width, int capacity);
void cacheDelete(SdcCache *c);
void cacheReset(SdcCache *c);
uint32_t cacheGet(SdcCache *c, int position);
int cacheIndex(SdcCache *c, uint32_t value);  // hit position, or -1

// One request that sdcLX decoded whole; offsets count the bytes written to
// the output since the last rewind.
struct SdcRequestNote {
    int opcode;
    uint64_t start;         // the opcode byte
    uint64_t end;           // one past the last field byte
    uint64_t countAt;       // the count field that the payload length replaces
    int countLength;        // 0 when the request has none
};

struct SdcStream;
typedef int (*SdcRequestFn)(SdcStream *s);
typedef void (*SdcDoneFn)(void *owner);
typedef void (*SdcNoteFn)(void *owner, const SdcRequestNote *note);

struct SdcStream {
    void *owner;
    SdcDoneFn done;  // run by sdcFlush after a successful flush
    int pack;
    int end;
    int error;       // negative input error, or 1 for a bad opcode or field
    Bitstream *bits;
    Datastream *data;
    SdcRequestFn lx;     // request decoder, installed by the Bundle decoder
    SdcNoteFn onRequest; // told of every whole request (may be NULL)
    uint64_t written;    // output bytes since the last rewind
    uint64_t countAt;
    int countLength;
    SdcCache *caches[SDC_CACHE_COUNT];
};

// Decoding reads bits through input and writes bytes through output;
// encoding the reverse. Multi-byte values are always least significant first.
SdcStream *sdcStreamNew(int pack, StreamCallback input, StreamCallback output, void *owner);
void sdcStreamDelete(SdcStream *s);
void sdcStreamReset(SdcStream *s);   // caches, streams, end and error
void sdcStreamRewind(SdcStream *s);  // streams, end and error; caches kept
int sdcFlush(SdcStream *s);
int sdcLX(SdcStream *s);             // 1 for a whole request
uint32_t _unpack(SdcStream *s, int width, int bits, SdcCache *cache);
uint32_t _pack(SdcStream *s, int width, int bits, SdcCache *cache);
int sdcRawCopy(SdcStream *s, uint64_t n);

typedef void (*SdcPrintFn)(void *user, const char *text);
void sdcStatistics(SdcStream *s, long long totalInput, SdcPrintFn print, void *user);

// Cache numbers in the order of the stream's table (names as cacheNew gets them).
enum SdcCacheId {
    C_atom, C_byte, C_ci, C_client, C_clipboardCount, C_cmap, C_cursor, C_drawable,
    C_drawing_a1, C_drawing_a2, C_drawing_bitplane, C_drawing_count, C_drawing_depth,
    C_drawing_height, C_drawing_width, C_drawing_x, C_drawing_y, C_f_ascent, C_f_cflag,
    C_f_col1, C_f_col2, C_f_descent, C_f_flags, C_f_index, C_f_nsize, C_f_row, C_f_row1,
    C_f_row2, C_font, C_gc, C_hot_x, C_hot_y, C_manipulate, C_masklxgc, C_masklxwa, C_masklxwc,
    C_maxbounds_ascent, C_maxbounds_descent, C_maxbounds_left, C_maxbounds_right,
    C_maxbounds_width, C_minbounds_ascent, C_minbounds_descent, C_minbounds_left,
    C_minbounds_right, C_minbounds_width, C_pixel, C_pixmap, C_pointer_x, C_pointer_y,
    C_propCount, C_rgb_b, C_rgb_e, C_rgb_g, C_rgb_r, C_rgb_s, C_rop, C_selectCount, C_text,
    C_textCount, C_lxgc_bitmap, C_lxgc_bsclip_nrect, C_lxgc_bsclip_x, C_lxgc_bsclip_y,
    C_lxgc_clip_nrect, C_lxgc_clip_x, C_lxgc_clip_y, C_lxgc_dash_offset, C_lxgc_font,
    C_lxgc_gc_tile_ppix, C_lxgc_gcop, C_lxgc_line_width, C_lxgc_org_x, C_lxgc_org_y,
    C_lxgc_pixel, C_lxgc_pixmap, C_lxgc_planemask, C_lxreq, C_lxwa_cmap, C_lxwa_cursor,
    C_lxwa_event, C_lxwa_gravity, C_lxwa_npropagaet, C_lxwa_pixel, C_lxwa_pixmap,
    C_lxwa_planemask, C_lxwc_bw, C_lxwc_depth, C_lxwc_height, C_lxwc_width, C_lxwc_window,
    C_lxwc_x, C_lxwc_y, C_visual, C_window,
    C_NONE = 255
};
