// The device description against private Xvfb servers: building it settles the host depth
// and prepares the colour offsets that image and pixel conversion read.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/engine.h"
#include "engine/negotiate.h"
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

}  // namespace
