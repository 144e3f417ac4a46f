// The RENDER bridge: the LeanX Render request (120) and its sub-requests rewritten into
// the local server's RENDER requests, the picture and glyph-set records, the picture-format
// tables, and the two LeanX cursor requests made from pictures (76, 78). Nothing is answered
// to the proxy; errors are traced. Engine thread only.
#ifndef TVMXC_EXTENSIONS_RENDER_H
#define TVMXC_EXTENSIONS_RENDER_H

#include <stddef.h>
#include <stdint.h>

struct XioRec;

enum { RENDER_SUBOPS = 23 };

struct GlyphSetRec {
    uint32_t id;     // LeanX id
    uint32_t local;  // local glyph set
    int depth;       // top byte of its format code
};

// One entry of a format table; the tables end with an all-zero entry.
struct RenderFormat {
    uint32_t code;    // PictFormatCode
    uint32_t format;  // local PICTFORMAT
    uint32_t solid;   // alpha-only formats: the 1x1 repeating opaque picture
};

// Keeps the opcode, reads QueryPictFormats into the tables and makes the solid alpha
// pictures. Without a reply the tables stay empty.
void renderRegister(XioRec *x, int major, int firstEvent, int firstError);
// The registration's second half: the opcode and a QueryPictFormats reply of len bytes
// into the tables and the solid alpha pictures. 0 when the reply is unusable.
int renderUseFormats(int major, const uint8_t *reply, size_t len);
// Forgets the registration and the tables (the connection is gone or RENDER is absent).
void renderReset(void);
// The QueryPictFormats reply (len bytes) into the two tables; 0 for a reply too short to
// hold its head (the tables are then empty). Counts beyond the reply are cut at its end.
int renderLoadFormats(const uint8_t *reply, size_t len);
const RenderFormat *renderDirectTable(void);   // NULL when empty
const RenderFormat *renderIndexedTable(void);  // NULL when empty
uint32_t renderLookupFormat(uint32_t code);
// Test hook: -1 asks the connection's depth-24 visual, 0 or 1 says whether its blue lies
// above the low bits.
void renderSetBlueShifted(int value);
// Test hook: the local request limit in 4-byte units (0: the connection's).
void renderSetRequestLimit(uint32_t units);

// The Render request (120): sub-opcode then its payload. 0 or an X error code.
int lxRender(const uint8_t *payload, int length);
// The cursor requests CreateARGBCursor (76) and CreateAnimCursor (78).
int renderCreateCursor(const uint8_t *payload, int length);
int renderCreateAnimCursor(const uint8_t *payload, int length);
int lxCreateARGBCursor(const uint8_t *payload, int length);
int lxCreateAnimCursor(const uint8_t *payload, int length);
// Installs rows 120, 76 and 78 and the delete functions of pictures and glyph sets.
void renderInstall(void);

uint32_t FreePicture(void *picture, uint32_t id);
uint32_t FreeGlyphSet(void *glyphSet, uint32_t id);

int renderSendCreatePicture(uint32_t picture, uint32_t drawable, uint32_t format, uint32_t mask,
                            const uint32_t *values);
int renderSendFreePicture(uint32_t picture);
int renderSendCreateCursor(uint32_t cursor, uint32_t picture, int x, int y);
int SetDefaultVisualFormat(uint32_t format);

#endif
