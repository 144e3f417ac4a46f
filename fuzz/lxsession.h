// The LeanX session of the dispatch fuzz targets: a proxy connection over a socketpair
// (negotiation done, every upstream message counted and discarded) and a local X connection
// sink that answers round trips, with the scratch objects and screen the engine makes; ended
// as the engine ends a session, so that each input leaves nothing behind and starts from the
// same state as the first one.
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
#include "engine/negotiate.h"
#include "extensions/glxres.h"
#include "fuzz/amplify.h"
#include "fuzz/xprivacy.h"
#include "fuzz/xsink.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "tests/engine/testprocs.h"

static int s_own = -1, s_peer = -1;
static XdesksetRecord s_settings;  // the session configuration before any input
static XSink *s_sink;
static XTally s_upstream = {1, {}, 0, {}, 0};  // upstream messages of the session, by code

// What the last session wrote, counted when it ended (for tests): local requests by major
// opcode, upstream messages by code.
static uint32_t lx_local_requests[256], lx_upstream_messages[256];
static size_t s_unread;  // bytes written to the proxy socket and not yet read

static uint64_t lx_upstream_bytes;  // bytes sent upstream since the connection opened

static inline void drain(void)
{
    uint8_t sink[65536];
    ssize_t n;
    while ((n = recv(s_peer, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
        xtallyAdd(&s_upstream, sink, (size_t)n);
        xprivacy::upstream(sink, (size_t)n);
        lx_upstream_bytes += (uint64_t)n;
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
    s_upstream = XTally{1, {}, 0, {}, 0};  // the negotiation is not counted
    lx_upstream_bytes = 0;
    p->state = PIO_STATE_OPCODE;
    p->sio.needed = 2;
    p->sio.on_message = lxDispatch;
    return p;
}

// The local X connection of the handlers, with the scratch objects the engine makes; the
// sink itself in *sink when asked (tests read what was written).
static inline void open_sink(XSink **sink = NULL)
{
    s_sink = NULL;
    xio = xsinkOpen(&s_sink);
    xprivacy::watch(xio);
    if (sink)
        *sink = s_sink;
    if (!xio)
        return;
    xsinkAnswerRoundTrips(s_sink);
    s_sink->watch = ampWritten;
    s_sink->tap = ampXWritten;
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    tvmHostDepth(xio);  // as the negotiation sets it
    xioPrecalcOffsets(xio, LeanXHostDepth);
    create_scratch_objects();
    CreateScreens();
}

// What one input may have changed goes back to the start: the session ends as the engine
// ends it (connection, queues, display state), an open clipboard transfer is finished, the
// resources are freed and the session configuration is restored.
// Writes out what the local connection holds, so that the oracle sees it before the input's
// last check.
static inline void lx_session_flush(void)
{
    if (xio && s_sink)
        xio->sio.flush(&xio->sio);
}

static inline void end_session(void)
{
    static const unsigned char last_selection_chunk[] = {70, 3, 0, 0, 1};
    lxDispatch(NULL, last_selection_chunk, sizeof last_selection_chunk);
    FreeAllResources();
    if (xio && s_sink)
        xio->sio.flush(&xio->sio);
    if (xio && s_sink)
        memcpy(lx_local_requests, s_sink->requests.count, sizeof lx_local_requests);
    else
        memset(lx_local_requests, 0, sizeof lx_local_requests);
    if (pio)
        pioFlush(pio);
    if (s_peer >= 0)
        drain();
    memcpy(lx_upstream_messages, s_upstream.count, sizeof lx_upstream_messages);
    engine_shutdown();  // closes the sink and frees what the session still held
    s_sink = NULL;
    memset(_defaultColormap, 0, sizeof _defaultColormap);
    if (s_peer >= 0)
        close(s_peer);
    s_peer = -1;
    s_unread = 0;
    while (EngineSignal *sig = engine2gui_signal())
        free(sig);
    _calibrating = 0;
    is_proxy_ready_to_auto_reconnect = 0;
    LeanXHostDepth = 0;
    *XDESKSETget() = s_settings;
    // A reset read the session's settings into the memory ring's budget: back to the start's.
    MemCacheClear();
    MemCacheSetBudget(100);
}

// Once per process: the upper layers' tables, queues, resource types and visual maps.
static inline void lx_session_init(void)
{
    static int done;
    if (done)
        return;
    done = 1;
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
    ampPeer(size);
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

// The bytes the input buffer has copied (growing or moving its contents) and received since
// the last lx_session_feed_pieces began.
static uint64_t lx_input_copied, lx_input_received;

// Writes one piece (at most the socket's buffer, 64 KiB) to the connection's socket and has
// the connection read it with its own input, as the engine does when the socket is readable,
// running what is buffered. A connection that stops reading gets no more (0).
static inline int lx_session_feed_piece(const uint8_t *data, size_t n)
{
    if (!pio || pio->state == PIO_STATE_DEAD || s_peer < 0 || !n || n > 65536)
        return 0;
    ampPeer(n);
    if (send(s_peer, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) != (ssize_t)n)
        return 0;
    s_unread += n;
    SioRec *s = &pio->sio;
    for (int i = 0; s_unread && pio && pio->state != PIO_STATE_DEAD && i < 1000000; i++) {
        if (s->ilen >= s->needed) {
            if (!s->on_data(s))
                break;
            drain();
            continue;
        }
        const unsigned char *buf = s->ibuf, *ptr = s->iptr;
        int had = s->ilen;
        if (s->input(s) < 0)
            return 0;
        if (had && (s->ibuf != buf || s->iptr != ptr))
            lx_input_copied += (uint64_t)had;  // the data moved or went to a new buffer
        size_t got = (size_t)(s->ilen - had);
        lx_input_received += got;
        s_unread -= got < s_unread ? got : s_unread;
        ampCopied(lx_input_copied, lx_input_received);
    }
    for (int i = 0; i < 100000 && pio && pio->state != PIO_STATE_DEAD && s->ilen >= s->needed; i++) {
        if (!s->on_data(s))
            break;
        drain();
    }
    return pio && pio->state != PIO_STATE_DEAD;
}

// Hands proxy bytes to the connection through its socket in pieces of the given size.
static inline void lx_session_feed_pieces(const uint8_t *data, size_t size, size_t piece)
{
    lx_input_copied = lx_input_received = 0;
    if (!piece)
        piece = 1;
    if (piece > 65536)
        piece = 65536;
    for (size_t at = 0; at < size; at += piece)
        if (!lx_session_feed_piece(data + at, size - at < piece ? size - at : piece))
            break;
}
