// A canned QueryPictFormats reply for tests and fuzz targets: a1, a8 (twice: the later one
// must win), x8r8g8b8 and b8g8r8 at depth 24, a8r8g8b8, a format with a colormap (skipped)
// and one screen whose depth-8 visual 0x23 has an indexed format.
#pragma once

#include <stdint.h>

#include <vector>

#include "foundation/pack.h"

namespace pictformats {

enum : uint32_t {
    A1 = 0x31, A8_FIRST = 0x32, X24 = 0x33, ARGB32 = 0x34, BGR24 = 0x35, A8 = 0x36, MAPPED = 0x37,
    INDEXED8 = 0x38,
};

inline void format(std::vector<uint8_t> &b, uint32_t id, int type, int depth, const int sm[8], uint32_t cmap)
{
    uint8_t e[28] = {0}, *p = putCARD32(e, id);
    p = putCARD8(p, (uint32_t)type);
    p = putCARD8(p, (uint32_t)depth);
    p += 2;
    for (int i = 0; i < 8; i++)
        p = putCARD16(p, (uint32_t)sm[i]);
    putCARD32(p, cmap);
    b.insert(b.end(), e, e + 28);
}

inline std::vector<uint8_t> reply()
{
    std::vector<uint8_t> b(32, 0);
    // red shift, mask, green shift, mask, blue shift, mask, alpha shift, mask
    static const int a1[8] = {0, 0, 0, 0, 0, 0, 0, 1}, a8[8] = {0, 0, 0, 0, 0, 0, 0, 255};
    static const int x24[8] = {16, 255, 8, 255, 0, 255, 0, 0}, bgr[8] = {0, 255, 8, 255, 16, 255, 0, 0};
    static const int argb[8] = {16, 255, 8, 255, 0, 255, 24, 255}, none[8] = {0};
    format(b, A1, 1, 1, a1, 0);
    format(b, A8_FIRST, 1, 8, a8, 0);
    format(b, X24, 1, 24, x24, 0);
    format(b, ARGB32, 1, 32, argb, 0);
    format(b, BGR24, 1, 24, bgr, 0);
    format(b, A8, 1, 8, a8, 0);
    format(b, MAPPED, 0, 8, none, 0x20);
    uint8_t s[32] = {0}, *p = putCARD32(s, 1);  // one depth
    p = putCARD32(p, X24);
    p = putCARD8(p, 8);
    p = putCARD8(p, 0);
    p = putCARD16(p, 1);
    p += 4;
    p = putCARD32(p, 0x23);
    putCARD32(p, INDEXED8);
    b.insert(b.end(), s, s + 24);
    b[0] = 1;
    putCARD32(&b[4], (uint32_t)(b.size() - 32) / 4);
    putCARD32(&b[8], 7);
    putCARD32(&b[12], 1);
    putCARD32(&b[16], 1);
    return b;
}

}  // namespace pictformats
