// LeanX input parser and dispatch: arbitrary proxy bytes after the negotiation, with a
// local X connection sink behind the handlers (what they write is built and discarded)
// and every upstream message discarded. The bytes arrive through the connection's socket in
// pieces of a size chosen by the input's length, under the amplification oracle. Each input
// gets a new connection and leaves nothing behind, so leaks are found input by input.
#include "fuzz/lxsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int started;
    if (!started) {
        lx_session_init();
        started = 1;
    }
    ampBegin("leanx_fuzz");
    open_sink();
    pio = open_connection();
    if (!pio) {
        end_session();
        return 0;
    }
    static const size_t pieces[] = {65536, 1, 4096, 613};
    lx_session_feed_pieces(data, size, pieces[size % 4]);
    lx_session_flush();
    ampEnd();
    end_session();
    return 0;
}
