// A table of calls that a higher layer installs for a lower one: published once whole, read
// through an accessor that treats a missing table as a fatal error.
#pragma once

#include "foundation/trace.h"

// Installs procs into slot when complete (NULL always uninstalls); 0 when refused.
template <typename T>
int upcallInstall(const T **slot, const T *procs, bool complete)
{
    if (procs && !complete)
        return 0;
    __atomic_store_n(slot, procs, __ATOMIC_RELEASE);
    return 1;
}

template <typename T>
int upcallInstalled(const T *const *slot)
{
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE) != nullptr;
}

// The installed table; without one, a fatal error naming what is missing.
template <typename T>
const T *upcallGet(const T *const *slot, const char *what)
{
    const T *p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!p)
        FatalError("%s are not installed\n", what);
    return p;
}
