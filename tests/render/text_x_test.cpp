// Text on a private Xvfb, pixel for pixel against an independent xcb client drawing the same
// string in the same font through the same GC state: host fonts and fonts cached from
// glyphs, poly and image text, 8- and 16-bit characters, long and wide strings, and the GC
// rows (tiled, stippled with a clip pixmap, clip rectangles, GXxor image text), each
// followed by a fill that shows no GC state was left behind. Then the cache directory as
// the server's font path: listed and drawn by the server like the source.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dix/display.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "extensions/font.h"
#include "extensions/text.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "link/xio.h"
#include "render/fontkit.h"

namespace {

// Client 1 in the split set by CLIENTOFFSET below: the low 21 bits number the resource and the
// bits above them the client.
const uint32_t kClient = 1u << 21;
const int kW = 900, kH = 60;  // the target pixmaps; the screen is narrower
// The two fonts differ in spacing and size of character set: kFixed has one cell width of 6 pixels
// and 8-bit Latin 2 codes, kClearlyU has proportional widths and 16-bit Unicode codes.
const char kFixed[] = "-misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-2";
const char kClearlyU[] = "-mutt-clearlyu-medium-r-normal--17-120-100-100-p-123-iso10646-1";

// Codes of the X errors on the session's connection since SetUp. TearDown expects it to be empty.
std::vector<int> g_errors;
// Byte 1 of an X error packet is the error code. The error is noted and the test goes on, so that
// TearDown can report it.
int countError(SioRec *, const unsigned char *bytes, int) {
    g_errors.push_back(bytes[1]);
    return 0;
}

// The one GC that the text code can find. makeGCs replaces it, so a draw always uses the GC made
// last.
TextGC g_gc;
// Stands in for the session's GC table through textLookupGC. An id other than that of g_gc returns
// 0 and leaves out untouched.
int lookupGC(uint32_t id, TextGC *out) {
    if (id != g_gc.id) return 0;
    *out = g_gc;
    return 1;
}

// Value mask bits of the X protocol's CreateGC request.
enum { GC_FUNCTION = 0x1, GC_FOREGROUND = 0x4, GC_BACKGROUND = 0x8, GC_FILL = 0x100, GC_TILE = 0x400,
       GC_STIPPLE = 0x800, GC_FONT = 0x4000, GC_CLIP_MASK = 0x80000 };

// Values in bit order for a GC mask.
struct GCState {
    // The defaults are GXcopy (3) and a solid fill (0), and the two colours differ so that text
    // and background can be told apart.
    int function = 3, fill = 0;
    uint32_t fg = 0xFF2040, bg = 0x103060;
    uint32_t tile = 0, stipple = 0, clipMask = 0;
    std::vector<xcb_rectangle_t> clipRects;
    // A tile, stipple, font or clip pixmap of 0 is left out of the mask. The font argument is just
    // tested against 0, so any nonzero value gives the same mask.
    uint32_t mask(uint32_t font) const {
        uint32_t m = GC_FUNCTION | GC_FOREGROUND | GC_BACKGROUND | GC_FILL;
        if (tile) m |= GC_TILE;
        if (stipple) m |= GC_STIPPLE;
        if (font) m |= GC_FONT;
        if (clipMask) m |= GC_CLIP_MASK;
        return m;
    }
    // The order of these pushes must follow the bits upwards, and the conditions must match those
    // in mask(), because the server pairs values with bits by position. With a font and nothing
    // else optional, the mask is 0x410D and the list has five values.
    std::vector<uint32_t> values(uint32_t font) const {
        std::vector<uint32_t> v = {uint32_t(function), fg, bg, uint32_t(fill)};
        if (tile) v.push_back(tile);
        if (stipple) v.push_back(stipple);
        if (font) v.push_back(font);
        if (clipMask) v.push_back(clipMask);
        return v;
    }
};

// Each comparison has two sides: the session draws into target_ through xio, the reference client
// into ref_ through c_. Tests call makeTargets, then makeGCs, then the two draw functions, and
// diff() counts what differs.
class Text : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness::XServerOptions o;
        o.width = 320;
        o.height = 200;
        // An X server normally resets once its last client leaves, losing its resources. The
        // server is shared, so that must not happen between users.
        o.noreset = true;
        harness::XServer &xs = harness::shared_xserver(o);
        ASSERT_TRUE(xs.running());
        xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
        ASSERT_NE(xio, nullptr);
        // Hooked up before the first request of a test, so that no error goes unnoticed.
        xio->sio.on_error_data = countError;
        c_ = xcb_connect(xs.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
        // 21 low bits for the resource and the client number above them, which is what makes
        // kClient belong to client 1.
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        setUnpackSwap(0);
        create_scratch_objects();
        // The font cache is written into a temporary directory, which has to stay until the last
        // test of the suite is done.
        home_ = new harness::TempDir;
        ASSERT_EQ(fontInitCache(home_->path().c_str()), 1);
        ASSERT_EQ(fontInitFTLibrary(), 0);
        xdt.host_fonts = fontListHostFonts(bufReserve(NULL, 0x100000));
        // Stops the suite early on a server that lists too few fonts for the tests to mean
        // anything.
        ASSERT_GT(xdt.host_font_count, 300);
        FT_Init_FreeType(&lib_);
        textLookupGC = lookupGC;
        // This points into the setup data of c_ and is valid until the disconnect.
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    static void TearDownTestSuite() {
        textLookupGC = nullptr;
        // Runs while the session's connection is still open, ahead of sioClose.
        FreeAllResources();
        FT_Done_FreeType(lib_);
        xcb_disconnect(c_);
        sioClose(&xio->sio);
        xio = nullptr;
        delete home_;
        free(xdt.host_fonts);
        // Cleared so that nothing later follows a pointer to the freed list.
        xdt.host_fonts = nullptr;
    }
    void SetUp() override { g_errors.clear(); }
    void TearDown() override {
        // Errors arrive asynchronously. This round trip makes the server finish the earlier
        // requests first, so their errors are counted before the check.
        qrnGetInputFocus();
        EXPECT_TRUE(g_errors.empty()) << "X error " << (g_errors.empty() ? 0 : g_errors[0]);
    }

    // A font of the session: the host font by name, or the same font sent glyph by glyph.
    static uint32_t sessionFont(const char *file, const char *name, int r1, int r2, bool cached) {
        fontkit::Source s;
        // A host font needs nothing but its name. A cached one needs the glyphs and metrics read
        // from the font file.
        if (cached) {
            // A bare file name is looked up in the misc font directory, while an absolute path is
            // taken as it is.
            std::string path = file[0] == '/' ? file : std::string("/usr/share/fonts/X11/misc/") + file;
            EXPECT_TRUE(fontkit::readPcf(lib_, path, name, r1, r2, &s));
        }
        s.name = name;
        return sessionFont(s, cached);
    }
    static uint32_t sessionFont(fontkit::Source s, bool cached) {
        // Static, so fonts get different ids across all tests of the process: 0x200101 first, then
        // upwards.
        static uint32_t next = 0x100;
        uint32_t id = kClient | ++next;
        if (!cached) {
            EXPECT_EQ(fontOpenHostFont(id, s.name.c_str()), 0);
            return id;
        }
        // This points into s.name. The next line builds its whole string before assigning it,
        // which is the last use of the pointer.
        const char *name = s.name.c_str();
        s.name = std::string(name) + "-cached" + std::to_string(next);  // a name the server does not list
        for (const auto &r : fontkit::sendFont(id, s, fontkit::Form{16, true, 128, -1, true})) {
            const uint8_t *p = r.payload.data();
            int n = int(r.payload.size());
            // Replays the font as the proxy would send it: opcode 80 creates it, 81 adds the font
            // information, and the rest bring characters. The messages have to go in the order
            // sendFont gives them.
            int rc = r.opcode == 80 ? lxCreateFont(p, n) : r.opcode == 81 ? lxAddFontInfo(p, n) : lxAddCharsInfo(p, n);
            EXPECT_EQ(rc, 0);
        }
        // Makes sure that the font really went through the cache, or the cached rows would prove
        // nothing.
        EXPECT_TRUE(fontIsCachedFontbyID(id));
        return id;
    }
    // The session's pixmap and the reference's, both cleared.
    void makeTargets() {
        // Pixmap ids start at 0x800 and GC ids at 0x900, so the two ranges stay apart while fewer
        // than 256 targets are made.
        static uint32_t next = 0x800;
        DrawableRec *d = (DrawableRec *)calloc(1, sizeof *d);
        d->id = kClient | ++next;
        d->type = 1;
        // The root's depth lets one kind of GC and the same colour values work on both pixmaps.
        d->depth = uint8_t(screen_->root_depth);
        d->width = kW;
        d->height = kH;
        d->local = AddResource(d->id, RT_PIXMAP, d);
        ASSERT_NE(d->local, 0u);
        qrnCreatePixmap(d->local, kW, kH, d->depth);
        qrnGetInputFocus();  // the pixmap exists before the reference client uses it
        target_ = d;
        ref_ = xcb_generate_id(c_);
        xcb_create_pixmap(c_, d->depth, ref_, screen_->root, kW, kH);
        clear(d->local, ref_);
    }
    // The contents of a new pixmap are undefined, so both are painted 0 before use. A fresh GC of
    // the reference client does it, so that whatever state the session's GC is in cannot affect
    // the background.
    void clear(uint32_t ours, uint32_t ref) {
        uint32_t black = 0;
        xcb_gcontext_t g = xcb_generate_id(c_);
        xcb_create_gc(c_, g, ref, XCB_GC_FOREGROUND, &black);
        xcb_rectangle_t r = {0, 0, kW, kH};
        xcb_poly_fill_rectangle(c_, ours, g, 1, &r);
        xcb_poly_fill_rectangle(c_, ref, g, 1, &r);
        xcb_free_gc(c_, g);
        syncRef();
    }
    // GetInputFocus changes nothing, but its reply comes after all earlier requests of c_ are
    // done. It puts the reference's drawing in order with requests on the session's connection.
    static void syncRef() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    // Our GC (through the hook) and the reference's, in the same state.
    void makeGCs(const GCState &st, uint32_t sessionFontId, xcb_font_t refFont) {
        static uint32_t next = 0x900;
        FontRec *f = fontLookup(sessionFontId);
        uint32_t local = tvmFakeID();
        // The session's GC names the font by its hostId. If that is 0, both the mask bit and the
        // value are left out together.
        std::vector<uint32_t> v = st.values(f->hostId);
        qrnCreateGC(local, target_->local, st.mask(f->hostId), v.data());
        // The clip flag is true for a clip pixmap as well as for rectangles, although just the
        // pixmap is part of the GC values.
        g_gc = TextGC{kClient | ++next, local, sessionFontId, st.fill, st.function,
                      st.clipMask || !st.clipRects.empty(), st.fg, st.bg};
        refGC_ = xcb_generate_id(c_);
        std::vector<uint32_t> rv = st.values(refFont);
        xcb_create_gc(c_, refGC_, ref_, st.mask(refFont), rv.data());
        // CreateGC accepts a clip pixmap but no rectangles, so these need a request of their own
        // on both sides.
        if (!st.clipRects.empty()) {
            xcb_set_clip_rectangles(c_, XCB_CLIP_ORDERING_UNSORTED, refGC_, 0, 0, uint32_t(st.clipRects.size()),
                                    st.clipRects.data());
            // Ours through the same request on our own connection.
            std::vector<uint8_t> req = {59, 0};
            // Request 59 is SetClipRectangles. Its length is in 4-byte words: 3 for the head, GC
            // and origin, plus 2 a rectangle, so two rectangles give 7 words or 28 bytes.
            fontkit::put16(req, int(3 + 2 * st.clipRects.size()));
            fontkit::put32(req, local);
            fontkit::put32(req, 0);  // clip origin 0, 0
            for (auto &r : st.clipRects) {
                fontkit::put16(req, r.x);
                fontkit::put16(req, r.y);
                fontkit::put16(req, r.width);
                fontkit::put16(req, r.height);
            }
            xioSend(xio, req.data(), int(req.size()));
        }
    }

    // Builds the text message by hand: drawable, GC, a byte with the bytes per character and 4 for
    // image text, the position, then the string. 16-bit image text thus has 2 | 4 = 6. Returns the
    // result of lxDrawText.
    int drawOurs(int x, int y, bool image, int bpc, const std::string &text) {
        std::vector<uint8_t> p;
        fontkit::put32(p, target_->id);
        fontkit::put32(p, g_gc.id);
        p.push_back(uint8_t(bpc | (image ? 4 : 0)));
        fontkit::put16(p, x);
        fontkit::put16(p, y);
        p.insert(p.end(), text.begin(), text.end());
        int rc = lxDrawText(p.data(), int(p.size()));
        // The text has to be on the pixmap before another connection reads or clears it.
        qrnGetInputFocus();
        return rc;
    }

    // As a client library draws a string: poly items of 254, image requests of 255 advanced
    // by the server's width of what was drawn.
    // Returns the width the server gave the string (image text).
    int drawReference(int x, int y, bool image, int bpc, const std::string &text, xcb_font_t font) {
        int x0 = x;
        // Characters, not bytes: a 16-bit string of 190 bytes has 95.
        int count = int(text.size()) / bpc;
        const uint8_t *s = (const uint8_t *)text.data();
        if (!image) {
            std::vector<uint8_t> items;
            // An item starts with its length in one byte, where 255 means a font change, so 254 is
            // the most it can hold. 300 characters become 254 and 46. The server advances from
            // item to item, so the second byte, the offset, stays 0.
            for (int at = 0; at < count; at += 254) {
                int n = std::min(254, count - at);
                items.push_back(uint8_t(n));
                items.push_back(0);
                items.insert(items.end(), s + at * bpc, s + (at + n) * bpc);
            }
            if (bpc == 1)
                xcb_poly_text_8(c_, ref_, refGC_, int16_t(x), int16_t(y), uint32_t(items.size()), items.data());
            else
                xcb_poly_text_16(c_, ref_, refGC_, int16_t(x), int16_t(y), uint32_t(items.size()), items.data());
        } else {
            // ImageText counts characters in one byte, so a request holds up to 255, and the
            // server does not carry the position over to the next one. 300 characters become 255
            // and 45, with x moved between them.
            for (int at = 0; at < count; at += 255) {
                int n = std::min(255, count - at);
                // QueryTextExtents takes 2-byte characters even for an 8-bit string, whose codes
                // therefore get a high byte of 0.
                std::vector<xcb_char2b_t> wide(n);
                for (int i = 0; i < n; i++)
                    wide[i] = bpc == 2 ? xcb_char2b_t{s[(at + i) * 2], s[(at + i) * 2 + 1]} : xcb_char2b_t{0, s[at + i]};
                if (bpc == 1)
                    xcb_image_text_8(c_, uint8_t(n), ref_, refGC_, int16_t(x), int16_t(y), (const char *)s + at);
                else
                    xcb_image_text_16(c_, uint8_t(n), ref_, refGC_, int16_t(x), int16_t(y), wide.data());
                xcb_query_text_extents_reply_t *e = xcb_query_text_extents_reply(
                    c_, xcb_query_text_extents(c_, font, uint32_t(n), wide.data()), nullptr);
                // Without a reply the position stays where it was, and the returned width is short
                // by this piece.
                if (e) x += e->overall_width;
                free(e);
            }
        }
        syncRef();
        // Poly text never moves x, so it returns 0. Callers use the width for image text alone.
        return x - x0;
    }

    // Differing pixels inside a box (the whole pixmap when w is 0).
    int diff(int bx = 0, int by = 0, int bw = 0, int bh = 0) {
        harness::Pixels a, b;
        EXPECT_TRUE(harness::read_pixels(target_->local, 0, 0, kW, kH, &a));
        EXPECT_TRUE(harness::read_pixels(ref_, 0, 0, kW, kH, &b));
        // A width of 0 selects the whole pixmap and overrides the given height too.
        if (!bw) { bw = kW; bh = kH; }
        int n = 0, inked = 0;
        // The box is cut to the pixmap, so a string starting at x = -3000 compares just its
        // visible part.
        for (int y = std::max(0, by); y < std::min(kH, by + bh); y++)
            for (int x = std::max(0, bx); x < std::min(kW, bx + bw); x++) {
                n += a.at(x, y) != b.at(x, y);
                // Counts the reference's non-black pixels in the same box. Two blank pixmaps would
                // also have no difference, so callers use this to prove that something was drawn.
                inked += b.at(x, y) != 0;
            }
        // Overwritten by the next diff(), including the one inside expectFillMatches, so it has to
        // be checked before that call.
        lastInked_ = inked;
        return n;
    }

    // A fill through the session GC after the text: equal to the reference's, so the text
    // left no state in the GC.
    void expectFillMatches() {
        // The text is wiped first, so that a difference can come from the fill alone.
        clear(target_->local, ref_);
        // Goes through the same GC the text used. A clip, tile, font drawing mode or colour left
        // in it would change this rectangle, while refGC_ still has the state it was made with.
        qrnFillRect(target_->local, g_gc.local, 5, 5, 200, 30);
        qrnGetInputFocus();
        xcb_rectangle_t r = {5, 5, 200, 30};
        xcb_poly_fill_rectangle(c_, ref_, refGC_, 1, &r);
        syncRef();
        EXPECT_EQ(diff(), 0) << "the fill after the text";
    }

    // FreeType gives the sizes in 64ths of a pixel, hence the shift by 6. Its descender is
    // negative below the baseline, while callers want a positive height to add to the ascent.
    static void fontBox(const char *file, int *ascent, int *descent) {
        FT_Face face = fontkit::openFace(lib_, file[0] == '/' ? file : std::string("/usr/share/fonts/X11/misc/") + file);
        ASSERT_NE(face, nullptr);
        *ascent = int(face->size->metrics.ascender >> 6);
        *descent = int(-face->size->metrics.descender >> 6);
        FT_Done_Face(face);
    }
    static xcb_font_t openRefFont(const char *name) {
        xcb_font_t f = xcb_generate_id(c_);
        xcb_open_font(c_, f, uint16_t(strlen(name)), name);
        return f;
    }

    // The connections, the library and the cache directory are made once for the suite and shared
    // by its tests. The targets below belong to one test object.
    static xcb_connection_t *c_;
    static xcb_screen_t *screen_;
    static FT_Library lib_;
    static harness::TempDir *home_;
    DrawableRec *target_ = nullptr;
    xcb_pixmap_t ref_ = 0;
    xcb_gcontext_t refGC_ = 0;
    int lastInked_ = 0;
};

xcb_connection_t *Text::c_;
xcb_screen_t *Text::screen_;
FT_Library Text::lib_;
harness::TempDir *Text::home_;

std::string latin2(int n) {
    // Latin 2 bytes, with the literal split after some escapes: a \x escape takes all the hex
    // digits that follow, so the b of "belsk" or the d of "dy" would otherwise become part of the
    // number.
    const std::string base = "Zlu\xbb" "ou\xe8k\xfd k\xf9\xf2 \xfap\xecl \xef\xe1" "belsk\xe9 \xf3" "dy ";
    std::string s;
    while (int(s.size()) < n) s += base;
    // The loop may overshoot by part of the sentence, so the string is cut to exactly n bytes.
    return s.substr(0, size_t(n));
}

// Packs codes as X 16-bit characters, high byte first: 0x100 becomes the bytes 01 00.
std::string wide(const std::vector<int> &codes) {
    std::string s;
    for (int c : codes) {
        s.push_back(char(c >> 8));
        s.push_back(char(c & 255));
    }
    return s;
}

TEST_F(Text, PixelForPixelAgainstAnIndependentClient) {
    struct Row {
        const char *what;
        int font;  // 0 fixed, 1 ClearlyU
        bool cached, image;
        int bpc, x, y;
        std::string text;
    };
    std::vector<int> cuCodes;
    // 31 codes from row 0 and 64 from row 1, so a 16-bit string of 95 characters depends on both
    // bytes of a code.
    for (int c = 0x41; c < 0x60; c++) cuCodes.push_back(c);
    for (int c = 0x100; c < 0x140; c++) cuCodes.push_back(c);
    std::string cu16 = wide(cuCodes), spaces(12, ' ');
    std::vector<Row> rows;
    for (int cached = 0; cached < 2; cached++)
        for (int image = 0; image < 2; image++) {
            rows.push_back({"fixed 8-bit", 0, bool(cached), bool(image), 1, 4, 20, latin2(60)});
            rows.push_back({"ClearlyU 8-bit", 1, bool(cached), bool(image), 1, 3, 30, "Wavy gjpqy AVAWAY |[]{}"});
            rows.push_back({"ClearlyU 16-bit", 1, bool(cached), bool(image), 2, 1, 40, cu16});
            rows.push_back({"spaces only", 0, bool(cached), bool(image), 1, 10, 20, spaces});
            rows.push_back({"300 characters", 0, bool(cached), bool(image), 1, 0, 30, latin2(300)});
            // At 6 pixels a character, the first 500 characters lie left of the pixmap and the
            // next 150 fill its 900 pixels. The text code has to place a long string correctly
            // although most of it is invisible.
            rows.push_back({"8161 bytes", 0, bool(cached), bool(image), 1, -3000, 30, latin2(8161)});
            // Starts 57 pixels outside the left edge, so the edge falls within the string.
            rows.push_back({"wide at negative x", 1, bool(cached), bool(image), 1, -57, 45, std::string(80, 'W')});
        }
    // Indexed by font, then by host or cached, to match the font and cached fields of a row.
    uint32_t fonts[2][2] = {{sessionFont("", kFixed, 0, 0, false), sessionFont("6x13-ISO8859-2.pcf.gz", kFixed, 0, 0, true)},
                            {sessionFont("", kClearlyU, 0, 1, false), sessionFont("cu12.pcf.gz", kClearlyU, 0, 1, true)}};
    xcb_font_t refFonts[2] = {openRefFont(kFixed), openRefFont(kClearlyU)};
    int ascent[2], descent[2];
    fontBox("6x13-ISO8859-2.pcf.gz", &ascent[0], &descent[0]);
    fontBox("cu12.pcf.gz", &ascent[1], &descent[1]);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.what) + (r.cached ? " cached" : " host") + (r.image ? " image" : " poly"));
        // New pixmaps and GCs for each row keep an earlier row from influencing this one.
        makeTargets();
        makeGCs(GCState(), fonts[r.font][r.cached], refFonts[r.font]);
        ASSERT_EQ(drawOurs(r.x, r.y, r.image, r.bpc, r.text), 0);
        int width = drawReference(r.x, r.y, r.image, r.bpc, r.text, refFonts[r.font]);
        if (r.image) {
            // Image text: the box of the font's ascent and descent, as wide as the string.
            EXPECT_EQ(diff(r.x, r.y - ascent[r.font], width, ascent[r.font] + descent[r.font]), 0);
        } else {
            EXPECT_EQ(diff(), 0);
            if (r.text != spaces) {
                // Rules out a pass where neither side drew.
                EXPECT_GT(lastInked_, 0);
            }
        }
        if (r.text == spaces && !r.image) {
            // Poly text paints just the glyphs, so spaces leave the pixmap black. Image text is
            // excluded because it paints the background box.
            EXPECT_EQ(lastInked_, 0);
        }
        // Comes last, because it clears both pixmaps and overwrites lastInked_.
        expectFillMatches();
    }
}

