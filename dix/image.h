// Image conversion between the LeanX image layout (rows unpadded; depth 1 most significant
// bit first, 8 one byte, 15/16/24 three bytes red-green-blue downstream and blue-green-red
// upstream, 32 the local pixel least significant byte first) and the local server's image
// formats, and the local image writer that puts a LeanX image with PutImage, in bands of
// whole rows when it exceeds the local request limit. Engine thread only.
#ifndef TVMXC_DIX_IMAGE_H
#define TVMXC_DIX_IMAGE_H

#include <stddef.h>
#include <stdint.h>

// Entry b holds b with its bits in reverse order.
extern uint8_t _swapbits[256];
void init_swapbits(void);

void SwapShorts(uint16_t *data, size_t count);
void SwapLongs(uint32_t *data, size_t count);
void CopySwapLongs(const uint32_t *src, uint32_t *dst, size_t count);

// LeanX bytes that convertLeanXImageToX reads for an image of that local depth; 0 for a
// depth it does not handle.
size_t imageLeanXSize(int width, int height, int localDepth);
// Bytes of the local rows at that depth (the bitmap pad at depth 1); 0 when unknown.
size_t imageLocalSize(int width, int height, int localDepth);

// LeanX rows -> local rows in a new zeroed buffer after headRoom free bytes (its size
// rounded up to 4). Returns headRoom + local bytes and replaces *data with the buffer (the
// caller frees it); 0 and NULL for a depth it does not handle. *data holds at least
// imageLeanXSize bytes.
int convertLeanXImageToX(int headRoom, int width, int height, int depth, uint8_t **data);
// Local ZPixmap rows (at least imageLocalSize bytes, depth 1 by the pixmap pad) -> LeanX
// rows after headRoom bytes; returns headRoom + LeanX bytes, 0 (data unchanged) when the
// depth is not handled.
int convertXImageToLeanX(int headRoom, int width, int height, int depth, uint8_t **data);

// Puts a LeanX image of length bytes on a local drawable. LeanX depth 24 is drawn at
// the local host depth (lxHostDepth); a depth-1 image on a deeper drawable goes as Bitmap. 0, or 2 for an image
// whose size or depth does not fit, 11 when no request buffer could be had. Only the part
// inside the drawable's extent (extentWidth x extentHeight from its origin) is written.
int imagePutLeanX(const uint8_t *image, size_t length, uint32_t drawable, uint32_t gc, int x, int y,
                  int width, int height, int depth, int drawableDepth, int extentWidth, int extentHeight);

// Test hook: the local request limit in 4-byte units used by the writer (0: the connection's).
void imageSetRequestLimit(uint32_t units);

#endif
