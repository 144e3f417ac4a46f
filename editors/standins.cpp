// The editors that are not built yet: each mode that needs one says so and fails.
#include "editors/editors.h"

#include <stdio.h>

#include "foundation/trace.h"
#include "session/standins.h"

__attribute__((weak)) GtkWidget *RunShareListEditor(GtkWidget *, char **, int, int)
{
    TRACE_STANDIN();
    notBuilt("The share-list editor");
    return NULL;
}
