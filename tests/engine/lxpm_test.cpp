// The proxy connection's operations the engine uses, over a loopback TCP link, and the
// engine loop carrying such a connection as a delegated transport.
#include "link/sio.h"
#include "foundation/debug.h"
#include "foundation/net.h"
#include "harness/capture.h"
#include "harness/child.h"
#include "harness/tmphome.h"
#include "src/lxpmxclientprotocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdarg.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

// Both ends of one loopback TCP connection: c is the engine's side, peer a plain socket that the
// test reads and writes directly. The destructor releases whatever is still set, so a test that
// closes peer or hands c to another owner must reset the field to -1 or nullptr, or it would be
// released twice.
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
        // The bind left the port at 0, so the kernel picked a free one, and getsockname reads it
        // back for the connect below.
        getsockname(ls, (struct sockaddr *)&sin, &len);
        listen(ls, 1);
        int err = -1;
        // Connecting and accepting can run in one thread because the socket already listens: the
        // kernel completes the handshake into the backlog before accept is called. err starts at
        // -1, so the 0 expected next must come from the call.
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

// These adapters give the connection calls the void-pointer signatures that sioClone takes, with
// the connection itself as the owner argument.
int sock_of(void *o) { return LXPMGetSocket((LXPMConnection *)o); }
int read_of(void *o, void *b, int n) { return LXPMRecv((LXPMConnection *)o, b, n); }
int write_of(void *o, const void *b, int n) { return LXPMWrite((LXPMConnection *)o, b, n); }
void wait_of(void *o) { LXPMWait((LXPMConnection *)o); }
// Counts calls of free_of, so a test can tell that the transport released its connection exactly
// once.
int g_freed;
void free_of(void *o)
{
    g_freed++;
    LXPMFree((LXPMConnection *)o);
}

std::string g_info;
// Stores each log message as one line of g_info, cut to 511 characters by the buffer.
void keep_info(const char *format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_info += std::string(line) + "\n";
}

}  // namespace

// One connection asks the resolver once for the peer's name (and once more for the address of
// a host given by name): the connecting line's fully qualified name and the connection's host
// name both come from that answer.
TEST(Lxpm, ConnectLooksThePeersNameUpOnce)
{
    harness::TempDir dir;
    std::string hosts = dir.file("hosts");
    ASSERT_TRUE(harness::write_file(hosts, "127.0.0.1 localhost\n127.0.0.2 srv.test.local srv\n"));
    harness::ChildOptions opt;
    opt.binds.push_back({hosts, "/etc/hosts"});
    // Runs in a child whose /etc/hosts is the file written above, so the names resolve the same on
    // every machine. Problems come back as text, and an empty string means that every row passed.
    std::string r = harness::run_in_child(opt, [] {
        LXPMInit("/nonexistent/libssl.so", "/nonexistent/libcrypto.so", nullptr, keep_info, keep_info, nullptr, 0);
        struct {
            const char *host, *address, *fq, *name;
            int lookups;
        } const rows[] = {
            {"127.0.0.2", "127.0.0.2", "srv.test.local", "srv.test.local", 1},
            {"srv", "127.0.0.2", "srv.test.local", "srv.test.local", 2},
            {"127.0.0.9", "127.0.0.9", "[127.0.0.9]", "127.0.0.9", 1},  // no name: the number
        };
        std::string e;
        for (const auto &row : rows) {
            int ls = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in sin;
            memset(&sin, 0, sizeof sin);
            sin.sin_family = AF_INET;
            inet_pton(AF_INET, row.address, &sin.sin_addr);
            socklen_t len = sizeof sin;
            if (bind(ls, (struct sockaddr *)&sin, sizeof sin) != 0 || listen(ls, 1) != 0 ||
                getsockname(ls, (struct sockaddr *)&sin, &len) != 0)
                return std::string("listener on ") + row.address;
            int port = ntohs(sin.sin_port), err = -1;
            // The log is emptied for each row, so a line from an earlier connection cannot satisfy
            // this one. The lookup counter keeps running, hence the difference taken around the
            // connect.
            g_info.clear();
            int before = netNameLookups();
            LXPMConnection *c = LXPMConnectToHost(row.host, port, LXPM_NONE, 0, nullptr, &err);
            int asked = netNameLookups() - before;
            close(ls);
            if (!c) {
                e += std::string(row.host) + ": no connection; ";
                continue;
            }
            std::string p = std::to_string(port);
            std::string want = std::string("Connecting to ") + row.address + ":" + p + " (" + row.fq + ":" + p + ").";
            if (g_info.find(want) == std::string::npos)
                e += std::string(row.host) + " logged " + g_info + "; ";
            if (std::string(LXPMGetHostname(c)) != row.name)
                e += std::string(row.host) + " named " + LXPMGetHostname(c) + "; ";
            if (asked != row.lookups)
                e += std::string(row.host) + " asked the resolver " + std::to_string(asked) + " times; ";
            LXPMFree(c);
        }
        return e;
    });
    EXPECT_EQ(r, "");
}

