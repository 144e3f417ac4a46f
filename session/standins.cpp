/*
 * Reports an unavailable feature on standard error and counts the reports atomically, so
 * concurrent calls are not lost.
 */
#include "session/standins.h"

#include <stdio.h>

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
