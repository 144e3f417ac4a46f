// Fonts without a display: fonts sent glyph by glyph through the handlers and cached as
// PCF files that FreeType reads back glyph for glyph, the file layout, the FontIndex's
// moves, hostile glyph data, names that must not become paths, failed and concurrent
// writes, and text after FreeType has ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "dix/display.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "extensions/font.h"
#include "extensions/glxres.h"
#include "extensions/pcf.h"
#include "extensions/text.h"
#include "foundation/buf.h"
#include "foundation/files.h"
#include "foundation/pack.h"
#include "foundation/qrnhash.h"
#include "fuzz/xsink.h"
#include "harness/tmphome.h"
#include "render/fontcheck.h"

using fontkit::Form;
using fontkit::Source;

namespace {

const char kMisc[] = "/usr/share/fonts/X11/misc/";
const uint32_t kClient = 1u << 21;

int run(const fontkit::Request &r) {
    const uint8_t *p = r.payload.data();
    int n = int(r.payload.size());
    switch (r.opcode) {
    case 80: return lxCreateFont(p, n);
    case 81: return lxAddFontInfo(p, n);
    case 82: return lxAddCharsInfo(p, n);
    case 83: return lxOpenFont(p, n);
    case 84: return lxDrawText(p, n);
    }
    return -1;
}

std::vector<std::string> indexOrder() {
    std::vector<std::string> out;
    QrnHashTable *t = fontIndex();
    for (QrnHashNode *n = t ? t->head : nullptr; n; n = n->lnext) out.push_back((const char *)n->key);
    return out;
}

std::vector<std::string> dirFiles(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    for (dirent *e; d && (e = readdir(d));)
        if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")))
            out.push_back(e->d_name);
    if (d) closedir(d);
    return out;
}

// A 24-bit LeanX pixmap's record, registered.
void addPixmapRecord(uint32_t id, int width, int height) {
    DrawableRec *d = (DrawableRec *)calloc(1, sizeof *d);
    d->id = id;
    d->type = 1;
    d->depth = 24;
    d->width = width;
    d->height = height;
    d->local = AddResource(id, RT_PIXMAP, d);
}

class Fonts : public ::testing::Test {
protected:
    void SetUp() override {
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(0x1FFFFF, 0x400000);
        setUnpackSwap(0);
        ASSERT_EQ(fontInitCache(home_.path().c_str()), 1);
        ASSERT_EQ(fontInitFTLibrary(), 0);
        cache_ = std::string(fontCacheDir());
        ASSERT_EQ(FT_Init_FreeType(&lib_), 0);
    }
    void TearDown() override {
        FreeAllResources();
        FT_Done_FreeType(lib_);
    }
    Source read(const std::string &file, const std::string &name, int r1, int r2) {
        Source s;
        EXPECT_TRUE(fontkit::readPcf(lib_, kMisc + file, name, r1, r2, &s)) << file;
        return s;
    }
    int send(uint32_t id, const Source &s, const Form &f) {
        int last = 0;
        for (const auto &r : fontkit::sendFont(id, s, f)) {
            last = run(r);
            if (last) return last;
        }
        return last;
    }
    harness::TempDir home_;
    std::string cache_;
    FT_Library lib_ = nullptr;
};

using fontkit::expectSameFont;

TEST_F(Fonts, SentGlyphByGlyphTheCachedFileEqualsTheSource) {
    struct Case {
        const char *file;
        const char *name;
        int r1, r2;
        Form form;
    } cases[] = {
        {"6x13-ISO8859-2.pcf.gz", "-misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-2", 0, 0, {16, false, 256, -1, false}},
        {"6x13-ISO8859-2.pcf.gz", "-misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-2", 0, 0, {0, true, 256, -1, false}},
        {"6x13-ISO8859-2.pcf.gz", "six-thirteen", 0, 0, {8, false, 17, -1, false}},
        {"cu12.pcf.gz", "-mutt-clearlyu-medium-r-normal--17-120-100-100-p-123-iso10646-1", 0, 1, {8, true, 40, -1, false}},
        {"cu12.pcf.gz", "clearlyu-rows", 0, 1, {16, false, 256, 1, false}},
        {"cu12.pcf.gz", "clearlyu-gone", 0, 1, {16, true, 64, -1, true}},
    };
    uint32_t id = kClient | 0x100;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " metrics " + std::to_string(c.form.metrics));
        Source s = read(c.file, c.name, c.r1, c.r2);
        ASSERT_EQ(send(++id, s, c.form), 0);
        std::string path = cache_ + "/" + c.name + ".pcf";
        ASSERT_TRUE(fileExists(path.c_str()));
        expectSameFont(lib_, path, s, c.form.skipRow);
        FontRec *f = fontLookup(id);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->flags & FONT_FACE);
        EXPECT_NE(f->face, nullptr);
        std::vector<std::string> order = indexOrder();
        if (c.form.dontKeep) {
            EXPECT_EQ(std::find(order.begin(), order.end(), c.name), order.end());
            FreeResource(id, 0);
            EXPECT_FALSE(fileExists(path.c_str()));  // a do-not-keep file goes with its font
        } else {
            ASSERT_FALSE(order.empty());
            EXPECT_EQ(order.front(), c.name);
        }
    }
    // XLFD names carry the charset properties.
    FT_Face face = fontkit::openFace(lib_, cache_ + "/-mutt-clearlyu-medium-r-normal--17-120-100-100-p-123-iso10646-1.pcf");
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(fontkit::bdfString(face, "CHARSET_REGISTRY"), "iso10646");
    EXPECT_EQ(fontkit::bdfString(face, "CHARSET_ENCODING"), "1");
    FT_Done_Face(face);
}

