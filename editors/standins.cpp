// The editors that are not built yet: each mode that needs one says so and fails.
#include "editors/editors.h"

#include <stdio.h>

#include "foundation/trace.h"
#include "session/standins.h"

int editorsRunXrunspecStandin(GtkWidget *, char **, int, int, int)
{
    TRACE_STANDIN();
    notBuilt("The Xrunspec editor");
    return 0;
}
