/*
 * Fills in a font's derived info and properties, and writes the font out as a PCF file. The writer
 * works in two stages: it computes the size and offset of each table from the glyphs, then puts
 * the bytes in that same order through an Out, which counts them against the computed total. A
 * mismatch or failed write becomes an error code, and only a complete, synced temporary file is
 * renamed over the font's path. makeFont has to run before pcfBuildFont, which relies on the rows,
 * columns, properties and pool it leaves in the font.
 */
#include "extensions/pcf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "extensions/font.h"
#include "foundation/debug.h"
#include "foundation/files.h"
#include "foundation/trace.h"

enum : uint32_t {
    // Put least significant byte first, this gives the bytes 01 66 63 70 at the start of the file.
    PCF_MAGIC = 0x70636601u,
    PCF_PROPERTIES = 1,
    PCF_METRICS = 4,
    PCF_BITMAPS = 8,
    PCF_BDF_ENCODINGS = 0x20,
    PCF_BDF_ACCELERATORS = 0x100,
    PCF_FORMAT = 9,  // 2-byte row padding, least significant byte first, MSB bit first
    PCF_TABLES = 5,
    PCF_ACCEL_SIZE = 100,
    PCF_ACCEL_WRITTEN = 48,
};

static int countDashes(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == '-';
    return n;
}

// The old pool and props are freed here, so both must be NULL or heap blocks on entry.
void makeFont(FontRec *f)
{
    FontInfoRec *fi = f->info;
    fi->flags &= (uint8_t)~0x08;
    fi->rows = fi->lastRow - fi->firstRow + 1;
    fi->cols = fi->lastCol - fi->firstCol + 1;
    if (fi->cols < 0)
        fi->cols = 0;
    // Counts slots in the row and column rectangle, including those without a glyph.
    fi->glyphCount = fi->rows * fi->cols;

    const char *name = f->name ? f->name : "";
    const char *registry = NULL, *encoding = NULL;
    size_t registryLen = 0;
    // Fourteen dashes mark a full XLFD name. The loop stops just past the 13th dash, so a name
    // ending in "-iso8859-1" gives registry "iso8859" and encoding "1".
    if (countDashes(name) == 14) {
        const char *p = name;
        for (int n = 0; n < 13; p++)
            n += *p == '-';
        registry = p;
        const char *dash = strchr(p, '-');
        registryLen = (size_t)(dash - p);
        encoding = dash + 1;
    }
    const char *names[4] = {"FONT", "PIXEL_SIZE", "CHARSET_REGISTRY", "CHARSET_ENCODING"};
    int count = registry ? 4 : 2;
    // Exact byte count of the strings put below, each with its NUL: "FONT" takes 5, "PIXEL_SIZE"
    // 11. Adding a property means growing this sum too.
    size_t size = 5 + strlen(name) + 1 + 11;
    if (registry)
        size += 17 + registryLen + 1 + 17 + strlen(encoding) + 1;
    free(f->pool);
    free(f->props);
    f->pool = (char *)calloc(1, size + 1);
    f->props = (FontProp *)calloc((size_t)count, sizeof *f->props);
    // Without memory the font is left with no properties; pcfBuildFont then still writes a
    // valid-length table with zero entries.
    if (!f->pool || !f->props) {
        free(f->pool);
        free(f->props);
        f->pool = NULL;
        f->props = NULL;
        fi->propCount = fi->poolSize = 0;
        return;
    }
    char *w = f->pool;
    // Appends a string and its NUL and returns its offset in the pool. With the name "fixed",
    // "FONT" lands at 0, the name at 5 and "PIXEL_SIZE" at 11.
    auto put = [&](const char *s, size_t len) {
        int at = (int)(w - f->pool);
        memcpy(w, s, len);
        w[len] = 0;
        w += len + 1;
        return at;
    };
    f->props[0] = {put(names[0], 4), 0, 1};
    f->props[0].value = put(name, strlen(name));
    f->props[1] = {put(names[1], 10), fi->ascent + fi->descent, 0};
    if (registry) {
        f->props[2] = {put(names[2], 16), 0, 1};
        f->props[2].value = put(registry, registryLen);
        f->props[3] = {put(names[3], 16), 0, 1};
        f->props[3].value = put(encoding, strlen(encoding));
    }
    fi->propCount = count;
    // Rounded up to even, so 21 becomes 22; the extra byte in the calloc above covers this.
    fi->poolSize = (int)((size + 1) & ~(size_t)1);
}

// Takes a counted name, so a NUL inside it is refused rather than silently cutting the file name
// short.
int fontNameIsFileSafe(const char *name, size_t length)
{
    if (!name || length == 0 || memchr(name, '/', length) || memchr(name, 0, length))
        return 0;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return 0;
    return 1;
}

