// The local server's core events turned into upstream messages: keys, buttons, motion,
// focus, exposures, colormaps, window-manager delete requests and device mappings. The
// structural events go to the window-manager mirroring (dix/wmmirror.h). Engine thread.
#ifndef TVMXC_DIX_HOSTEVENTS_H
#define TVMXC_DIX_HOSTEVENTS_H

#include <stdint.h>

struct XioRec;

// Upstream codes of the host events.
enum {
    UP_MOTION = 9,
    UP_EXPOSE = 10,
    UP_BUTTON_PRESS = 18,    // + button
    UP_BUTTON_RELEASE = 23,  // + button
    UP_NOTIFY_STATE = 38,
    UP_CONFIGURE_NOTIFY = 40,
    UP_CLOSE_WINDOW = 45,
    UP_WM_NOTIFY = 50,
    UP_KEY_PRESS = 57,
    UP_KEY_RELEASE = 58,
};
// Kinds of message 50.
enum { WM_FOCUS = 1, WM_FOCUS_LOST = 2, WM_ICONIC = 3, WM_NORMAL = 5, WM_UNMAPPED = 6 };

// Installs the handlers of event types 2 to 35 (deferred) on the connection.
void tvmRegisterCoreEvents(XioRec *x);
// Message 50 for a LeanX window, with the focus de-duplication and the mode rules.
void wmNotify(uint32_t window, int kind);
// SetInputFocus (revert-to PointerRoot, CurrentTime), then kind 1 for a new focus window.
void _setInputFocus(uint32_t local);
// WarpPointer to (x, y) of the window, no source window.
int qrnWarpPointer(uint32_t local, int x, int y);
// Asks the host for the focus and reports a new one (outside single-window mode).
void updateFocusTrace(void);
// The window when it is a direct child of the host root, else 0.
uint32_t xioFindWindow(uint32_t local);

// The connection is an XKEYBOARD client: keyboard and modifier changes are reported from its
// events, and core MappingNotify reports only the pointer mapping.
void hostKeyboardByXkb(int on);
// The real modifiers of each XKB group (1 to 4) in the core protocol's state.
void hostSetGroupCompat(const uint8_t mods[4]);
// An event's state in the core protocol's form: the XKB group bits (13-14) replaced by the
// group's modifiers, as the server gives it to a client that does not use XKEYBOARD.
uint32_t hostCoreState(uint32_t state);
// Sends a release (58) for each key sent as pressed and not yet released, then forgets them.
void hostReleaseKeys(void);

// The LeanX window last reported with kind 1 (0: none); the local id of the last focus
// request of the proxy.
extern uint32_t lastFocusWindow;
extern uint32_t lastSetFocusRequest;

#endif
