/*
 * Compresses and inflates buffers in single calls, runs long-lived zlib streams that pass output
 * to a callback, and converts images to and from JPEG. A single call takes a stream from an idle
 * list or makes one, works in a scratch buffer and puts the stream back; the caller returns the
 * buffer through qrnZipDone. A long-lived stream keeps its state between calls and stays failed
 * after an error until zsReset. JPEG calls pass through a replaceable pair of hooks. The TurboJPEG
 * pair puts results in pooled blocks, and the image records the function and size needed to
 * release them.
 */
#include "link/zjpeg.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "link/tight.h"
#include "foundation/buf.h"

// ---- One-shot streams, recycled through LIFO lists ------------------------

struct IdleZ {
    IdleZ *link;  // first word: the LIFO link
    z_stream z;
};

static void *idleDeflate;
static void *idleInflate;
static int deflateLevel = 6;

// A recycled stream still carries the state of its last use, so it is reset before it is handed
// out. The reset keeps the level the stream was made with, which is why a new level reaches new
// streams only. NULL means that memory or zlib's setup failed.
static IdleZ *takeStream(int deflate) {
    IdleZ *s = (IdleZ *)InterlockedPopEntrySList(deflate ? &idleDeflate : &idleInflate);
    if (s) {
        if ((deflate ? deflateReset(&s->z) : inflateReset(&s->z)) == Z_OK) return s;
        // A stream that cannot be reset is dropped and replaced.
        if (deflate) deflateEnd(&s->z);
        else inflateEnd(&s->z);
        free(s);
    }
    // Zeroed memory matters here: null allocator fields make zlib use its default allocator.
    s = (IdleZ *)calloc(1, sizeof(IdleZ));
    if (!s) return NULL;
    int rc = deflate ? deflateInit2(&s->z, deflateLevel, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY)
                     : inflateInit2(&s->z, 15);
    if (rc != Z_OK) {
        free(s);
        return NULL;
    }
    return s;
}

// A stream may come back after a failed call too, because takeStream resets it before the next
// use.
static void putStream(int deflate, IdleZ *s) {
    InterlockedPushEntrySList(deflate ? &idleDeflate : &idleInflate, s);
}

// Walks the list without taking anything off it, so the count is dependable only while no other
// thread takes or returns streams.
int qrnZipIdleCount(int deflate) {
    int n = 0;
    for (IdleZ *s = (IdleZ *)(deflate ? idleDeflate : idleInflate); s; s = s->link) n++;
    return n;
}

int qrnSetZipCompressLevel(int level) {
    int old = deflateLevel;
    deflateLevel = level;
    return old;
}

// Returns a buffer only when the output is smaller than the input. The size bound keeps the
// lengths within the buffer's int32_t fields.
DynaBuf *qrnZip(const void *data, size_t n) {
    if (!data || n < 256 || n > (size_t)INT32_MAX / 2) return NULL;
    IdleZ *s = takeStream(1);
    if (!s) return NULL;
    DynaBuf *b = getScratchDynaBuf();
    s->z.next_in = (Bytef *)data;
    s->z.avail_in = (uInt)n;
    for (;;) {
        size_t room = (size_t)(b->capacity - b->length);
        s->z.next_out = b->data + b->length;
        s->z.avail_out = (uInt)room;
        // A sync flush writes out all input so far but no end-of-stream mark. unzipUpTo must
        // therefore accept a stream that simply runs out of input.
        int rc = deflate(&s->z, Z_SYNC_FLUSH);
        b->length = (int32_t)s->z.total_out;
        // Z_BUF_ERROR only says that no progress was possible, so it is not a fault. Output that
        // has reached the input size is given up: 1,000 bytes in and 1,000 out gives NULL.
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || s->z.total_out >= n) break;
        // Room left over shows that the flush is complete. A full buffer may still have output
        // waiting behind it.
        if (s->z.avail_out > 0) {
            putStream(1, s);
            return b;
        }
        // Room up to n bytes in total is enough, since reaching n ends the attempt anyway.
        b = bufReserve(b, n - (size_t)b->length);
    }
    putStream(1, s);
    doneWithScratchDynaBuf(b);
    return NULL;
}

