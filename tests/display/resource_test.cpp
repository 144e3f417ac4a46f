// The resource database: registration, lookups by type and class, the client index rule,
// local id allocation, freeing, and real ids against a private Xvfb (xcb as the reference).
#include "dix/resource.h"
#include "dix/display.h"
#include "dix/window.h"
#include "engine/engine.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdlib.h>

#include <vector>

namespace {

struct Obj {
    IdPairRec head;
    int tag;
};

struct Deleted {
    uint32_t id, local;
    int tag;
};
std::vector<Deleted> g_deleted;
// Looked up from inside a delete function, to show the rest of the client is still there.
uint32_t g_lookupDuringDelete;
void *g_foundDuringDelete;

uint32_t recordDelete(void *object, uint32_t id)
{
    Obj *o = (Obj *)object;
    g_deleted.push_back({id, o->head.local, o->tag});
    if (g_lookupDuringDelete && o->tag == 21)
        g_foundDuringDelete = LookupIDByType(g_lookupDuringDelete, RT_COLORMAP);
    uint32_t local = o->head.local;
    free(o);
    return local;
}

Obj *newObj(uint32_t id, int tag = 0)
{
    Obj *o = (Obj *)calloc(1, sizeof *o);
    o->head.id = id;
    o->tag = tag;
    return o;
}

// Registers and stores the local id in the head, as every owner does.
uint32_t add(uint32_t id, uint32_t type, int tag = 0)
{
    Obj *o = newObj(id, tag);
    uint32_t local = AddResource(id, type, o);
    if (local)
        o->head.local = local;
    return local;
}

void setMask(uint32_t mask)
{
    RESOURCE_ID_MASK = mask;
    CLIENTOFFSET = __builtin_popcount(mask);
}

class Resources : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i <= (int)RC_LASTPREDEF; i++)
            DeleteFuncs[i] = recordDelete;
        setMask(0x1FFFFF);
        set_xid_range(0x1FFFFF, 0x400000);
        init_mapper();
        reset_fake_id();
        g_deleted.clear();
        g_lookupDuringDelete = 0;
        g_foundDuringDelete = nullptr;
    }
    void TearDown() override
    {
        FreeAllResources();
        for (int i = 0; i <= (int)RC_LASTPREDEF; i++)
            DeleteFuncs[i] = nullptr;
    }
};

