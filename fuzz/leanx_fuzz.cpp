// LeanX input parser and dispatch: arbitrary proxy bytes after the negotiation, with no
// local X connection behind the handlers and every upstream message discarded.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dix/leanx/dispatch.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "link/pio.h"
#include "tests/engine/testprocs.h"

static int s_own = -1, s_peer = -1;

static void drain(void)
{
    char sink[65536];
    while (recv(s_peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

static PioRec *open_connection(void)
{
    if (s_peer >= 0)
        close(s_peer);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return NULL;
    s_own = sv[0];
    s_peer = sv[1];
    uint8_t reply[40] = {1, 0, 11, 0, 0, 0, 8, 0};
    reply[16] = 0xFF;
    reply[17] = 0xFF;
    reply[18] = 0x1F;
    if (write(s_peer, reply, sizeof reply) != (ssize_t)sizeof reply)
        return NULL;
    SioRec *s = sioClone("proxy", &s_own, NULL, NULL, NULL, NULL, NULL);
    PioRec *p = pioOpen(s, 0, NULL);
    if (!p)
        return NULL;
    drain();
    p->state = PIO_STATE_OPCODE;
    p->sio.needed = 2;
    p->sio.on_message = lxDispatch;
    return p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    testprocs::install();
    engine_queues_init();
    if (pio)
        sioClose(&pio->sio);
    pio = open_connection();
    if (!pio)
        return 0;
    SioRec *s = &pio->sio;
    if (size > 0) {
        if (!_sio_prepare(s, (int)size))
            return 0;
        memcpy(s->iptr + s->ilen, data, size);
        s->ilen += (int)size;
    }
    // Only what is buffered: the parser never waits for the socket here.
    for (int i = 0; i < 100000 && pio && pio->state != PIO_STATE_DEAD && s->ilen >= s->needed; i++) {
        if (!s->on_data(s))
            break;
        drain();
    }
    while (EngineSignal *sig = engine2gui_signal())
        free(sig);
    return 0;
}