// zlib's largest expansion: deflate codes at most 1,032 bytes per input byte.
static const size_t kZlibRatio = 1032;

// Room for more output: as much again as the buffer holds (at least 64 KiB), never beyond
// the limit and its one extra byte.
static DynaBuf *growOutput(DynaBuf *b, size_t limit) {
    size_t extra = (size_t)b->capacity > 65536 ? (size_t)b->capacity : 65536;
    // The length must not exceed the limit here. With a limit of 100,000 and a full buffer of
    // 65,536 bytes, 34,465 more are reserved: the rest of the limit plus one byte.
    size_t left = limit + 1 - (size_t)b->length;
    return bufReserve(b, extra < left ? extra : left);
}

// cut: output beyond the limit is dropped rather than failing the stream. The first
// reservation is the expected size, but never more than the coded bytes can inflate to.
static DynaBuf *unzipUpTo(const void *data, size_t n, size_t expected, size_t limit, int cut) {
    // The ceiling also keeps limit + 1 within the int32_t length of the buffer.
    if (limit > (size_t)QRN_UNZIP_CEILING) limit = QRN_UNZIP_CEILING;
    if (!data || n > UINT32_MAX) return NULL;
    if (expected > limit) expected = limit;
    // Keeps a large claimed size from reserving memory the data cannot fill: 100 coded bytes with
    // 1,000,000 expected reserve 103,200. The division comes first so that the product stays below
    // expected.
    if (expected / kZlibRatio > n) expected = kZlibRatio * n;
    DynaBuf *b = getScratchDynaBuf();
    b = bufReserve(b, expected);
    IdleZ *s = takeStream(0);
    if (!s) {
        doneWithScratchDynaBuf(b);
        return NULL;
    }
    s->z.next_in = (Bytef *)data;
    s->z.avail_in = (uInt)n;
    for (;;) {
        // inflate reports Z_BUF_ERROR when it has no output room, and that would be taken below
        // for the end of the data. A full buffer must grow first.
        if (b->capacity == b->length) b = growOutput(b, limit);
        // One byte beyond the limit tells a stream that fits from one that does not.
        size_t room = (size_t)(b->capacity - b->length);
        size_t left = limit + 1 - (size_t)b->length;
        if (room > left) room = left;
        s->z.next_out = b->data + b->length;
        s->z.avail_out = (uInt)room;
        int rc = inflate(&s->z, Z_SYNC_FLUSH);
        b->length = (int32_t)s->z.total_out;
        // The extra byte has arrived, so the stream holds more than the limit; the prefix is kept
        // and that byte dropped.
        if ((size_t)b->length > limit && cut) {
            b->length = (int32_t)limit;
            putStream(0, s);
            return b;
        }
        if ((size_t)b->length > limit) break;
        // Three ways to finish: the stream's end mark, no further progress, or input used up with
        // room to spare. The last two accept streams without an end mark, such as those from
        // qrnZip, and equally a stream cut short.
        if (rc == Z_STREAM_END || rc == Z_BUF_ERROR || (rc == Z_OK && s->z.avail_out > 0)) {
            putStream(0, s);
            return b;
        }
        if (rc != Z_OK) break;
        // inflate filled the room it had, so it may have more to give.
        b = growOutput(b, limit);
    }
    putStream(0, s);
    doneWithScratchDynaBuf(b);
    return NULL;
}

DynaBuf *qrnUnzipLimit(const void *data, size_t n, size_t expected, size_t limit) {
    return unzipUpTo(data, n, expected, limit, 0);
}

// The limit doubles as the expected size, so the first reservation usually holds the whole prefix.
DynaBuf *qrnUnzipPrefix(const void *data, size_t n, size_t limit) { return unzipUpTo(data, n, limit, limit, 1); }

DynaBuf *qrnUnzip(const void *data, size_t n, size_t expected) {
    return qrnUnzipLimit(data, n, expected, QRN_UNZIP_CEILING);
}

void qrnZipDone(DynaBuf *buf) { doneWithScratchDynaBuf(buf); }

// ---- Persistent streams ----------------------------------------------------

