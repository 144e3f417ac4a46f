// The keyboard and pointer as the proxy sees them: the local mappings and pointer control
// reported upstream (messages 59 to 62), the full-screen shortcut key found on the way,
// and the LeanX device requests that change the local mappings. Engine thread only.
#ifndef TVMXC_DIX_LEANX_DEVICES_H
#define TVMXC_DIX_LEANX_DEVICES_H

#include <stdint.h>

// The keysym that toggles full screen, and the local keycode that carries it.
extern uint32_t nFullScreenToggleKeySym;
extern uint8_t FULLSCREEN_SHORTCUT_KEY;

// Reports the keyboard mapping, modifier mapping, pointer mapping and pointer control,
// each only after the previous one was sent.
void initProxyDevices(void);
int requestGetKeyboardMapping(int first, int last);
int requestGetModifierMapping(void);
int requestGetPointerMapping(void);
int requestGetPointerControl(void);

int requestChangeKeyboardMapping(const uint8_t *p, int n);
int requestSetModifierMapping(const uint8_t *p, int n);
int requestSetPointerMapping(const uint8_t *p, int n);
int requestChangePointerControl(const uint8_t *p, int n);
int requestGrabButton(const uint8_t *p, int n);
int requestUngrabButton(const uint8_t *p, int n);
int requestChangeActivePointerGrab(const uint8_t *p, int n);

#endif
