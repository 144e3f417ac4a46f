// The editors that are not built yet: each mode that needs one says so and fails.
#include "editors/editors.h"

#include <stdio.h>

#include "foundation/trace.h"
#include "session/standins.h"
#include "session/upcalls.h"

static int RunXdeskset(GtkWidget *, const char *, int, int, int)
{
    TRACE_STANDIN();
    notBuilt("The Xdeskset editor");
    return 0;
}

static int RunXrunspec(GtkWidget *, char **, int, int, int)
{
    TRACE_STANDIN();
    notBuilt("The Xrunspec editor");
    return 0;
}

static const SessionEditorProcs s_session = {RunXdeskset, RunXrunspec};

void editorsInstall(void)
{
    sessionInstallEditorProcs(&s_session);
}
