// Clip validation of the full procedure set: marking, one validation pass over
// the marked part of the tree for both clip sets (stacking and exposure), and the
// move, resize, border and shape changes that drive it. Engine thread only.
#ifndef TVMXC_DIX_VALIDATE_H
#define TVMXC_DIX_VALIDATE_H

#include "dix/screen.h"

// The validation data of a window being unmapped: a marker, never freed or read.
#define UnmapValData ((ValidateRec *)1)

// Visibility of an outer box against a universe: 0 unobscured, 1 partly, 2 fully obscured.
int miWindowVisibility(const RegionRec *universe, WindowPtr w);

void miMarkWindow(WindowPtr w);
int miMarkOverlappedWindows(WindowPtr w, WindowPtr first, WindowPtr *layer);
int mmValidateTree(WindowPtr parent, WindowPtr first, int kind);
void miMoveWindow(WindowPtr w, int x, int y, WindowPtr next, int kind);
void qrnSlideAndSizeWindow(WindowPtr w, int x, int y, unsigned width, unsigned height, WindowPtr next);
void miSlideAndSizeWindow(WindowPtr w, int x, int y, unsigned width, unsigned height, WindowPtr next);
void miChangeBorderWidth(WindowPtr w, unsigned width);
void qrnMarkUnrealizedWindow(WindowPtr w, WindowPtr start, int fromConfigure);
void miSetShape(WindowPtr w);

// Stacking clip set only, without the exposure set's rules.
int miValidateTree(WindowPtr parent, WindowPtr first, int kind);
void miMarkUnrealizedWindow(WindowPtr w, WindowPtr start, int fromConfigure);
// Unites into region the border clips of all descendants of the given depth.
void miSegregateChildren(WindowPtr w, RegionPtr region, int depth);
// In display mode 2 the LeanX root, else the nearest top-level ancestor-or-self.
WindowPtr miLWEFindBase(WindowPtr w);

#endif