TEST_F(Text, GCRowsLeaveNoStateBehind) {
    uint32_t cached = sessionFont("cu12.pcf.gz", kClearlyU, 0, 1, true);
    xcb_font_t refFont = openRefFont(kClearlyU);
    // A 4x4 tile and an 8x8 stipple of the depth the target has, made by the reference client.
    xcb_pixmap_t tile = xcb_generate_id(c_), stipple = xcb_generate_id(c_), clip = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, tile, screen_->root, 4, 4);
    xcb_create_pixmap(c_, 1, stipple, screen_->root, 8, 8);
    xcb_create_pixmap(c_, 1, clip, screen_->root, 50, 50);
    uint32_t colours[2] = {0x00FF00, 0x0000FF};
    xcb_gcontext_t g = xcb_generate_id(c_), g1 = xcb_generate_id(c_);
    xcb_create_gc(c_, g, tile, XCB_GC_FOREGROUND, &colours[0]);
    xcb_rectangle_t all = {0, 0, 4, 4}, half = {0, 0, 2, 4};
    xcb_poly_fill_rectangle(c_, tile, g, 1, &all);
    xcb_change_gc(c_, g, XCB_GC_FOREGROUND, &colours[1]);
    // The tile ends up with two columns of the second colour and two of the first, so a wrong tile
    // origin or a solid fill would show.
    xcb_poly_fill_rectangle(c_, tile, g, 1, &half);
    uint32_t one = 1, zero = 0;
    // One depth 1 GC serves both the stipple and the clip pixmap, since a GC works on any drawable
    // of the same root and depth. Both are set to 0 first because their contents start undefined.
    xcb_create_gc(c_, g1, stipple, XCB_GC_FOREGROUND, &zero);
    xcb_rectangle_t s8 = {0, 0, 8, 8}, s4 = {0, 0, 4, 8}, c50 = {0, 0, 50, 50};
    xcb_poly_fill_rectangle(c_, stipple, g1, 1, &s8);
    xcb_poly_fill_rectangle(c_, clip, g1, 1, &c50);
    xcb_change_gc(c_, g1, XCB_GC_FOREGROUND, &one);
    xcb_poly_fill_rectangle(c_, stipple, g1, 1, &s4);
    // The clip pixmap is all ones, so it lets through the upper left 50x50 pixels.
    xcb_poly_fill_rectangle(c_, clip, g1, 1, &c50);
    // The session's connection is about to use these pixmaps, so they must exist and be painted by
    // then.
    syncRef();

    struct Row {
        const char *what;
        GCState st;
        bool image;
        // What drawOurs has to return. When it is not 0, the reference draws nothing either.
        int result;
    };
    GCState tiled, stippled, rects, xored;
    // Fill style 1 is tiled and 2, further down, is stippled, as in the X protocol.
    tiled.fill = 1;
    tiled.tile = tile;
    stippled.fill = 2;
    stippled.stipple = stipple;
    stippled.clipMask = clip;
    rects.clipRects = {{10, 15, 40, 20}, {100, 0, 30, 60}};
    // 6 is GXxor. The protocol has image text ignore the GC's function and draw as with GXcopy,
    // and the cached font has to do the same.
    xored.function = 6;
    Row rows[] = {
        {"solid", GCState(), false, 0},
        {"tiled", tiled, false, 0},
        {"stippled with a clip pixmap", stippled, false, FONT_BAD_IMPLEMENTATION},
        {"clip rectangles", rects, false, 0},
        {"clip rectangles, image text", rects, true, 0},
        {"GXxor image text", xored, true, 0},
    };
    const std::string text = "Quick brown fox |gjy| AVAW";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        makeTargets();
        makeGCs(r.st, cached, refFont);
        EXPECT_EQ(drawOurs(2, 30, r.image, 1, text), r.result);
        // For the refused row the reference stays blank, so diff() below proves that the failed
        // call drew nothing at all.
        int width = r.result == 0 ? drawReference(2, 30, r.image, 1, text, refFont) : 0;
        int ascent, descent;
        fontBox("cu12.pcf.gz", &ascent, &descent);
        if (r.image) {
            EXPECT_EQ(diff(2, 30 - ascent, width, ascent + descent), 0);
        } else {
            EXPECT_EQ(diff(), 0);
        }
        // Also run after the refused row: a call that gives up must leave the GC as it was, too.
        expectFillMatches();
    }
}

