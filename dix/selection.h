// The clipboard bridge: the host PRIMARY selection joined with the session's selection.
// The session's text travels as 16-bit units (UCS-2) in the proxy's byte order, the host's
// as UTF-8. Engine thread, except the 10 ms timer callback on the GUI thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct DynaBuf;

// The longest selection text taken, either way.
enum { SELECTION_TEXT_MAX = 8 << 20 };

// Takes the shell window as owner, interns the atoms and registers the handlers of the host
// selection events (29, 30, 31).
void initLxSelection(const char *name);
// Proxy: 4 the session owns the selection, 5 it gave it up; others do nothing.
void lxselNotify(int kind);
// Proxy: the selection text (type 2: UCS-2 in the proxy's order; other types raw bytes).
void setSelection(const DynaBuf *data, int type);
// Host input in the session (called by the host event code).
void lxselButton(int button, int pressed);
void lxselEnterNotify(uint32_t time);
void lxselLeaveNotify(void);
// Host selection events (32 bytes), also registered on the X connection.
void lxselSelectionClear(const uint8_t *event);
void lxselSelectionRequest(const uint8_t *event);
void lxselSelectionNotify(const uint8_t *event);
// Host PropertyNotify: 1 when it is the bridge's (a chunk of an incremental transfer on the
// shell window), 0 for the window code.
int lxselPropertyNotify(const uint8_t *event);

// UTF-8 to 16-bit units: 1 and the count in *units when valid (out holds at least n units),
// 0 for invalid text. Code points above U+FFFF become U+FFFD.
int lxselUtf8ToUcs2(const uint8_t *text, size_t n, uint16_t *out, size_t *units);
// 16-bit units to UTF-8 (at most 3 bytes a unit); the bytes written.
size_t lxselUcs2ToUtf8(const uint16_t *units, size_t n, uint8_t *out);

// Engine end: frees the texts and the queue (the GUI timer, if any, only sets its flag).
void lxselShutdown(void);

// For tests: whether the client owns the host selection, the GUI timer's id, the wait flag.
int lxselOwned(void);
unsigned int lxselTimerId(void);
int lxselWaitOver(void);
