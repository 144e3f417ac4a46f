// The host property bridge: the session's window properties that matter to the local window
// manager, written on the local windows with their ids and atoms translated; the property
// reports sent up to the proxy; the client messages asking the local window manager for a
// change. Engine thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Sets (or, with no data, deletes) a LeanX property on a local window. data is in the
// proxy's byte order. 0 (also for a property the bridge does not carry, which is dropped),
// 2 for a value of the wrong size, 11 when the request cannot be built or sent.
int setProperty(uint32_t local, uint32_t property, const void *data, int length);
// DeleteProperty of the LeanX atom's local atom; nothing for an atom without one.
int DeleteProperty(uint32_t local, uint32_t property);

// A property the local window manager set, with LeanX ids and atoms; data holds the items
// of the format in this machine's order.
struct LxPropertyRecord {
    uint32_t window, property, type;
    int format;  // 8, 16 or 32
    uint32_t items;
    const void *data;
};
// Upstream message 65. 1 when sent, 0 without the LeanX connection, a bad format, a size
// that cannot be framed, or no memory.
int lxReqChangeProperty(const LxPropertyRecord *record);

// A ClientMessage (format 32, l[3] = 1, l[4] = 0) sent to the local root with
// SubstructureNotify | SubstructureRedirect. 1 when sent.
int xReqSendClientMessage(uint32_t window, uint32_t type, uint32_t data0, uint32_t data1, uint32_t data2);
