// Window-manager mirroring: the session's tree follows what the local window manager did
// to its top-level windows (moves, sizes, frames, stacking, maps), and the proxy is told
// with configure notifications (message 40), message 50 and relayed properties (65).
// Engine thread only.
#ifndef TVMXC_DIX_WMMIRROR_H
#define TVMXC_DIX_WMMIRROR_H

#include <stdint.h>

struct WindowRec;

// Reasons of message 40.
enum : uint32_t {
    CN_MOVED = 0,
    CN_CONFIGURED = 0x10000000u,
    CN_MAPPED = 0x20000000u,
    CN_RESTACKED = 0x40000000u,
    CN_NORMAL = 0x7FFFFFFEu,
};

// Host events outside single-window mode (from the core event table).
void wmConfigureNotify(const uint8_t *ev);
void wmReparentNotify(const uint8_t *ev);
void wmMapNotify(const uint8_t *ev);
void wmUnmapNotify(const uint8_t *ev);
// A frame destroyed (the manager left): forgotten, so that nothing asks about it again.
void wmDestroyNotify(const uint8_t *ev);
void wmPropertyNotify(const uint8_t *ev);

// Builds and sends message 40 for a window (modes 1 and 3 only).
void tvmConfigureNotify(WindowRec *w, uint32_t reason);
// Sends a built message 40 unless it repeats the last one; 1 when sent.
int sendConfigureNotify(WindowRec *w, const uint8_t *msg, int size);
// Forgets the remembered message 40 when it is w's (or for w NULL, always).
void forgetConfigureNotify(uint32_t window);

#endif
