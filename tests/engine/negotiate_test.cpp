// The device description against private Xvfb servers: building it settles the host depth
// and prepares the colour offsets that image and pixel conversion read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/negotiate.h"
#include "dix/display.h"
#include "extensions/smallext.h"
#include "harness/tmphome.h"
#include "link/xio.h"
#include "foundation/buf.h"
#include "harness/xserver.h"

namespace {

TEST(NegotiateDescription, PreparesTheColourOffsetsOfTheHostDepth)
{
    struct Row {
        const char *name;
        int server_depth;
        int host_depth;
        int offset_depth;        // depth of the colour-offset visual, 0 for none
        std::vector<int> bytes;  // the eight offset bytes
    } rows[] = {
        // 5-6-5: bits dropped from 8-bit components, then the shifts.
        {"depth 16", 16, 16, 16, {3, 2, 3, 0, 11, 5, 0, 0}},
        // Byte indexes of red, green, blue and the spare byte, client order then server order;
        // the server's 32-bit ARGB visual is not the offset visual.
        {"depth 24 with 32-bit visuals", 24, 24, 24, {2, 1, 0, 3, 2, 1, 0, 3}},
        // Only visuals deeper than 24 (30 and the 32-bit ones): no host depth, no offsets.
        {"depth 30", 30, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::XServer xs;
        harness::XServerOptions opt;
        opt.width = 320;
        opt.height = 240;
        opt.depth = r.server_depth;
        ASSERT_TRUE(xs.start(opt));
        xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
        ASSERT_NE(xio, nullptr);
        bool deeper = false;
        for (int i = 0; i < xio->n_visuals; i++)
            deeper |= xio->visuals[i].depth == 32;
        EXPECT_TRUE(deeper);
        DynaBuf *d = tvmBuildDeviceDescription();
        ASSERT_NE(d, nullptr);
        free(d);
        EXPECT_EQ(LeanXHostDepth, r.host_depth);
        EXPECT_EQ(xio->offset_visual ? xio->offset_visual->depth : 0, r.offset_depth);
        EXPECT_EQ(std::vector<int>(xio->offsets, xio->offsets + 8), r.bytes);
        sioClose(&xio->sio);
        xio = nullptr;
    }
}

// The keyboard, mouse and video-mode blocks as the simulated proxy decodes them: the
// synthetic VidMode data of a server without the extension, and the XFree86-Misc records.
TEST(NegotiateDescription, DeviceBlocksAtTheProxy)
{
    harness::XServer xs;
    harness::XServerOptions opt;
    opt.width = 1024;
    opt.height = 768;
    ASSERT_TRUE(xs.start(opt));
    xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
    ASSERT_NE(xio, nullptr);
    xdt.width = 1024;
    xdt.height = 768;
    const char *decode =
        "import json, sys; sys.path.insert(0, sys.argv[1]); from tvmpeer import leanx; "
        "d = leanx.decode_description(leanx.Order(b'l'), bytes.fromhex(sys.stdin.read().strip())); "
        "v = d['video_modes']; print(json.dumps([v['modes'], v['current'], v['vendor'], v['model'], v['hsync'], "
        "v['vrefresh'], v['gamma'], v['dotclock_flags'], len(v['gamma_ramp']), v['gamma_ramp'][3], "
        "d.get('keyboard'), d.get('mouse')], separators=(',', ':')))";
    auto described = [&]() {
        DynaBuf *d = tvmBuildDeviceDescription();
        std::string hex;
        char b[3];
        for (int i = 0; d && i < d->length; i++) {
            snprintf(b, sizeof b, "%02x", d->data[i]);
            hex += b;
        }
        free(d);
        harness::TempDir dir;
        std::string in = dir.file("d.hex"), out;
        harness::write_file(in, hex);
        harness::run_command(
            {"sh", "-c", harness::python3() + " -S -c \"" + decode + "\" " TVMXC_SOURCE_DIR "/tests/peer < " + in}, &out);
        return out;
    };
    EXPECT_EQ(described(),
              "[[[0,50465,1024,1034,1044,1054,0,768,778,788,798,5]],0,\"Unknown\",\"\",[[7518,7518]],"
              "[[6000,6000]],[10000,10000,10000],1,256,[768,768,768],null,null]\n");
    xdt.extensions |= XDT_EXT_XF86MISC;
    kbd = KbdRec{3, 25, 660, 1};
    mse.type = 7;
    mse.buttons = 5;
    mse.emulate3buttons = 1;
    mse.emulate3timeout = 50;
    mse.devname = strdup("/dev/input/mice");
    mse.devnamelen = 15;
    std::string out = described();
    EXPECT_NE(out.find("[3,25,660,1],[7,0,0,0,5,50,0,15,1,0,\"/dev/input/mice\"]"), std::string::npos) << out;
    free(mse.devname);
    mse = MseRec{};
    kbd = KbdRec{};
    xdt.extensions = 0;
    vidmodeFree(&scrn);
    sioClose(&xio->sio);
    xio = nullptr;
}

// This process's children named "uname", running or not yet reaped.
int unameChildren()
{
    int n = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string stat = harness::read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(uname)") == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            n++;
    }
    if (d)
        closedir(d);
    return n;
}

// "uname -a" started ahead is what the description carries; one started again or never
// taken is reaped, and a description without one starts its own.
TEST(NegotiateDescription, UnameStartedAheadIsTakenOrReaped)
{
    harness::XServer xs;
    ASSERT_TRUE(xs.start(harness::XServerOptions()));
    xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
    ASSERT_NE(xio, nullptr);
    std::string un;
    ASSERT_EQ(harness::run_command({"uname", "-a"}, &un), 0);
    auto carries = [&]() {
        DynaBuf *d = tvmBuildDeviceDescription();
        bool found = d && std::string((const char *)d->data, (size_t)d->length).find(un) != std::string::npos;
        free(d);
        return found;
    };
    tvmStartUname();
    tvmStartUname();
    EXPECT_TRUE(carries());
    EXPECT_EQ(unameChildren(), 0);
    EXPECT_TRUE(carries());
    tvmStartUname();
    tvmDropUname();
    EXPECT_EQ(unameChildren(), 0);
    sioClose(&xio->sio);
    xio = nullptr;
}

}  // namespace