TEST_F(Fonts, PropertiesByTheNamesDashes) {
    struct Case { const char *name; int props; } cases[] = {
        {"-a-b-c-d-e--1-2-3-4-f-5-reg", 2},        // 13 dashes
        {"-a-b-c-d-e--1-2-3-4-f-5-reg-enc", 4},    // 14
        {"-a-b-c-d-e--1-2-3-4-f-5-reg-enc-x", 2},  // 15
    };
    for (const Case &c : cases) {
        FontRec f = {};
        FontInfoRec fi = {};
        fi.lastRow = 0;
        fi.lastCol = 9;
        fi.ascent = 9;
        fi.descent = 3;
        f.info = &fi;
        f.name = strdup(c.name);
        makeFont(&f);
        EXPECT_EQ(fi.propCount, c.props) << c.name;
        EXPECT_EQ(fi.poolSize % 2, 0);
        EXPECT_STREQ(f.pool + f.props[0].name, "FONT");
        EXPECT_STREQ(f.pool + f.props[0].value, c.name);
        EXPECT_EQ(f.props[1].value, 12);
        if (c.props == 4) {
            EXPECT_STREQ(f.pool + f.props[2].value, "reg");
            EXPECT_STREQ(f.pool + f.props[3].value, "enc");
        }
        EXPECT_EQ(fi.glyphCount, 10);
        free(f.name);
        free(f.pool);
        free(f.props);
    }
}

uint32_t le32(const uint8_t *p) { return getCARD32(p); }

TEST_F(Fonts, FileLayoutOfTheWriter) {
    // Two rows, the second never sent; an odd-length name gives an odd pool.
    Source s;
    s.name = "odd";
    s.firstRow = 0;
    s.lastRow = 1;
    s.firstCol = 0x41;
    s.lastCol = 0x43;
    s.ascent = 5;
    s.descent = 2;
    fontkit::Glyph g;
    g.m = {1, 4, 5, 5, 2};
    g.bits = {0xE0, 0xA0, 0xE0, 0xA0, 0xE0, 0x00, 0x40};
    s.glyphs[0x41] = g;
    s.glyphs[0x43] = g;
    s.minB = s.maxB = g.m;
    uint32_t id = kClient | 0x500;
    ASSERT_EQ(send(id, s, Form{0, false, 256, -1, false}), 0);
    std::string data = harness::read_file(cache_ + "/odd.pcf");
    ASSERT_GT(data.size(), 88u);
    const uint8_t *p = (const uint8_t *)data.data();
    EXPECT_EQ(le32(p), 0x70636601u);
    EXPECT_EQ(le32(p + 4), 5u);
    const uint32_t types[5] = {1, 4, 8, 0x20, 0x100};
    uint32_t expectOffset = 88;
    for (int i = 0; i < 5; i++) {
        const uint8_t *e = p + 8 + 16 * i;
        EXPECT_EQ(le32(e), types[i]);
        EXPECT_EQ(le32(e + 4), 9u);
        EXPECT_EQ(le32(e + 12), expectOffset);
        EXPECT_EQ(le32(p + le32(e + 12)), 9u);  // each table's own format word
        expectOffset += le32(e + 8);
    }
    // Metrics for 2 glyphs; the accelerators claim 100 bytes, the file ends 52 earlier.
    EXPECT_EQ(le32(p + 8 + 16 + 8), 12u * 2 + 8);
    EXPECT_EQ(le32(p + 8 + 64 + 8), 100u);
    EXPECT_EQ(data.size(), size_t(le32(p + 8 + 64 + 12)) + 48);
    // Bitmap sizes S, S, 2S, 4S with S at 2-byte padding: 2 glyphs x 7 rows x 2 bytes.
    const uint8_t *bm = p + le32(p + 8 + 32 + 12);
    EXPECT_EQ(le32(bm + 4), 2u);
    EXPECT_EQ(le32(bm + 8 + 8), 28u);
    EXPECT_EQ(le32(bm + 8 + 8 + 4), 28u);
    EXPECT_EQ(le32(bm + 8 + 8 + 8), 56u);
    EXPECT_EQ(le32(bm + 8 + 8 + 12), 112u);
    // Encodings: cols 0x41-0x43 x rows 0-1; glyph numbers 0, none, 1; row 1 none at all.
    const uint8_t *en = p + le32(p + 8 + 48 + 12);
    EXPECT_EQ(getCARD16(en + 4), 0x41);
    EXPECT_EQ(getCARD16(en + 6), 0x43);
    const uint16_t want[6] = {0, 0xFFFF, 1, 0xFFFF, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 6; i++) EXPECT_EQ(getCARD16(en + 14 + 2 * i), want[i]) << i;
    // Shared metrics in the last chunk make it a terminal font.
    const uint8_t *ac = p + le32(p + 8 + 64 + 12);
    EXPECT_EQ(ac[4 + 2], 1);
    expectSameFont(lib_, cache_ + "/odd.pcf", s, 1);
}

