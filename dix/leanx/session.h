// The LeanX requests that control the session rather than the display: reset, calibration,
// ping, proxy messages, quit and abort, input token, suspension, settings, prompts and
// confirmations, bundles, and the release of a LeanX client's resources. Engine thread.
#ifndef TVMXC_DIX_LEANX_SESSION_H
#define TVMXC_DIX_LEANX_SESSION_H

#include <stdint.h>

// Notification kinds sent upstream (message 38).
enum { LX_NOTIFY_SUSPEND = 2, LX_NOTIFY_RESET_DONE = 3, LX_NOTIFY_SETTING_ECHO = 20 };

// Proxy state of the session-control requests: calibration in progress, and the proxy's
// readiness for automatic reconnection.
extern int _calibrating;
extern int is_proxy_ready_to_auto_reconnect;

// Forces the single-window presentation whatever the session configuration says.
extern int bForceSingleWindowMode;
int effectiveSingleWindowMode(void);
// 1 while the XDMCP chooser or query dialog is open: full screen is not toggled then.
// Written by the GUI thread, read by the engine thread (atomic loads and stores).
extern int bDisableToggleFullScreen;
// 1 while a window the GUI opened during the session is shown: the override-redirect full
// screen stays back. Written by the GUI thread, read by the engine thread (atomic).
extern int bSessionHeldBack;

// The one event mask of the local root: PropertyChange once the LeanX root exists, with
// FocusChange in modes 1 and 3, and the pointer buttons and motion in mode 0.
uint32_t lxRootEventMask(int displayMode);

int lxResetAll(const uint8_t *p, int n);
int lxAddXdmcpHost(const uint8_t *p, int n);
int lxCalibrationStart(const uint8_t *p, int n);
int lxPing(const uint8_t *p, int n);
int lxCalibrationSet(const uint8_t *p, int n);
int lxCalibrationEnd(const uint8_t *p, int n);
int lxErrorMessage(const uint8_t *p, int n);
int lxQuit(const uint8_t *p, int n);
int lxDoStartupPrompt(const uint8_t *p, int n);
int lxChangeSetting(const uint8_t *p, int n);
int lxReadyToSuspend(const uint8_t *p, int n);
int lxPrintFilesReady(const uint8_t *p, int n);
int lxAbort(const uint8_t *p, int n);
int lxTokenNotify(const uint8_t *p, int n);
int lxNoOp(const uint8_t *p, int n);
int lxXSelectionData(const uint8_t *p, int n);
int lxCopyRect(const uint8_t *p, int n);
int lxBundle(const uint8_t *p, int n);
int lxFreeClientResource(const uint8_t *p, int n);
int lxConfirmJoin(const uint8_t *p, int n);

#endif
