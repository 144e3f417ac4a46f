/*
 * Holds one process-wide splice function and forwards non-empty byte runs to it, returning its
 * result.
 */
#include "link/fakereq.h"

#include <stddef.h>

static FakeRequestSplice splice;

void pioSetFakeRequestSplice(FakeRequestSplice fn) { splice = fn; }

int pioInsertFakeRequests(PioRec *connection, const uint8_t *bytes, int n) {
    if (!connection || !bytes || n < 1 || !splice) return 0;
    return splice(connection, bytes, n);
}