TEST_F(Fonts, TheIndexMovesAsTheProxyCounts) {
    // Start-up: host names, then the cache directory's files.
    QrnHashTable *t = fontIndex();
    for (const char *n : {"h1", "h2", "h3"}) qrnHashPut(t, 0, n, (void *)(uintptr_t)FONT_HOST);
    Source s = read("6x13-ISO8859-2.pcf.gz", "c1", 0, 0);
    ASSERT_EQ(send(kClient | 1, s, Form{}), 0);
    FreeResource(kClient | 1, 0);
    qrnHashClean(t);
    for (const char *n : {"h1", "h2", "h3"}) qrnHashPut(t, 0, n, (void *)(uintptr_t)FONT_HOST);
    harness::write_file(cache_ + "/c2.PCF", harness::read_file(cache_ + "/c1.pcf"));
    harness::write_file(cache_ + "/h2.pcf", harness::read_file(cache_ + "/c1.pcf"));  // a host name
    harness::write_file(cache_ + "/noext", "x");
    DynaBuf *list = fontListCachedFonts(nullptr);
    std::vector<std::string> listed;
    for (const char *p = (const char *)list->data; *p; p += strlen(p) + 1) listed.push_back(p);
    free(list);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"c1", "c2"}));
    std::list<std::string> model;
    {
        std::vector<std::string> o = indexOrder();
        model.assign(o.begin(), o.end());
        ASSERT_EQ(o.size(), 5u);
        EXPECT_EQ(o[0], "h1");
        EXPECT_EQ(o[2], "h3");
    }
    auto touch = [&](const std::string &name) {
        model.remove(name);
        model.push_front(name);
    };
    auto at = [&](int pos) {  // 1-based from the front, 0 the back
        if (pos == 0) return model.back();
        auto it = model.begin();
        std::advance(it, pos - 1);
        return *it;
    };
    auto openFont = [&](uint32_t id, int pos) {  // id 0 stays 0
        std::vector<uint8_t> p;
        fontkit::put32(p, id ? kClient | id : 0);
        p.push_back(0);
        p.push_back(0);
        fontkit::put16(p, pos);
        return run({83, p});
    };
    struct Move { const char *what; int arg; int result; } moves[] = {
        {"open", 3, 0}, {"open", 0, 0}, {"open", 1, 0}, {"open", 99, FONT_BAD_FONT},
        {"create", 'h', 0}, {"repeat", 3, 0}, {"keep", 0, 0}, {"dontkeep", 0, 0}, {"open", 5, 0},
        // id 0 is refused after the index has moved, as the proxy moved its own
        {"open id 0", 4, FONT_BAD_IDCHOICE}, {"create id 0", 'h', FONT_BAD_IDCHOICE},
        // a font completed but not written, or whose last chunk was refused, still takes its
        // place, as the proxy's copy has it; opening it fails cleanly
        {"unwritable", 0, FONT_BAD_ALLOC}, {"open missing", 1, FONT_BAD_FONT}, {"open", 3, 0},
        {"refused last", 0, FONT_BAD_VALUE}, {"open missing", 1, FONT_BAD_FONT}, {"open", 2, 0},
        {"open missing", 3, FONT_BAD_FONT},
    };
    uint32_t id = 10;
    for (const Move &m : moves) {
        SCOPED_TRACE(std::string(m.what) + " " + std::to_string(m.arg));
        std::string name;
        int rc;
        if (!strncmp(m.what, "open", 4)) {
            bool zero = !strcmp(m.what, "open id 0"), missing = !strcmp(m.what, "open missing");
            if (m.arg <= int(model.size())) name = at(m.arg);
            rc = openFont(zero ? 0 : ++id, m.arg);
            if (!rc || zero || missing) touch(name);
            if (missing) {
                FontRec *f = fontLookup(kClient | id);
                EXPECT_TRUE(f && !f->face);
            }
        } else if (!strncmp(m.what, "create", 6)) {
            Source k;
            k.name = strcmp(m.what, "create") ? "h1" : "h3";
            rc = run({80, fontkit::createFont(strcmp(m.what, "create") ? 0 : kClient | ++id, k, false)});
            touch(k.name);
        } else if (!strcmp(m.what, "repeat")) {
            rc = openFont(id, m.arg);  // a known id: nothing moves
        } else if (!strcmp(m.what, "unwritable")) {
            Source k = s;
            k.name = m.what;
            ASSERT_EQ(rename(cache_.c_str(), (cache_ + ".away").c_str()), 0);
            rc = send(kClient | ++id, k, Form{});
            ASSERT_EQ(rename((cache_ + ".away").c_str(), cache_.c_str()), 0);
            model.push_front(k.name);
        } else if (!strcmp(m.what, "refused last")) {
            Source k = s;
            k.name = m.what;
            auto reqs = fontkit::sendFont(kClient | ++id, k, Form{});
            std::vector<uint8_t> &last = reqs.back().payload;
            last[8] = 0x00, last[9] = 0x80, last[10] = 0xFF, last[11] = 0x7F;  // 65535 wide
            rc = 0;
            for (const auto &r : reqs) rc = run(r);
            model.push_front(k.name);
            EXPECT_FALSE(fileExists((cache_ + "/refused last.pcf").c_str()));
        } else {
            Source k = s;
            k.name = m.what;
            rc = send(kClient | ++id, k, Form{16, false, 256, -1, !strcmp(m.what, "dontkeep")});
            if (!strcmp(m.what, "keep")) model.push_front("keep");
        }
        EXPECT_EQ(rc, m.result);
        std::vector<std::string> want(model.begin(), model.end());
        EXPECT_EQ(indexOrder(), want);
    }
    EXPECT_STREQ(fontLookupHostFont(1), model.front().c_str());
    EXPECT_EQ(fontLookupHostFont(99), nullptr);
}

// An AddCharsInfo chunk of `count` glyphs `w` x `h`, all set, from column `col` of row 0,
// its bitmaps one zlib stream.
std::vector<uint8_t> hugeGlyphs(uint32_t id, int w, int h, int col, int count) {
    std::vector<uint8_t> p;
    fontkit::put32(p, id);
    p.push_back(0);
    p.push_back(uint8_t(col));
    p.push_back(uint8_t(col + count - 1));
    p.push_back(0x04);
    for (int i = 0; i < count; i++)
        for (int v : {0, w, w, h, 0}) fontkit::put16(p, v);
    size_t bytes = size_t((w + 7) / 8) * size_t(h) * size_t(count);
    z_stream z = {};
    deflateInit(&z, 9);
    std::vector<uint8_t> ones(1 << 20, 0xFF), out(1 << 16);
    int rc = Z_OK;
    for (size_t left = bytes; rc != Z_STREAM_END;) {
        if (!z.avail_in) {
            size_t n = std::min(left, ones.size());
            z.next_in = ones.data();
            z.avail_in = uInt(n);
            left -= n;
        }
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        rc = deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
        p.insert(p.end(), out.data(), out.data() + (out.size() - z.avail_out));
    }
    deflateEnd(&z);
    return p;
}