// A font of the server captured through the protocol (QueryFont and one GetImage per
// glyph), as a proxy that has no file of it would send it.
fontkit::Source captureFont(xcb_connection_t *c, xcb_screen_t *screen, const char *name) {
    fontkit::Source s;
    xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, uint16_t(strlen(name)), name);
    xcb_query_font_reply_t *q = xcb_query_font_reply(c, xcb_query_font(c, font), nullptr);
    // A failed query gives back a Source without glyphs, which the caller catches by counting
    // them.
    if (!q) return s;
    s.name = name;
    s.firstRow = q->min_byte1;
    s.lastRow = q->max_byte1;
    s.firstCol = q->min_char_or_byte2;
    s.lastCol = q->max_char_or_byte2;
    s.defaultChar = q->default_char;
    s.ascent = q->font_ascent;
    s.descent = q->font_descent;
    auto metrics = [](const xcb_charinfo_t &ci) {
        return FontMetrics{ci.left_side_bearing, ci.right_side_bearing, ci.character_width, ci.ascent, ci.descent};
    };
    s.minB = metrics(q->min_bounds);
    s.maxB = metrics(q->max_bounds);
    xcb_charinfo_t *infos = xcb_query_font_char_infos(q);
    int n = xcb_query_font_char_infos_length(q);
    const int W = 128, H = 128;
    xcb_pixmap_t pix = xcb_generate_id(c);
    // Depth 1, so that a pixel is just ink or no ink and a glyph reads back as a bitmap.
    xcb_create_pixmap(c, 1, pix, screen->root, W, H);
    xcb_gcontext_t gc = xcb_generate_id(c);
    uint32_t v[2] = {1, font};
    xcb_create_gc(c, gc, pix, XCB_GC_FOREGROUND | XCB_GC_FONT, v);
    uint32_t zero = 0;
    xcb_gcontext_t clear = xcb_generate_id(c);
    xcb_create_gc(c, clear, pix, XCB_GC_FOREGROUND, &zero);
    // Entry i stands for the code firstCol + i, and the glyph is drawn with an 8-bit request. That
    // suits a font with a single row of characters.
    for (int i = 0; i < n; i++) {
        const xcb_charinfo_t &ci = infos[i];
        // The size of the ink, which can differ from the advance: bearings of -2 and 5 make a
        // glyph 7 wide.
        int w = ci.right_side_bearing - ci.left_side_bearing, h = ci.ascent + ci.descent;
        if (!ci.character_width && !w && !h) continue;  // not in the font
        fontkit::Glyph g;
        g.m = metrics(ci);
        uint32_t code = uint32_t(s.firstCol + i);
        // A space has an advance but no ink. It keeps its metrics and gets no bits.
        if (w > 0 && h > 0) {
            // The pixmap is reused, so the previous glyph has to be wiped before this one is
            // drawn.
            xcb_rectangle_t all = {0, 0, W, H};
            xcb_poly_fill_rectangle(c, pix, clear, 1, &all);
            uint8_t item[3] = {1, 0, uint8_t(code)};
            // Chosen so that the ink's upper left corner lands on (32, 32) whatever the bearings:
            // with a left bearing of -2 the origin is at 34, and the ink starts at 34 - 2 = 32.
            // The image below is read from there.
            int ox = 32 - ci.left_side_bearing, oy = 32 + ci.ascent;
            xcb_poly_text_8(c, pix, gc, int16_t(ox), int16_t(oy), 3, item);
            xcb_get_image_reply_t *img = xcb_get_image_reply(
                c, xcb_get_image(c, XCB_IMAGE_FORMAT_XY_PIXMAP, pix, 32, 32, uint16_t(w), uint16_t(h), 1), nullptr);
            if (!img) continue;
            const uint8_t *d = xcb_get_image_data(img);
            // The server pads its scanlines, so the row length is taken from the data rather than
            // worked out from w.
            int stride = xcb_get_image_data_length(img) / h;
            const xcb_setup_t *setup = xcb_get_setup(c);
            // Servers differ in which end of a byte holds the leftmost pixel, so the setup data
            // has to be asked.
            bool lsb = setup->bitmap_format_bit_order == XCB_IMAGE_ORDER_LSB_FIRST;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < (w + 7) / 8; x++) {
                    uint8_t b = 0;
                    // Repacks the pixels with the leftmost in the top bit and rows padded to whole
                    // bytes. A glyph 10 wide takes 2 bytes a row, and the last 6 bits stay 0.
                    for (int k = 0; k < 8 && x * 8 + k < w; k++) {
                        int px = x * 8 + k;
                        uint8_t byte = d[y * stride + px / 8];
                        int bit = lsb ? (byte >> (px % 8)) & 1 : (byte >> (7 - px % 8)) & 1;
                        if (bit) b |= uint8_t(0x80 >> k);
                    }
                    g.bits.push_back(b);
                }
            free(img);
        }
        s.glyphs[code] = g;
    }
    free(q);
    xcb_free_pixmap(c, pix);
    return s;
}

