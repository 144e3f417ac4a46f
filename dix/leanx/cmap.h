// Cursors and colormaps of the session: their records in the resource database, the
// default colormap of each depth, and the LeanX cursor and colormap requests. Engine
// thread only.
#ifndef TVMXC_DIX_LEANX_CMAP_H
#define TVMXC_DIX_LEANX_CMAP_H

#include <stdint.h>

#include "dix/resource.h"

// Registered as RT_COLORMAP: the id pair and the LeanX visual (set by the request).
struct ColormapRec {
    IdPairRec head;
    uint32_t visual;
};

// LeanX id of the default colormap of each depth, set before the root window exists.
extern uint32_t _defaultColormap[33];

// Creators: the record registered under its type with its local id; NULL when the
// allocation or the registration fails (a failed registration released the record).
IdPairRec *createCursor(uint32_t id);
ColormapRec *CreateColormap(uint32_t id);
// Delete functions: release the local object while the local connection is up.
uint32_t FreeCursor(void *cursor, uint32_t id);
uint32_t FreeColormap(void *colormap, uint32_t id);
uint32_t FreeClientPixels(void *entry, uint32_t id);

// A LeanX colour 0x00RRGGBB -> the X11 16-bit components c << 8.
void lxColorComponents(uint32_t color, uint32_t rgb[3]);

int lxChangeColormapPseudo(const uint8_t *p, int n);
int lxCreateGlyphCursor(const uint8_t *p, int n);
int lxDisplayCursor(const uint8_t *p, int n);
int lxRecolorCursor(const uint8_t *p, int n);
int lxCreateColormap(const uint8_t *p, int n);
int lxChangeColormap(const uint8_t *p, int n);

#endif