TEST_F(Fonts, HostileGlyphDataIsRefusedBeforeAnythingIsStored) {
    Source s = read("6x13-ISO8859-2.pcf.gz", "hostile", 0, 0);
    uint32_t id = kClient | 0x700;
    ASSERT_EQ(run({80, fontkit::createFont(id, s, false)}), 0);
    ASSERT_EQ(run({81, fontkit::addFontInfo(id, s)}), 0);
    std::vector<uint8_t> good = fontkit::addCharsInfo(id, s, 0, 0x41, 0x44, 16, false, false);
    std::vector<uint8_t> zgood = fontkit::addCharsInfo(id, s, 0, 0x41, 0x44, 16, true, false);
    size_t metrics = 8 + 4 * 10;
    auto with = [&](std::vector<uint8_t> p, auto fn) { fn(p); return p; };
    struct Case { const char *what; std::vector<uint8_t> payload; int result; } cases[] = {
        {"compression 2", with(good, [](auto &p) { p[7] |= 0x08; }), FONT_BAD_MATCH},
        {"compression 3", with(good, [](auto &p) { p[7] |= 0x0C; }), FONT_BAD_MATCH},
        {"row outside", with(good, [](auto &p) { p[4] = 1; }), FONT_BAD_VALUE},
        {"columns reversed", with(good, [](auto &p) { p[5] = 0x44; p[6] = 0x41; }), FONT_BAD_VALUE},
        {"metrics short", std::vector<uint8_t>(good.begin(), good.begin() + 30), FONT_BAD_LENGTH},
        {"bitmaps short", std::vector<uint8_t>(good.begin(), good.end() - 1), FONT_BAD_LENGTH},
        {"bitmaps long", with(good, [](auto &p) { p.push_back(0); }), FONT_BAD_LENGTH},
        {"zlib past the metrics", with(good, [&](auto &p) {
             std::vector<uint8_t> more(p.begin() + metrics, p.end());
             more.push_back(0xFF);
             uLongf n = compressBound(uLong(more.size()));
             std::vector<uint8_t> z(n);
             compress2(z.data(), &n, more.data(), uLong(more.size()), 6);
             p.resize(metrics);
             p.insert(p.end(), z.begin(), z.begin() + n);
             p[7] |= 0x04;
         }), FONT_BAD_VALUE},
        {"zlib short", std::vector<uint8_t>(zgood.begin(), zgood.end() - 6), FONT_BAD_VALUE},
        {"zlib garbage", with(good, [](auto &p) { p[7] |= 0x04; }), FONT_BAD_VALUE},
        {"zlib claiming far more than it holds", with(zgood, [](auto &p) { p[8] = 0x00; p[9] = 0x80; p[10] = 0xFF; p[11] = 0x7F; p[14] = 0xFF; p[15] = 0x7F; }), FONT_BAD_VALUE},
        {"huge extents", with(good, [](auto &p) { p[8] = 0x00; p[9] = 0x80; p[10] = 0xFF; p[11] = 0x7F; }), FONT_BAD_VALUE},
        {"4 glyphs 16384 x 32767 in a few zlib bytes", hugeGlyphs(id, 16384, 32767, 0, 4), FONT_BAD_VALUE},
        {"a glyph one pixel wider than the bound", hugeGlyphs(id, FONT_GLYPH_SIDE_MAX + 1, 1, 0, 1), FONT_BAD_VALUE},
        {"a glyph one pixel higher than the bound", hugeGlyphs(id, 8, FONT_GLYPH_SIDE_MAX + 1, 0, 1), FONT_BAD_VALUE},
        {"unknown font", with(good, [](auto &p) { p[0] ^= 0x55; }), FONT_BAD_FONT},
        {"fixed part only", std::vector<uint8_t>(good.begin(), good.begin() + 7), FONT_BAD_LENGTH},
        {"negative extents, no bits", with(std::vector<uint8_t>(good.begin(), good.begin() + 18), [](auto &p) {
             p[6] = 0x41;
             for (int i = 0; i < 10; i += 2) { p[8 + i] = 0; p[9 + i] = i < 4 ? (i ? 0x80 : 0x7F) : 0xFF; }
         }), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run({82, c.payload}), c.result);
        FontRec *f = fontLookup(id);
        ASSERT_NE(f, nullptr);
        if (c.result) {
            EXPECT_FALSE(f->rows[0].arrived);
            EXPECT_EQ(f->rows[0].glyph[0x41], nullptr);
        }
    }
    std::vector<uint8_t> info = fontkit::addFontInfo(kClient | 0x7FF, s);
    EXPECT_EQ(run({81, info}), FONT_BAD_FONT);
    EXPECT_EQ(run({81, std::vector<uint8_t>(info.begin(), info.begin() + 31)}), FONT_BAD_LENGTH);
    EXPECT_TRUE(dirFiles(cache_).empty());

    // Glyphs of the largest size, 4 a chunk: the font takes its bound's worth, then refuses
    // the chunk beyond it before inflating; a chunk sent again replaces what it held.
    const int side = int(FONT_GLYPH_SIDE_MAX);
    size_t per = size_t(side / 8) * side * 4;
    int fit = int(FONT_GLYPH_BYTES_MAX / per);
    for (int k = 0; k <= fit; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(run({82, hugeGlyphs(id, side, side, 4 * k, 4)}), k < fit ? 0 : FONT_BAD_ALLOC);
    }
    FontRec *f = fontLookup(id);
    EXPECT_EQ(f->rows[0].glyph[4 * fit], nullptr);
    EXPECT_NE(f->rows[0].glyph[4 * fit - 1], nullptr);
    EXPECT_EQ(run({82, hugeGlyphs(id, side, side, 0, 4)}), 0);
    EXPECT_EQ(run({82, hugeGlyphs(id, side, side, 4 * fit, 4)}), FONT_BAD_ALLOC);
    EXPECT_TRUE(dirFiles(cache_).empty());
}

