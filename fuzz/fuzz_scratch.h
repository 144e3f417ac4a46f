// A private scratch directory for a fuzz target's files: made on first use, emptied on
// request, and removed with everything under it when the process exits.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char fuzz_scratch_path[256];
static int fuzz_scratch_keep_top;

static inline int fuzz_scratch_remove(const char *path, const struct stat *, int, struct FTW *at)
{
    if (at->level > 0 || !fuzz_scratch_keep_top)
        remove(path);
    return 0;
}

// Depth first, so a directory is empty when its turn comes.
static inline void fuzz_scratch_clear(int keep_top)
{
    if (!fuzz_scratch_path[0])
        return;
    fuzz_scratch_keep_top = keep_top;
    nftw(fuzz_scratch_path, fuzz_scratch_remove, 16, FTW_DEPTH | FTW_PHYS);
}

static inline void fuzz_scratch_at_exit(void)
{
    fuzz_scratch_clear(0);
}

// The directory (NULL when none could be made), under $TMPDIR or /tmp; tag names it.
static inline const char *fuzz_scratch_dir(const char *tag)
{
    if (fuzz_scratch_path[0])
        return fuzz_scratch_path;
    char made[sizeof fuzz_scratch_path];
    const char *top = getenv("TMPDIR");
    int n = snprintf(made, sizeof made, "%s/tvmxc-%s-XXXXXX", top && *top ? top : "/tmp", tag);
    if (n < 0 || (size_t)n >= sizeof made || !mkdtemp(made))
        return NULL;
    memcpy(fuzz_scratch_path, made, sizeof made);
    atexit(fuzz_scratch_at_exit);
    return fuzz_scratch_path;
}

// Empties the directory, keeping it.
static inline void fuzz_scratch_empty(void)
{
    fuzz_scratch_clear(1);
}
