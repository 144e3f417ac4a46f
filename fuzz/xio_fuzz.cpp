// Server bytes into the X11 client: byte 0 picks the setup parser or the message stream
// (replies, errors, events) fed through the receive handler in slices.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/amplify.h"
#include "link/xio.h"

namespace {

struct Feed {
    const uint8_t *p;
    size_t left;
    int fd;
};

int feed_socket(void *o)
{
    return ((Feed *)o)->fd;
}

int feed_read(void *o, void *buf, int size)
{
    Feed *f = (Feed *)o;
    if (f->left == 0)
        return -1;
    // Slices of up to 61 bytes split messages at every kind of boundary.
    size_t n = f->left < 61 ? f->left : 61;
    if ((size_t)size < n)
        n = (size_t)size;
    memcpy(buf, f->p, n);
    f->p += n;
    f->left -= n;
    return (int)n;
}

uint64_t written;  // bytes the record wrote in this input

int feed_write(void *, const void *, int n)
{
    written += (uint64_t)n;
    ampWritten(written);
    return n;
}

void feed_free(void *) {}
void feed_wait(void *) {}

void on_event(XioRec *x, const unsigned char *ev)
{
    (void)x;
    (void)ev;
}

void on_reply(const unsigned char *b, int len, void *)
{
    volatile unsigned char sink = 0;
    for (int i = 0; i < len; i += 64)
        sink ^= b[i];
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ampBegin("xio_fuzz");
    ampPeer(size);
    written = 0;
    const uint8_t *body = data + 1;
    size_t len = size - 1;
    if (data[0] & 1) {
        if (len < 8) {
            ampEnd();
            return 0;
        }
        XioSetupInfo *info = _xioParseSetup(body + 8, (int)(len - 8), body);
        xioFreeInfo(info);
        ampEnd();
        return 0;
    }
    Feed f = {body, len, -1};
    XioRec *x = (XioRec *)calloc(1, sizeof *x);
    if (!x) {
        ampEnd();
        return 0;
    }
    if (!_sioClone(&x->sio, "fuzz", &f, feed_socket, feed_read, feed_write, feed_free, feed_wait) ||
        !_xioInit(x)) {
        sioClose(&x->sio);
        ampEnd();
        return 0;
    }
    for (int code = 2; code < 128; code++)
        xioRegisterEvent(x, code, on_event, code & 1);
    // Serials 1..4 registered, so replies and errors meet a pending FIFO.
    unsigned char noop[4] = {127, 0, 1, 0};
    for (int i = 0; i < 4; i++) {
        xioRegisterReply(x, on_reply, NULL);
        xioSend(x, noop, 4);
    }
    for (int guard = 0; guard < 100000 && !(x->sio.flags & SIO_CLOSED); guard++)
        if (!x->sio.on_data(&x->sio))
            break;
    sioClose(&x->sio);
    ampEnd();
    return 0;
}