TEST_F(Fonts, PeerNamesNeverBecomePaths) {
    Source s = read("6x13-ISO8859-2.pcf.gz", "", 0, 0);
    struct Case { std::string name; int create, complete; } cases[] = {
        {"a/b", 0, FONT_BAD_ALLOC}, {"../x", 0, FONT_BAD_ALLOC}, {"..", 0, FONT_BAD_ALLOC},
        {".", 0, FONT_BAD_ALLOC}, {"", FONT_BAD_VALUE, 0}, {std::string("a\0b", 3), FONT_BAD_VALUE, 0},
    };
    uint32_t id = kClient | 0x800;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Source k = s;
        k.name = c.name;
        auto reqs = fontkit::sendFont(++id, k, Form{});
        EXPECT_EQ(run(reqs[0]), c.create);
        if (c.create) continue;
        int rc = 0;
        for (size_t i = 1; i < reqs.size() && !rc; i++) rc = run(reqs[i]);
        EXPECT_EQ(rc, c.complete);
        FontRec *f = fontLookup(id);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->face, nullptr);
        EXPECT_EQ(f->path, nullptr);
    }
    EXPECT_TRUE(dirFiles(cache_).empty());
    EXPECT_TRUE(dirFiles(home_.path()).size() == 1);  // only the cache directory
    // The proxy counts the completed names: they take their places, with no file.
    EXPECT_EQ(indexOrder(), (std::vector<std::string>{".", "..", "../x", "a/b"}));
}

TEST_F(Fonts, AFailedWriteLeavesNoFileAndIsNeverAnnounced) {
    Source s = read("cu12.pcf.gz", "too-big", 0, 1);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {4096, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    int rc = send(kClient | 0x900, s, Form{});
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, FONT_BAD_ALLOC);
    EXPECT_TRUE(dirFiles(cache_).empty());
    EXPECT_EQ(indexOrder(), std::vector<std::string>{"too-big"});  // in this session's index only
    DynaBuf *list = fontListCachedFonts(nullptr);
    EXPECT_EQ(list->length, 1);  // and never listed at a start
    free(list);
    FontRec *f = fontLookup(kClient | 0x900);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(fontAlreadyReady(f));
    TextRuns tr;
    EXPECT_EQ(fontRenderCachedText(f, 0, 10, 0, 1, 1, (const uint8_t *)"A", 0, 0, &tr), FONT_BAD_FONT);
}

TEST_F(Fonts, RewritingAFileUnderAnOpenFaceKeepsItDrawing) {
    Source s = read("cu12.pcf.gz", "twice", 0, 1);
    ASSERT_EQ(send(kClient | 0xA00, s, Form{16, false, 256, -1, true}), 0);
    FontRec *first = fontLookup(kClient | 0xA00);
    const uint8_t text[] = "Hello, world";
    TextRuns before, after;
    ASSERT_EQ(fontRenderCachedText(first, 0, 20, 0, 1, 12, text, 0, 0, &before), 0);
    // The same name built again while the first still draws.
    ASSERT_EQ(send(kClient | 0xA01, s, Form{16, true, 50, -1, true}), 0);
    ASSERT_EQ(fontRenderCachedText(first, 0, 20, 0, 1, 12, text, 0, 0, &after), 0);
    ASSERT_EQ(before.count, 1);
    ASSERT_EQ(after.count, 1);
    EXPECT_EQ(0, memcmp(before.runs[0].bits, after.runs[0].bits, size_t(before.runs[0].pitch) * before.runs[0].height));
    textRunsFree(&before);
    textRunsFree(&after);
    std::vector<std::string> files = dirFiles(cache_);
    EXPECT_EQ(files, std::vector<std::string>{"twice.pcf"});  // no temporary left
}

TEST_F(Fonts, TextGeometryFollowsTheBearings) {
    // Glyph A: left bearing -2, ascent 9 above a font ascent of 5; B: plain.
    Source s;
    s.name = "bearings";
    s.firstCol = 0x20;
    s.lastCol = 0x42;
    s.ascent = 5;
    s.descent = 2;
    s.glyphs[0x20].m = {0, 0, 4, 0, 0};
    fontkit::Glyph a, b;
    a.m = {-2, 2, 3, 9, 1};
    a.bits.assign(10, 0xF0);
    b.m = {0, 3, 4, 5, 2};
    b.bits.assign(7, 0xE0);
    s.glyphs[0x41] = a;
    s.glyphs[0x42] = b;
    s.minB = {-2, 2, 3, 5, 1};
    s.maxB = {0, 3, 4, 9, 2};
    ASSERT_EQ(send(kClient | 0xB00, s, Form{}), 0);
    FontRec *f = fontLookup(kClient | 0xB00);
    TextRuns tr;
    ASSERT_EQ(fontRenderCachedText(f, 10, 20, 0, 1, 2, (const uint8_t *)"AB", 0, 0, &tr), 0);
    ASSERT_EQ(tr.count, 1);  // neighbours: one run
    EXPECT_EQ(tr.bgWidth, 0);
    TextBitmap tb = tr.runs[0];
    EXPECT_EQ(tb.x, 8);       // the first glyph's left bearing
    EXPECT_EQ(tb.y, 20 - 9);  // the tallest glyph
    EXPECT_EQ(tb.width, 3 + 3 - (-2));
    EXPECT_EQ(tb.height, 9 + 2);
    auto bit = [&](int x, int y) { return (tb.bits[y * tb.pitch + x / 8] >> (7 - x % 8)) & 1; };
    EXPECT_EQ(bit(0, 0), 1);   // A's top-left
    EXPECT_EQ(bit(3, 9), 1);   // A's bottom row, its last column
    EXPECT_EQ(bit(5, 4), 1);   // B starts at pen 3 (x 13 = 5 in the box), 5 above the baseline
    EXPECT_EQ(bit(5, 3), 0);
    textRunsFree(&tr);
    // Image text: the font's box behind the same ink.
    ASSERT_EQ(fontRenderCachedText(f, 10, 20, 1, 1, 2, (const uint8_t *)"AB", 0, 0, &tr), 0);
    EXPECT_EQ(tr.bgX, 10);
    EXPECT_EQ(tr.bgY, 15);
    EXPECT_EQ(tr.bgWidth, 7);
    EXPECT_EQ(tr.bgHeight, 7);
    ASSERT_EQ(tr.count, 1);
    EXPECT_EQ(tr.runs[0].x, 8);
    EXPECT_EQ(tr.runs[0].width, 8);
    textRunsFree(&tr);
    // Spaces only: poly text draws nothing, image text its box alone.
    ASSERT_EQ(fontRenderCachedText(f, 10, 20, 0, 1, 2, (const uint8_t *)"  ", 0, 0, &tr), 0);
    EXPECT_EQ(tr.count, 0);
    EXPECT_EQ(tr.bgWidth, 0);
    ASSERT_EQ(fontRenderCachedText(f, 10, 20, 1, 1, 2, (const uint8_t *)"  ", 0, 0, &tr), 0);
    EXPECT_EQ(tr.count, 0);
    EXPECT_EQ(tr.bgX, 10);
    EXPECT_EQ(tr.bgY, 15);
    EXPECT_EQ(tr.bgWidth, 8);
    EXPECT_EQ(tr.bgHeight, 7);
}

