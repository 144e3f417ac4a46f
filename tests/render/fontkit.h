// Test helpers for the font tests: a font read from a real PCF file with FreeType, sent
// through the font handlers in LeanX requests of a chosen form, and the cached file read
// back with FreeType.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BDF_H
#include <zlib.h>

#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "extensions/font.h"

namespace fontkit {

// One character as both sides of a comparison hold it, so a glyph read from the PCF and one read
// back from the cached file can be compared field by field and byte by byte.
struct Glyph {
    FontMetrics m;
    std::vector<uint8_t> bits;  // wire form: rows of ceil((right - left) / 8) bytes
};

// A code is row << 8 | column, so row 0x30, column 0x21 is key 0x3021. The column range and the
// bounds cover just the glyphs that were found, while the row range is what the caller asked for.
struct Source {
    std::string name;
    int firstRow = 0, lastRow = 0, firstCol = 0, lastCol = 0;
    int defaultChar = 0, ascent = 0, descent = 0;
    FontMetrics minB{}, maxB{};
    std::map<uint32_t, Glyph> glyphs;  // by code
};

// Low byte first: 0x1234 goes out as 34 12. Negative values keep their two's complement bits, so
// -2 becomes FE FF.
inline void put16(std::vector<uint8_t> &v, int x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
inline void put32(std::vector<uint8_t> &v, uint32_t x) {
    put16(v, int(x & 0xFFFF));
    put16(v, int(x >> 16));
}

// The glyph as FreeType shows it: metrics in X terms and the bitmap in wire form.
inline Glyph fromSlot(FT_GlyphSlot s) {
    Glyph g;
    int w = int(s->bitmap.width), h = int(s->bitmap.rows);
    g.m.left = int16_t(s->bitmap_left);
    g.m.right = int16_t(s->bitmap_left + w);
    // FreeType gives the advance in 26.6 fixed point, so the shift drops the 64ths: 512 becomes 8
    // pixels.
    g.m.width = int16_t(s->advance.x >> 6);
    g.m.ascent = int16_t(s->bitmap_top);
    // Rows below the baseline: a bitmap of 12 rows whose top is 10 above the baseline has descent
    // 2.
    g.m.descent = int16_t(h - s->bitmap_top);
    int rb = (w + 7) / 8;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < rb; x++) {
            // Rows are stepped by the pitch because FreeType may pad them beyond the rb bytes kept
            // here.
            uint8_t b = s->bitmap.buffer[y * s->bitmap.pitch + x];
            // Clears the padding bits after the last pixel, so that bitmaps compare equal whatever
            // the padding held. With w = 10 two pixels fall in the last byte and the mask is 0xC0.
            if (x == rb - 1 && (w & 7)) b &= uint8_t(0xFF << (8 - (w & 7)));
            g.bits.push_back(b);
        }
    return g;
}

// Returns null if the file can't be opened or has no bitmap size to select. Otherwise the caller
// owns the face and must release it with FT_Done_Face.
inline FT_Face openFace(FT_Library lib, const std::string &path) {
    FT_Face face = nullptr;
    if (FT_New_Face(lib, path.c_str(), 0, &face)) return nullptr;
    // Size 0 must be selected before the size metrics or glyphs are read.
    if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0)) {
        FT_Done_Face(face);
        return nullptr;
    }
    // FreeType picks a Unicode charmap by itself where it can; this takes the first charmap of the
    // file instead, so later code lookups go through that one.
    if (face->num_charmaps > 0) FT_Set_Charmap(face, face->charmaps[0]);
    return face;
}

// Reads rows firstRow..lastRow of a PCF file; the font is given the name `name`.
inline bool readPcf(FT_Library lib, const std::string &path, const std::string &name, int firstRow,
                    int lastRow, Source *out) {
    FT_Face face = openFace(lib, path);
    if (!face) return false;
    Source s;
    s.name = name;
    s.firstRow = firstRow;
    s.lastRow = lastRow;
    // Starts as an inverted range, so the first glyph found sets both ends through min and max.
    s.firstCol = 255;
    s.lastCol = 0;
    s.ascent = int(face->size->metrics.ascender >> 6);
    // The descender is negative below the baseline and is negated before the shift: -128 gives 2.
    s.descent = int(-face->size->metrics.descender >> 6);
    bool first = true;
    for (int row = firstRow; row <= lastRow; row++)
        for (int col = 0; col < 256; col++) {
            uint32_t code = uint32_t(row << 8 | col);
            FT_UInt idx = FT_Get_Char_Index(face, code);
            // Index 0 means the font has no glyph for this code. Such codes, and glyphs that fail
            // to load, stay out of the map and so leave gaps in a row.
            if (!idx || FT_Load_Glyph(face, idx, FT_LOAD_MONOCHROME)) continue;
            Glyph g = fromSlot(face->glyph);
            if (g.m.right - g.m.left <= 0 || g.m.ascent + g.m.descent <= 0) g.bits.clear();
            s.glyphs[code] = g;
            s.firstCol = std::min(s.firstCol, col);
            s.lastCol = std::max(s.lastCol, col);
            // Walks the metrics as an array, which needs left to be followed directly by right,
            // width, ascent and descent, all int16_t.
            const int16_t *v = &g.m.left;
            int16_t *mn = &s.minB.left, *mx = &s.maxB.left;
            // Each metric gets its own minimum and maximum, so the bounds need not match any
            // single glyph. The first glyph seeds them, since starting from zero would distort a
            // range that excludes zero.
            for (int i = 0; i < 5; i++) {
                mn[i] = first ? v[i] : std::min(mn[i], v[i]);
                mx[i] = first ? v[i] : std::max(mx[i], v[i]);
            }
            first = false;
        }
    FT_Done_Face(face);
    // Column 0x20 of the first row if it exists, otherwise 0.
    s.defaultChar = s.glyphs.count(uint32_t(firstRow << 8 | 0x20)) ? (firstRow << 8 | 0x20) : 0;
    *out = s;
    return !s.glyphs.empty();
}

