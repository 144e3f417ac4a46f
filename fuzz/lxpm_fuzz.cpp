// Reply parsing and element decoding: the input is a script of element readers followed by
// the bytes the server sends, fed through a real loopback connection that ends after them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/amplify.h"
#include "fuzz/peerfeed.h"
#include "src/protocol_elements.h"

// Byte 0 sets how many readers run, the next bytes pick one each, and whatever follows is the
// peer's stream. Every input makes its own connection to a listener kept for the whole process,
// and the readers share that connection, so each one starts where the one before it stopped
// reading. The first reader that fails ends the script.
static int lxpm_fuzz_listen_fd = -1;
static int lxpm_fuzz_port;

// One loopback listener for the whole run; returns its port.
static int lxpm_fuzz_listener(void)
{
    // A descriptor of -1 means no listener exists yet; later inputs reuse the same socket and
    // port.
    if (lxpm_fuzz_listen_fd >= 0)
        return lxpm_fuzz_port;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero here, so the kernel picks a free one and getsockname
    // has to read it back.
    if (l < 0 || bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 4) != 0)
        abort();
    socklen_t n = sizeof a;
    getsockname(l, (sockaddr *)&a, &n);
    lxpm_fuzz_listen_fd = l;
    lxpm_fuzz_port = ntohs(a.sin_port);
    return lxpm_fuzz_port;
}

// The locals start null or zero because the cleanup below runs after every case, including those
// that never touch text or block, and after a failed read.
static void lxpm_fuzz_element(LXPMConnection *c, uint8_t op, int *ok)
{
    char *text = NULL;
    CfgBlock *block = NULL;
    uint32_t u = 0, len = 0;
    int32_t i = 0;
    uint16_t s = 0;
    uint8_t b = 0;
    VER v;
    SocketAddress a;
    int port = 0, status = 0;
    switch (op % 10) {
    case 0: *ok = readPEByte(c, &b); break;
    case 1: *ok = readPEUShort(c, &s); break;
    case 2: *ok = readPEInt(c, &i); break;
    case 3: *ok = readPESize(c, &u); break;
    case 4: *ok = readPEString(c, &text); break;
    case 5: *ok = readPEStringSized(c, &text, &len, 4096); break;
    case 6: *ok = readPEVersion(c, &v); break;
    case 7: *ok = readPESocketAddress(c, &a, &port); break;
    case 8: *ok = readPEConfigBlock(c, &block); break;
    default: *ok = readReplyHeader(c, op, op ^ 1, &status); break;
    }
    free(text);
    if (block) {
        CFG_countChangedKeys(block);
        CFG_freeBlock(block);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t ops = data[0] % 16;
    // The script must be complete, but the stream may be empty: a first byte of 18 gives 2
    // readers, needs 3 bytes in total, and the stream starts at offset 3.
    if (size < 1 + ops)
        return 0;
    ampBegin("lxpm_fuzz");
    ampPeer(size);
    int err = 0;
    LXPMConnection *c = LXPMConnectToHost("127.0.0.1", lxpm_fuzz_listener(), LXPM_NONE, 0, NULL, &err);
    if (!c)
        abort();
    // The kernel completes the handshake from the listen backlog, so connecting first and
    // accepting afterwards works on a single thread.
    int peer = accept(lxpm_fuzz_listen_fd, NULL, NULL);
    const uint8_t *stream = data + 1 + ops;
    size_t n = size - 1 - ops;
    PeerFeed feed;
    peerfeed_start(&feed, peer, stream, n);
    LXPMSetIOTimeout(c, 50);
    int ok = 1;
    for (size_t k = 0; k < ops && ok; k++)
        lxpm_fuzz_element(c, data[1 + k], &ok);
    LXPMFree(c);
    peerfeed_finish(&feed);
    ampEnd();
    return 0;
}
