// The requests of the adaptor's images and of full screen's hover zone, on a local X
// connection sink: LeanX rows converted to the host's pixel layout in either image byte
// order, and the hover button unmapped only while it is shown.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "dix/adaptor.h"
#include "dix/display.h"
#include "dix/fullscreen.h"
#include "engine/testprocs.h"
#include "fuzz/xsink.h"
#include "foundation/pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Req {
    int opcode;
    Bytes body;  // after the 4-byte head
};

class AdaptorSink : public ::testing::Test {
protected:
    XSink *sink_ = nullptr;
    void SetUp() override
    {
        testprocs::install();
        xio = xsinkOpen(&sink_);
        ASSERT_NE(xio, nullptr);
        xioPrecalcOffsets(xio, 24);
        xsinkKeep(xio, sink_);
    }
    void TearDown() override
    {
        sioClose(&xio->sio);
        xio = nullptr;
    }
    std::vector<Req> sent()
    {
        const uint8_t *b;
        size_t n = xsinkKept(xio, sink_, &b);
        std::vector<Req> out;
        for (size_t at = 0; at + 4 <= n;) {
            size_t len = 4 * (size_t)getCARD16(b + at + 2);
            if (len < 4 || at + len > n)
                break;
            out.push_back({b[at], Bytes(b + at + 4, b + at + len)});
            at += len;
        }
        xsinkKeep(xio, sink_);
        return out;
    }
};

// Two pixels 0x112233 and 0x445566 in the host's 32-bit layout, as PutImage carries them.
TEST_F(AdaptorSink, PutImageTakesLeanXRowsToTheHostLayout)
{
    const Bytes rgb = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const uint32_t pixels[2] = {0x112233, 0x445566};
    struct Case {
        const char *name;
        int msbFirst;
        bool builtIn;  // through qrnPutPixels
        size_t length;
        Bytes image;  // empty: nothing sent
    } cases[] = {
        {"LSB first", 0, false, 6, {0x33, 0x22, 0x11, 0, 0x66, 0x55, 0x44, 0}},
        {"MSB first", 1, false, 6, {0, 0x11, 0x22, 0x33, 0, 0x44, 0x55, 0x66}},
        {"built-in, MSB first", 1, true, 6, {0, 0x11, 0x22, 0x33, 0, 0x44, 0x55, 0x66}},
        {"built-in, LSB first", 0, true, 6, {0x33, 0x22, 0x11, 0, 0x66, 0x55, 0x44, 0}},
        {"one byte short", 0, false, 5, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xio->info->image_byte_order = c.msbFirst;
        xioPrecalcOffsets(xio, 24);
        int r = c.builtIn ? qrnPutPixels(0x200010, 0x200011, 2, 1, pixels)
                          : qrnPutimage(0x200010, 2, 0x200011, 24, 3, 4, 2, 1, rgb.data(), c.length);
        std::vector<Req> q = sent();
        if (c.image.empty()) {
            EXPECT_LT(r, 0);
            EXPECT_TRUE(q.empty());
            continue;
        }
        EXPECT_GE(r, 0);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].opcode, 72);
        ASSERT_EQ(q[0].body.size(), 20 + c.image.size());
        const uint8_t *b = q[0].body.data();
        EXPECT_EQ(getCARD32(b), 0x200010u);
        EXPECT_EQ(getCARD16(b + 8), 2u);  // width
        EXPECT_EQ(getCARD16(b + 10), 1u);
        EXPECT_EQ(getINT16(b + 12), c.builtIn ? 0 : 3);
        EXPECT_EQ(getINT16(b + 14), c.builtIn ? 0 : 4);
        EXPECT_EQ(b[17], 24);  // depth
        EXPECT_EQ(Bytes(b + 20, b + q[0].body.size()), c.image);
    }
    xio->info->image_byte_order = 0;
}

// Motion outside the hover zone unmaps the button once when it is shown, never when hidden.
TEST_F(AdaptorSink, HoverZoneUnmapsOnlyAShownButton)
{
    nFullScreenIconOrientation = 2;
    bInFullScreen = 1;
    unfullscreenXid = 0x200020;
    uint8_t ev[32] = {6};
    putCARD16(ev + 24, 100);
    putCARD16(ev + 26, 500);
    auto unmaps = [&] {
        int n = 0;
        for (const Req &q : sent())
            n += q.opcode == 10 && getCARD32(q.body.data()) == unfullscreenXid;
        return n;
    };
    for (int shown : {0, 1}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        unfullscreenXidMapped = shown;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(unFullScreenMotionNotify(ev), 0);
        EXPECT_EQ(unmaps(), shown);
        EXPECT_EQ(unfullscreenXidMapped, 0);
    }
    unfullscreenXid = 0;
    bInFullScreen = 0;
}

}  // namespace
