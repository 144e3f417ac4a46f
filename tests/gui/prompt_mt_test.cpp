// The answer to an environment-only startup prompt, given on the engine thread without any
// window while this thread plays the GUI: the real engine against the simulated session proxy.
#include "dialogs/gui.h"
#include "dix/enginemsg.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "link/sio.h"
#include "src/lxpmxclientprotocol.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Scripts a simulated proxy, starts it as a child process, and connects the engine to the port it
// prints. The test thread then polls the engine's signal queue until the quit arrives. Success
// needs both sides to agree: the signals seen here and the child's exit status.
std::string hexOf(const std::string &bytes)
{
    static const char *d = "0123456789abcdef";
    std::string h;
    // Unsigned, so a byte above 0x7f cannot become a negative index into the digits; 0xa5 gives
    // "a5".
    for (unsigned char c : bytes)
        h += std::string(1, d[c >> 4]) + d[c & 15];
    return h;
}

TEST(EnvOnlyPrompt, AnsweredOnTheEngineThread)
{
    testprocs::install();
    ASSERT_TRUE(harness::shared_xserver().running());
    SetProxyPingFunc(nullptr, 30000);
    harness::TempDir dir;
    // Method 0, four modes 0: no field to ask, no window.
    std::string prompt("\x00\x00\x00\x00\x00", 5);
    std::string script = dir.path() + "/script.json", log = dir.path() + "/log.jsonl";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before popen starts its reader. Both prompts go out before the first answer is awaited, and
    // opcode 50 follows only after two messages of code 37.
    std::ofstream(script) << R"([{"op": "setup", "key": "K1"}, {"op": "negotiate"}, )"
                          << R"({"op": "send", "opcode": 54, "body_hex": ")" << hexOf(prompt) << R"("}, )"
                          << R"({"op": "send", "opcode": 54, "body_hex": ")" << hexOf(prompt) << R"("}, )"
                          << R"({"op": "expect", "code": 37}, {"op": "expect", "code": 37}, )"
                          << R"({"op": "send", "opcode": 50}, {"op": "expect_close"}])";
    std::string cmd = harness::peer_python() + " " TVMXC_SOURCE_DIR "/tests/peer/run.py session-proxy --script " + script + " --log " + log;
    FILE *out = popen(cmd.c_str(), "r");
    int port = 0;
    // Blocks until the child reports its port, which the connect below needs.
    ASSERT_TRUE(out && fscanf(out, "PORT %d", &port) == 1);
    int error = 0;
    LXPMConnection *c = LXPMConnectToHost("127.0.0.1", port, LXPM_NONE, 0, nullptr, &error);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(engine_start(c, "K1", nullptr), 1);
    // No prompt reaches the GUI's queue; the quit does.
    bool quit = false, prompted = false;
    // At most 2000 rounds of 10 ms, so a quit that never comes fails after about 20 seconds
    // instead of hanging.
    for (int waited = 0; waited < 20000 && !quit; waited += 10) {
        while (EngineSignal *s = engine2gui_signal()) {
            quit |= s->type == SIG_QUIT;
            prompted |= s->type == SIG_STARTUP_PROMPT;
            free(s);
        }
        EXPECT_EQ(getMainWndXID(), 0u);
        usleep(10000);
    }
    EXPECT_TRUE(quit);
    EXPECT_FALSE(prompted);
    engine_shutdown();
    // Waits for the child to exit, so the log read below is final.
    int status = pclose(out);
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
}

}  // namespace
