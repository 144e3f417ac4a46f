// engine_shutdown without an I/O context (none could be made, or the display core ran on a
// connection of its own) ends the session as the shut-down of a running engine does: its
// resources are freed and the fake ids come back, so every later session gets its scratch
// objects.
#include <gtest/gtest.h>

#include <vector>

#include "dix/display.h"
#include "dix/leanx/gc.h"
#include "dix/resource.h"
#include "engine/engine.h"
#include "fuzz/xsink.h"

namespace {

const uint32_t kPixmap = 1u << 21 | 1;

TEST(EngineShutdown, WithoutAContextFreesTheResourcesAndGivesTheFakeIdsBack)
{
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    init_mapper();
    lxRegisterDrawTypes();
    std::vector<uint32_t> first;
    // Each session takes 23 of the 1022 fake ids: 60 sessions would run out of them.
    for (int session = 0; session < 60; session++) {
        SCOPED_TRACE(session);
        xio = xsinkOpen(nullptr);
        ASSERT_NE(xio, nullptr);
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        create_scratch_objects();
        std::vector<uint32_t> ids;
        for (int d : {1, 8, 16, 24, 32})
            ids.insert(ids.end(), {xdt.scratch_pixmap[d], xdt.pristine_gc[d], xdt.scratch_gc[d]});
        ids.push_back(xdt.screen_bitmap);
        for (uint32_t id : ids)
            ASSERT_NE(id, 0u);
        if (session == 0)
            first = ids;
        EXPECT_EQ(ids, first);
        ASSERT_NE(CreatePixmap(kPixmap, 4, 4, 24), nullptr);
        EXPECT_EQ(engine_shutdown(), 0);
        EXPECT_EQ(xio, nullptr);
        EXPECT_EQ(LookupIDByType(kPixmap, RT_PIXMAP), nullptr);
    }
}

}  // namespace