// How the font travels.
struct Form {
    int metrics = 16;        // 16, 8 or 0 (shared)
    bool zlib = false;
    int chunk = 256;         // columns a chunk at most
    int skipRow = -1;        // a row never sent
    bool dontKeep = false;
};

struct Request {
    int opcode;
    std::vector<uint8_t> payload;
};

// The name follows seven fixed bytes with no length or terminator, so the end of the payload marks
// its end.
inline std::vector<uint8_t> createFont(uint32_t id, const Source &s, bool dontKeep) {
    std::vector<uint8_t> p;
    put32(p, id);
    p.push_back(uint8_t(s.firstRow));
    p.push_back(uint8_t(s.lastRow));
    p.push_back(dontKeep ? 0x40 : 0);
    p.insert(p.end(), s.name.begin(), s.name.end());
    return p;
}

inline std::vector<uint8_t> addFontInfo(uint32_t id, const Source &s) {
    std::vector<uint8_t> p;
    put32(p, id);
    p.push_back(uint8_t(s.firstCol));
    p.push_back(uint8_t(s.lastCol));
    put16(p, s.defaultChar);
    put16(p, s.ascent);
    put16(p, s.descent);
    // The maximum bounds go before the minimum ones.
    for (const FontMetrics *m : {&s.maxB, &s.minB}) {
        put16(p, m->left);
        put16(p, m->right);
        put16(p, m->width);
        put16(p, m->ascent);
        put16(p, m->descent);
    }
    return p;
}

// True if all five metrics survive the cast to a signed byte; 128 would turn into -128.
inline bool fits8(const FontMetrics &m) {
    const int16_t *v = &m.left;
    for (int i = 0; i < 5; i++)
        if (v[i] < -128 || v[i] > 127) return false;
    return true;
}

inline bool sameMetrics(const FontMetrics &a, const FontMetrics &b) {
    return a.left == b.left && a.right == b.right && a.width == b.width && a.ascent == b.ascent &&
           a.descent == b.descent;
}

// One AddCharsInfo payload for consecutive present columns c1..c2 of a row.
inline std::vector<uint8_t> addCharsInfo(uint32_t id, const Source &s, int row, int c1, int c2,
                                         int metrics, bool zlib, bool last) {
    // Bitmaps are gathered apart from the metrics because they follow the metrics of all columns,
    // and only they are compressed.
    std::vector<uint8_t> p, bits;
    put32(p, id);
    p.push_back(uint8_t(row));
    p.push_back(uint8_t(c1));
    p.push_back(uint8_t(c2));
    // This is byte 7 of the payload, which sendFont relies on. Compressed 8-bit metrics in the
    // last chunk give 0x02 | 0x04 | 0x80 = 0x86.
    int flags = (metrics == 0 ? 0x10 : metrics == 8 ? 0x02 : 0) | (zlib ? 0x04 : 0) | (last ? 0x80 : 0);
    p.push_back(uint8_t(flags));
    for (int c = c1; c <= c2; c++) {
        const Glyph &g = s.glyphs.at(uint32_t(row << 8 | c));
        // With shared metrics only those of c1 are written, in 16-bit form, so the caller must
        // pass a run of columns whose metrics are equal.
        if (metrics != 0 || c == c1) {
            const int16_t *v = &g.m.left;
            for (int i = 0; i < 5; i++) {
                if (metrics == 8) p.push_back(uint8_t(int8_t(v[i])));
                else put16(p, v[i]);
            }
        }
        bits.insert(bits.end(), g.bits.begin(), g.bits.end());
    }
    if (zlib) {
        // compress2 takes the buffer size in n and puts the real length there, hence the resize
        // afterwards.
        uLongf n = compressBound(uLong(bits.size()));
        std::vector<uint8_t> z(n);
        compress2(z.data(), &n, bits.data(), uLong(bits.size()), 6);
        z.resize(n);
        bits = z;
    }
    p.insert(p.end(), bits.begin(), bits.end());
    return p;
}