TEST_F(Resources, LookupsByTypeAndClass)
{
    const uint32_t win = 0x200001, pix = 0x200002, gc = 0x200003;
    uint32_t lw = add(win, RT_WINDOW), lp = add(pix, RT_PIXMAP), lg = add(gc, RT_GC);
    uint32_t lglx = add(0x200004, RT_GLX_PIXMAP);
    ASSERT_TRUE(lw && lp && lg && lglx);
    struct {
        uint32_t code, id, want;
    } rows[] = {
        {RT_WINDOW, win, lw},        {RT_PIXMAP, win, 0},         {RC_DRAWABLE, win, lw},
        {RC_DRAWABLE, pix, lp},      {RT_GC, gc, lg},             {RT_GC, win, 0},
        {RC_DRAWABLE, gc, 0},        {0x80000000u, win, 0},       {RC_DRAWABLE, 0x200004, lglx},
        {RT_GLX_PIXMAP, 0x200004, lglx}, {RT_WINDOW, 0x299999, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(lx2x(r.code, r.id), r.want) << std::hex << r.code << " " << r.id;
    EXPECT_EQ(x2lx(lp), pix);
    EXPECT_EQ(x2lx(0x123), 0u);
    EXPECT_NE(LookupIDByClass(gc, 0x80000000u), nullptr);
    EXPECT_EQ(LookupIDByClass(gc, RC_DRAWABLE), nullptr);
}

TEST_F(Resources, RootMapsToTheFakeRoot)
{
    const uint32_t root = 0x200010;
    uint32_t local = add(root, RT_WINDOW);
    WindowRec fake{};
    fake.drawable.id = root;
    fake.drawable.local = local;
    _rootWindow = &fake;
    EXPECT_EQ(tvmRootWindow(), root);
    EXPECT_EQ(tvmRootWindowXID(), local);
    EXPECT_EQ(lx2x(RC_DRAWABLE, root), tvmFakeRoot());
    EXPECT_EQ(lx2x(RT_WINDOW, root), tvmFakeRoot());
    // The root's own local window counts only in single-window mode.
    const int modes[][2] = {{2, 1}, {1, 0}, {0, 0}};
    int was = xdt.display_mode;
    for (const auto &m : modes) {
        xdt.display_mode = m[0];
        EXPECT_EQ(getTvmRootID(), m[1] ? local : 0u) << m[0];
    }
    _rootWindow = nullptr;
    xdt.display_mode = 2;
    EXPECT_EQ(getTvmRootID(), 0u);  // no root yet
    xdt.display_mode = was;
}

TEST_F(Resources, ClientIndexFromMasks)
{
    // Masks the proxy may send: no bits, a few, all, and scattered ones.
    struct {
        uint32_t mask, id, client;
    } rows[] = {
        {0x0, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0x0, 5, 5},          {0xF, 0x35, 3},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0},   {0x00FF00FF, 0x12345678, 0x1234},
        {0x1FFFFF, 0x600001, 3},
    };
    for (const auto &r : rows) {
        setMask(r.mask);
        EXPECT_EQ(lxClientIndex(r.id), r.client) << std::hex << r.mask;
        uint32_t local = add(r.id, RT_PIXMAP);
        ASSERT_NE(local, 0u);
        EXPECT_EQ(lx2x(RT_PIXMAP, r.id), local);
        EXPECT_NE(lxClientTable(r.client), nullptr);
        EXPECT_GE(MAXCLIENTS, (uint64_t)r.client + 1);
        FreeAllResources();
        EXPECT_EQ(lx2x(RT_PIXMAP, r.id), 0u);
    }
}

TEST_F(Resources, TableGrowthKeepsChainsAndStopsAt2048)
{
    ClientResourceTable *t = nullptr;
    for (uint32_t i = 1; i <= 256; i++)
        ASSERT_NE(add(0x200000 + i, RT_PIXMAP), 0u);
    t = lxClientTable(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->buckets, 64);
    ASSERT_NE(add(0x200000 + 257, RT_PIXMAP), 0u);
    EXPECT_EQ(t->buckets, 128);
    EXPECT_EQ(t->hashsize, 7);
    for (uint32_t i = 1; i <= 257; i++)
        ASSERT_NE(lx2x(RT_PIXMAP, 0x200000 + i), 0u) << i;
    // Two resources of one id: the later registration stays ahead of the earlier one.
    add(0x200001, RT_GC, 7);
    for (uint32_t i = 258; i <= 4 * 2048 + 16; i++)
        ASSERT_NE(add(0x200000 + i, RT_PIXMAP), 0u);
    EXPECT_EQ(t->buckets, 2048);
    EXPECT_EQ(t->hashsize, 11);
    ResourceRec *r = t->resources[0];
    int chain = 0;
    for (int b = 0; b < t->buckets; b++)
        for (r = t->resources[b]; r; r = r->next)
            if (r->id == 0x200001)
                chain = chain * 10 + (r->type == RT_GC ? 1 : 2);
    EXPECT_EQ(chain, 12);
}

TEST_F(Resources, LocalIdsWrapSkipUsedAndRunOut)
{
    // Numbers 1024..2047 under this mask.
    set_xid_range(0x7FF, 0x800000);
    EXPECT_EQ(add(0x200001, RT_PIXMAP), 0x800000u | 1024);
    EXPECT_EQ(add(0x200002, RT_PIXMAP), 0x800000u | 1025);
    for (uint32_t i = 3; i <= 1024; i++)
        ASSERT_NE(add(0x200000 + i, RT_PIXMAP), 0u);
    EXPECT_EQ(lx2x(RT_PIXMAP, 0x200000 + 1024), 0x800000u | 0x7FF);  // the mask is the last
    // Full: a new registration fails and its object is released.
    g_deleted.clear();
    EXPECT_EQ(add(0x300000, RT_PIXMAP, 42), 0u);
    ASSERT_EQ(g_deleted.size(), 1u);
    EXPECT_EQ(g_deleted[0].tag, 42);
    EXPECT_EQ(LookupIDByType(0x300000, RT_PIXMAP), nullptr);
    // Free two: the lowest free number is found after the wrap.
    FreeResource(0x200002, 0);
    FreeResource(0x200001, 0);
    EXPECT_EQ(add(0x300001, RT_PIXMAP), 0x800000u | 1024);
    EXPECT_EQ(add(0x300002, RT_PIXMAP), 0x800000u | 1025);
    FreeAllResources();
    EXPECT_EQ(add(0x300003, RT_PIXMAP), 0x800000u | 1024);
}

TEST_F(Resources, FakeIdsAndIdZero)
{
    EXPECT_EQ(tvmFakeID(), 0x400001u);
    uint32_t last = 0;
    for (int i = 2; i <= 1022; i++)
        last = tvmFakeID();
    EXPECT_EQ(last, 0x400000u | 1022);
    EXPECT_EQ(tvmFakeID(), 0u);
    reset_fake_id();
    Obj *o = newObj(0);
    EXPECT_EQ(AddResource(0, RT_PIXMAP, o), 0x400001u);  // nothing registered
    EXPECT_EQ(LookupIDByType(0, RT_PIXMAP), nullptr);
    ClientResourceTable *t0 = lxClientTable(0);
    EXPECT_TRUE(!t0 || t0->elements == 0);
    free(o);
}

TEST_F(Resources, Freeing)
{
    const uint32_t id = 0x200020;
    uint32_t lw = add(id, RT_WINDOW, 1);
    add(id, RT_PIXMAP, 2);
    Obj *gcObj = newObj(id, 3);
    ASSERT_NE(AddResource(id, RT_GC, gcObj), 0u);
    // By class: the first drawable in the chain (the pixmap, registered later) goes.
    FreeResourceByType(id, RC_DRAWABLE, 0);
    ASSERT_EQ(g_deleted.size(), 1u);
    EXPECT_EQ(g_deleted[0].tag, 2);
    // Skipped: unlinked without its delete function.
    FreeResourceByType(id, RT_GC, 1);
    EXPECT_EQ(g_deleted.size(), 1u);
    free(gcObj);  // a skipping caller tears the object down itself
    EXPECT_EQ(lx2x(RT_GC, id), 0u);
    FreeResourceByType(id, RT_CURSOR, 0);  // none: nothing
    FreeResource(id, 0);
    ASSERT_EQ(g_deleted.size(), 2u);
    EXPECT_EQ(x2lx(lw), 0u);
    EXPECT_EQ(lxClientTable(1)->elements, 0);
}

TEST_F(Resources, ClientsAndGCs)
{
    add(0x000001, RT_WINDOW, 10);  // client 0: the root
    add(0x000002, RT_GC, 11);
    // The entry's bucket comes first, so its colormap is still registered when it goes.
    add(0x200002, RT_COLORMAP, 20);
    add(0x200001, RT_CMAPENTRY, 21);
    add(0x200003, RT_GC, 22);
    add(0x400001, RT_PIXMAP, 30);
    FreeAllGCs();
    EXPECT_EQ(g_deleted.size(), 2u);
    EXPECT_EQ(lx2x(RT_GC, 0x000002), 0u);
    EXPECT_NE(lx2x(RT_WINDOW, 0x000001), 0u);
    // A delete function that looks up another resource of the same client still finds it.
    g_deleted.clear();
    g_lookupDuringDelete = 0x200002;
    FreeClientResources(1);
    EXPECT_EQ(g_deleted.size(), 2u);
    EXPECT_NE(g_foundDuringDelete, nullptr);
    EXPECT_EQ(lxClientTable(1)->buckets, 0);
    FreeClientResources(1);  // no table: nothing
    FreeClientResources(77);  // never seen: nothing
    g_deleted.clear();
    g_lookupDuringDelete = 0;
    FreeClientResourcesFrom(1);
    ASSERT_EQ(g_deleted.size(), 1u);
    EXPECT_EQ(g_deleted[0].tag, 30);
    EXPECT_NE(lx2x(RT_WINDOW, 0x000001), 0u);
}

// lx2x remembers its last hits: every way an object leaves the tables (or changes) must
// drop them, or the next translation reads the freed object (ASan) or answers its old id.
TEST_F(Resources, TranslationAfterEveryKindOfFreeIsNeverStale)
{
    const uint32_t id = 0x200030;
    Obj *changed = nullptr;
    struct {
        const char *how;
        uint32_t type;
        void (*drop)(uint32_t id, Obj **changed);
    } rows[] = {
        {"FreeResource", RT_PIXMAP, [](uint32_t i, Obj **) { FreeResource(i, 0); }},
        {"FreeResource skipping", RT_PIXMAP,
         [](uint32_t i, Obj **) {
             void *o = LookupIDByType(i, RT_PIXMAP);
             FreeResource(i, RT_PIXMAP);
             free(o);
         }},
        {"FreeResourceByType", RT_PIXMAP, [](uint32_t i, Obj **) { FreeResourceByType(i, RC_DRAWABLE, 0); }},
        {"FreeResourceByType skipping", RT_PIXMAP,
         [](uint32_t i, Obj **) {
             void *o = LookupIDByType(i, RT_PIXMAP);
             FreeResourceByType(i, RT_PIXMAP, 1);
             free(o);
         }},
        {"FreeClientResources", RT_PIXMAP, [](uint32_t i, Obj **) { FreeClientResources(lxClientIndex(i)); }},
        {"FreeClientResourcesFrom", RT_PIXMAP, [](uint32_t, Obj **) { FreeClientResourcesFrom(1); }},
        {"FreeAllResources", RT_PIXMAP,
         [](uint32_t, Obj **) {
             FreeAllResources();
             init_mapper();
         }},
        {"FreeAllGCs", RT_GC, [](uint32_t, Obj **) { FreeAllGCs(); }},
        {"ChangeResourceValue", RT_PIXMAP,
         [](uint32_t i, Obj **c) {
             void *old = LookupIDByType(i, RT_PIXMAP);
             *c = newObj(i, 7);
             (*c)->head.local = 0x4FFFFF;
             ChangeResourceValue(i, RT_PIXMAP, *c);
             free(old);
         }},
    };
    for (const auto &r : rows) {
        changed = nullptr;
        uint32_t code = r.type == RT_GC ? RT_GC : RC_DRAWABLE;
        uint32_t first = add(id, r.type, 1);
        ASSERT_NE(first, 0u) << r.how;
        ASSERT_EQ(lx2x(code, id), first) << r.how;
        ASSERT_EQ(lx2x(r.type, id), first) << r.how;
        r.drop(id, &changed);
        uint32_t want = changed ? changed->head.local : 0;
        EXPECT_EQ(lx2x(code, id), want) << r.how;
        EXPECT_EQ(lx2x(r.type, id), want) << r.how;
        if (changed)
            FreeResource(id, RT_PIXMAP);  // unlinked only: the row's object is freed below
        free(changed);
        // The same id registered again translates to its new object.
        uint32_t again = add(id, r.type, 2);
        ASSERT_NE(again, 0u) << r.how;
        EXPECT_EQ(lx2x(code, id), again) << r.how;
        FreeResource(id, 0);
        EXPECT_EQ(lx2x(code, id), 0u) << r.how;
    }
}

TEST_F(Resources, VisualMaps)
{
    ASSERT_EQ(init_visual_mapper(), 1);
    EXPECT_EQ(add_visual_map(0x21, 0x101), 1);
    EXPECT_EQ(add_visual_map(0x22, 0x101), 1);  // the local visual keeps its first LeanX one
    EXPECT_EQ(add_visual_map(0x21, 0x102), 1);  // replaced
    EXPECT_EQ(XVid(0x21), 0x102u);
    EXPECT_EQ(XVid(0x22), 0x101u);
    EXPECT_EQ(LxVid(0x101), 0x21u);
    EXPECT_EQ(XVid(0x99), 0u);
    init_visual_mapper();
    EXPECT_EQ(XVid(0x21), 0u);
}

// Local ids from the real setup name real pixmaps, and come back after a reset.
xcb_connection_t *g_xcb;
uint32_t xcbFreePixmap(void *object, uint32_t)
{
    Obj *o = (Obj *)object;
    xcb_free_pixmap(g_xcb, o->head.local);
    uint32_t local = o->head.local;
    free(o);
    return local;
}

TEST(ResourcesOnX, RealIdsPassCreatePixmapAndAreReused)
{
    harness::XServer &xs = harness::shared_xserver();
    ASSERT_TRUE(xs.running());
    g_xcb = xcb_connect(xs.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(g_xcb));
    const xcb_setup_t *setup = xcb_get_setup(g_xcb);
    xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    setMask(0x1FFFFF);
    set_xid_range(setup->resource_id_mask, setup->resource_id_base);
    init_mapper();
    DeleteFuncs[RT_PIXMAP & RC_TYPEMASK] = xcbFreePixmap;
    std::vector<uint32_t> first;
    for (int round = 0; round < 2; round++) {
        std::vector<uint32_t> ids;
        for (uint32_t i = 1; i <= 3; i++) {
            uint32_t local = add(0x200000 + i, RT_PIXMAP);
            ASSERT_NE(local, 0u);
            ids.push_back(local);
            xcb_void_cookie_t c =
                xcb_create_pixmap_checked(g_xcb, screen->root_depth, local, screen->root, 4, 4);
            xcb_generic_error_t *e = xcb_request_check(g_xcb, c);
            EXPECT_EQ(e, nullptr) << "id 0x" << std::hex << local;
            free(e);
        }
        if (round == 0)
            first = ids;
        else
            EXPECT_EQ(ids, first);
        FreeAllResources();
        free(xcb_get_input_focus_reply(g_xcb, xcb_get_input_focus(g_xcb), nullptr));
    }
    DeleteFuncs[RT_PIXMAP & RC_TYPEMASK] = nullptr;
    xcb_disconnect(g_xcb);
}

}  // namespace
