// LeanX atoms against a private Xvfb: the engine's X11 connection interns the names, xcb's
// InternAtom on the same server is the reference.
#include "dix/atoms.h"
#include "engine/engine.h"
#include "link/xio.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Checks the atom tables that initAtoms fills, in both directions, against ids that a second
// client gets from the same server. The xio connection has to be open before initAtoms runs.
// xcbIntern gives 0 both for a failed reply and for a name that is absent while onlyIfExists is 1.
uint32_t xcbIntern(xcb_connection_t *c, const char *name, int onlyIfExists)
{
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, (uint8_t)onlyIfExists, (uint16_t)strlen(name), name), nullptr);
    uint32_t a = r ? r->atom : 0;
    free(r);
    return a;
}

TEST(Atoms, TranslationsMatchTheServer)
{
    harness::XServer &xs = harness::shared_xserver();
    ASSERT_TRUE(xs.running());
    xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
    ASSERT_NE(xio, nullptr);
    initAtoms();
    xcb_connection_t *c = xcb_connect(xs.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));

    // The numbered range holds last - first + 1 names; the table has one more at its end, hence +
    // 2.
    ASSERT_EQ(lxAtomNameCount, LX_LAST_ATOM - LX_FIRST_NAMED_ATOM + 2);
    for (uint32_t a = LX_FIRST_NAMED_ATOM; a <= LX_LAST_ATOM; a++) {
        uint32_t want = xcbIntern(c, lxAtomNames[a - LX_FIRST_NAMED_ATOM], 0);
        EXPECT_EQ(xAtom(a), want) << lxAtomNames[a - LX_FIRST_NAMED_ATOM];
        EXPECT_EQ(lxAtom(want), a);
    }
    // The unnumbered name is never interned.
    EXPECT_EQ(xcbIntern(c, lxAtomNames[lxAtomNameCount - 1], 1), 0u);
    EXPECT_EQ(AtomLxid, xcbIntern(c, "QRN_LXID", 1));
    EXPECT_EQ(xaDefaultTextType, 31u);  // STRING without a desktop feature

    struct {
        uint32_t in, x, lx;
    } edges[] = {{0, 0, 0}, {1, 1, 1}, {68, 68, 68}, {134, 0, 0}, {0xFFFFFFFFu, 0, 0}};
    for (const auto &e : edges) {
        EXPECT_EQ(xAtom(e.in), e.x) << e.in;
        EXPECT_EQ(lxAtom(e.in), e.lx) << e.in;
    }
    // With onlyIfExists 0 the server creates this atom, so the 0 comes from lxAtom not knowing a
    // real id and not from passing it 0.
    EXPECT_EQ(lxAtom(xcbIntern(c, "TVMXC_NOT_A_LEANX_ATOM", 0)), 0u);

    xcb_disconnect(c);
    sioClose(&xio->sio);
    xio = nullptr;
}

}  // namespace
