// Mapping, configuration and reparenting of the session's windows: the tree's
// flags and links change here, then the screen's procedures mark, validate and
// account for exposures. Nothing is sent to the local display. Engine thread only.
#ifndef TVMXC_DIX_MAPCONFIG_H
#define TVMXC_DIX_MAPCONFIG_H

#include <stdint.h>

struct WindowRec;

int MapWindow(WindowRec *w);
int UnmapWindow(WindowRec *w, int fromConfigure);
void MapSubwindows(WindowRec *parent);
void UnmapSubwindows(WindowRec *parent);

enum : uint32_t {
    CWX = 0x01, CWY = 0x02, CWWidth = 0x04, CWHeight = 0x08,
    CWBorderWidth = 0x10, CWSibling = 0x20, CWStackMode = 0x40,
};
enum { StackAbove, StackBelow, StackTopIf, StackBottomIf, StackOpposite };

// Refused requests are traced under the error bit only and change nothing.
void ConfigureWindow(uint32_t id, uint32_t mask, int x, int y, unsigned width, unsigned height, unsigned border,
                     uint32_t sibling, int stackMode);
// The window to become w's next sibling (NULL: the bottom); the box is the outer one.
WindowRec *WhereDoIGoInTheStack(WindowRec *w, WindowRec *sibling, int x, int y, int width, int height, int mode);
// 0; 8 (BadMatch) for the root or a new parent inside the window's own subtree, 3 for
// no new parent, 11 when the optional record cannot be made; refused ones change nothing.
int ReparentWindow(WindowRec *w, WindowRec *newParent, int x, int y);
// Resizes the root record to a new size of the local root localRoot (the screen setup record
// too), revalidating the tree when the root is viewable. 1 done, 0 not the root of a screen.
int setRootSize(uint32_t localRoot, int width, int height);

#endif