// A BDF font with a glyph taller than the font's ascent and one with a negative bearing.
const char kSynthBdf[] = R"(STARTFONT 2.1
FONT -tvm-synth-medium-r-normal--10-100-75-75-p-60-iso8859-1
SIZE 10 75 75
FONTBOUNDINGBOX 8 16 -2 -3
STARTPROPERTIES 2
FONT_ASCENT 8
FONT_DESCENT 2
ENDPROPERTIES
CHARS 4
STARTCHAR space
ENCODING 32
SWIDTH 500 0
DWIDTH 5 0
BBX 1 1 0 0
BITMAP
00
ENDCHAR
STARTCHAR A
ENCODING 65
SWIDTH 600 0
DWIDTH 6 0
BBX 5 8 0 0
BITMAP
20
50
88
88
F8
88
88
88
ENDCHAR
STARTCHAR T
ENCODING 84
SWIDTH 600 0
DWIDTH 6 0
BBX 5 16 0 -3
BITMAP
F8
20
20
20
20
20
20
20
20
20
20
20
20
20
20
70
ENDCHAR
STARTCHAR j
ENCODING 106
SWIDTH 400 0
DWIDTH 4 0
BBX 4 10 -2 -2
BITMAP
30
00
30
30
30
30
30
30
B0
60
ENDCHAR
ENDFONT
)";

