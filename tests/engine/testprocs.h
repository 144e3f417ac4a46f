// The upper layers' tables for tests that run the engine or the display core without the
// program: session control's calls answered from the environment and a fixed directory,
// the GUI's stand-ins, and the engine's own table of the display core's calls.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "dialogs/gui.h"
#include "engine/engine.h"
#include "engine/upcalls.h"

namespace testprocs {

inline const char *&versionDir()
{
    static const char *dir = "/tmp";
    return dir;
}
inline int &joined()
{
    static int v;
    return v;
}

inline void install()
{
    static const EngineSessionProcs session = {
        [] { return (const char *)getenv("DISPLAY"); },
        []() -> char * { return nullptr; },
        [] { return versionDir(); },
        [] { return versionDir(); },
        [] {},
        [] { return joined(); },
    };
    engineInstallSessionProcs(&session);
    guiInstall();
    engineInstallDixProcs();
}

}  // namespace testprocs
