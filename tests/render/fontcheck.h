// The cached file read back with FreeType against the font it was sent from.
#pragma once

#include <gtest/gtest.h>

#include "render/fontkit.h"

namespace fontkit {

// Every glyph of the source (rows not skipped) equal in the file, the rest missing.
inline void expectSameFont(FT_Library lib, const std::string &path, const Source &s, int skipRow) {
    FT_Face face = fontkit::openFace(lib, path);
    ASSERT_NE(face, nullptr) << path;
    EXPECT_EQ(face->size->metrics.ascender >> 6, s.ascent);
    EXPECT_EQ(-face->size->metrics.descender >> 6, s.descent);
    int checked = 0;
    for (const auto &[code, g] : s.glyphs) {
        FT_UInt idx = FT_Get_Char_Index(face, code);
        if (int(code >> 8) == skipRow) {
            EXPECT_EQ(idx, 0u) << std::hex << code;
            continue;
        }
        ASSERT_NE(idx, 0u) << std::hex << code;
        ASSERT_EQ(FT_Load_Glyph(face, idx, FT_LOAD_MONOCHROME), 0);
        fontkit::Glyph back = fontkit::fromSlot(face->glyph);
        if (g.bits.empty()) back.bits.clear();
        EXPECT_TRUE(fontkit::sameMetrics(back.m, g.m) || g.bits.empty()) << std::hex << code;
        EXPECT_EQ(back.m.width, g.m.width) << std::hex << code;
        EXPECT_EQ(back.bits, g.bits) << std::hex << code;
        checked++;
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(fontkit::bdfString(face, "FONT"), s.name);
    EXPECT_EQ(fontkit::bdfInteger(face, "PIXEL_SIZE"), s.ascent + s.descent);
    FT_Done_Face(face);
}

}  // namespace fontkit