TEST_F(Text, CapturedAndSyntheticFontsAgainstTheServer) {
    // The synthetic font, compiled and given to the server.
    harness::TempDir fonts;
    ASSERT_TRUE(harness::write_file(fonts.file("synth.bdf"), kSynthBdf));
    ASSERT_EQ(harness::run_command({"bdftopcf", "-o", fonts.file("synth.pcf"), fonts.file("synth.bdf")}), 0);
    // Has to come before the path is added: the server refuses a font directory that has no
    // fonts.dir.
    ASSERT_EQ(harness::run_command({"mkfontdir", fonts.path()}), 0);
    ASSERT_EQ(harness::run_command({"xset", "+fp", fonts.path()}), 0);
    ASSERT_EQ(harness::run_command({"xset", "fp", "rehash"}), 0);
    const char synth[] = "-tvm-synth-medium-r-normal--10-100-75-75-p-60-iso8859-1";
    const char helvetica[] = "-adobe-helvetica-medium-o-normal--17-123-100-100-p-0-iso8859-1";
    fontkit::Source captured = captureFont(c_, screen_, helvetica);
    // Guards against a font that was not found or was captured in part.
    ASSERT_GT(captured.glyphs.size(), 90u);
    int negative = 0;
    for (auto &[code, g] : captured.glyphs) negative += g.m.left < 0;
    EXPECT_GT(negative, 0);  // the oblique's negative bearings
    // 8 and 2 are the font's own ascent and descent from the BDF text. The T rises 13 pixels above
    // the baseline, so it sticks out of the image text box.
    struct Font { const char *name; uint32_t host, cached; int ascent, descent; } set[] = {
        {synth, sessionFont("", synth, 0, 0, false), sessionFont(fonts.file("synth.pcf").c_str(), synth, 0, 0, true), 8, 2},
        {helvetica, sessionFont(captured, false), sessionFont(captured, true), captured.ascent, captured.descent},
    };
    // The first text starts with the synthetic j, whose ink begins 2 pixels left of its origin.
    // Drawn at x = 1 it starts at -1 and is cut by the pixmap's edge.
    const std::string texts[2] = {"jAT jTAj AAjT", "javax jpg (fly) Wolf -> {AVAW}"};
    for (int i = 0; i < 2; i++) {
        // Always opened by name on the server, so both the host and the cached form are measured
        // against the server's own drawing.
        xcb_font_t ref = openRefFont(set[i].name);
        for (int cached = 0; cached < 2; cached++)
            for (int image = 0; image < 2; image++) {
                SCOPED_TRACE(std::string(set[i].name) + (cached ? " cached" : " host") + (image ? " image" : " poly"));
                makeTargets();
                makeGCs(GCState(), cached ? set[i].cached : set[i].host, ref);
                ASSERT_EQ(drawOurs(1, 30, image, 1, texts[i]), 0);
                int width = drawReference(1, 30, image, 1, texts[i], ref);
                if (image) {
                    EXPECT_EQ(diff(1, 30 - set[i].ascent, width, set[i].ascent + set[i].descent), 0);
                } else {
                    EXPECT_EQ(diff(), 0);
                    EXPECT_GT(lastInked_, 0);
                }
            }
    }
    // The directory goes away with the test, so the server must stop using it first.
    harness::run_command({"xset", "-fp", fonts.path()});
}

