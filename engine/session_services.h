// What the engine reads of session control, until session control provides it: the session
// configuration record, the display name and directories, the desktop title, the socket
// shut-down on an abort and the server's support for environment variables. The defaults
// (session_services.cpp) are weak: session control's own replace them.
#pragma once

// The session configuration as far as the engine reads it; defaults as for a session whose
// configuration names none of these keys.
struct XdesksetRecord {
    int CrashRecovery;            // TWEB, 1
    int AutoReconnect;            // TWEB, 1
    int ConnectionTimeout;        // TWEB, seconds, 30
    long PixmapAllocationLimit;   // TWEB, 536870911
    char DesktopFeatures[1024];   // TWEB, ""
    char SessionKey[256];         // SECURITY, ""
    int MultipleWindowMode;       // SCREEN, 1
    char MultipleWindowModeWManager[64];  // SCREEN, "DefaultToNative"
    char Mode[64];                // STARTUP, "passive"
    int FullScreen;               // SCREEN, 0
    int EnableImageCaching;       // PERFORMANCE, 1
    int MaxImageCacheSize;        // PERFORMANCE, MiB, 100
    int MemoryImageCacheSize;     // PERFORMANCE, MiB, 100
    int EarlyExpose;              // PERFORMANCE, 1
    int ReduceWinExposure;        // PERFORMANCE, 1
    int EnableOpenGL;             // OPENGL, 0
    int HardwareAccel;            // OPENGL, 1
    int OverlaySupport;           // OPENGL, 0
    int RANDR;                    // PROTOCOL, 0
    char FullScreenToggleKeySym[16];  // INPUT, "ffc8"
};

XdesksetRecord *XDESKSETget(void);
const char *TVMCgetDisplay(void);
char *LAUNCHERgetDesktopTitle(void);
const char *CONFIGgetUserTVMVerDir(void);
const char *CONFIGgetUserCacheDir(void);
void CONNmngrShutdownSockets(void);
int CONNmngrServerSupportsWinVar(void);
extern int is_join_session;
