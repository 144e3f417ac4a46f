// The LeanX window requests: the root and the session's windows, their attributes,
// configuration, mapping, stacking and reparenting, properties, the pointer position and
// the bell, and the attribute list. Pixels and depths convert as in dix/leanx/gc.h.
// Engine thread only.
#ifndef TVMXC_DIX_LEANX_WINDOW_H
#define TVMXC_DIX_LEANX_WINDOW_H

#include <stdint.h>

struct PackReader;
struct WindowRec;

enum { LX_WINDOW_ATTRIBUTES = 15 };
// Reads an attribute list for w from r, keeping the window state it carries; stops where
// the mask or the bytes end. Fills the X11 mask and values (at most 15); returns the count.
int lxWindowAttributes(WindowRec *w, PackReader *r, uint32_t *mask, uint32_t *values);

int lxCreateDrawable(const uint8_t *p, int n);
int lxSetCursorPos(const uint8_t *p, int n);
int lxBell(const uint8_t *p, int n);
int lxChangeWindowAttribute(const uint8_t *p, int n);
int lxConfigureWindow(const uint8_t *p, int n);
int lxMapWindow(const uint8_t *p, int n);
int lxUnmapWindow(const uint8_t *p, int n);
int lxSetProperty(const uint8_t *p, int n);
int lxCreateSubwindow(const uint8_t *p, int n);
int lxReparentWindow(const uint8_t *p, int n);
int lxManipulateWindow(const uint8_t *p, int n);
int lxCreateInputWindow(const uint8_t *p, int n);

#endif
