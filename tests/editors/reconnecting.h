// An automatic reconnection due while a window asks the connection server, as the engine
// decides it.
#pragma once

#include "dix/display.h"
#include "dix/leanx/session.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/upcalls.h"
#include "session/config.h"
#include "session/launcher.h"
#include "session/program.h"
#include "session/xdeskset.h"

#include <gtest/gtest.h>

#include <stdint.h>

namespace editortest {

// An automatic reconnection due, by the engine's own verdict (the link calibrated, then
// broken), while it lives; the engine's calls of session control are the program's but for
// the connection-server sockets, which stay open for the windows' requests.
struct Reconnecting {
    XdesksetRecord *x = XDESKSETget();
    int crash = x->CrashRecovery, automatic = x->AutoReconnect;
    Reconnecting()
    {
        static const EngineSessionProcs procs = {
            TVMCgetDisplay, LAUNCHERgetDesktopTitle, CONFIGgetUserTVMVerDir, CONFIGgetUserCacheDir, [] {},
            [] { return is_join_session; },
        };
        EXPECT_EQ(1, engineInstallSessionProcs(&procs));
        x->CrashRecovery = x->AutoReconnect = 1;
        const uint8_t calibration[5] = {0, 0, 0, 1, 0};  // the round trip, then not slow
        lxCalibrationSet(calibration, sizeof calibration);
        AbortDDX(ABORT_LINK);
        EXPECT_EQ(1, connection_reconnect());
    }
    ~Reconnecting()
    {
        engine_shutdown();
        x->CrashRecovery = crash;
        x->AutoReconnect = automatic;
        EXPECT_EQ(0, connection_reconnect());
    }
};

}  // namespace editortest
