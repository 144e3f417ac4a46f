// The first negotiation: the proxy's setup answers after the LeanX setup, the description
// the client sends back, the proxy's verdict or question and the user's answer, then LeanX
// requests on the switched connection. Byte 0 is the user's answer to a question (0 accept,
// 1 decline, else an answer word), bytes 1-2 the length of what the proxy sends before the
// answer; the rest follows it. Under the amplification oracle, as the dispatch targets.
#include "dix/enginemsg.h"
#include "fuzz/lxsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int started;
    if (!started) {
        lx_session_init();
        started = 1;
    }
    if (size < 3)
        return 0;
    ampBegin("negotiate_fuzz");
    open_sink();
    pio = open_connection();
    if (!pio) {
        ampEnd();
        end_session();
        return 0;
    }
    engine_queue_set_negotiating(1);
    tvmNegotiator(pio);
    drain();
    size_t first = (size_t)data[1] | (size_t)data[2] << 8;
    const uint8_t *body = data + 3;
    size_t n = size - 3;
    if (first > n)
        first = n;
    lx_session_feed_pieces(body, first, 1 + first % 7);
    // a question raised goes to the user, whose answer comes back on the engine thread
    int asked = 0;
    while (EngineSignal *sig = engine2gui_signal()) {
        asked |= sig->type == SIG_SESSION_CONFIRM;
        free(sig);
    }
    if (asked && pio && pio->state != PIO_STATE_DEAD)
        tvmNegotiate_accept_device(pio, data[0] < 2 ? data[0] : (int)data[0] << 8);
    lx_session_feed_pieces(body + first, n - first, 613);
    ampEnd();
    engine_queue_set_negotiating(0);
    end_session();
    return 0;
}
