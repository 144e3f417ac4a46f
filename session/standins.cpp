#include "session/standins.h"

#include <stdio.h>

#include "foundation/trace.h"

static int notBuiltMet;

void notBuilt(const char *what)
{
    fprintf(stderr, "tvmxc: %s is not available in this build.\n", what);
    __atomic_add_fetch(&notBuiltMet, 1, __ATOMIC_RELAXED);
}

int notBuiltCount(void)
{
    return __atomic_load_n(&notBuiltMet, __ATOMIC_RELAXED);
}

__attribute__((weak)) GtkWidget *RunXdesksetManager(GtkWidget *, char **, int *, int)
{
    TRACE_STANDIN();
    notBuilt("The Xdeskset file manager");
    return NULL;
}

__attribute__((weak)) GtkWidget *RunXrunspecManager(GtkWidget *, char **, int *, int, int)
{
    TRACE_STANDIN();
    notBuilt("The Xrunspec file manager");
    return NULL;
}
