// The small extensions' reply parsers fed canned reply bytes (what no Debian server offers:
// XFree86-Misc, the older XINERAMA form, VidMode majors 0 and 1, hostile counts), the edge
// search of the monitor layout, the synthetic VidMode data and the mode-line comparison;
// the format table of a canned QueryPictFormats reply.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dix/display.h"
#include "extensions/render.h"
#include "extensions/smallext.h"
#include "fuzz/pictformats.h"
#include "foundation/pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A reply: byte 0 = 1, the length word, then body bytes from offset 8.
Bytes reply(size_t total, uint32_t lengthWord)
{
    Bytes b(total, 0);
    b[0] = 1;
    putCARD32(&b[4], lengthWord);
    return b;
}

TEST(Xinerama, QueryScreensAndTheOldForm)
{
    MonitorRect m[XINERAMA_MAX_MONITORS];
    Bytes q = reply(48, 4);
    putCARD32(&q[8], 2);
    uint8_t *p = &q[32];
    p = putINT16(putINT16(p, 0), 0);
    p = putCARD16(putCARD16(p, 1920), 1080);
    p = putINT16(putINT16(p, 1920), 0);
    putCARD16(putCARD16(p, 1280), 1024);
    ASSERT_EQ(xineramaParseScreens(q.data(), q.size(), m, XINERAMA_MAX_MONITORS), 2);
    EXPECT_EQ(m[1].x, 1920);
    EXPECT_EQ(m[1].height, 1024);
    putCARD32(&q[4], 6);  // halved length 3 differs from the count 2
    EXPECT_EQ(xineramaParseScreens(q.data(), q.size(), m, XINERAMA_MAX_MONITORS), -1);
    // a count beyond the bytes: only whole entries within the reply
    putCARD32(&q[4], 20);
    putCARD32(&q[8], 10);
    EXPECT_EQ(xineramaParseScreens(q.data(), q.size(), m, XINERAMA_MAX_MONITORS), 2);

    // Old form: (8 + 4L) / 28 entries from offset 24 for every length word L.
    for (uint32_t L = 2; L <= 12; L++) {
        Bytes o = reply(32 + 4 * L, L);
        for (size_t at = 24; at + 28 <= o.size(); at += 28) {
            putINT32(&o[at + 8], 100);
            putINT32(&o[at + 12], 50);
        }
        int want = (int)((8 + 4 * L) / 28);
        EXPECT_EQ(xineramaParseOld(o.data(), o.size(), m, XINERAMA_MAX_MONITORS), want) << "L " << L;
    }
    Bytes o = reply(32 + 4 * 12, 12);
    putINT32(&o[24 + 8], 100);
    putINT32(&o[24 + 12], 0x10000);  // low 16 bits 0: the list ends
    EXPECT_EQ(xineramaParseOld(o.data(), o.size(), m, XINERAMA_MAX_MONITORS), 0);
}

TEST(Xinerama, EdgeSearch)
{
    struct Case {
        std::vector<MonitorRect> m;
        int sw, sh;
        int want[4];  // top, bottom, right, left
    } cases[] = {
        {{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, 3200, 1080, {0, 0, 1, 0}},
        {{{0, 0, 800, 600}, {800, 0, 640, 480}}, 1440, 600, {0, 0, 1, 0}},
        {{{0, 600, 800, 600}, {0, 0, 800, 600}}, 800, 1200, {1, 0, 0, 0}},
        // a monitor that never beats the start value leaves the entry unchanged
        {{{900, 700, 100, 100}}, 800, 600, {7, 0, 0, 7}},
    };
    for (const Case &c : cases) {
        for (uint32_t &v : m_index) v = 7;
        xineramaReport(c.m.data(), (int)c.m.size(), c.sw, c.sh);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(m_index[i], c.want[i]) << "entry " << i << " of a case with " << c.m.size() << " monitors";
    }
}

TEST(Xf86Misc, KeyboardAndMouse)
{
    Bytes k = reply(32, 0);
    putCARD32(&k[8], 3);
    putCARD32(&k[12], 25);
    putCARD32(&k[16], 660);
    k[20] = 1;
    KbdRec kb = {};
    ASSERT_TRUE(xf86miscParseKbd(k.data(), k.size(), &kb));
    EXPECT_EQ(kb.rate, 25u);
    EXPECT_EQ(kb.delay, 660u);
    EXPECT_EQ(kb.servnumlock, 1);

    Bytes m = reply(52, 5);
    for (int i = 0; i < 5; i++) putCARD32(&m[8 + 4 * i], 10 + i);
    m[28] = 1;
    m[29] = 1;
    putCARD32(&m[32], 50);
    putCARD32(&m[36], 4);
    putCARD32(&m[40], 8);
    memcpy(&m[44], "/dev/mse", 8);
    MseRec ms = {};
    ASSERT_TRUE(xf86miscParseMouse(m.data(), m.size(), &ms));
    EXPECT_EQ(ms.buttons, 14u);
    EXPECT_EQ(ms.emulate3timeout, 50u);
    EXPECT_STREQ(ms.devname, "/dev/mse");
    putCARD32(&m[40], 1000);  // a name length beyond the reply: cut at its end
    ASSERT_TRUE(xf86miscParseMouse(m.data(), m.size(), &ms));
    EXPECT_EQ(ms.devnamelen, 8u);
    free(ms.devname);
    EXPECT_FALSE(xf86miscParseMouse(m.data(), 40, &ms));
}

// One mode line in the layout of a major version; isLong: GetAllModeLines.
void putMode(Bytes &b, int major, int isLong, uint32_t clock, uint32_t hd, uint32_t vd)
{
    auto c16 = [&](uint32_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); };
    auto c32 = [&](uint32_t v) { c16(v & 0xFFFF); c16(v >> 16); };
    c32(clock);
    c16(hd); c16(hd + 10); c16(hd + 20); c16(hd + 30);
    if (major > 1) { if (isLong) c32(5); else c16(5); }
    c16(vd); c16(vd + 10); c16(vd + 20); c16(vd + 30);
    if (major >= 2) { if (isLong) c32(0); else c16(0); }
    c32(5);
    if (major >= 2) { c32(0); c32(0); c32(0); }
    c32(0);  // private size
}

