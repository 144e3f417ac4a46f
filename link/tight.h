// The tight image codec: palette with packed indices, JPEG for 24-bit
// images and zlib over either, as the proxy's PutImage and our GetImage
// answers carry them.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Releases data handed out by the codec; owner is what the releaser needs.
typedef void (*TightRelease)(void *data, size_t length, uintptr_t owner);

enum {
    TIGHT_PALETTE = 0x01,
    TIGHT_BYTE_INDICES = 0x02,
    TIGHT_JPEG = 0x10,
    TIGHT_ZLIB = 0x20,
    TIGHT_BOTTOM_UP = 0x100,  // JPEG encoding only; never travels
};

struct TightImage {
    int width;
    int height;
    int depth;  // 1, 4, 8, 16, 24 or 32; the decoder uses the low 6 bits
    int flags;
    uint8_t *raw;
    size_t raw_length;
    TightRelease raw_release;
    uintptr_t raw_owner;
    uint8_t *coded;
    size_t coded_length;
    TightRelease coded_release;
    uintptr_t coded_owner;
};

void tightInit(void);
// 1 on success; 0 (raw fields cleared) for data that does not make exactly
// the image that width, height and depth describe.
int untightImage(TightImage *image);
// Flags on entry ask for steps, on return say which were applied; always 1.
int tightImage(TightImage *image);
void tightReset(TightImage *image);
// The entry of a one-colour image (a palette block of one entry and no indices, plain or
// through zlib) copied into entry (4 bytes of room); returns its length (1 at depths 1, 4
// and 8, 2, 3 or 4 at 16, 24 and 32), 0 for any other image. Nothing of the image's size is
// allocated.
size_t tightSolidEntry(const TightImage *image, uint8_t *entry);
void free_scratch_dynabuf(void *data, size_t length, uintptr_t owner);

// Bytes of a raw image, 0 for a bad depth (depth 4 takes a byte a pixel).
size_t tightRawSize(int width, int height, int depth);
// Largest raw image the decoder builds (default 256 MiB); returns the old one.
size_t tightSetMaxRawSize(size_t bytes);
size_t tightMaxRawSize(void);

// JPEG quality setting: 1, 2, 3 select 95, 80, 50; anything else 95.
extern int nJpegQuality;
