/*
 * Moves bits and bytes between a caller and a callback through one fixed buffer per stream. A
 * reader refills once its position reaches the delivered amount; a writer hands the buffer over
 * once count reaches STREAM_BUFFER_SIZE. Both directions use the same fields with different
 * meanings, so a stream needs a reset before it changes direction. The Delete functions only free,
 * so a writer must call bsPutFlush or dsFlush first or lose what is still buffered. bsCopyBytes
 * joins the two types, passing whole bytes from a bit reader to a byte writer.
 */
#include "link/bitstream.h"

#include <stdlib.h>
#include <string.h>

Bitstream *BitstreamNew(StreamCallback callback, void *owner) {
    Bitstream *bs = (Bitstream *)calloc(1, sizeof(Bitstream));
    if (!bs) return NULL;
    bs->owner = owner;
    bs->callback = callback;
    // The writer's start state. A reader still fetches first, because bsGetBit also tests fill for
    // 0.
    bs->mask = 0x80;
    return bs;
}

void BitstreamDelete(Bitstream *bs) { free(bs); }

int bsTakeByte(Bitstream *bs) {
    bs->mask = 0x80;
    bs->cur = 0;
    if (bs->count >= bs->fill) {
        int r = bs->callback ? bs->callback(bs->owner, bs->buffer, STREAM_BUFFER_SIZE) : 0;
        if (r <= 0) {
            if (r == 0) bs->end = 1;
            else bs->error = r;
            // With fill at 0, bsGetBit takes its fetch branch each time and stops at end or error,
            // so reads past the end give 0 bits.
            bs->fill = bs->count = 0;
            return 0;
        }
        // A callback that reports more than it was offered must not push count past the buffer.
        bs->fill = r > STREAM_BUFFER_SIZE ? STREAM_BUFFER_SIZE : r;
        bs->count = 0;
    }
    bs->cur = bs->buffer[bs->count++];
    return 1;
}

int bsGetByte(Bitstream *bs) {
    if (bs->end || bs->error || !bsTakeByte(bs)) return 0;
    // Marks the byte as used up, so the next bsGetBit fetches a new one.
    bs->mask = 0;
    return (int)bs->cur;
}

void bsGetAlign(Bitstream *bs) {
    if (bs->mask != 0x80 && !bs->end && !bs->error) bsTakeByte(bs);
}

int bsCopyBytes(Bitstream *bs, Datastream *sink, uint64_t n) {
    while (n > 0) {
        if (bs->end || bs->error || !bsTakeByte(bs)) return 0;
        // The byte just taken and the rest of the buffer go in one piece.
        int from = bs->count - 1;
        // With fill 100, count 11 after the take and n 200, from is 10 and 90 bytes go out; the
        // remaining 110 wait for the refill.
        uint64_t avail = (uint64_t)(bs->fill - from);
        int take = (int)(avail < n ? avail : n);
        if (!dsWrite(sink, bs->buffer + from, (size_t)take)) return 0;
        bs->count = from + take;
        // Leaves the state that bsGetByte would leave after the last copied byte.
        bs->cur = bs->buffer[bs->count - 1];
        bs->mask = 0;
        n -= (uint64_t)take;
    }
    return 1;
}

void bsReset(Bitstream *bs) {
    bs->end = bs->error = 0;
    bs->fill = bs->count = 0;
    bs->cur = 0;
    bs->mask = 0x80;
}

static int bsEmit(Bitstream *bs) {
    bs->buffer[bs->count++] = (uint8_t)bs->cur;
    bs->mask = 0x80;
    bs->cur = 0;
    if (bs->count == STREAM_BUFFER_SIZE) {
        int ok = bs->callback && bs->callback(bs->owner, bs->buffer, bs->count) != 0;
        // Emptied even when the hand-over failed, so count stays a valid index for the next byte.
        bs->count = 0;
        return ok;
    }
    return 1;
}

int bsPutBit(Bitstream *bs, int bit) {
    if (bit) bs->cur |= bs->mask;
    bs->mask >>= 1;
    return bs->mask ? 1 : bsEmit(bs);
}

int bsPutByte(Bitstream *bs, unsigned value) {
    // A partly filled byte goes out first, its unset low bits 0: bits 1, 0, 1 become 0xA0.
    if (bs->mask != 0x80 && !bsEmit(bs)) return 0;
    bs->cur = value & 0xFF;
    return bsEmit(bs);
}

