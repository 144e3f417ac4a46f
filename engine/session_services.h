// What the engine reads of session control: the session configuration record, the display
// name and directories, the desktop title, the socket shut-down on an abort and the server's
// support for environment variables. The defaults of the calls whose owners are not built
// yet (session_services.cpp) are weak: session control's own replace them.
#pragma once

#include "session/xdeskset.h"  // the session configuration record

const char *TVMCgetDisplay(void);
char *LAUNCHERgetDesktopTitle(void);
const char *CONFIGgetUserTVMVerDir(void);
const char *CONFIGgetUserCacheDir(void);
void CONNmngrShutdownSockets(void);
int CONNmngrServerSupportsWinVar(void);
extern int is_join_session;
