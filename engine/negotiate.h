// The device negotiation between the LeanX setup and the first LeanX request: the client
// describes the local display, the proxy accepts, asks the user, or refuses.
#pragma once

#include <stdint.h>

#include "foundation/version.h"

struct PioRec;
struct DynaBuf;

// Upstream codes of the negotiation.
enum { UP_NEGOTIATION_START = 1, UP_DEVICE_DESCRIPTION = 2, UP_ACCEPT = 3, UP_READY = 12, UP_SHARE_STRING = 41 };

// The client's version as the description carries it.
enum {
    nTvMFileVersionMajor = TVMXC_VERSION_MAJOR,
    nTvMFileVersionMinor = TVMXC_VERSION_MINOR,
    nTvMFileVersionBeta = TVMXC_VERSION_BETA,
    nTvMFileVersionUpdate = TVMXC_VERSION_UPDATE
};

#include "dix/display.h"

// GUI thread, inside engine_start: waits for setup messages, sends the start message.
void tvmNegotiator(PioRec *p);
// Engine thread: 1 when the connection was switched to LeanX requests. answer 1 declines.
int tvmNegotiate_accept_device(PioRec *p, int answer);
// The body of the description message (flags word onwards), from the display state and the
// X11 connection; also sets LeanXHostDepth. NULL when memory is short.
DynaBuf *tvmBuildDeviceDescription(void);
// Sets LeanXHostDepth to the real depth of the deepest visual of x, DirectColor and depths
// above 24 left out and 15/16 counted as 24; returns the largest counted depth.
int tvmHostDepth(XioRec *x);
// "uname -a" for the next description, started now so that it runs meanwhile; dropped
// (closed and reaped) when no description took it.
void tvmStartUname(void);
void tvmDropUname(void);
