// A display-mode change (ChangeSetting 6) against a private Xvfb run by a local window
// manager: the top-level windows are unmapped, adapted to the new mode and mapped again,
// so their override-redirect attribute, the event mask the display core selects on them
// and their window-manager record follow the mode, and the window manager takes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <string.h>

#include <vector>

#include "dix/atoms.h"
#include "dix/leanx/session.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/window.h"
#include "engine/engine.h"
#include "engine/testprocs.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

extern char **environ;

namespace {

const uint32_t kClient = 1u << 21;

// The X errors of the display core's own connection: none is expected.
std::vector<int> &xErrors()
{
    static std::vector<int> e;
    return e;
}

struct Attributes {
    int override_redirect = -1;
    uint32_t own_mask = 0;  // what this client selects
};

// GetWindowAttributes through the display core's own connection: its event mask is ours.
Attributes attributes(uint32_t local)
{
    uint8_t req[8];
    putCARD32(putCARD16(putCARD8(putCARD8(req, 3), 0), 2), local);
    const unsigned char *rep = xioRoundTrip(xio, req, 8);
    Attributes a;
    if (rep && rep[0] == 1) {
        a.override_redirect = rep[27];
        a.own_mask = getCARD32(rep + 36);
    }
    return a;
}

// The window's parent on the local display: the local root, or a frame of the window manager.
uint32_t localParent(xcb_connection_t *c, uint32_t local)
{
    xcb_query_tree_reply_t *r = xcb_query_tree_reply(c, xcb_query_tree(c, local), nullptr);
    uint32_t parent = r ? r->parent : 0;
    free(r);
    return parent;
}

class DisplayMode : public ::testing::Test {
protected:
    harness::TempHome home;
    harness::XServer xs;
    harness::WindowManager wm;
    xcb_connection_t *c = nullptr;
    uint32_t localRoot = 0;

    void SetUp() override
    {
        ASSERT_TRUE(xs.start());
        ASSERT_TRUE(wm.start(xs));
        c = xcb_connect(xs.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        localRoot = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        testprocs::install();
        xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
        ASSERT_NE(xio, nullptr);
        xErrors().clear();
        xio->sio.on_error_data = [](SioRec *, const unsigned char *b, int) {
            xErrors().push_back(b[1] * 1000 + b[10]);  // code and major opcode
            return 0;
        };
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        RegisterWindowResourceType();
        initAtoms();  // the adaptation writes WM_PROTOCOLS through the property bridge
        ASSERT_NE(CreateScreens(), nullptr);
    }
    void TearDown() override
    {
        FreeAllResources();
        if (xio) {
            sioClose(&xio->sio);
            xio = nullptr;
        }
        if (c)
            xcb_disconnect(c);
        wm.stop();
    }
    // A top-level window as the window requests leave it: under the LeanX root, its local
    // window under the local root, adapted, mapped.
    WindowRec *topLevel(uint32_t id, bool overrideRedirect)
    {
        WindowRec *w = CreateWindow(kClient | id, kClient | 1, 20 * (int)id, 20, 60, 40, 0, 0, 1);
        if (!w)
            return nullptr;
        winSetFlag(w, WF_OVERRIDE_REDIRECT, overrideRedirect ? 1 : 0);
        qrnCreateWindow(w->drawable.local, localRoot, 0, 0, 20 * (int)id, 20, 60, 40, 0, 1, 0, 0, nullptr);
        tvmAdjust(w);
        winSetFlag(w, WF_MAPPED, 1);
        winSetFlag(w, WF_VIEWABLE, 1);
        qrnMapWindow(w->drawable.local);
        return w;
    }
    void changeMode(uint8_t value)
    {
        const uint8_t p[3] = {6, value, 0};
        ASSERT_EQ(lxChangeSetting(p, 3), 0);
        EXPECT_EQ(xdt.display_mode, value + 1);
    }
    // Waits until the window manager has framed the window or not.
    bool framed(uint32_t local, bool want)
    {
        for (int i = 0; i < 250; i++) {
            if ((localParent(c, local) != localRoot) == want)
                return true;
            usleep(20 * 1000);
        }
        return false;
    }
};

TEST_F(DisplayMode, TopLevelsFollowTheMode)
{
    xdt.display_mode = 0;  // the session's own window manager
    WindowRec *root = CreateWindow(kClient | 1, 0, 0, 0, 640, 480, 0, 0, 1);
    ASSERT_NE(root, nullptr);
    qrnCreateWindow(root->drawable.local, localRoot, 0, 0, 0, 0, 640, 480, 0, 1, 0, 0, nullptr);
    WindowRec *plain = topLevel(2, false), *popup = topLevel(3, true);
    ASSERT_TRUE(plain && popup);
    uint32_t a = plain->drawable.local, b = popup->drawable.local;
    EXPECT_EQ(attributes(a).override_redirect, 1);
    EXPECT_EQ(attributes(a).own_mask, (uint32_t)TVM_TOPLEVEL_MASK);
    EXPECT_TRUE(framed(a, false));

    struct Step {
        uint8_t value;                // the mode becomes value + 1
        int plainOverride, popupOverride;
        uint32_t mask;
        bool wm, framed;
    } steps[] = {
        {0, 0, 1, TVM_TOPLEVEL_MASK, true, true},            // the local window manager takes over
        {1, 0, 1, TVM_ADAPTOR_TOPLEVEL_MASK, false, true},   // one window: no record, fewer events
        {2, 0, 1, TVM_TOPLEVEL_MASK, true, true},            // the proxy's local mode
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.value + 1);
        changeMode(s.value);
        EXPECT_EQ(attributes(a).override_redirect, s.plainOverride);
        EXPECT_EQ(attributes(b).override_redirect, s.popupOverride);
        EXPECT_EQ(attributes(a).own_mask, s.mask);
        EXPECT_EQ(attributes(b).own_mask, s.mask);
        EXPECT_EQ(plain->wm != nullptr, s.wm);
        EXPECT_EQ(popup->wm != nullptr, s.wm);
        EXPECT_TRUE(winFlag(plain, WF_TOPLEVEL));
        EXPECT_TRUE(framed(a, s.framed));
        EXPECT_TRUE(framed(b, false));  // override-redirect: never managed
    }
    qrnGetInputFocus();  // everything sent is handled
    EXPECT_EQ(xErrors(), std::vector<int>{}) << "X errors (code * 1000 + major) at depth " << xioDefaultDepth(xio, 0);
}

}  // namespace
