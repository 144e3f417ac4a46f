// The proxy connection's operations the engine uses, over a loopback TCP link, and the
// engine loop carrying such a connection as a delegated transport.
#include "link/sio.h"
#include "foundation/debug.h"
#include "harness/capture.h"
#include "src/lxpmxclientprotocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

struct Link {
    LXPMConnection *c = nullptr;
    int peer = -1;
    Link()
    {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(ls, (struct sockaddr *)&sin, sizeof sin);
        socklen_t len = sizeof sin;
        getsockname(ls, (struct sockaddr *)&sin, &len);
        listen(ls, 1);
        int err = -1;
        c = LXPMConnectToHost("127.0.0.1", ntohs(sin.sin_port), LXPM_NONE, 0, nullptr, &err);
        EXPECT_EQ(err, 0);
        peer = accept(ls, nullptr, nullptr);
        close(ls);
    }
    ~Link()
    {
        if (c)
            LXPMFree(c);
        if (peer >= 0)
            close(peer);
    }
};

double elapsed_ms(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int sock_of(void *o) { return LXPMGetSocket((LXPMConnection *)o); }
int read_of(void *o, void *b, int n) { return LXPMRecv((LXPMConnection *)o, b, n); }
int write_of(void *o, const void *b, int n) { return LXPMWrite((LXPMConnection *)o, b, n); }
void wait_of(void *o) { LXPMWait((LXPMConnection *)o); }
int g_freed;
void free_of(void *o)
{
    g_freed++;
    LXPMFree((LXPMConnection *)o);
}

}  // namespace

TEST(Lxpm, BadHandleIsReported)
{
    unsigned int old = debugSetMask(DEBUG_BAD_OBJECT);
    char junk[64] = "not a connection";
    harness::CaptureFd cap;
    EXPECT_EQ(LXPMGetSocket((LXPMConnection *)junk), -1);
    EXPECT_EQ(LXPMRecv(nullptr, junk, 4), -1);
    EXPECT_EQ(LXPMWrite((LXPMConnection *)junk, "a", 1), -1);
    LXPMSetIOTimeout(nullptr, 5);
    std::string err = cap.finish();
    debugSetMask(old);
    EXPECT_NE(err.find("Bad Object passed at src/lxpmxclientprotocol:"), std::string::npos) << err;
    int lines = 0;
    for (size_t p = 0; (p = err.find("Bad Object", p)) != std::string::npos; p++)
        lines++;
    EXPECT_EQ(lines, 4);
}

TEST(Lxpm, ShortReadsDeadlinesAndEnd)
{
    Link l;
    ASSERT_NE(l.c, nullptr);
    LXPMSetIOTimeout(l.c, 200);
    ASSERT_EQ(write(l.peer, "0123456789", 10), 10);
    char buf[4096];
    usleep(10000);
    EXPECT_EQ(LXPMRecv(l.c, buf, sizeof buf), 10);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LXPMRecv(l.c, buf, sizeof buf), 0);  // nothing before the deadline
    EXPECT_NEAR(elapsed_ms(t0), 200.0, 60.0);

    // The peer reads nothing: the write cannot finish before the deadline.
    std::string big(64 << 20, 'w');
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LXPMWrite(l.c, big.data(), (int)big.size()), -1);
    EXPECT_NEAR(elapsed_ms(t0), 200.0, 100.0);
    EXPECT_EQ(LXPMWrite(l.c, "a", 1), -1);  // part of a message went out: broken

    close(l.peer);
    l.peer = -1;
}

TEST(Lxpm, EndOfStreamAndLoopTransport)
{
    Link l;
    ASSERT_NE(l.c, nullptr);
    LXPMSetIOTimeout(l.c, 30000);
    g_freed = 0;
    SioRec *s = sioClone("proxy", l.c, sock_of, read_of, write_of, free_of, wait_of);
    ASSERT_NE(s, nullptr);
    l.c = nullptr;  // the wrapper owns it now
    EXPECT_EQ(s->fd, sock_of(s->owner));
    EXPECT_EQ(s->send(s, "hello", 5), 5);
    char buf[16];
    EXPECT_EQ(recv(l.peer, buf, 5, MSG_WAITALL), 5);
    ASSERT_EQ(write(l.peer, "abc", 3), 3);
    ASSERT_EQ(_sioWait(s), 1);
    s->needed = 3;
    EXPECT_EQ(s->input(s), 1);
    EXPECT_EQ(std::string((char *)s->iptr, 3), "abc");
    close(l.peer);
    l.peer = -1;
    sioRemove(s, -1);
    EXPECT_EQ(s->input(s), -1);  // end of stream breaks the connection
    EXPECT_TRUE(s->flags & SIO_CLOSED);
    sioClose(s);
    EXPECT_EQ(g_freed, 1);
}
