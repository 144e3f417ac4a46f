// Buffered bit and byte streams of the sdc coder. A Bitstream reads (or
// writes) single bits, most significant bit of each byte first; a Datastream
// writes (or reads) bytes and 16/32-bit values in a chosen byte order. Each
// holds a 64 KiB buffer and talks to its owner through one callback.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum { STREAM_BUFFER_SIZE = 65536 };

// Reading: fill up to count bytes, return how many (0 end, negative error).
// Writing: hand over count bytes, return 0 on failure.
typedef int (*StreamCallback)(void *owner, uint8_t *bytes, int count);

struct Bitstream {
    void *owner;
    StreamCallback callback;
    int end;       // a refill delivered nothing
    int error;     // negative refill result, else 0
    int fill;      // bytes delivered by the last refill (reading)
    int count;     // read position (reading) or bytes buffered (writing)
    unsigned cur;  // byte being read or assembled
    unsigned mask; // next bit of cur: 0x80 first, 0 when used up
    uint8_t buffer[STREAM_BUFFER_SIZE];
};

struct Datastream {
    void *owner;
    StreamCallback callback;
    int end;
    int error;
    int swap;      // 1: multi-byte values byte-reversed
    int count;     // bytes buffered (writing) or delivered (reading)
    int rpos;      // read position (reading)
    uint8_t buffer[STREAM_BUFFER_SIZE];
};

Bitstream *BitstreamNew(StreamCallback callback, void *owner);
void BitstreamDelete(Bitstream *bs);

// Reading.
int bsTakeByte(Bitstream *bs);  // internal step, exposed for the raw copier
static inline int bsGetBit(Bitstream *bs) {
    if (bs->mask == 0 || bs->fill == 0) {
        if (bs->end || bs->error || !bsTakeByte(bs)) return 0;
    }
    int bit = (bs->cur & bs->mask) != 0;
    bs->mask >>= 1;
    return bit;
}
int bsGetByte(Bitstream *bs);   // skips the unread bits of the current byte
void bsGetAlign(Bitstream *bs);
// Copies n whole bytes, starting at the next byte boundary, to the sink
// (a writing Datastream); 1 when all n were copied.
int bsCopyBytes(Bitstream *bs, Datastream *sink, uint64_t n);
void bsReset(Bitstream *bs);

// Writing (the encoder's half).
int bsPutBit(Bitstream *bs, int bit);
int bsPutByte(Bitstream *bs, unsigned value);
int bsPutAlign(Bitstream *bs);
int bsPutFlush(Bitstream *bs);

Datastream *DatastreamNew(int swap, StreamCallback callback, void *owner);
void DatastreamDelete(Datastream *ds);

// Writing.
int dsWrite(Datastream *ds, const void *data, size_t count);
int dsPut8(Datastream *ds, uint32_t v);
int dsPut16(Datastream *ds, uint32_t v);
int dsPut32(Datastream *ds, uint32_t v);
int dsFlush(Datastream *ds);
void dsReset(Datastream *ds);

// Reading (the encoder's half).
int dsRead(Datastream *ds, void *dst, int count);
uint32_t dsGet8(Datastream *ds);
uint32_t dsGet16(Datastream *ds);
uint32_t dsGet32(Datastream *ds);