TEST(Lxpm, BadHandleIsReported)
{
    unsigned int old = debugSetMask(DEBUG_BAD_OBJECT);
    char junk[64] = "not a connection";
    harness::CaptureFd cap;
    EXPECT_EQ(LXPMGetSocket((LXPMConnection *)junk), -1);
    EXPECT_EQ(LXPMRecv(nullptr, junk, 4), -1);
    EXPECT_EQ(LXPMWrite((LXPMConnection *)junk, "a", 1), -1);
    // This call returns nothing, so only its line in the captured output shows that the null
    // handle was noticed.
    LXPMSetIOTimeout(nullptr, 5);
    std::string err = cap.finish();
    debugSetMask(old);
    EXPECT_NE(err.find("Bad Object passed at src/lxpmxclientprotocol:"), std::string::npos) << err;
    int lines = 0;
    // Stepping p past the start of each match lets the next find move on. The four bad calls
    // above, two with null and two with junk, must give one report each.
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
    // Gives the ten bytes time to arrive. The receive then returns 10 without waiting for the 4096
    // it has room for.
    usleep(10000);
    EXPECT_EQ(LXPMRecv(l.c, buf, sizeof buf), 10);

    auto t0 = std::chrono::steady_clock::now();
    // A passed deadline gives 0 here, unlike the -1 of a bad handle. The lower bound of 190 ms
    // leaves a little slack under the 200 ms timeout.
    EXPECT_EQ(LXPMRecv(l.c, buf, sizeof buf), 0);  // nothing before the deadline
    EXPECT_GE(elapsed_ms(t0), 190.0);  // not before the deadline, and not much after it
    EXPECT_LT(elapsed_ms(t0), 1500.0);

    // The peer reads nothing: the write cannot finish before the deadline.
    std::string big(64 << 20, 'w');
    // The 64 MiB are meant to exceed what the socket buffers of both ends take, so the write
    // stalls after sending a part.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LXPMWrite(l.c, big.data(), (int)big.size()), -1);
    EXPECT_GE(elapsed_ms(t0), 190.0);
    EXPECT_LT(elapsed_ms(t0), 1500.0);
    EXPECT_EQ(LXPMWrite(l.c, "a", 1), -1);  // part of a message went out: broken

    close(l.peer);
    l.peer = -1;
}

TEST(Lxpm, EndOfStreamAndLoopTransport)
{
    Link l;
    ASSERT_NE(l.c, nullptr);
    // Long enough that no deadline should expire during this test, so the failure at the end comes
    // from the closed peer.
    LXPMSetIOTimeout(l.c, 30000);
    g_freed = 0;
    SioRec *s = sioClone("proxy", l.c, sock_of, read_of, write_of, free_of, wait_of);
    ASSERT_NE(s, nullptr);
    // Without this, Link's destructor would free the connection a second time after free_of.
    l.c = nullptr;  // the wrapper owns it now
    EXPECT_EQ(s->fd, sock_of(s->owner));
    EXPECT_EQ(s->send(s, "hello", 5), 5);
    char buf[16];
    EXPECT_EQ(recv(l.peer, buf, 5, MSG_WAITALL), 5);
    ASSERT_EQ(write(l.peer, "abc", 3), 3);
    ASSERT_EQ(_sioWait(s), 1);
    // Asks for the whole three-byte message, which input then reports with 1 and leaves at iptr.
    s->needed = 3;
    EXPECT_EQ(s->input(s), 1);
    EXPECT_EQ(std::string((char *)s->iptr, 3), "abc");
    close(l.peer);
    l.peer = -1;
    sioRemove(s, -1);
    EXPECT_EQ(s->input(s), -1);  // end of stream breaks the connection
    EXPECT_TRUE(s->flags & SIO_CLOSED);
    // Closing a transport that is already broken must still release the connection, and only once.
    sioClose(s);
    EXPECT_EQ(g_freed, 1);
}
