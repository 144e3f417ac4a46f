// The session profile's desktop features as the display state keeps them.
#include <gtest/gtest.h>

#include <string.h>

#include "dix/display.h"
#include "dix/sessionconfig.h"

TEST(DesktopFeatures, SplitAtCommasWithoutDisturbingTheCaller) {
    struct {
        const char *text;
        const char *name, *want;  // the feature's value; NULL: no such feature
    } const cases[] = {
        {"a=1,b=2", "b", "2"},  {",,a=1,,b=2,", "a", "1"}, {",,a=1,,b=2,", "b", "2"},
        {"a=1", "ab", nullptr}, {"", "a", nullptr},        {",,,", "a", nullptr},
        {"ab=1,a=2", "a", "2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        snprintf(XDESKSETget()->DesktopFeatures, sizeof XDESKSETget()->DesktopFeatures, "%s", c.text);
        // A caller in the middle of its own strtok walk keeps its place.
        char mine[] = "x,y";
        ASSERT_STREQ(strtok(mine, ","), "x");
        reloadProfile();
        EXPECT_STREQ(strtok(nullptr, ","), "y");
        const char *f = getFeature(c.name);
        if (c.want)
            EXPECT_STREQ(f, c.want);
        else
            EXPECT_EQ(f, nullptr);
    }
    XDESKSETget()->DesktopFeatures[0] = 0;
    xdtFree();
}