TEST_F(Fonts, DrawTextRefusesBadRequestsAndTextAfterTheLibraryEnds) {
    Source s = read("6x13-ISO8859-2.pcf.gz", "after", 0, 0);
    uint32_t font = kClient | 0xC00, pix = kClient | 0xC01, gcid = kClient | 0xC02;
    ASSERT_EQ(send(font, s, Form{}), 0);
    addPixmapRecord(pix, 100, 30);
    static uint32_t s_font;
    s_font = font;
    textLookupGC = [](uint32_t id, TextGC *out) {
        if (id != (kClient | 0xC02)) return 0;
        *out = TextGC{id, 0x123, s_font, 0, 3, 0, 1, 0};
        return 1;
    };
    auto draw = [&](uint32_t drawable, uint32_t gc, int flags, const std::string &text) {
        std::vector<uint8_t> p;
        fontkit::put32(p, drawable);
        fontkit::put32(p, gc);
        p.push_back(uint8_t(flags));
        fontkit::put16(p, 2);
        fontkit::put16(p, 20);
        p.insert(p.end(), text.begin(), text.end());
        return run({84, p});
    };
    struct Case { const char *what; uint32_t drawable, gc; int flags; int result; } cases[] = {
        {"0 bytes a character", pix, gcid, 0, FONT_BAD_LENGTH},
        {"3 bytes a character", pix, gcid, 3, FONT_BAD_LENGTH},
        {"no drawable", kClient | 0xCFF, gcid, 1, FONT_BAD_DRAWABLE},
        {"GC 0", pix, 0, 1, FONT_BAD_GC},
        {"no GC", pix, kClient | 0xCFE, 1, FONT_BAD_GC},
        {"a GLX pixmap", kClient | 0xC03, gcid, 1, FONT_BAD_DRAWABLE},
        {"a GLX window", kClient | 0xC04, gcid, 1, FONT_BAD_DRAWABLE},
    };
    glxRegisterResourceTypes();
    ASSERT_NE(CreateGLXPixmap(kClient | 0xC03), nullptr);
    ASSERT_NE(CreateGLXWindow(kClient | 0xC04), nullptr);
    for (const Case &c : cases) EXPECT_EQ(draw(c.drawable, c.gc, c.flags, "abc"), c.result) << c.what;
    EXPECT_EQ(lxDrawText((const uint8_t *)"\0\0\0\0\0\0\0\0\1\0\0\0", 12), FONT_BAD_LENGTH);
    s_font = kClient | 0xCFD;
    EXPECT_EQ(draw(pix, gcid, 1, "abc"), FONT_BAD_FONT);
    s_font = font;
    fontDoneFTLibrary();
    EXPECT_EQ(draw(pix, gcid, 1, "abc"), FONT_BAD_FONT);
    EXPECT_EQ(draw(pix, gcid, 5, "abc"), FONT_BAD_FONT);
    EXPECT_TRUE(fontLookup(font)->flags & FONT_FACE);
    textLookupGC = nullptr;
    FreeResource(font, 0);  // closing after the end frees no face twice
}

// Draws through a sink: the GC kSinkGC holds the font that `font` names.
struct TextSink {
    XSink *sink = nullptr;
    static uint32_t font;
    TextSink() {
        xio = xsinkOpen(&sink);
        create_scratch_objects();
        textLookupGC = [](uint32_t id, TextGC *out) {
            if (id != kSinkGC) return 0;
            *out = TextGC{id, 0x123, font, 0, 3, 0, 1, 0};
            return 1;
        };
    }
    ~TextSink() {
        textLookupGC = nullptr;
        FreeAllResources();
        sioClose(&xio->sio);
        xio = nullptr;
        xdtFree();
        memset(&xdt, 0, sizeof xdt);
    }
    static const uint32_t kSinkGC = kClient | 0xF0F;
    // Bytes written for a DrawText of `text` at (x, y) on the drawable; its result in *rc.
    uint64_t draw(uint32_t drawable, int x, int y, const std::string &text, int *rc, int image = 0) {
        std::vector<uint8_t> p;
        fontkit::put32(p, drawable);
        fontkit::put32(p, kSinkGC);
        p.push_back(uint8_t(1 | (image ? 4 : 0)));
        fontkit::put16(p, uint16_t(x));
        fontkit::put16(p, uint16_t(y));
        p.insert(p.end(), text.begin(), text.end());
        uint64_t before = xsinkBytes(xio, sink);
        *rc = run({84, p});
        return xsinkBytes(xio, sink) - before;
    }
};
uint32_t TextSink::font;

// A font of glyphs A and B, each with its metrics and all its pixels set.
Source twoGlyphs(const std::string &name, FontMetrics a, FontMetrics b) {
    Source s;
    s.name = name;
    s.firstCol = 0x41;
    s.lastCol = 0x42;
    s.ascent = 4096;
    for (auto [code, m] : {std::pair<uint32_t, FontMetrics>{0x41, a}, {0x42, b}}) {
        fontkit::Glyph g;
        g.m = m;
        g.bits.assign(size_t((m.right - m.left + 7) / 8) * size_t(m.ascent + m.descent), 0xFF);
        s.glyphs[code] = g;
    }
    s.minB = s.maxB = a;
    return s;
}