int bsPutAlign(Bitstream *bs) { return bs->mask != 0x80 ? bsEmit(bs) : 1; }

int bsPutFlush(Bitstream *bs) {
    if (!bsEmit(bs)) return 0;
    if (bs->count == 0) return 1;
    int ok = bs->callback && bs->callback(bs->owner, bs->buffer, bs->count) != 0;
    bs->count = 0;
    return ok;
}

Datastream *DatastreamNew(int swap, StreamCallback callback, void *owner) {
    Datastream *ds = (Datastream *)calloc(1, sizeof(Datastream));
    if (!ds) return NULL;
    ds->swap = swap ? 1 : 0;
    ds->callback = callback;
    ds->owner = owner;
    return ds;
}

void DatastreamDelete(Datastream *ds) { free(ds); }

int dsWrite(Datastream *ds, const void *data, size_t count) {
    if (!data) return 1;
    const uint8_t *p = (const uint8_t *)data;
    while (count > 0) {
        // Room is at least 1 here, since a full buffer is emptied at once; the loop therefore
        // always advances.
        size_t room = (size_t)(STREAM_BUFFER_SIZE - ds->count);
        size_t take = count < room ? count : room;
        memcpy(ds->buffer + ds->count, p, take);
        ds->count += (int)take;
        p += take;
        count -= take;
        if (ds->count == STREAM_BUFFER_SIZE) {
            int ok = ds->callback && ds->callback(ds->owner, ds->buffer, ds->count) != 0;
            ds->count = 0;
            if (!ok) return 0;
        }
    }
    return ds->callback != NULL;
}

static int dsPutN(Datastream *ds, uint32_t v, int n) {
    uint8_t b[4];
    // For v 0x1234 and n 2 the bytes are 34 12, or 12 34 with swap set.
    for (int i = 0; i < n; i++) b[ds->swap ? n - 1 - i : i] = (uint8_t)(v >> (8 * i));
    // The comparison is strict: a value that exactly fills the buffer must go through dsWrite,
    // which hands it over.
    if (ds->count + n < STREAM_BUFFER_SIZE) {  // the common case, no hand-over due
        memcpy(ds->buffer + ds->count, b, (size_t)n);
        ds->count += n;
        return ds->callback != NULL;
    }
    return dsWrite(ds, b, (size_t)n);
}

int dsPut8(Datastream *ds, uint32_t v) { return dsPutN(ds, v, 1); }
int dsPut16(Datastream *ds, uint32_t v) { return dsPutN(ds, v, 2); }
int dsPut32(Datastream *ds, uint32_t v) { return dsPutN(ds, v, 4); }

int dsFlush(Datastream *ds) {
    if (ds->count == 0) return 1;
    int ok = ds->callback && ds->callback(ds->owner, ds->buffer, ds->count) != 0;
    ds->count = 0;
    return ok;
}

void dsReset(Datastream *ds) { ds->end = ds->error = ds->count = ds->rpos = 0; }

// Returns count or 0, never a partial length; bytes copied before a failure stay in dst.
int dsRead(Datastream *ds, void *dst, int count) {
    if (!dst || count <= 0) return 0;
    uint8_t *p = (uint8_t *)dst;
    int want = count;
    while (want > 0) {
        if (ds->rpos >= ds->count) {
            int r = ds->callback ? ds->callback(ds->owner, ds->buffer, STREAM_BUFFER_SIZE) : 0;
            ds->rpos = ds->count = 0;
            if (r <= 0) {
                if (r == 0) ds->end = 1;
                else ds->error = r;
                return 0;
            }
            ds->count = r > STREAM_BUFFER_SIZE ? STREAM_BUFFER_SIZE : r;
        }
        int take = ds->count - ds->rpos;
        if (take > want) take = want;
        memcpy(p, ds->buffer + ds->rpos, (size_t)take);
        ds->rpos += take;
        p += take;
        want -= take;
    }
    return count;
}

static uint32_t dsGetN(Datastream *ds, int n) {
    uint8_t b[4];
    // A failed read also gives 0, so only end and error tell it from a stored 0.
    if (!dsRead(ds, b, n)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint32_t)b[ds->swap ? n - 1 - i : i] << (8 * i);
    return v;
}

uint32_t dsGet8(Datastream *ds) { return dsGetN(ds, 1); }
uint32_t dsGet16(Datastream *ds) { return dsGetN(ds, 2); }
uint32_t dsGet32(Datastream *ds) { return dsGetN(ds, 4); }
