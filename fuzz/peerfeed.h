// The server's side of a loopback connection for the LXPM targets: a thread writes the
// input's bytes to the accepted socket, whatever their length, then ends its writing half,
// so the client reads exactly those bytes and then the end of the stream. The thread ends
// once everything is written or the client has closed its end.
#pragma once

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

struct PeerFeed {
    int fd;
    const uint8_t *p;
    size_t n;
    pthread_t thread;
    int started;
};

static inline void *peerfeed_run(void *o)
{
    PeerFeed *f = (PeerFeed *)o;
    size_t off = 0;
    while (off < f->n) {
        ssize_t k = send(f->fd, f->p + off, f->n - off, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        off += (size_t)k;
    }
    shutdown(f->fd, SHUT_WR);
    return NULL;
}

// Starts writing; small inputs are written at once, without a thread.
static inline void peerfeed_start(PeerFeed *f, int fd, const uint8_t *p, size_t n)
{
    f->fd = fd;
    f->p = p;
    f->n = n;
    f->started = 0;
    if (n <= 32768) {
        peerfeed_run(f);
        return;
    }
    if (pthread_create(&f->thread, NULL, peerfeed_run, f) == 0)
        f->started = 1;
    else
        peerfeed_run(f);
}

// After the client's end is closed: waits for the writer and closes the server's end.
static inline void peerfeed_finish(PeerFeed *f)
{
    if (f->fd >= 0)
        shutdown(f->fd, SHUT_RDWR);  // a writer still blocked returns
    if (f->started)
        pthread_join(f->thread, NULL);
    f->started = 0;
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}
