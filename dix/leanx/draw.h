// The LeanX drawing requests: each translates its drawable and GC and becomes one X11
// core request on the local display. Engine thread only.
#ifndef TVMXC_DIX_LEANX_DRAW_H
#define TVMXC_DIX_LEANX_DRAW_H

#include <stdint.h>

int lxPolyPoint(const uint8_t *p, int n);
int lxPolyLine(const uint8_t *p, int n);
int lxPolySegment(const uint8_t *p, int n);
int lxPolyRectangle(const uint8_t *p, int n);
int lxPolyFillRect(const uint8_t *p, int n);
int lxPolyArc(const uint8_t *p, int n);
int lxPolyFillArc(const uint8_t *p, int n);
int lxPolyFillPolygon(const uint8_t *p, int n);
int lxCopyArea(const uint8_t *p, int n);
int lxCopyPlane(const uint8_t *p, int n);
int lxClearArea(const uint8_t *p, int n);

#endif
