/*
 * Gathers the editors' entry points into one constant table and hands it to session control, with
 * two small wrappers that turn the editor calls into functions returning an int.
 */
#include "editors/editors.h"

#include "editors/filemgr.h"
#include "editors/propsheet.h"
#include "session/upcalls.h"

#include "editors/xrunspec.h"

static int runXdeskset(GtkWidget *parent, const char *name, const char *group, int shared, int canEdit, int mode)
{
    RunXdesksetOf(parent, name, group, shared, canEdit, mode);
    return 1;
}

// The fifth argument is the session flag (0 in the stand-alone mode).
static int runXrunspec(GtkWidget *parent, char **name, int shared, int canEdit, int session)
{
    GtkWidget *w = RunXrunspec(parent, name, shared, canEdit, session);
    // With a parent, a NULL window gives 0; without one the result is 1 whatever came back.
    return parent ? w != NULL : 1;
}

static const SessionEditorProcs s_session = {runXdeskset,  runXrunspec,           RunXdesksetOf,
                                              RunXrunspec,  RunShareListEditor,    MGRrunXdesksetManager,
                                              MGRrunXrunspecManager};

void editorsInstall(void)
{
    sessionInstallEditorProcs(&s_session);
}
