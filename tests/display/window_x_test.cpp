// The window tree with the real resource database and host requests against a private
// Xvfb: windows made through the tree have local counterparts, and deleting a subtree
// removes the local windows and every resource and id-map entry, read back through xcb,
// a client of its own.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdlib.h>

#include <vector>

#include "dix/display.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/window.h"
#include "engine/engine.h"
#include "link/xio.h"
#include "harness/xserver.h"

namespace {

// X error codes received on the xio connection during the current test. SetUp empties the list and
// TearDown requires it to be empty, so a stray error fails the test that caused it.
std::vector<int> g_errors;

// Byte 1 of an X error packet is the error code, so the list keeps which errors came and not just
// how many.
int countError(SioRec *, const unsigned char *bytes, int) {
    g_errors.push_back(bytes[1]);
    return 0;
}

// LeanX ids: client 1 under a 21-bit mask.
const uint32_t kMask = 0x1FFFFF, kClient = 1u << 21;

// Two connections to one server are in play: the tree sends on xio, and the checks read through
// c_. The server keeps no order between two clients, so a test calls qrnGetInputFocus, a round
// trip on xio, before it trusts what c_ reports. Both connections last for the whole suite, while
// screens and windows are made anew for each test.
class LinkedTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness::XServer &xs = harness::shared_xserver();
        ASSERT_TRUE(xs.running());
        xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
        ASSERT_NE(xio, nullptr);
        xio->sio.on_error_data = countError;
        c_ = xcb_connect(xs.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
        RESOURCE_ID_MASK = kMask;
        // The mask has 21 low bits set, so the offset is 21 and kClient, 1 << 21, is client number
        // 1 with resource part 0.
        CLIENTOFFSET = __builtin_popcount(kMask);
    }
    static void TearDownTestSuite() {
        xcb_disconnect(c_);
        sioClose(&xio->sio);
        xio = nullptr;
    }
    void SetUp() override {
        g_errors.clear();
        // Set again for each test because one of them narrows the range to a single id.
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        RegisterWindowResourceType();
        ASSERT_NE(CreateScreens(), nullptr);
    }
    void TearDown() override {
        FreeAllResources();
        // Errors for the requests sent by the release arrive before this reply, so they are in
        // g_errors when it is checked.
        qrnGetInputFocus();
        EXPECT_TRUE(g_errors.empty()) << "X error " << g_errors[0];
    }
    // A window of the tree and its local counterpart, as the request handlers make them.
    static WindowRec *make(uint32_t id, uint32_t parentId, int x, int y) {
        // A parentId of 0 asks for a root and is passed on as plain 0, without the client bits.
        WindowRec *w = CreateWindow(kClient | id, parentId ? kClient | parentId : 0, x, y, 40, 30, 1, 0, 1);
        if (!w) return nullptr;
        uint32_t parentLocal = w->parent ? w->parent->drawable.local : 0;
        qrnCreateWindow(w->drawable.local, parentLocal, 0, 0, x, y, 40, 30, 1, 1, 0, 0, nullptr);
        return w;
    }
    // The server answers a request for an unknown window with an error in place of the reply.
    // Reply and error are both heap blocks that the caller must free.
    static bool existsLocally(uint32_t local) {
        xcb_generic_error_t *e = nullptr;
        free(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, local), &e));
        bool ok = !e;
        free(e);
        return ok;
    }
    // Direct children only, bottom to top as the server stacks them; empty when the query fails.
    // The child array lies inside the reply, so it is copied before the free.
    static std::vector<uint32_t> localChildren(uint32_t local) {
        std::vector<uint32_t> out;
        xcb_query_tree_reply_t *r = xcb_query_tree_reply(c_, xcb_query_tree(c_, local), nullptr);
        if (!r) return out;
        xcb_window_t *k = xcb_query_tree_children(r);
        out.assign(k, k + xcb_query_tree_children_length(r));
        free(r);
        return out;
    }
    static xcb_connection_t *c_;
};

xcb_connection_t *LinkedTree::c_;

TEST_F(LinkedTree, DeletingASubtreeRemovesLocalWindowsAndEntries) {
    WindowRec *root = make(1, 0, 0, 0);
    ASSERT_NE(root, nullptr);
    // 1 -> {2 -> 3 -> {4, 5}, 6}: 2 is the subtree to delete, 6 a sibling that stays
    const uint32_t gone[] = {2, 3, 4, 5};
    // parents[i] is the parent of gone[i]. Parents come before their children, so each one exists
    // by the time make needs it.
    const uint32_t parents[] = {1, 2, 3, 3};
    std::vector<uint32_t> locals;
    for (int i = 0; i < 4; i++) {
        WindowRec *w = make(gone[i], parents[i], 5 * i, 5 * i);
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->drawable.local, 0u);
        locals.push_back(w->drawable.local);
    }
    WindowRec *keep = make(6, 1, 50, 50);
    ASSERT_NE(keep, nullptr);
    qrnGetInputFocus();
    ASSERT_TRUE(g_errors.empty());
    for (size_t i = 0; i < locals.size(); i++) {
        EXPECT_TRUE(existsLocally(locals[i])) << i;
        EXPECT_EQ(x2lx(locals[i]), kClient | gone[i]);
        EXPECT_NE(LookupIDByType(kClient | gone[i], RT_WINDOW), nullptr);
    }
    // Windows 2 and 6; the deeper ones are not counted.
    EXPECT_EQ(localChildren(root->drawable.local).size(), 2u);
    EXPECT_EQ(localChildren(locals[1]).size(), 2u);  // window 3

    // Read before the next round trip, which would itself advance the serial. One request is
    // enough because the X server destroys all inferiors of a destroyed window.
    int serial = xio->next_serial;
    FreeResource(kClient | 2, 0);  // as the DestroyWindow handler does
    EXPECT_EQ(xio->next_serial - serial, 1) << "one local DestroyWindow for the whole subtree";
    qrnGetInputFocus();

    EXPECT_EQ(localChildren(root->drawable.local), std::vector<uint32_t>{keep->drawable.local});
    for (size_t i = 0; i < locals.size(); i++) {
        EXPECT_FALSE(existsLocally(locals[i])) << i;
        EXPECT_EQ(x2lx(locals[i]), 0u) << i;
        EXPECT_EQ(LookupIDByType(kClient | gone[i], RT_WINDOW), nullptr) << i;
    }
    // With 2 unlinked, 6 is the sole child and so must be both ends of the sibling list.
    EXPECT_EQ(root->firstChild, keep);
    EXPECT_EQ(root->lastChild, keep);
    EXPECT_EQ(LookupIDByType(kClient | 6, RT_WINDOW), keep);
    EXPECT_EQ(x2lx(keep->drawable.local), kClient | 6);
    EXPECT_TRUE(existsLocally(keep->drawable.local));
}

