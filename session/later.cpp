// Stand-ins for calls into modules that are not built yet; weak, so the real module
// (or a test's fake) replaces them. Each mode that reaches one says so and fails.
#include "session/later.h"

#include "engine/engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LATER __attribute__((weak))

static int notBuiltMet;

static void notBuilt(const char *what)
{
    fprintf(stderr, "tvmxc: %s is not available in this build.\n", what);
    notBuiltMet++;
}

int LATERnotBuiltCount(void)
{
    return notBuiltMet;
}


// Needs a non-empty server and user; a missing password does not make the answer 0.
LATER int CONNmgrHaveEnoughParametersToLaunch(TvmConnection *record)
{
    return record && record->server && *record->server && record->user && *record->user;
}
LATER void CONNmngrSetConnInfo(const char *, int, const char *, const char *) {}
// LAUNCHERlaunchProxy goes on only after 1, so this 0 makes it return before any request is built.
LATER int CONNmngrEnsureServerConnection(void)
{
    notBuilt("Logging in to the connection server");
    return 0;
}
LATER void CONNmngrCleanup(void) {}
LATER const char *CONNmngrGetServerName(void) { return ""; }
LATER int CONNmngrGetServerPort(void) { return 5500; }
LATER const char *CONNmngrGetUserName(void) { return ""; }
LATER const char *CONNmngrGetPassword(void) { return ""; }
// Cuts name in place at the first '@' and returns the rest on the heap for the caller to free:
// "a@b@c" leaves "a" and returns "b@c". Without an '@', or for a null name, it returns NULL and
// changes nothing.
LATER char *CONNmngrSplitFilename(char *name)
{
    char *at = name ? strchr(name, '@') : NULL;
    if (!at)
        return NULL;
    *at = 0;
    return strdup(at + 1);
}
LATER int CONNmngrUserCanEditXdeskset(void) { return 0; }
LATER int CONNmngrUserCanEditXrunspec(void) { return 0; }
LATER int CONNmngrAutoReconnectCheckContinue(void) { return 0; }
LATER int CONNmngrAutoReconnectCheckUnused(void) { return 1; }

LATER void LAUNCHERsetCachePassword(int) {}
LATER void *LAUNCHERgetCachedConnections(void) { return NULL; }
LATER int LAUNCHERlaunchProxy(GtkWidget *, const char *, const char *, const char *, int, const char *, const char *,
                              const char *, int, int)
{
    notBuilt("Launching a session");
    return 0;
}
LATER int LAUNCHERresumeSession(const char *, const char *)
{
    notBuilt("Resuming a session");
    return 0;
}
LATER int LAUNCHERjoinSession(const char *)
{
    notBuilt("Joining a session");
    return 0;
}
LATER void LAUNCHERcacheConnInfo(TvmConnection *) {}
LATER int LAUNCHERshowConnDlg(TvmConnection *, int)
{
    notBuilt("The connection window");
    return 0;
}
LATER const char *LAUNCHERgetLastSession(void) { return ""; }
LATER const char *LAUNCHERgetLastXdeskset(void) { return ""; }


// The text goes to stderr and the answer is 0, whatever buttons were offered.
LATER int GuiMessageBox(GtkWidget *, int, const char *text, int, const char *, const char *, const char *)
{
    if (text && *text)
        fprintf(stderr, "tvmxc: %s\n", text);
    return 0;
}
LATER void ShowLastError(GtkWidget *, int) {}
LATER void StartupMonitor_add_string(const char *text)
{
    if (text && *text)
        fprintf(stderr, "tvmxc: %s\n", text);
}
LATER void add_pixmap_directory(const char *) {}
LATER int RunMain(TvmConnection *)
{
    notBuilt("The session main window");
    return 0;
}
// Returns -1 and, like the suspended list below, leaves the output pointers unwritten, so a caller
// that reads them must set them first.
LATER int RunSharableSessionsDlg(GtkWidget *, char **)
{
    notBuilt("The shared sessions list");
    return -1;
}
LATER int RunSuspendedSessionsDlg(GtkWidget *, char **, char **)
{
    notBuilt("The suspended sessions list");
    return -1;
}
LATER int RunXdeskset(GtkWidget *, const char *, int, int, int)
{
    notBuilt("The Xdeskset editor");
    return 0;
}
LATER int RunXrunspec(GtkWidget *, char **, int, int, int)
{
    notBuilt("The Xrunspec editor");
    return 0;
}