TEST(VidMode, ModeLinesOfEachMajor)
{
    for (int major = 0; major <= 2; major++) {
        VidModeRec s = {};
        s.major = major;
        Bytes all(32, 0);
        all[0] = 1;
        putCARD32(&all[8], 3);
        putMode(all, major, 1, 65000, 1024, 768);
        putMode(all, major, 1, 173000, 1920, 1080);
        putMode(all, major, 1, 25175, 640, 480);
        ASSERT_TRUE(vidmodeParseAllModeLines(&s, all.data(), all.size())) << major;
        ASSERT_EQ(s.nmodes, 3) << major;
        EXPECT_EQ(s.modes->next->hdisplay, 1920u) << major;
        EXPECT_EQ(s.modes->next->vtotal, 1110u) << major;
        EXPECT_EQ(s.modes->next->hskew, major > 1 ? 5u : 0u) << major;
        EXPECT_EQ(s.modes->next->next->flags, 5u) << major;
        // a count beyond the reply keeps the whole lines
        putCARD32(&all[8], 1000);
        ASSERT_TRUE(vidmodeParseAllModeLines(&s, all.data(), all.size()));
        EXPECT_EQ(s.nmodes, 3) << major;
        Bytes cur(8, 0);
        cur[0] = 1;
        putMode(cur, major, 0, 173000, 1920, 1080);
        cur.resize(std::max<size_t>(cur.size(), 32));
        ASSERT_TRUE(vidmodeParseModeLine(&s, cur.data(), cur.size())) << major;
        EXPECT_EQ(s.current.vdisplay, 1080u) << major;
        scrn.major = major;
        VidModeRec kept = scrn;
        scrn = s;
        EXPECT_EQ(GetCurrentModeIndex(0), 1) << major;
        scrn = kept;
        vidmodeFree(&s);
    }
}

TEST(VidMode, MonitorRampAndClocks)
{
    VidModeRec s = {};
    // vendor names of 3, 4, 5, 8 and 9 characters: the model follows the vendor padded to 4
    for (const char *vendor : {"ABC", "ACME", "ACMEX", "ABCDEFGH", "ABCDEFGHI"}) {
        size_t vl = strlen(vendor);
        Bytes b = reply(32 + 8 + ((vl + 3) & ~3u) + 8, 0);
        b[8] = (uint8_t)vl;
        b[9] = 5;
        b[10] = 1;
        b[11] = 1;
        putCARD32(&b[32], 2800 | 8000u << 16);
        putCARD32(&b[36], 48 | 75u << 16);
        memcpy(&b[40], vendor, vl);
        memcpy(&b[40 + ((vl + 3) & ~3u)], "Dummy", 5);
        putCARD32(&b[4], (uint32_t)(b.size() - 32) / 4);
        ASSERT_TRUE(vidmodeParseMonitor(&s, b.data(), b.size())) << vendor;
        EXPECT_STREQ(s.monitor.vendor, vendor);
        EXPECT_STREQ(s.monitor.model, "Dummy") << vendor;
        EXPECT_EQ(s.monitor.hlo[0], 2800.0f);
        EXPECT_EQ(s.monitor.vhi[0], 75.0f);
        // a model running past the reply is refused, the record kept
        EXPECT_FALSE(vidmodeParseMonitor(&s, b.data(), b.size() - 4));
        EXPECT_STREQ(s.monitor.model, "Dummy");
    }
    // more than 8 ranges: 8 kept, the texts found after all of them
    Bytes many = reply(32 + 4 * 20 + 4 + 4, 0);
    many[8] = 1;
    many[9] = 1;
    many[10] = 10;
    many[11] = 10;
    many[32 + 80] = 'V';
    many[32 + 84] = 'M';
    ASSERT_TRUE(vidmodeParseMonitor(&s, many.data(), many.size()));
    EXPECT_EQ(s.monitor.nhsync, 8);
    EXPECT_STREQ(s.monitor.vendor, "V");
    EXPECT_STREQ(s.monitor.model, "M");

    // a short ramp: the reply's own size, as far as it goes
    Bytes r = reply(32 + 6 * 4, 6);
    putCARD16(&r[8], 256);
    for (int i = 0; i < 12; i++) putCARD16(&r[32 + 2 * i], 100 + i);
    ASSERT_TRUE(vidmodeParseRamp(&s, r.data(), r.size()));
    EXPECT_EQ(s.rampSize, 4);
    EXPECT_EQ(s.ramp[4], 104);  // green starts after the red array
    Bytes d = reply(40, 2);
    putCARD32(&d[12], 1000);  // flags 0, a count beyond the reply
    putCARD32(&d[32], 25175);
    ASSERT_TRUE(vidmodeParseDotClocks(&s, d.data(), d.size()));
    EXPECT_EQ(s.nclocks, 2);
    EXPECT_EQ(s.clocks[0], 25175u);
    vidmodeFree(&s);
}