TEST_F(LinkedTree, DeletingTheRootClearsEverything) {
    WindowRec *root = make(1, 0, 0, 0);
    ASSERT_NE(root, nullptr);
    // The local ids are copied out now, since the checks need them after the windows are deleted.
    uint32_t rootLocal = root->drawable.local;
    WindowRec *a = make(2, 1, 0, 0);
    ASSERT_NE(a, nullptr);
    uint32_t aLocal = a->drawable.local;
    FreeResource(kClient | 1, 0);
    qrnGetInputFocus();
    EXPECT_EQ(tvmRoot(), nullptr);
    EXPECT_FALSE(existsLocally(rootLocal));
    EXPECT_FALSE(existsLocally(aLocal));
    EXPECT_EQ(x2lx(rootLocal), 0u);
    EXPECT_EQ(x2lx(aLocal), 0u);
    EXPECT_EQ(LookupIDByType(kClient | 2, RT_WINDOW), nullptr);
}

TEST_F(LinkedTree, OutOfLocalIdsReleasesTheWindowThroughItsDeleteFunction) {
    FreeAllResources();
    // The root below takes the only id, so the next CreateWindow finds none left.
    set_xid_range(0x400, xio->info->resource_id_base);  // one local id
    WindowRec *root = make(1, 0, 0, 0);
    ASSERT_NE(root, nullptr);
    int serial = xio->next_serial;
    EXPECT_EQ(CreateWindow(kClient | 2, kClient | 1, 0, 0, 10, 10, 0, 0, 1), nullptr);
    EXPECT_EQ(xio->next_serial, serial) << "nothing is sent for a refused window";
    // The refused window must not stay linked under its parent.
    EXPECT_EQ(root->firstChild, nullptr);
    EXPECT_EQ(root->lastChild, nullptr);
    EXPECT_EQ(LookupIDByType(kClient | 2, RT_WINDOW), nullptr);
}

// A new work area of the host's current desktop resizes the local window of the LeanX root
// (single-window mode, RANDR use on).
TEST_F(LinkedTree, WorkAreaChangeResizesTheLocalRoot) {
    WindowRec *root = make(1, 0, 0, 0);
    ASSERT_NE(root, nullptr);
    XdesksetRecord *cfg = XDESKSETget();
    int randr = cfg->RANDR;
    cfg->RANDR = 1;
    xdt.display_mode = 2;
    xdt.current_desktop = 0;
    xdt.width = xio->info->screens[0].width;
    xdt.height = xio->info->screens[0].height;
    xcb_intern_atom_reply_t *area =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 13, "_NET_WORKAREA"), nullptr);
    xcb_intern_atom_reply_t *current =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 20, "_NET_CURRENT_DESKTOP"), nullptr);
    ASSERT_TRUE(area && current);
    // The work area is x, y, width, height for each desktop; these four values describe desktop 0,
    // the one that zero makes current.
    uint32_t box[4] = {0, 0, 700, 500}, zero = 0;
    xcb_window_t hostRoot = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, hostRoot, area->atom, XCB_ATOM_CARDINAL, 32, 4, box);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, hostRoot, current->atom, XCB_ATOM_CARDINAL, 32, 1, &zero);
    // A round trip on c_, so that the properties are in place before the tree's own connection
    // looks at them.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    hostx_apply_desktop_change();
    // Now the other way round: the resize sent on xio must be done before c_ asks for the
    // geometry.
    qrnGetInputFocus();
    xcb_get_geometry_reply_t *g =
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root->drawable.local), nullptr);
    // The server and the settings are shared with other tests, so all of this is put back before
    // the checks on g, where a failed ASSERT would leave the test at once.
    xcb_delete_property(c_, hostRoot, area->atom);
    xcb_delete_property(c_, hostRoot, current->atom);
    xcb_flush(c_);
    cfg->RANDR = randr;
    xdt = DisplayState();
    ASSERT_NE(g, nullptr);
    // The root was made 40 x 30, so 700 x 500 can come only from the work area set above.
    EXPECT_EQ(g->width, 700);
    EXPECT_EQ(g->height, 500);
    free(g);
    free(area);
    free(current);
}

}  // namespace
