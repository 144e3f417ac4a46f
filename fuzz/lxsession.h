// The LeanX session of the dispatch fuzz targets: a proxy connection over a socketpair
// (negotiation done, every upstream message discarded) and a local X connection sink with
// the scratch objects and screen the engine makes; ended as the engine ends a session, so
// that each input leaves nothing behind.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dix/display.h"
#include "dix/leanx/cmap.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/leanx/session.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/window.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "extensions/glxres.h"
#include "fuzz/xsink.h"
#include "link/pio.h"
#include "tests/engine/testprocs.h"

static int s_own = -1, s_peer = -1;
static XdesksetRecord s_settings;  // the session configuration before any input

static inline void drain(void)
{
    char sink[65536];
    while (recv(s_peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

static inline PioRec *open_connection(void)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return NULL;
    s_own = sv[0];
    s_peer = sv[1];
    uint8_t reply[40] = {1, 0, 11, 0, 0, 0, 8, 0};
    reply[16] = 0xFF;
    reply[17] = 0xFF;
    reply[18] = 0x1F;
    if (write(s_peer, reply, sizeof reply) != (ssize_t)sizeof reply) {
        close(s_own);
        return NULL;
    }
    SioRec *s = sioClone("proxy", &s_own, NULL, NULL, NULL, NULL, NULL);
    PioRec *p = s ? pioOpen(s, 0, NULL) : NULL;
    if (!p) {
        if (!s)
            close(s_own);
        return NULL;
    }
    drain();
    p->state = PIO_STATE_OPCODE;
    p->sio.needed = 2;
    p->sio.on_message = lxDispatch;
    return p;
}

// The local X connection of the handlers, with the scratch objects the engine makes; the
// sink itself in *sink when asked (tests read what was written).
static inline void open_sink(XSink **sink = NULL)
{
    xio = xsinkOpen(sink);
    if (!xio)
        return;
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    xioPrecalcOffsets(xio, 24);
    create_scratch_objects();
    CreateScreens();
}

// What one input may have changed goes back to the start: the session ends as the engine
// ends it (connection, queues, display state), an open clipboard transfer is finished, the
// resources are freed and the session configuration is restored.
static inline void end_session(void)
{
    static const unsigned char last_selection_chunk[] = {70, 3, 0, 0, 1};
    lxDispatch(NULL, last_selection_chunk, sizeof last_selection_chunk);
    FreeAllResources();
    engine_shutdown();  // closes the sink
    memset(_defaultColormap, 0, sizeof _defaultColormap);
    if (s_peer >= 0)
        close(s_peer);
    s_peer = -1;
    while (EngineSignal *sig = engine2gui_signal())
        free(sig);
    _calibrating = 0;
    is_proxy_ready_to_auto_reconnect = 0;
    *XDESKSETget() = s_settings;
}

// Once per process: the upper layers' tables, queues, resource types and visual maps.
static inline void lx_session_init(void)
{
    testprocs::install();
    engine_queues_init();
    s_settings = *XDESKSETget();
    RegisterWindowResourceType();
    lxRegisterDrawTypes();
    glxRegisterResourceTypes();
    // LeanX visuals 1-5 are the sink's visuals 0x21-0x25.
    init_visual_mapper();
    for (uint32_t v = 1; v <= 5; v++)
        add_visual_map(v, 0x20 + v);
}

// Hands proxy bytes to the connection and runs what is buffered (the parser never waits
// for the socket here).
static inline void lx_session_feed(const uint8_t *data, size_t size)
{
    if (!pio || !size)
        return;
    SioRec *s = &pio->sio;
    if (!_sio_prepare(s, (int)size))
        return;
    memcpy(s->iptr + s->ilen, data, size);
    s->ilen += (int)size;
    for (int i = 0; i < 100000 && pio && pio->state != PIO_STATE_DEAD && s->ilen >= s->needed; i++) {
        if (!s->on_data(s))
            break;
        drain();
    }
}
