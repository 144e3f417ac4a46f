// Where a shaped window's boxes lie against a universe region.
#ifndef TVMXC_MI_SHAPED_H
#define TVMXC_MI_SHAPED_H

#include "mi/region.h"

struct ScreenRec;

// 1 when every box of the bounding shape, moved by (x, y) and cut to the box, lies in
// the universe; 0 when every one lies outside; 2 otherwise.
int miShapedWindowIn(ScreenRec *screen, const RegionRec *universe, const RegionRec *bounding, const BoxRec *box,
                     int x, int y);

#endif
