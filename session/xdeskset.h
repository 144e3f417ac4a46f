// The session configuration record: the Xdeskset settings of the current session as the
// proxy manager sends them with a launch, resume or join (one config block). One record per
// process; the GUI thread writes it, the engine and the display core read it.
#pragma once

#include <stdint.h>

struct CfgBlock;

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

// 1 while the session is shared; set from EnableSharing by the block reader.
extern int bAreSharing;

XdesksetRecord *XDESKSETget(void);  // never NULL; borrowed
// Fills the record from the block (NULL: numbers and switches back to their defaults, texts
// kept) under the record's lock; returns the new EnableSharing.
int XDESKSETreadConfigBlock(const CfgBlock *block);
const char *XDESKSETgetDefaultCustomTitle(void);
void XDESKSETload(const char *file);
void XDESKSETinit(void);

// Readers on another thread while the GUI thread may reread the block (an X server reset)
// take the lock, or take a copy with XDESKSETcopy.
void XDESKSETlock(void);
void XDESKSETunlock(void);
void XDESKSETcopy(XdesksetRecord *out);
