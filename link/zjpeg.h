// zlib and JPEG glue: one-shot zlib over recycled library streams, the
// persistent zlib stream of the Bundles, and TurboJPEG behind a pair of
// hooks, with results in pooled buffers.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct DynaBuf;
struct TightImage;

// ---- One-shot zlib (results are scratch buffers; return them with qrnZipDone)
// NULL below 256 bytes, on an error or when the output is not smaller.
DynaBuf *qrnZip(const void *data, size_t length);
// Inflates into a buffer with room for at least expected bytes. The output
// may grow past expected, but never past limit (and never past the process
// ceiling, which is qrnUnzip's limit); NULL on an error or beyond the limit.
DynaBuf *qrnUnzip(const void *data, size_t length, size_t expected);
DynaBuf *qrnUnzipLimit(const void *data, size_t length, size_t expected, size_t limit);
// The first limit bytes of the stream (fewer when it holds fewer); what follows is not
// inflated. NULL as for qrnUnzip.
DynaBuf *qrnUnzipPrefix(const void *data, size_t length, size_t limit);
void qrnZipDone(DynaBuf *buf);
int qrnSetZipCompressLevel(int level);  // previous level; for new streams only
enum { QRN_UNZIP_CEILING = 256 << 20 };
// Idle streams held for reuse (tests look at the recycling).
int qrnZipIdleCount(int deflate);

// ---- Persistent streams
// Hands over count bytes of output; a result of 0 or less stops the stream.
typedef int (*ZipOutput)(void *owner, const uint8_t *bytes, int count);
struct ZipStream;
// strategy 1 filtered, 2 Huffman only, else default; level ignored for inflate.
ZipStream *zsNew(int deflate, int strategy, ZipOutput output, void *owner, int level);
// Total output since the last reset, or -1 (the stream then stays failed
// until zsReset, so a broken stream never yields bytes out of step).
long long zsInflate(ZipStream *zs, const void *data, size_t length);
long long zsDeflate(ZipStream *zs, const void *data, size_t length);
void zsReset(ZipStream *zs);
void zsDelete(ZipStream *zs);

// ---- JPEG
typedef int (*JpegEncodeFn)(TightImage *image, int quality);
typedef int (*JpegDecodeFn)(TightImage *image);
int jpeg_encode(TightImage *image, int quality);
int jpeg_decode(TightImage *image);
// Replaces both hooks; NULLs restore the TurboJPEG pair.
void jpegSetHooks(JpegEncodeFn encode, JpegDecodeFn decode);
int jpeg_encode_tj(TightImage *image, int quality);
// Reads width and height from the JPEG; when the image already names a size,
// a JPEG of another size fails before anything is allocated.
int jpeg_decode_tj(TightImage *image);
// The TurboJPEG subsampling chosen for a quality (tests check the rule).
int jpegSubsampling(int quality);

enum { JMEM_BLOCK = 1 << 20 };
void *jmem_alloc(size_t size, size_t *out_size);
void jmem_free(void *data, size_t length, uintptr_t size);
int jmemPoolCount(void);