// Text far wider than its drawable is cut to the drawable before its bitmap is made, and
// on a drawable of any size its bitmaps are those of its ink: a glyph's advance, the font's
// ascent and descent and the drawable's size never size a bitmap or the bytes written.
// Image text's background is one fill. Glyphs sent back and forth make bitmaps of the ink
// the text covers, not one per glyph.
TEST_F(Fonts, WideTextIsCutToTheDrawableBeforeItsBitmapIsMade) {
    fontkit::Glyph a;
    a.m = {0, 8, 32767, 8, 0};  // an 8 x 8 block, then the widest advance there is
    a.bits.assign(8, 0xFF);
    Source wide;
    wide.name = "wide";
    wide.firstCol = wide.lastCol = 0x41;
    wide.ascent = 8;
    wide.glyphs[0x41] = a;
    wide.minB = wide.maxB = a.m;
    Source tall = wide;  // a font box 32000 high around 8 x 8 glyphs side by side
    tall.name = "tall";
    tall.ascent = tall.descent = 16000;
    tall.glyphs[0x41].m = {0, 8, 8, 8, 0};
    tall.minB = tall.maxB = tall.glyphs[0x41].m;
    const uint32_t kWide = kClient | 0xD00, kTall = kClient | 0xD03, small = kClient | 0xD01,
                   huge = kClient | 0xD04;
    ASSERT_EQ(send(kWide, wide, Form{}), 0);
    ASSERT_EQ(send(kTall, tall, Form{}), 0);
    TextSink ts;
    XSink *sink = ts.sink;
    ASSERT_NE(xio, nullptr);
    addPixmapRecord(small, 100, 30);
    addPixmapRecord(huge, 65535, 32767);
    struct Case {
        const char *what;
        uint32_t font, drawable;
        int image, x, y, chars;
        std::vector<int> widths;  // of the glyph images, in order
        int bgW, bgH;             // the background fill
    } cases[] = {
        {"poly text from x 2", kWide, small, 0, 2, 10, 20, {8}, 0, 0},
        {"image text from x 2", kWide, small, 1, 2, 10, 20, {8}, 98, 8},
        {"poly text from x -32760", kWide, small, 0, -32760, 10, 20, {8}, 0, 0},  // the second glyph lands at x 7
        {"poly text on 65535 x 32767", kWide, huge, 0, 0, 10, 3, {8, 1}, 0, 0},  // the second at x 32767
        {"image text on 65535 x 32767", kWide, huge, 1, 0, 10, 3, {8, 1}, 32768, 8},
        {"image text 32000 high on 65535 x 32767", kTall, huge, 1, 0, 16000, 3, {24}, 24, 32000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextSink::font = c.font;
        xsinkKeep(xio, sink);
        int rc;
        EXPECT_LT(ts.draw(c.drawable, c.x, c.y, std::string(size_t(c.chars), 'A'), &rc, c.image), 4096u);
        ASSERT_EQ(rc, 0);
        const uint8_t *b;
        size_t n = xsinkKept(xio, sink, &b);
        std::vector<int> widths;
        int fills = 0, bgFills = 0;
        for (size_t at = 0; at + 4 <= n;) {
            size_t len = 4 * (size_t)getCARD16(b + at + 2);
            if (!len) break;
            if (b[at] == 72 && at + 16 <= n) {
                widths.push_back(getCARD16(b + at + 12));
                EXPECT_EQ(getCARD16(b + at + 14), 8u);
            }
            if (b[at] == 70 && at + 20 <= n) {
                fills++;
                bgFills += getCARD16(b + at + 16) == unsigned(c.bgW) && getCARD16(b + at + 18) == unsigned(c.bgH);
            }
            at += len;
        }
        EXPECT_EQ(widths, c.widths);
        EXPECT_EQ(fills, int(c.widths.size()) + (c.bgW ? 1 : 0));
        EXPECT_EQ(bgFills, c.bgW ? 1 : 0);
    }

    // Glyphs sent back and forth over the same places, by their advances or their bearings,
    // make bitmaps of the ink the text covers, not one per glyph: each glyph inked inside a
    // bitmap already made is drawn into it.
    {
        const int big = int(FONT_GLYPH_SIDE_MAX);
        struct Case {
            const char *what;
            FontMetrics a, b;
            int pairs;    // "AB" this many times
            long pixels;  // set in the union of the bitmaps
        } cases[] = {
            {"advances back and forth", {0, int16_t(big), 12288, int16_t(big), 0}, {0, 1, -12288, 1, 0}, 100, long(big) * big + 1},
            {"bearings, advance 0", {0, int16_t(big), 0, int16_t(big), 0}, {12288, 12289, 0, 1, 0}, 100, long(big) * big + 1},
            {"one pixel on each time", {0, int16_t(big), 12288, int16_t(big), 0}, {0, 1, -12287, 1, 0}, 20,
             long(big + 19) * big + 20},
        };
        const uint32_t pixmap = kClient | 0xF00;
        const int width = 16384;
        addPixmapRecord(pixmap, width, big);
        uint32_t id = kClient | 0xF10;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            std::string text;
            for (int i = 0; i < c.pairs; i++) text += "AB";
            ++id;
            ASSERT_EQ(send(id, twoGlyphs("back-" + std::to_string(id & 0xFF), c.a, c.b), Form{16, true}), 0);
            TextSink::font = id;
            TextRuns tr;
            ASSERT_EQ(fontRenderCachedText(fontLookup(id), 0, big, 0, 1, int(text.size()), (const uint8_t *)text.data(),
                                           width, big, &tr), 0);
            size_t bytes = 0;
            std::vector<uint8_t> all(size_t(width / 8) * big);
            for (int r = 0; r < tr.count; r++) {
                const TextBitmap &b = tr.runs[r];
                bytes += size_t(b.pitch) * b.height;
                for (int y = 0; y < b.height; y++) {
                    const uint8_t *row = b.bits + size_t(y) * b.pitch;
                    uint8_t *to = all.data() + size_t(b.y + y) * (width / 8);
                    for (int x = 0; x < b.width;) {
                        if (!(b.x % 8) && !(x % 8) && x + 8 <= b.width) {
                            to[(b.x + x) / 8] |= row[x / 8];
                            x += 8;
                            continue;
                        }
                        if (row[x / 8] & (0x80 >> (x % 8))) to[(b.x + x) / 8] |= uint8_t(0x80 >> ((b.x + x) % 8));
                        x++;
                    }
                }
            }
            textRunsFree(&tr);
            long set = 0;
            for (uint8_t v : all) set += __builtin_popcount(v);
            EXPECT_EQ(set, c.pixels);
            EXPECT_LT(bytes, size_t(8) << 20);  // the ink's 2 MiB, twice at most
            int rc;
            EXPECT_LT(ts.draw(pixmap, 0, big, text, &rc), uint64_t(16) << 20);
            EXPECT_EQ(rc, 0);
        }
    }
}