enum { ZS_WINDOW = 65536 };

// State of one long-lived stream. window is the staging area for output on its way to the
// callback, total counts the bytes the callback accepted since the last reset, and owner is passed
// back to the callback as given.
struct ZipStream {
    int deflate;
    ZipOutput output;
    void *owner;
    z_stream z;
    long long total;
    int failed;
    uint8_t window[ZS_WINDOW];
};

ZipStream *zsNew(int deflate, int strategy, ZipOutput output, void *owner, int level) {
    ZipStream *zs = (ZipStream *)calloc(1, sizeof(ZipStream));
    if (!zs) return NULL;
    zs->deflate = deflate ? 1 : 0;
    zs->output = output;
    zs->owner = owner;
    int st = strategy == 1 ? Z_FILTERED : strategy == 2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    int rc = deflate ? deflateInit2(&zs->z, level, Z_DEFLATED, 15, 9, st) : inflateInit2(&zs->z, 15);
    if (rc != Z_OK) {
        free(zs);
        return NULL;
    }
    return zs;
}

// No bytes counts as success without calling the callback. A missing callback or a result of 0 or
// less is a failure, and those bytes are not added to total.
static int zsHandOver(ZipStream *zs, size_t count) {
    if (count == 0) return 1;
    if (!zs->output || zs->output(zs->owner, zs->window, (int)count) <= 0) return 0;
    zs->total += (long long)count;
    return 1;
}

// Runs zlib until the input is used up, handing over one window of output at a time. The result is
// the running total, not the amount made by this call.
static long long zsRun(ZipStream *zs, const void *data, size_t length, int flush) {
    if (!zs) return -1;
    if (zs->failed) return -1;
    zs->z.next_in = (Bytef *)data;
    zs->z.avail_in = data ? (uInt)length : 0;
    for (;;) {
        zs->z.next_out = zs->window;
        zs->z.avail_out = ZS_WINDOW;
        int rc = zs->deflate ? deflate(&zs->z, flush) : inflate(&zs->z, flush);
        size_t produced = ZS_WINDOW - zs->z.avail_out;
        // What was produced before a fault is still handed over.
        int handed = zsHandOver(zs, produced);
        // Z_BUF_ERROR is let through because it only means there was nothing to do. Other faults,
        // and a refusing callback, set failed, so later calls return -1 at once.
        if ((rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) || !handed) {
            zs->failed = 1;
            return -1;
        }
        // A full window may hide more output; otherwise the input is used up.
        if (zs->z.avail_out > 0 || rc == Z_STREAM_END || (rc == Z_BUF_ERROR && produced == 0)) break;
    }
    // The stream must not keep a pointer into the caller's data once the call is over.
    zs->z.next_in = NULL;
    zs->z.avail_in = 0;
    return zs->total;
}

long long zsInflate(ZipStream *zs, const void *data, size_t length) {
    if (!zs || zs->deflate || length > UINT32_MAX) return -1;
    return zsRun(zs, length ? data : NULL, length, Z_SYNC_FLUSH);
}

// Data is given with Z_NO_FLUSH, so zlib may hold part of it back. A call without data flushes
// what is held, and is needed before the other side can read everything sent so far.
long long zsDeflate(ZipStream *zs, const void *data, size_t length) {
    if (!zs || !zs->deflate || length > UINT32_MAX) return -1;
    if (!data || length == 0) return zsRun(zs, NULL, 0, Z_SYNC_FLUSH);
    return zsRun(zs, data, length, Z_NO_FLUSH);
}

// Clears the history and the failed mark but keeps callback, owner, level and strategy. The
// history is what later data refers back to, so both ends of a connection have to reset at the
// same point.
void zsReset(ZipStream *zs) {
    if (!zs) return;
    if (zs->deflate) deflateReset(&zs->z);
    else inflateReset(&zs->z);
    zs->z.next_in = NULL;
    zs->z.avail_in = 0;
    zs->total = 0;
    zs->failed = 0;
}

