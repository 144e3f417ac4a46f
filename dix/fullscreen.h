// Full screen of a single-window session: through the window manager (_NET_WM_STATE_FULLSCREEN
// on the adaptor) or, with the client setting, an override-redirect root over the host screen;
// the toggle key and the hover button that leaves full screen or minimises. Engine thread.
#pragma once

#include <stdint.h>

struct XioPropertyQuery;

extern uint32_t fullscreenAdator;
extern int bInFullScreen;
extern uint32_t unfullscreenXid;
extern int unfullscreenXidMapped;
extern int lastInHitTestArea;
extern int waitingMainWindowMapped;
extern int fRestoreToFullscreen;
extern int fsMinimisePending;
extern int nFullScreenIconOrientation;
extern int adaptorWidth, adaptorHeight;

// Client setting FullscreenUseOverrideRedirect.
int fsUseOverrideRedirect(void);

void ToggleFullScreen(int state);
// Host KeyPress: 1 when the key toggled full screen (the key is not sent on).
int CheckFullScreenShortcut(int keycode, int state);
// Host events (32 bytes).
int unFullScreenButton1Pressed(const uint8_t *event);
int unFullScreenMotionNotify(const uint8_t *event);
int unFullScreenEnterLeaveNotify(const uint8_t *event);
int checkAdaptorResize(const uint8_t *event);
int checkAdaptorReparented(uint32_t window, uint32_t parent);
int checkRootWindowMapped(const uint8_t *event);
// WM_STATE and _NET_WM_STATE of a host window as read: 1 when it was the adaptor's.
int MainWindowState(const XioPropertyQuery *property);
int MainWindowNetState(const XioPropertyQuery *property);
uint32_t CreateUnFullscreenWindow(void);
int FullScreenClientMessage(uint32_t window, uint32_t atom, const uint32_t *monitors);
void monitor_xdmcp_window(void);
// A window of the GUI is shown: in override-redirect full screen the root is taken down and
// the window monitor brings it back once none is open; for the main window (mainWindow 1) the
// root only goes below it.
void fsHoldForDialog(int mainWindow);
uint32_t getScratchID(void);
int qrnGrabButton(int button, int modifiers, uint32_t grabWindow, int ownerEvents, uint32_t eventMask,
                  int keyboardMode, int pointerMode, uint32_t confineTo, uint32_t cursor);

// The hover zone of a corner for a W x H area: 1 when (x, y) is in it.
int fsInHoverZone(int corner, int x, int y, int width, int height);
// The button's place when shown in that corner.
void fsButtonPosition(int corner, int width, int height, int *x, int *y);
// Forgets the ids and timers of the previous X connection.
void fsForgetConnection(void);
// In full screen, after a change of the screen's or the session's size: the root's host window
// covers both again, and so does the adaptor where the client itself put it over the screen.
void fsFitScreen(void);
// Minimise from full screen (the right part of the button, or the key with Control).
void fsMinimise(void);