TEST(VidMode, SyntheticParamsAndRates)
{
    int32_t w = xdt.width, h = xdt.height;
    xdt.width = 1024;
    xdt.height = 768;
    QRNGetVidModeParams();
    ASSERT_NE(scrn.modes, nullptr);
    EXPECT_EQ(scrn.modes->htotal, 1054u);
    EXPECT_EQ(scrn.modes->vtotal, 798u);
    EXPECT_EQ(scrn.modes->dotclock, 50465u);
    EXPECT_EQ(scrn.monitor.hlo[0], 7518.0f);
    EXPECT_EQ(scrn.monitor.vhi[0], 6000.0f);
    EXPECT_STREQ(scrn.monitor.vendor, "Unknown");
    EXPECT_EQ(scrn.rampSize, 256);
    EXPECT_EQ(scrn.ramp[256 + 3], 3 << 8);
    EXPECT_EQ(GetCurrentModeIndex(0), 0);
    xdt.width = w;
    xdt.height = h;
    // 59 and 61 Hz fall in one step of 5, 57 Hz does not
    ModeLine a = {}, b = {};
    a.htotal = b.htotal = 1000;
    a.vtotal = b.vtotal = 1000;
    a.dotclock = 59000;
    b.dotclock = 61000;
    EXPECT_TRUE(CompareModeLines(&a, &b));
    b.dotclock = 57000;
    EXPECT_FALSE(CompareModeLines(&a, &b));
    b.vsyncend = 3;
    EXPECT_FALSE(CompareModeLines(&a, &b));
    vidmodeFree(&scrn);
}

// The tables of a canned reply: the later duplicate first, the kind swap, the one fallback,
// formats with a colormap skipped, the indexed visuals.
TEST(RenderFormats, TablesOfACannedReply)
{
    Bytes rep = pictformats::reply();
    ASSERT_TRUE(renderLoadFormats(rep.data(), rep.size()));
    renderSetBlueShifted(0);
    EXPECT_EQ(renderLookupFormat(0x08018000), pictformats::A8);
    EXPECT_EQ(renderLookupFormat(0x01011000), pictformats::A1);
    EXPECT_EQ(renderLookupFormat(0x18020888), pictformats::X24);
    EXPECT_EQ(renderLookupFormat(0x18030888), pictformats::BGR24);
    EXPECT_EQ(renderLookupFormat(0x20028888), pictformats::ARGB32);
    EXPECT_EQ(renderLookupFormat(0x20038888), pictformats::ARGB32);  // falls back once
    EXPECT_EQ(renderLookupFormat(0x08040023), pictformats::INDEXED8);
    EXPECT_EQ(renderLookupFormat(0x04014000), 0u);
    renderSetBlueShifted(1);  // blue above the low bits: the depth-24 kinds swap
    EXPECT_EQ(renderLookupFormat(0x18020888), pictformats::BGR24);
    EXPECT_EQ(renderLookupFormat(0x18030888), pictformats::X24);
    renderSetBlueShifted(-1);
    for (const RenderFormat *t = renderDirectTable(); t->code; t++)
        EXPECT_NE(t->format, pictformats::MAPPED);
    // counts beyond the reply: cut at its end
    putCARD32(&rep[8], 1000);
    putCARD32(&rep[12], 1000);
    ASSERT_TRUE(renderLoadFormats(rep.data(), rep.size()));
    EXPECT_FALSE(renderLoadFormats(rep.data(), 31));
    EXPECT_EQ(renderDirectTable(), nullptr);
    renderReset();
}

}  // namespace