// Output still held inside zlib is discarded; flush with an empty zsDeflate call first if it
// matters.
void zsDelete(ZipStream *zs) {
    if (!zs) return;
    if (zs->deflate) deflateEnd(&zs->z);
    else inflateEnd(&zs->z);
    free(zs);
}

// ---- JPEG buffer pool --------------------------------------------------------

struct JmemNode {
    JmemNode *link;
    void *block;
};

static void *jmemBlocks;  // nodes holding idle blocks
static void *jmemSpare;   // nodes without a block

// posix_memalign reports failure through its result, so the pointer is used only when that is 0.
// Such blocks are released with free.
static void *alignedAlloc(size_t size) {
    void *p = NULL;
    return posix_memalign(&p, 64, size) == 0 ? p : NULL;
}

// Requests up to JMEM_BLOCK share one block size and can be recycled; larger ones come straight
// from the heap. A request for 10 bytes is rounded to 16 but reports JMEM_BLOCK in out_size. The
// upper bound keeps the rounding and the 8 extra bytes from overflowing.
void *jmem_alloc(size_t size, size_t *out_size) {
    if (out_size) *out_size = 0;
    if (size == 0 || size > SIZE_MAX - 16) return NULL;
    size = (size + 7) & ~(size_t)7;
    void *block;
    size_t got;
    if (size <= JMEM_BLOCK) {
        JmemNode *n = (JmemNode *)InterlockedPopEntrySList(&jmemBlocks);
        if (n) {
            block = n->block;
            // The emptied node moves to the spare list, where jmem_free finds it without
            // allocating.
            n->block = NULL;
            InterlockedPushEntrySList(&jmemSpare, n);
        } else {
            block = alignedAlloc(JMEM_BLOCK + 8);
        }
        got = JMEM_BLOCK;
    } else {
        block = alignedAlloc(size + 8);
        got = size;
    }
    if (block && out_size) *out_size = got;
    return block;
}

// size picks the path: up to JMEM_BLOCK the block is kept for reuse, above it the block is freed.
// Pass only blocks from jmem_alloc, since the next small request will be told that this one holds
// JMEM_BLOCK bytes.
void jmem_free(void *data, size_t, uintptr_t size) {
    if (!data) return;
    if (size > JMEM_BLOCK) {
        free(data);
        return;
    }
    JmemNode *n = (JmemNode *)InterlockedPopEntrySList(&jmemSpare);
    if (!n) n = (JmemNode *)calloc(1, sizeof(JmemNode));
    // With no node to hold it, the block goes back to the heap instead of being lost.
    if (!n) {
        free(data);
        return;
    }
    n->block = data;
    InterlockedPushEntrySList(&jmemBlocks, n);
}

int jmemPoolCount(void) {
    int k = 0;
    for (JmemNode *n = (JmemNode *)jmemBlocks; n; n = n->link) k++;
    return k;
}

// ---- JPEG ------------------------------------------------------------------

static tjhandle tjCompressor;
static tjhandle tjDecompressor;
static JpegEncodeFn encodeHook = jpeg_encode_tj;
static JpegDecodeFn decodeHook = jpeg_decode_tj;

int jpeg_encode(TightImage *image, int quality) { return encodeHook(image, quality); }
int jpeg_decode(TightImage *image) { return decodeHook(image); }

// The hooks change as a pair: if either argument is NULL, both go back to TurboJPEG.
void jpegSetHooks(JpegEncodeFn encode, JpegDecodeFn decode) {
    encodeHook = encode && decode ? encode : jpeg_encode_tj;
    decodeHook = encode && decode ? decode : jpeg_decode_tj;
}

// Higher quality keeps more colour detail: 86 gives 4:4:4, 85 and 61 give 4:2:2, and 60 gives
// 4:2:0.
int jpegSubsampling(int quality) {
    if (quality > 85) return TJSAMP_444;
    if (quality <= 60) return TJSAMP_420;
    return TJSAMP_422;
}

