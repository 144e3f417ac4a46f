#include "editors/editors.h"

#include "editors/propsheet.h"
#include "session/upcalls.h"

int editorsRunXrunspecStandin(GtkWidget *parent, char **name, int shared, int canEdit, int mode);

static int runXdeskset(GtkWidget *parent, const char *name, int shared, int canEdit, int mode)
{
    RunXdeskset(parent, name, shared, canEdit, mode);
    return 1;
}

static const SessionEditorProcs s_session = {runXdeskset, editorsRunXrunspecStandin};

void editorsInstall(void)
{
    sessionInstallEditorProcs(&s_session);
}
