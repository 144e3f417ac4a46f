/*
 * Supplies fallback session values: the display name comes from the environment, titles and
 * directories are absent, environment variables count as supported and the socket shut-down does
 * nothing.
 */
#include "engine/session_services.h"

#include <stdlib.h>

#define SESSION_DEFAULT __attribute__((weak))

SESSION_DEFAULT const char *TVMCgetDisplay(void) { return getenv("DISPLAY"); }
SESSION_DEFAULT char *LAUNCHERgetDesktopTitle(void) { return NULL; }
SESSION_DEFAULT const char *CONFIGgetUserTVMVerDir(void) { return NULL; }
SESSION_DEFAULT const char *CONFIGgetUserCacheDir(void) { return NULL; }
SESSION_DEFAULT void CONNmngrShutdownSockets(void) {}
SESSION_DEFAULT int CONNmngrServerSupportsWinVar(void) { return 1; }
SESSION_DEFAULT int is_join_session;
