// The session configuration record: the Xdeskset settings of the current session as the
// proxy manager sends them with a launch, resume or join (one config block), and the
// connection server's version. One record per process; session control fills it on the GUI
// thread, the engine and the display core read it.
#pragma once

#include <stdint.h>

#include "foundation/version.h"

enum { XDESKSET_TEXT_SIZE = 4096 };

struct XdesksetRecord {
    // switches (0 or 1)
    int32_t MidBtnEmul, AltGrWorkaround, EnableSuspendResume, SuspendResumeAllowed, EnableSharing,
        SharingAllowed, SSLDesktop, CrashRecovery, AutoReconnect, Trace, ServerCopyPaste, ServerReset,
        TraceInitOn, ScrollBar, CloseWarn, SuspendOnExit, MultipleWindowMode, WarnNonPSPrinter,
        ShowPrintingProgress, CopyOnFocusLoss, AutoPaste, DraftMode, EnableImageCaching,
        UseDefaultPrinter, DisableHandlingNonPrintableFiles, FitWindowToDisplay, CascadeWindows,
        ReduceWinExposure, EnableOpenGL, HardwareAccel, OverlaySupport, LogGLXInfo, SDC,
        Exact0WidthLines, GLX13Support, Panning, FullScreen, RootMouseToX, ConfigWindowPosToClient,
        X11Conformance, AllowOldBug, RANDR, SaveGeometry, EarlyExpose, ClearCache,
        EnableSharingInMultipleWindowMode;
    // numbers
    int32_t MidBtnInt, MaxFontCache, ImageCacheSize, MaxImageCacheSize, PromptWhenDone,
        PixmapAllocationLimit, ConnectionTimeout, ReconnectMaxTimeout, MemoryImageCacheSize;
    // texts, at most 4095 characters
    char MultipleWindowModeWManager[XDESKSET_TEXT_SIZE], NativeWinFocusPol[XDESKSET_TEXT_SIZE],
        AltKeyMapping[XDESKSET_TEXT_SIZE], ShiftKeyMapping[XDESKSET_TEXT_SIZE],
        ClientTextFormat[XDESKSET_TEXT_SIZE], Mode[XDESKSET_TEXT_SIZE], XdmcpQueryHost[XDESKSET_TEXT_SIZE],
        CustomTitle[XDESKSET_TEXT_SIZE], KeyboardFile[XDESKSET_TEXT_SIZE], ProxyNodeName[XDESKSET_TEXT_SIZE],
        FullScreenToggleKeySym[XDESKSET_TEXT_SIZE], DesktopFeatures[XDESKSET_TEXT_SIZE],
        SessionKey[XDESKSET_TEXT_SIZE];
    int32_t FullscreenUseOverrideRedirect;
};

// 1 while the session is shared; set from EnableSharing by the block reader and by the GUI
// thread, read by the engine thread: accessed atomically.
extern int bAreSharing;

XdesksetRecord *XDESKSETget(void);  // never NULL; borrowed

// Readers on another thread while the GUI thread may reread the block (an X server reset)
// take the lock, or take a copy with XDESKSETcopy.
void XDESKSETlock(void);
void XDESKSETunlock(void);
void XDESKSETcopy(XdesksetRecord *out);

// The connection server's version as the last authentication or session reply gave it
// (all zero until one did).
VER *XDESKSETserverVersion(void);
// 1 when that version is newer than 13.8.5: startup prompts then carry the
// environment-variable field and startup answers may carry the client's variables.
int XDESKSETserverSupportsWinVar(void);
