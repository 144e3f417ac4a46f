// Exposure accounting of the full procedure set: the areas that validation
// exposes are recorded per window under the local connection's next request
// serial, and taken off the local server's Expose series for the same serial.
#ifndef TVMXC_DIX_EXPOSE_H
#define TVMXC_DIX_EXPOSE_H

#include "dix/screen.h"

// While set, computed exposures are not recorded.
extern int bNoFutureExpose;

// WindowExposures slot: region (absolute, emptied on return) and other (not freed).
void miWindowExposures(WindowPtr w, RegionPtr region, RegionPtr other);
// HandleExposures slot: the exposures of every validated window below w, marks freed.
void miHandleValidateExposures(WindowPtr w);
// Records region, moved by (-x, -y), as already exposed.
void miSendExposures(WindowPtr w, RegionPtr region, int x, int y);
// Takes the recorded area of the series' sequence off region (window coordinates).
void subtractAlreadyExposedRegion(WindowPtr w, RegionPtr region, uint32_t sequence);
// CopyWindow slot (both sets): moves region to where the window's contents went.
void miCopyWindow(WindowPtr w, uint32_t oldOrigin, RegionPtr region);
void miClearToBackground(WindowPtr w, int x, int y, int width, int height, int exposures);

// The serial the next record takes and the in-flight range, from the local connection.
struct ExposeSerials {
    uint32_t next;
    uint32_t lastEvent;
};
ExposeSerials exposeSerials(void);

#endif