// The whole font as requests: CreateFont, AddFontInfo, then the rows' chunks, the last
// marked. Shared metrics split the chunks where the metrics change.
inline std::vector<Request> sendFont(uint32_t id, const Source &s, const Form &f) {
    std::vector<Request> out;
    out.push_back({80, createFont(id, s, f.dontKeep)});
    out.push_back({81, addFontInfo(id, s)});
    std::vector<std::vector<uint8_t>> chunks;
    for (int row = s.firstRow; row <= s.lastRow; row++) {
        // The font info sent earlier still counts the skipped row in its row range and bounds.
        if (row == f.skipRow) continue;
        int c = 0;
        while (c < 256) {
            if (!s.glyphs.count(uint32_t(row << 8 | c))) { c++; continue; }
            int c2 = c;
            const FontMetrics &m0 = s.glyphs.at(uint32_t(row << 8 | c)).m;
            // A run whose first glyph doesn't fit in bytes is sent with 16-bit metrics, and later
            // glyphs join it even if they would fit.
            int metrics = f.metrics == 8 && !fits8(m0) ? 16 : f.metrics;
            // A run ends at a missing column, at the end of the row or at the chunk limit: with a
            // limit of 4, a run from column 10 reaches at most 13.
            while (c2 + 1 < 256 && c2 + 1 - c < f.chunk && s.glyphs.count(uint32_t(row << 8 | (c2 + 1)))) {
                const FontMetrics &m = s.glyphs.at(uint32_t(row << 8 | (c2 + 1))).m;
                if (metrics == 0 && !sameMetrics(m, m0)) break;
                if (metrics == 8 && !fits8(m)) break;
                c2++;
            }
            chunks.push_back(addCharsInfo(id, s, row, c, c2, metrics, f.zlib, false));
            c = c2 + 1;
        }
    }
    // Which chunk is last is known only now, so the flag is set in the finished payload.
    if (!chunks.empty()) chunks.back()[7] |= 0x80;
    for (auto &c : chunks) out.push_back({82, c});
    return out;
}

// Gives an empty string if the property is missing, isn't an atom or has no text. The result is a
// copy, so it outlives the face.
inline std::string bdfString(FT_Face face, const char *prop) {
    BDF_PropertyRec p;
    if (FT_Get_BDF_Property(face, prop, &p) || p.type != BDF_PROPERTY_TYPE_ATOM || !p.u.atom) return "";
    return p.u.atom;
}

// Gives -1 if the property is missing, which a stored -1 would also give.
inline long bdfInteger(FT_Face face, const char *prop) {
    BDF_PropertyRec p;
    if (FT_Get_BDF_Property(face, prop, &p)) return -1;
    return p.type == BDF_PROPERTY_TYPE_INTEGER ? long(p.u.integer) : long(p.u.cardinal);
}

// The font as the simulated proxy's script gives it (tvmpeer.font).
inline std::string json(uint32_t id, const Source &s) {
    auto m = [](const FontMetrics &x) {
        return "[" + std::to_string(x.left) + ", " + std::to_string(x.right) + ", " + std::to_string(x.width) + ", " +
               std::to_string(x.ascent) + ", " + std::to_string(x.descent) + "]";
    };
    std::string out = "{\"id\": " + std::to_string(id) + ", \"name\": \"" + s.name + "\", \"rows\": [" +
                      std::to_string(s.firstRow) + ", " + std::to_string(s.lastRow) + "], \"cols\": [" +
                      std::to_string(s.firstCol) + ", " + std::to_string(s.lastCol) + "], \"default\": " +
                      std::to_string(s.defaultChar) + ", \"ascent\": " + std::to_string(s.ascent) +
                      ", \"descent\": " + std::to_string(s.descent) + ", \"min\": " + m(s.minB) +
                      ", \"max\": " + m(s.maxB) + ", \"glyphs\": [";
    bool first = true;
    for (const auto &[code, g] : s.glyphs) {
        std::string hex;
        // Two hex digits and the terminator.
        char h[3];
        for (uint8_t b : g.bits) {
            snprintf(h, sizeof h, "%02x", b);
            hex += h;
        }
        std::string gm = m(g.m);
        // The brackets from m are cut off so the five metrics sit directly in the glyph's array:
        // code, metrics, then the bitmap as hex, which is an empty string for a blank glyph.
        out += std::string(first ? "" : ", ") + "[" + std::to_string(code) + ", " + gm.substr(1, gm.size() - 2) +
               ", \"" + hex + "\"]";
        first = false;
    }
    return out + "]}";
}

}  // namespace fontkit