char *_fontCachePath(const char *name)
{
    const char *dir = fontCacheDir();
    if (!dir || !name || !fontNameIsFileSafe(name, strlen(name)))
        return NULL;
    // One byte for the slash, five for ".pcf" and its NUL. The caller owns the returned string.
    size_t n = strlen(dir) + 1 + strlen(name) + 5;
    char *path = (char *)malloc(n);
    if (path)
        snprintf(path, n, "%s/%s.pcf", dir, name);
    return path;
}

// Bits rounded up to 16-bit units, as PCF_FORMAT promises: 9 pixels take 2 bytes, 17 take 4. An
// empty or inverted box takes none.
static size_t rowBytes(const FontMetrics &m)
{
    int w = m.right - m.left;
    return w > 0 ? (size_t)((w + 15) / 16) * 2 : 0;
}

// The descent may be negative for a glyph above the baseline: 10 and -2 give 8 rows. A negative
// sum must not turn into a huge size_t.
static size_t glyphRows(const FontMetrics &m)
{
    int h = m.ascent + m.descent;
    return h > 0 ? (size_t)h : 0;
}

// Continues after short writes and interrupts. A write of 0 bytes counts as failure, since
// retrying it could loop forever.
static int writeAll(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

namespace {

// The file as it is built: bytes go through a small buffer to the descriptor, never more
// than the layout's total.
enum { OUT_BUFFER = 65536 };

// at never exceeds total, and over is never cleared once set.
struct Out {
    int fd;
    uint8_t *buf;
    size_t held;   // bytes in buf
    size_t at;     // bytes put so far
    size_t total;  // the layout's size
    int over;      // more than the layout, or a write failed
};

void flushOut(Out *o)
{
    if (o->held && !o->over && !writeAll(o->fd, o->buf, o->held))
        o->over = 1;
    // Emptied even after a failure, so putBytes has room to go on; those bytes are dropped.
    o->held = 0;
}

void putBytes(Out *o, const uint8_t *p, size_t n)
{
    // Comparing with the space left cannot wrap, while at + n could. A refused put does not
    // advance at.
    if (n > o->total - o->at) {
        o->over = 1;
        return;
    }
    o->at += n;
    while (n) {
        size_t k = OUT_BUFFER - o->held < n ? OUT_BUFFER - o->held : n;
        memcpy(o->buf + o->held, p, k);
        o->held += k;
        p += k;
        n -= k;
        if (o->held == OUT_BUFFER)
            flushOut(o);
    }
}

void putU8(Out *o, uint32_t v)
{
    uint8_t b = (uint8_t)v;
    putBytes(o, &b, 1);
}

void putU16(Out *o, uint32_t v)
{
    putU8(o, v);
    putU8(o, v >> 8);
}

void putU32(Out *o, uint32_t v)
{
    putU16(o, v);
    putU16(o, v >> 16);
}

// Always 12 bytes, which the metrics table size and the accelerator size depend on; the last field
// is the attributes.
void putMetrics(Out *o, const FontMetrics &m)
{
    putU16(o, (uint16_t)m.left);
    putU16(o, (uint16_t)m.right);
    putU16(o, (uint16_t)m.width);
    putU16(o, (uint16_t)m.ascent);
    putU16(o, (uint16_t)m.descent);
    putU16(o, 0);
}

// Zero bytes up to the table's offset; 0 when already beyond it.
int seekTo(Out *o, size_t offset)
{
    if (o->at > offset) {
        if (__trace__ & TRACE_ERROR)
            _debug("can't go backwards... %d > %d\n", (int)o->at, (int)offset);
        return 0;
    }
    // The test of over is needed because a refused put leaves at unchanged and the loop would
    // spin.
    while (o->at < offset && !o->over)
        putU8(o, 0);
    return !o->over;
}

}  // namespace

int pcfBuildFont(const FontRec *f, int fd)
{
    const FontInfoRec *fi = f->info;
    if (!fi || !f->rows)
        return FONT_BAD_FONT;
    // Glyph order: arrived rows from the first, columns from the first, empty slots skipped.
    size_t count = 0, bitmapTotal = 0;
    int nrows = fi->lastRow - fi->firstRow + 1;
    // The second pass below must apply the same conditions, or the array sized by count would not
    // match what is stored.
    for (int r = 0; r < nrows && r < fi->rows; r++) {
        if (!f->rows[r].arrived)
            continue;
        for (int c = fi->firstCol; c < fi->firstCol + fi->cols && c < 256; c++) {
            const GlyphRec *g = f->rows[r].glyph[c];
            if (g) {
                count++;
                bitmapTotal += rowBytes(g->m) * glyphRows(g->m);
            }
        }
    }
    if (count == 0)
        return FONT_BAD_FONT;
    // 0xFFFF stands for "no glyph" in the encodings, so the highest glyph number may be 0xFFFE.
    if (count > 0xFFFF)
        return FONT_BAD_NAME;
    const GlyphRec **glyphs = (const GlyphRec **)malloc(count * sizeof *glyphs);
    if (!glyphs)
        return FONT_BAD_ALLOC;
    size_t k = 0;
    for (int r = 0; r < nrows && r < fi->rows; r++) {
        if (!f->rows[r].arrived)
            continue;
        for (int c = fi->firstCol; c < fi->firstCol + fi->cols && c < 256; c++)
            if (f->rows[r].glyph[c])
                glyphs[k++] = f->rows[r].glyph[c];
    }

    size_t n = (size_t)fi->propCount;
    size_t S = bitmapTotal;
    // These must agree with the puts below. For two properties, 8 bytes of header and 18 of
    // entries are padded to 28, then come 4 for the pool size and the pool itself.
    size_t sizes[PCF_TABLES] = {
        ((9 * n + 11) & ~(size_t)3) + (((size_t)fi->poolSize + 3) & ~(size_t)3) + 4,
        12 * count + 8,
        (S + 4 * count + 27) & ~(size_t)3,
        (2 * (size_t)fi->rows * (size_t)fi->cols + 17) & ~(size_t)3,
        PCF_ACCEL_SIZE,
    };
    const uint32_t types[PCF_TABLES] = {PCF_PROPERTIES, PCF_METRICS, PCF_BITMAPS,
                                        PCF_BDF_ENCODINGS, PCF_BDF_ACCELERATORS};
    size_t offsets[PCF_TABLES];
    // Magic and table count take 8 bytes and each directory entry 16, so the first table starts at
    // 88.
    offsets[0] = 8 + 16 * PCF_TABLES;
    for (int i = 1; i < (int)PCF_TABLES; i++)
        offsets[i] = offsets[i - 1] + sizes[i - 1];
    // The last table contributes only the bytes put for it: 4 format, 8 flags, 12 for three words
    // and 24 for two metrics.
    size_t total = offsets[PCF_TABLES - 1] + PCF_ACCEL_WRITTEN;
    if (total > 0x7FFFFFFF) {
        free(glyphs);
        return FONT_BAD_NAME;
    }
    Out o = {fd, (uint8_t *)malloc(OUT_BUFFER), 0, 0, total, 0};
    if (!o.buf) {
        free(glyphs);
        return FONT_BAD_ALLOC;
    }
    putU32(&o, PCF_MAGIC);
    putU32(&o, PCF_TABLES);
    for (int i = 0; i < (int)PCF_TABLES; i++) {
        putU32(&o, types[i]);
        putU32(&o, PCF_FORMAT);
        putU32(&o, (uint32_t)sizes[i]);
        putU32(&o, (uint32_t)offsets[i]);
    }
    // A failed seek does not stop the later puts; it only makes the final result an error, which
    // keeps a single cleanup path.
    int ok = 1;

    // Properties: the pool's strings are written one by one, unpadded.
    ok = ok && seekTo(&o, offsets[0]);
    putU32(&o, PCF_FORMAT);
    putU32(&o, (uint32_t)n);
    for (size_t i = 0; i < n; i++) {
        putU32(&o, (uint32_t)f->props[i].name);
        putU8(&o, (uint32_t)f->props[i].isString);
        putU32(&o, (uint32_t)f->props[i].value);
    }
    // Each entry is 9 bytes, and 9n leaves the same remainder by 4 as n, so n alone gives the
    // padding.
    for (size_t i = 0; i < ((4 - n % 4) % 4); i++)
        putU8(&o, 0);
    putU32(&o, (uint32_t)fi->poolSize);
    // Name then value, property by property, is the order makeFont filled the pool in. Any other
    // order would break the offsets written above.
    for (size_t i = 0; i < n; i++) {
        const char *s = f->pool + f->props[i].name;
        for (size_t j = 0; j <= strlen(s); j++)
            putU8(&o, (uint8_t)s[j]);
        if (f->props[i].isString) {
            s = f->pool + f->props[i].value;
            for (size_t j = 0; j <= strlen(s); j++)
                putU8(&o, (uint8_t)s[j]);
        }
    }

    ok = ok && seekTo(&o, offsets[1]);
    putU32(&o, PCF_FORMAT);
    putU32(&o, (uint32_t)count);
    for (size_t i = 0; i < count; i++)
        putMetrics(&o, glyphs[i]->m);

    ok = ok && seekTo(&o, offsets[2]);
    putU32(&o, PCF_FORMAT);
    putU32(&o, (uint32_t)count);
    uint32_t at = 0;
    for (size_t i = 0; i < count; i++) {
        putU32(&o, at);
        at += (uint32_t)(rowBytes(glyphs[i]->m) * glyphRows(glyphs[i]->m));
    }
    // Readers choose among these four sizes by the low two bits of the format, here 1, so the
    // second must be the real size.
    putU32(&o, (uint32_t)S);
    putU32(&o, (uint32_t)S);
    putU32(&o, (uint32_t)(2 * S));
    putU32(&o, (uint32_t)(4 * S));
    for (size_t i = 0; i < count; i++)
        putBytes(&o, glyphs[i]->bits, rowBytes(glyphs[i]->m) * glyphRows(glyphs[i]->m));

    // Encodings: the glyph-number search only moves forward through the glyph order.
    ok = ok && seekTo(&o, offsets[3]);
    putU32(&o, PCF_FORMAT);
    putU16(&o, fi->firstCol);
    putU16(&o, fi->lastCol);
    putU16(&o, fi->firstRow);
    putU16(&o, fi->lastRow);
    putU16(&o, fi->defaultChar);
    // Relies on glyph codes ascending. With glyphs 0x41 and 0x43, code 0x42 meets 0x43, stops and
    // gets 0xFFFF; next stays put, so 0x43 is then found at once.
    size_t next = 0;
    for (int r = 0; r < fi->rows; r++) {
        for (int c = 0; c < fi->cols; c++) {
            uint32_t code = (uint32_t)(fi->firstRow + r) << 8 | (uint32_t)(fi->firstCol + c);
            uint32_t number = 0xFFFF;
            for (size_t j = next; j < count; j++) {
                if (glyphs[j]->code == code) {
                    number = (uint32_t)j;
                    next = j + 1;
                    break;
                }
                if (glyphs[j]->code > code)
                    break;
            }
            putU16(&o, number);
        }
    }

    ok = ok && seekTo(&o, offsets[4]);
    putU32(&o, PCF_FORMAT);
    putU8(&o, 0);  // no overlap
    putU8(&o, 0);  // constant metrics
    putU8(&o, (fi->flags & FONTINFO_SHARED_METRICS) ? 1 : 0);  // terminal font
    putU8(&o, 0);  // constant width
    putU8(&o, 0);  // ink inside
    putU8(&o, 0);  // ink metrics
    putU8(&o, 0);  // left to right
    putU8(&o, 0);
    putU32(&o, (uint32_t)(int32_t)fi->ascent);
    putU32(&o, (uint32_t)(int32_t)fi->descent);
    putU32(&o, 0);
    putMetrics(&o, fi->minBounds);
    putMetrics(&o, fi->maxBounds);
    free(glyphs);
    // Has to come before the result is computed, as this last write can still set over.
    flushOut(&o);
    free(o.buf);
    return ok && !o.over && o.at == o.total ? 0 : FONT_BAD_NAME;
}

int pcfWriteFont(const FontRec *f)
{
    if (!f->path)
        return FONT_BAD_NAME;
    // A face may have the old file mapped: write aside and rename over it (what a killed
    // write left there goes first).
    const char *dir = fontCacheDir();
    size_t n = dir ? strlen(dir) + 1 + FILE_TEMP_NAME_SIZE : 0;
    char *tmp = n ? (char *)malloc(n) : NULL;
    if (!tmp)
        return dir ? FONT_BAD_ALLOC : FONT_BAD_NAME;
    snprintf(tmp, n, "%s/", dir);
    fileTempSweep(AT_FDCWD, tmp);
    char name[FILE_TEMP_NAME_SIZE];
    int fd = fileTempCreate(AT_FDCWD, tmp, name, 0600);
    // tmp held only the directory prefix until now; rename and unlink need the full path.
    if (fd >= 0)
        snprintf(tmp + strlen(tmp), n - strlen(tmp), "%s", name);
    int rc = fd >= 0 ? pcfBuildFont(f, fd) : FONT_BAD_NAME;
    int good = fd >= 0 && !rc;
    if (fd >= 0) {
        // Synced before the rename, so that after a crash the final name does not refer to data
        // that never reached the disk.
        good = good && fsync(fd) == 0;
        // close stands first so that it runs even when good is already 0; otherwise the descriptor
        // would leak.
        good = (close(fd) == 0) && good;
        good = good && rename(tmp, f->path) == 0;
        if (!good)
            unlink(tmp);
    }
    if (!good && (__trace__ & TRACE_ERROR))
        _debug("pcfWriteFont(): %s: %s\n", f->path, strerror(errno));
    free(tmp);
    // rc is 0 when the build succeeded but the sync, close or rename failed, hence the fallback.
    return good ? 0 : rc ? rc : FONT_BAD_NAME;
}