// A text loads each of its glyphs once, its metrics first and its bitmap once, however many
// characters repeat it, and a glyph repeated at the same place is drawn once.
TEST_F(Fonts, EachGlyphOfATextIsLoadedOnce) {
    const int big = int(FONT_GLYPH_SIDE_MAX);
    TextSink ts;
    const uint32_t pixmap = kClient | 0xF01, id = kClient | 0xF20;
    addPixmapRecord(pixmap, big, big);
    ASSERT_EQ(send(id, twoGlyphs("repeated", {0, int16_t(big), 0, int16_t(big), 0}, {0, 8, 0, 8, 0}), Form{16, true}), 0);
    TextSink::font = id;
    struct Case { const char *what; std::string text; unsigned long loads; } cases[] = {
        {"one glyph, 10000 times", std::string(10000, 'A'), 1},
        {"two glyphs, 5000 times each", [] { std::string t; for (int i = 0; i < 5000; i++) t += "AB"; return t; }(), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextGlyphLoads before = textGlyphLoads;
        int rc;
        uint64_t written = ts.draw(pixmap, 0, big, c.text, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(textGlyphLoads.bitmaps - before.bitmaps, c.loads);
        EXPECT_EQ(textGlyphLoads.metrics - before.metrics, c.loads);
        EXPECT_LT(written, uint64_t(4) << 20);  // one 4096 x 4096 bitmap and its requests
    }
}

// A font the resource database refuses (id 0, or no local id left) is refused with
// BadIDChoice and freed once; the index does not move and nothing stays registered.
TEST_F(Fonts, RefusedRegistrationFreesTheFontOnce) {
    qrnHashPut(fontIndex(), 0, "host-font", (void *)(uintptr_t)FONT_HOST);  // position 1
    Source k;
    k.name = "refused";
    auto openFont = [&](uint32_t id) {
        std::vector<uint8_t> p;
        fontkit::put32(p, id);
        p.push_back(0);
        p.push_back(0);
        fontkit::put16(p, 1);
        return run({83, p});
    };
    struct Case { const char *what; uint32_t id; bool idsLeft; bool create; } cases[] = {
        {"create, id 0", 0, true, true},
        {"open a host font, id 0", 0, true, false},
        {"create, no local id", kClient | 0xE01, false, true},
        {"open a host font, no local id", kClient | 0xE02, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> before = indexOrder();
        if (!c.idsLeft) {
            set_xid_range(0, 0x400000);
        }
        int rc = c.create ? run({80, fontkit::createFont(c.id, k, false)}) : openFont(c.id);
        set_xid_range(0x1FFFFF, 0x400000);
        EXPECT_EQ(rc, FONT_BAD_IDCHOICE);
        EXPECT_EQ(fontLookup(c.id), nullptr);
        if (!c.id) {
            EXPECT_EQ(indexOrder(), before);
        }
    }
}

// At a start the cache keeps at most its bound, the least recently written files going
// first, before anything is listed; other files are left alone.
TEST_F(Fonts, TheCacheIsBoundedAtStartOldestFirst) {
    size_t part = FONT_CACHE_BYTES_MAX / 3 + 1;  // sparse files: three are over the bound
    struct File { const char *name; time_t age; size_t size; bool stays; } files[] = {
        {"oldest.pcf", 400, part, false}, {"old.PCF", 300, part, true}, {"new.pcf", 200, part, true},
        {"newest.pcf", 100, 4096, true}, {"notes.txt", 500, part, true},
    };
    time_t now = time(nullptr);
    for (const File &f : files) {
        std::string path = cache_ + "/" + f.name;
        FILE *fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(ftruncate(fileno(fp), off_t(f.size)), 0);
        fclose(fp);
        struct timespec t[2] = {{now - f.age, 0}, {now - f.age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }
    ASSERT_EQ(fontInitCache(home_.path().c_str()), 1);
    for (const File &f : files) EXPECT_EQ(fileExists((cache_ + "/" + f.name).c_str()), f.stays) << f.name;
    DynaBuf *list = fontListCachedFonts(nullptr);
    std::vector<std::string> listed;
    for (const char *p = (const char *)list->data; *p; p += strlen(p) + 1) listed.push_back(p);
    free(list);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"new", "newest", "old"}));
}

// Each start empties the index, also when the cache directory cannot be made: the host
// names of the last session never stay in front of the new list.
TEST_F(Fonts, AStartWithoutACacheDirectoryEmptiesTheIndex) {
    qrnHashPut(fontIndex(), 0, "last-session", (void *)(uintptr_t)FONT_HOST);
    std::string plain = home_.path() + "/plain";
    harness::write_file(plain, "x");
    EXPECT_EQ(fontInitCache(plain.c_str()), 0);  // ".cache-font" cannot be made under a file
    EXPECT_EQ(fontCacheDir(), nullptr);
    EXPECT_TRUE(indexOrder().empty());
    qrnHashPut(fontIndex(), 0, "last-session", (void *)(uintptr_t)FONT_HOST);
    EXPECT_EQ(fontInitCache(nullptr), 0);
    EXPECT_TRUE(indexOrder().empty());
}

}  // namespace