TEST_F(Text, TheCacheDirectoryServesTheLocalServer) {
    // A kept font under its own XLFD name, then the directory as a font path of the server.
    fontkit::Source s;
    // The name differs from the source font's in its first field, so that the server can tell the
    // two apart when both are on its font path.
    ASSERT_TRUE(fontkit::readPcf(lib_, "/usr/share/fonts/X11/misc/6x13-ISO8859-2.pcf.gz",
                                 "-tvm-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-2", 0, 0, &s));
    // Well above the ids that sessionFont, makeTargets and makeGCs count through in this suite.
    uint32_t id = kClient | 0xF00;
    for (const auto &r : fontkit::sendFont(id, s, fontkit::Form{0, true, 256, -1, false})) {
        const uint8_t *p = r.payload.data();
        int n = int(r.payload.size());
        ASSERT_EQ(r.opcode == 80 ? lxCreateFont(p, n) : r.opcode == 81 ? lxAddFontInfo(p, n) : lxAddCharsInfo(p, n), 0);
    }
    std::string dir = fontCacheDir();
    std::string out;
    // Writes the fonts.dir that the server needs to accept the cache directory as a font path.
    ASSERT_EQ(harness::run_command({"mkfontdir", dir}), 0);
    ASSERT_EQ(harness::run_command({"xset", "+fp", dir}), 0);
    ASSERT_EQ(harness::run_command({"xset", "fp", "rehash"}), 0);
    ASSERT_EQ(harness::run_command({"xlsfonts", "-fn", s.name}, &out), 0);
    // The cached font has to be listed under the very name it was sent with.
    EXPECT_NE(out.find(s.name), std::string::npos);
    // The server draws the cached file like the source font.
    makeTargets();
    xcb_font_t cachedOnServer = openRefFont(s.name.c_str());
    xcb_font_t source = openRefFont(kFixed);
    GCState st;
    xcb_gcontext_t a = xcb_generate_id(c_), b = xcb_generate_id(c_);
    std::vector<uint32_t> va = st.values(cachedOnServer), vb = st.values(source);
    // mask(1) just switches the font bit on. The real font id is in the values, which were built
    // with a nonzero font as well and so have the same count.
    xcb_create_gc(c_, a, ref_, st.mask(1), va.data());
    xcb_create_gc(c_, b, ref_, st.mask(1), vb.data());
    std::string text = latin2(40);
    // Both strings are drawn by the reference client here. target_ serves as a second canvas, so
    // the comparison is between the two fonts and the session's text code has no part in it.
    xcb_image_text_8(c_, uint8_t(text.size()), target_->local, a, 3, 20, text.data());
    xcb_image_text_8(c_, uint8_t(text.size()), ref_, b, 3, 20, text.data());
    syncRef();
    EXPECT_EQ(diff(), 0);
    // Takes the cache directory off the shared server's font path, as later tests should not find
    // it there.
    harness::run_command({"xset", "-fp", dir});
}

}  // namespace
