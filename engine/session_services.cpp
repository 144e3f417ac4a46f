#include "engine/session_services.h"

#include <stdlib.h>

#define SESSION_DEFAULT __attribute__((weak))

static XdesksetRecord s_xdeskset = {
    1, 1, 30, 536870911L, "", "", 1, "DefaultToNative", "passive", 0,
    1, 100, 100, 1, 1, 0, 1, 0, 0, "ffc8",
};

SESSION_DEFAULT XdesksetRecord *XDESKSETget(void) { return &s_xdeskset; }
SESSION_DEFAULT const char *TVMCgetDisplay(void) { return getenv("DISPLAY"); }
SESSION_DEFAULT char *LAUNCHERgetDesktopTitle(void) { return NULL; }
SESSION_DEFAULT const char *CONFIGgetUserTVMVerDir(void) { return NULL; }
SESSION_DEFAULT const char *CONFIGgetUserCacheDir(void) { return NULL; }
SESSION_DEFAULT void CONNmngrShutdownSockets(void) {}
SESSION_DEFAULT int CONNmngrServerSupportsWinVar(void) { return 1; }
SESSION_DEFAULT int is_join_session;
