// What the host event handlers ask of the adaptor window and its scroll bars, full screen
// and the clipboard bridge. Each answers "not consumed" (0) until its module is built.
#ifndef TVMXC_DIX_HOSTEVENTS_HOOKS_H
#define TVMXC_DIX_HOSTEVENTS_HOOKS_H

#include <stdint.h>

struct LxPropertyRecord;

// Adaptor window and scroll bars.
int sbButtonPress(const uint8_t *ev);
int sbButtonRelease(const uint8_t *ev);
int sbMotionNotify(const uint8_t *ev);
int sbResize(const uint8_t *ev);
void sbDestroyNotify(uint32_t window);
int sbIsAdaptor(uint32_t window);
void scHide(void);

// Full screen.
int CheckFullScreenShortcut(int keycode, int state);
int unFullScreenButton1Pressed(const uint8_t *ev);
int unFullScreenMotionNotify(const uint8_t *ev);
int unFullScreenEnterLeaveNotify(const uint8_t *ev);
int checkAdaptorResize(const uint8_t *ev);
int checkRootWindowMapped(const uint8_t *ev);
int checkAdaptorReparented(uint32_t window, uint32_t parent);
int MainWindowState(const LxPropertyRecord *record);
int MainWindowNetState(const LxPropertyRecord *record);

// Clipboard bridge.
void lxselButton(int button, int pressed);
void lxselEnterNotify(uint32_t time);
void lxselLeaveNotify(void);

#endif
