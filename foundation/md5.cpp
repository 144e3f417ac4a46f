/*
 * Computes a 128-bit MD5 digest from data that arrives in pieces of any length. The state holds
 * four chaining words, a 64-bit count of message bits and a buffer for a block not yet full. Call
 * md5_init first, then md5_append as often as needed, then md5_finish, which pads through
 * md5_append itself. The state must be initialised again before it serves another message.
 */
#include "foundation/md5.h"

#include <cstring>

namespace {

// floor(|sin(i + 1)| * 2^32)
static const uint32_t kMd5Sine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE,
    0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE,
    0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA,
    0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED,
    0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C,
    0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05,
    0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039,
    0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1,
    0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

const uint8_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// n must stay within 1 to 31, since a shift by 32 is undefined; the kShift entries run from 4 to
// 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void md5_block(uint32_t abcd[4], const uint8_t *p) {
    uint32_t x[16];
    // Words are assembled byte by byte as little-endian, so neither host byte order nor the
    // alignment of p matters.
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)p[4 * i] | ((uint32_t)p[4 * i + 1] << 8) | ((uint32_t)p[4 * i + 2] << 16) |
               ((uint32_t)p[4 * i + 3] << 24);
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        // Each group of 16 steps reads all 16 words in its own order; step 16, for example, takes
        // word (5 * 16 + 1) & 15 = 1.
        switch (i >> 4) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) & 15; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
        default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kMd5Sine[i] + x[g], kShift[i]);
        a = t;
    }
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

}  // namespace

void md5_init(md5_state_t *st) {
    st->count[0] = st->count[1] = 0;
    st->abcd[0] = 0x67452301;
    st->abcd[1] = 0xefcdab89;
    st->abcd[2] = 0x98badcfe;
    st->abcd[3] = 0x10325476;
}

void md5_append(md5_state_t *st, const uint8_t *data, int len) {
    if (len <= 0 || !data) return;
    // Taken before the count grows: the buffer fill is not stored but derived from the bit count.
    size_t used = (st->count[0] >> 3) & 63;
    uint32_t bits = (uint32_t)len << 3;
    st->count[1] += (uint32_t)len >> 29;
    st->count[0] += bits;
    // A sum smaller than its addend means the low word wrapped, so carry into the high word.
    if (st->count[0] < bits) st->count[1]++;
    size_t left = (size_t)len;
    if (used) {
        size_t take = 64 - used < left ? 64 - used : left;
        memcpy(st->buf + used, data, take);
        data += take;
        left -= take;
        if (used + take < 64) return;
        md5_block(st->abcd, st->buf);
    }
    for (; left >= 64; data += 64, left -= 64) md5_block(st->abcd, data);
    if (left) memcpy(st->buf, data, left);
}

void md5_finish(md5_state_t *st, uint8_t digest[16]) {
    uint8_t len[8];
    // Save the length now, because appending the padding also advances the count.
    for (int i = 0; i < 8; i++) len[i] = (uint8_t)(st->count[i >> 2] >> ((i & 3) * 8));
    static const uint8_t pad[64] = {0x80};
    size_t used = (st->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, at least one byte: 55 used gives 1, 56 used gives 64. The 8
    // length bytes then complete the last block.
    md5_append(st, pad, (int)(((55 - used) & 63) + 1));
    md5_append(st, len, 8);
    for (int i = 0; i < 16; i++) digest[i] = (uint8_t)(st->abcd[i >> 2] >> ((i & 3) * 8));
}
