// LeanX input parser and dispatch: arbitrary proxy bytes after the negotiation, with a
// local X connection sink behind the handlers (what they write is built and discarded)
// and every upstream message discarded. Each input
// gets a new connection and leaves nothing behind, so leaks are found input by input.
#include "fuzz/lxsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int started;
    if (!started) {
        lx_session_init();
        started = 1;
    }
    open_sink();
    pio = open_connection();
    if (!pio) {
        end_session();
        return 0;
    }
    lx_session_feed(data, size);
    end_session();
    return 0;
}