// Takes 24-bit images with tightly packed rows. The coded fields are cleared first, so after a
// failure the image holds no stale result.
int jpeg_encode_tj(TightImage *image, int quality) {
    image->coded = NULL;
    image->coded_length = 0;
    image->coded_release = NULL;
    image->coded_owner = 0;
    int bpp = image->depth / 8;
    if (image->width <= 0 || image->height <= 0 || bpp != 3 || !image->raw) return 0;
    size_t size = (size_t)image->width * (size_t)bpp * (size_t)image->height;
    if (image->raw_length < size) return 0;
    if (!tjCompressor && !(tjCompressor = tjInitCompress())) return 0;
    size_t blockSize = 0;
    unsigned char *out = (unsigned char *)jmem_alloc(size, &blockSize);
    if (!out) return 0;
    unsigned long outLen = (unsigned long)blockSize;
    // TurboJPEG must not replace the output buffer with one of its own, because the block goes
    // back to the pool through jmem_free.
    int flags = TJFLAG_NOREALLOC | ((image->flags & TIGHT_BOTTOM_UP) ? TJFLAG_BOTTOMUP : 0);
    if (tjCompress2(tjCompressor, image->raw, image->width, image->width * bpp, image->height,
                    TJPF_RGB, &out, &outLen, jpegSubsampling(quality), quality, flags) != 0) {
        jmem_free(out, 0, blockSize);
        tjDestroy(tjCompressor);  // a failed call may leave the handle unusable
        tjCompressor = NULL;
        return 0;
    }
    // The block now belongs to the image. coded_owner keeps the block size, which jmem_free takes
    // as its last argument.
    image->coded = out;
    image->coded_length = outLen;
    image->coded_release = jmem_free;
    image->coded_owner = blockSize;
    return 1;
}

// Pixel bytes a JPEG's coded byte may decode to, at most.
static const size_t kJpegRatio = 2048;

// A failed call can leave the handle mid-image; the next call starts afresh.
static void dropDecompressor(void) {
    tjDestroy(tjDecompressor);
    tjDecompressor = NULL;
}

int jpeg_decode_tj(TightImage *image) {
    // The wanted size is read before anything else. 0 by 0 accepts whatever size the JPEG states;
    // if either number is set, both must match.
    int wantW = image->width, wantH = image->height;
    image->raw = NULL;
    image->raw_length = 0;
    image->raw_release = NULL;
    image->raw_owner = 0;
    if (!image->coded || image->coded_length == 0 || image->coded_length > ULONG_MAX) return 0;
    if (!tjDecompressor && !(tjDecompressor = tjInitDecompress())) return 0;
    int w = 0, h = 0, samp = 0, cs = 0;
    if (tjDecompressHeader3(tjDecompressor, image->coded, (unsigned long)image->coded_length, &w, &h,
                            &samp, &cs) != 0) {
        dropDecompressor();
        return 0;
    }
    if (w <= 0 || h <= 0) return 0;
    if ((wantW || wantH) && (w != wantW || h != wantH)) return 0;
    size_t size = (size_t)w * 3 * (size_t)h;
    // The size comes from the JPEG's header, so it is held to the general limit before any pixel
    // memory is requested.
    if (size > tightMaxRawSize()) return 0;
    // Pixels beyond what the coded bytes can make are not allocated: a baseline JPEG codes a
    // 16x16 block of one colour (768 bytes) in at least 1.5 bytes, a progressive one in less;
    // 2,048 pixel bytes a coded byte leaves room for either.
    if (size / kJpegRatio > image->coded_length) return 0;
    // Written only after the checks above. If the allocation or the decoding fails after this, the
    // image keeps the JPEG's size but has no pixels.
    image->width = w;
    image->height = h;
    image->depth = 24;
    size_t blockSize = 0;
    unsigned char *out = (unsigned char *)jmem_alloc(size, &blockSize);
    if (!out) return 0;
    // A warning (data cut short, a corrupt segment) refuses the image as an error does.
    if (tjDecompress2(tjDecompressor, image->coded, (unsigned long)image->coded_length, out, w, w * 3,
                      h, TJPF_RGB, TJFLAG_STOPONWARNING) != 0) {
        jmem_free(out, 0, blockSize);
        dropDecompressor();
        return 0;
    }
    image->raw = out;
    image->raw_length = size;
    image->raw_release = jmem_free;
    image->raw_owner = blockSize;
    return 1;
}
