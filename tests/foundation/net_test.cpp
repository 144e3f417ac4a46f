// Network utilities on loopback, with a private hosts file in a mount namespace for names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/net.h"
#include "harness/child.h"
#include "harness/tmphome.h"

namespace {

// Takes over a malloc'ed string and frees it, so results can be compared inline without leaking. A
// null pointer becomes "<null>", which lets tables expect a null result as text.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// Clears the whole struct first, so the scope and the address bytes IPv4 does not use are zero.
// inet_pton stores the octets in network order, which makes addr[3] the last one.
SocketAddress v4(const char *text) {
    SocketAddress a;
    memset(&a, 0, sizeof a);
    a.family = AF_INET;
    inet_pton(AF_INET, text, a.addr);
    return a;
}

// Works like v4 but also sets the scope, which stays 0 unless a test asks for one.
SocketAddress v6(const char *text, uint32_t scope = 0) {
    SocketAddress a;
    memset(&a, 0, sizeof a);
    a.family = AF_INET6;
    inet_pton(AF_INET6, text, a.addr);
    a.scope = scope;
    return a;
}

// Listening socket on the loopback address of the family; returns the port.
int listener(int family, int backlog, int *fd) {
    *fd = socket(family, SOCK_STREAM, 0);
    // The port stays 0 after this, which asks the kernel for a free port. getsockname below reads
    // back the one it chose, so tests do not collide on a fixed number.
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (family == AF_INET) {
        auto *a = (struct sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto *a = (struct sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    // On failure the descriptor stays in *fd and the result is -1, which callers can tell from a
    // real port.
    if (bind(*fd, (struct sockaddr *)&ss, len) != 0 || listen(*fd, backlog) != 0) return -1;
    getsockname(*fd, (struct sockaddr *)&ss, &len);
    return ntohs(family == AF_INET ? ((struct sockaddr_in *)&ss)->sin_port : ((struct sockaddr_in6 *)&ss)->sin6_port);
}

// Runs fn in a child whose /etc/hosts is the given text; "" means success.
std::string withHosts(const std::string &hosts, const std::function<std::string()> &fn) {
    // The directory must outlive the child, because the file in it is what the child sees as
    // /etc/hosts.
    harness::TempDir dir;
    std::string file = dir.file("hosts");
    if (!harness::write_file(file, hosts)) return "hosts file";
    harness::ChildOptions opt;
    opt.binds.push_back({file, "/etc/hosts"});
    // fn reports through its string, since a failed EXPECT in a child process would not count in
    // the parent.
    return harness::run_in_child(opt, fn);
}

// The steady clock does not jump when the system time is set, so the time-out checks stay
// meaningful.
double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(HostPort, SeparatorAndSplit) {
    // Colons inside brackets do not count, so "[::1]:5500" separates at index 5 and "[::1]"
    // nowhere. A bare "::1" has no brackets and separates at its last colon, index 1.
    struct {
        const char *text;
        int sepAt;  // -1: none
    } const seps[] = {{"host:5500", 4}, {"[::1]:5500", 5}, {"[::1]", -1}, {"::1", 1}, {"host", -1}, {"", -1}};
    for (const auto &c : seps) {
        const char *s = FindPortSeperator(c.text);
        EXPECT_EQ(s ? (int)(s - c.text) : -1, c.sepAt) << c.text;
    }
    EXPECT_EQ(FindPortSeperator((const char *)nullptr), nullptr);

    // The port is preset to 7, so 7 in a row means the call left it alone, either for lack of a
    // port or because the port was bad. A bad port still cuts the host off. 4294972796 is 2^32 +
    // 5500 and would pass as 5500 if it were cut to 32 bits.
    struct {
        const char *text;
        int result;
        const char *host;
        int port;
    } const splits[] = {
        {"host:5500", 1, "host", 5500},  {"host", 1, "host", 7},       {"[::1]:22", 1, "[::1]", 22},
        {"[fe80::1]", 1, "[fe80::1]", 7}, {"::1", 1, ":", 1},          {"host:65535", 1, "host", 65535},
        {"host:", 0, "host", 7},         {"host:0", 0, "host", 7},     {"host:65536", 0, "host", 7},
        {"host:4294972796", 0, "host", 7}, {"host:-1", 0, "host", 7},  {"host:12ab", 0, "host", 7},
        {"host: 80", 0, "host", 7},
    };
    for (const auto &c : splits) {
        // The call shortens the text in place, so it gets a writable copy and not the literal from
        // the table.
        std::string t = c.text;
        int port = 7;
        EXPECT_EQ(breakDownHostName(&t[0], &port), c.result) << c.text;
        EXPECT_STREQ(t.c_str(), c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(HostPort, SameHosts) {
    // Names match without regard to case, and a name matches an address when it resolves to it.
    // "host:" has an empty port, which is an error, so it does not equal "host" even with ports
    // ignored. Two names that both fail to resolve are not equal either.
    struct {
        const char *a, *b;
        int ignorePort, want;
    } const cases[] = {
        {"HOST:1", "host:2", 1, 1},  {"HOST:1", "host:2", 0, 0},         {"host:1", "HOST:1", 0, 1},
        {"host:", "host", 1, 0},     {"127.0.0.1", "localhost", 1, 1},  {"127.0.0.1:5", "localhost:5", 0, 1},
        {"127.0.0.1:5", "localhost:6", 0, 0},
        {"nosuch-a.invalid", "nosuch-b.invalid", 1, 0},
        {"[::1]:5500", "::1", 1, 0},  // the bare literal splits at its last ':'
    };
    for (const auto &c : cases) EXPECT_EQ(_sameHosts(c.a, c.b, 0, c.ignorePort), c.want) << c.a << " " << c.b;
    EXPECT_EQ(IsSameHostsPortsHostsPorts("127.0.0.1", 5500, "localhost", 5500), 1);
    EXPECT_EQ(IsSameHostsPortsHostsPorts("127.0.0.1", 5500, "localhost", 5501), 0);
    // The ports agree here, so the 0 comes from the name that cannot be resolved.
    EXPECT_EQ(IsSameHostsPortsHostsPorts("127.0.0.1", 1, "nosuch.invalid", 1), 0);
    SocketAddress a = v4("1.2.3.4"), b = v4("1.2.3.4"), c = v6("::1"), none;
    memset(&none, 0, sizeof none);
    EXPECT_EQ(AddressEqual(&a, &b), 1);
    EXPECT_EQ(AddressEqual(&a, &c), 0);
    // Two unset addresses of family 0 are equal, while an unknown family such as 99 is not equal
    // even to itself.
    EXPECT_EQ(AddressEqual(&none, &none), 1);
    none.family = 99;
    EXPECT_EQ(AddressEqual(&none, &none), 0);
}

TEST(Addresses, TextAndNumericResolution) {
    struct {
        SocketAddress addr;
        const char *text;
    } const texts[] = {
        {v4("127.0.0.1"), "127.0.0.1"},
        {v4("10.20.30.40"), "10.20.30.40"},
        {v6("::1"), "[::1]"},
        {v6("fe80::1", 2), "[fe80::1]"},  // the scope never appears
        {v6("2001:db8::5"), "[2001:db8::5]"},
    };
    for (const auto &c : texts) {
        // inetaddrToString returns its text through a pointer argument, so the lambda turns it
        // into a value that take can check and free.
        EXPECT_EQ(take([&] {
                      char *t = nullptr;
                      inetaddrToString(&c.addr, &t);
                      return t;
                  }()),
                  c.text);
        // Both functions must give the same text, including the brackets around IPv6.
        EXPECT_EQ(take(getIPStringFromIP(&c.addr)), c.text);
    }
    SocketAddress none;
    memset(&none, 0, sizeof none);
    char *t = nullptr;
    inetaddrToString(&none, &t);
    EXPECT_EQ(take(t), "???");

    struct {
        const char *text;
        int family;
        SocketAddress want;
    } const numeric[] = {
        {"127.0.0.1", AF_INET, v4("127.0.0.1")},
        {"[fe80::1]", AF_INET6, v6("fe80::1")},
        {"fe80::1", AF_INET6, v6("fe80::1")},
        {"[::1]", AF_INET6, v6("::1")},
    };
    for (const auto &c : numeric) {
        SocketAddress a;
        // The struct is filled with junk first, so a family or address the call forgets to set
        // cannot pass for a cleared one.
        memset(&a, 0xAB, sizeof a);
        // An invalid pointer stands in for an unset name. If the call did not replace it, the free
        // below would fail.
        char *name = (char *)1;
        ASSERT_EQ(resolveHostname(c.text, &name, &a), 1) << c.text;
        EXPECT_EQ(a.family, c.family);
        EXPECT_EQ(AddressEqual(&a, &c.want), 1) << c.text;
        EXPECT_NE(name, nullptr);
        free(name);
    }
    // Gives the struct known contents before a look-up that fails, to see which fields the failure
    // touches.
    SocketAddress kept = v4("9.9.9.9");
    kept.scope = 5;
    // The null expected below must come from the call itself, since the variable does not start as
    // null.
    char *name = (char *)1;
    EXPECT_EQ(resolveHostname("nosuch.invalid", &name, &kept), 0);
    EXPECT_EQ(name, nullptr);
    SocketAddress nine = v4("9.9.9.9");
    EXPECT_EQ(AddressEqual(&kept, &nine), 1);  // only the scope is cleared
    EXPECT_EQ(kept.scope, 0u);
    SocketAddress loop = v6("::1");
    EXPECT_EQ(IN6ADDR_ISLOOPBACK(&loop), 1);
    EXPECT_EQ(IN6ADDR_ISLOOPBACK(&nine), 0);
}

TEST(Connect, AcceptedSocketIsBlockingWithOptions) {
    struct {
        int family;
        const char *addr, *peerText;
    } const cases[] = {{AF_INET, "127.0.0.1", "127.0.0.1"}, {AF_INET6, "[::1]", "[::1]"}};
    for (const auto &c : cases) {
        int l;
        int port = listener(c.family, 4, &l);
        ASSERT_GT(port, 0);
        SocketAddress a;
        char *name = nullptr;
        ASSERT_EQ(resolveHostname(c.addr, &name, &a), 1);
        free(name);
        // The kernel completes the connection from the listener's backlog, so connecting works in
        // one thread before accept is called.
        int s = createConnectedSocket(&a, port, 2);
        ASSERT_GE(s, 0) << c.addr;
        // The caller must get a blocking socket even though the connect has a time-out. The read
        // further down relies on that.
        EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
        int v = 0;
        socklen_t len = sizeof v;
        getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
        EXPECT_NE(v, 0);
        getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
        EXPECT_NE(v, 0);
        EXPECT_STREQ(getIPstring(s), c.peerText);
        // Over loopback both ends have the same address, so the local text equals the peer's.
        EXPECT_STREQ(getLocalIPstring(s), c.peerText);
        EXPECT_EQ(getPort(s), port);
        SocketAddress local;
        EXPECT_EQ(getLocalAddress(s, &local), 1);
        EXPECT_EQ(local.family, c.family);
        EXPECT_GT(getLocalPort(s), 0);
        // The listener made by this file's helper is blocking, and the connection is already
        // complete, so accept returns it at once.
        int acc = accept(l, nullptr, nullptr);
        ASSERT_GE(acc, 0);
        ASSERT_EQ(write(acc, "hi", 2), 2);
        char buf[2];
        EXPECT_EQ(read(s, buf, 2), 2);  // blocking read waits for the data
        close(acc);
        socketClose(s);
        close(l);
    }
    EXPECT_STREQ(getIPstring(-1), "???");
    EXPECT_EQ(getLocalPort(-1), -1);
    EXPECT_EQ(getPort(-1), 0);
}

TEST(Connect, RefusedAndTimedOut) {
    int l;
    // Binding and closing a listener is how the test finds a port that refuses connections,
    // without guessing a number.
    int port = listener(AF_INET, 4, &l);
    close(l);  // nothing listens there now
    SocketAddress a = v4("127.0.0.1");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(createConnectedSocket(&a, port, 2), -1);
    EXPECT_LT(secondsSince(t0), 1.5);  // refused at once, not the 2 s time-out
    EXPECT_EQ(createConnectedSocket(&a, 0, 2), -1);
    // Ports outside 1 to 65535 must be refused before use. Cut to 16 bits, 70000 would turn into
    // 4464 and reach some other port.
    EXPECT_EQ(createConnectedSocket(&a, 70000, 2), -1);

    // A listener that never accepts: once its backlog is full, connects stay pending.
    port = listener(AF_INET, 0, &l);
    std::vector<int> filler;
    // The sockets are non-blocking, so connect returns while the handshake is pending and its
    // result is of no interest. They stay open until the end, because closing them early could
    // make room in the backlog.
    for (int i = 0; i < 4; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(s, (struct sockaddr *)&sa, sizeof sa);
        filler.push_back(s);
    }
    // Gives the kernel time to work through the filler connections, so the backlog is full before
    // the clock starts.
    usleep(100000);
    t0 = std::chrono::steady_clock::now();
    int s = createConnectedSocket(&a, port, 2);
    double spent = secondsSince(t0);
    EXPECT_EQ(s, -1);
    // The lower limit is slightly below 2 s to allow for timer rounding, and the upper one leaves
    // room for a busy machine.
    EXPECT_GE(spent, 1.9);  // the time-out, not before it
    EXPECT_LT(spent, 5.0);
    for (int f : filler) close(f);
    close(l);
}

TEST(Names, ResolveThroughAPrivateHostsFile) {
    const std::string hosts =
        "127.0.0.1 localhost\n"
        "127.0.0.2 srv.test.local srv\n"
        "::1 dual.test.local dual\n"
        "127.0.0.3 dual.test.local dual\n"
        "::5 six.test.local six\n";
    std::string r = withHosts(hosts, [] {
        std::string e;
        SocketAddress a;
        char *name = nullptr;
        // addr[3] is the last octet, so 3 stands for 127.0.0.3.
        if (!resolveHostname("dual", &name, &a) || a.family != AF_INET || a.addr[3] != 3)
            e += "dual did not give its IPv4 address; ";
        free(name);
        // The || order matters: the name is taken and freed only after a successful look-up.
        if (!resolveHostname("srv", &name, &a) || take(name) != "srv.test.local") e += "srv reverse name; ";
        if (!resolveHostname("six", &name, &a) || a.family != AF_INET6 || take(name) != "six.test.local")
            e += "six; ";
        // A port in the input is carried over to the full name. An unknown name gives null, which
        // take shows as "<null>".
        struct {
            const char *text, *want;
        } const fq[] = {
            {"srv", "srv.test.local"},
            {"srv:5500", "srv.test.local:5500"},
            {"127.0.0.2", "srv.test.local"},
            {"127.0.0.9", "[127.0.0.9]"},  // an address without a name comes back bracketed
            {"[::7]", "[::7]"},
            {"nosuch", "<null>"},
            {"srv.test.local", "srv.test.local"},
        };
        for (const auto &c : fq) {
            // Failures are collected in e and not returned at once, so one run reports all wrong
            // rows.
            std::string got = take(getFullyQualifiedHostname(c.text));
            if (got != c.want) e += std::string(c.text) + " gave " + got + "; ";
        }
        // The alias and the address lead to the same host, and the differing ports are ignored.
        if (_sameHosts("srv:1", "127.0.0.2:2", 0, 1) != 1) e += "sameHosts srv; ";
        if (_sameHosts("srv", "dual", 0, 1) != 0) e += "sameHosts srv dual; ";
        return e;
    });
    EXPECT_EQ(r, "");
}

// With a wait procedure set, a question to the resolver (a name's address, an address's name) is
// waited for through it, so that a GUI thread answers meanwhile; a wait the procedure cancels
// fails the look-up. Numeric texts ask no resolver and wait on nothing.
namespace waits {
// Counts the waits of both procedures below. The test sets it to zero before each row.
int calls;
// Does a real wait with poll. It returns 1 when the descriptor is ready and 0 on a time-out or an
// error.
int plain(int fd, short events, int ms) {
    calls++;
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, ms) > 0;
}
// Never waits. The -1 tells the look-up to give up.
int cancel(int, short, int) {
    calls++;
    return -1;
}
}  // namespace waits

TEST(Names, ResolverQuestionsWaitThroughTheWaitProcedure) {
    // The numeric row uses the cancelling procedure on purpose: had the look-up waited even once,
    // it would have been cancelled and could not give 1.
    struct {
        const char *name;
        std::function<int()> lookup;  // 1 when it gave the expected answer
        NetWaitProc proc;
        int ok, waited;
    } const rows[] = {
        {"a name's address", [] {
             SocketAddress a;
             return getHostIPByName("localhost", &a) && a.family == AF_INET ? 1 : 0;
         }, waits::plain, 1, 1},
        {"an address's name", [] {
             SocketAddress a = v4("127.0.0.1");
             char buf[NI_MAXHOST + 2];
             return inet6_ntop(&a, NI_NAMEREQD, buf, sizeof buf) && strcmp(buf, "localhost") == 0 ? 1 : 0;
         }, waits::plain, 1, 1},
        {"a name's address, cancelled", [] {
             SocketAddress a;
             return getHostIPByName("localhost", &a);
         }, waits::cancel, 0, 1},
        {"an address's name, cancelled", [] {
             SocketAddress a = v4("127.0.0.1");
             char buf[NI_MAXHOST + 2];
             return inet6_ntop(&a, NI_NAMEREQD, buf, sizeof buf);
         }, waits::cancel, 0, 1},
        {"a numeric text", [] {
             SocketAddress a;
             return getHostIPByName("127.0.0.1", &a);
         }, waits::cancel, 1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        waits::calls = 0;
        // The procedure is a global setting, so it is removed right after the look-up and before
        // the checks, which keeps it from reaching later rows or tests.
        netSetWaitProc(r.proc);
        int got = r.lookup();
        netSetWaitProc(nullptr);
        EXPECT_EQ(got, r.ok);
        // Only whether a wait happened is compared, as the number of waits for one question
        // depends on the resolver.
        EXPECT_EQ(waits::calls > 0, r.waited != 0) << waits::calls << " waits";
    }
}

TEST(Listen, ServerSideSockets) {
    // Port 0 lets the kernel choose, and getLocalPort finds out which it was. The socket comes
    // back bound, and calling listen is left to the caller.
    int l = createListenSocket(0);
    ASSERT_GE(l, 0);
    ASSERT_EQ(listen(l, 4), 0);
    int port = getLocalPort(l);
    EXPECT_EQ(socketOk(port), 0);  // in use
    SocketAddress a = v4("127.0.0.1");
    int c = createConnectedSocket(&a, port, 2);
    ASSERT_GE(c, 0);
    // A short pause so that the new connection is waiting in the accept queue when
    // acceptConnection looks.
    usleep(20000);
    int s = acceptConnection(l);
    ASSERT_GE(s, 0);
    // In contrast to createConnectedSocket, an accepted socket is non-blocking. It is also closed
    // on exec, so programs started later do not inherit it.
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    close(s);
    close(c);
    close(l);
    int l6 = createListenSocket6(0);
    EXPECT_GE(l6, 0);
    close(l6);
    EXPECT_EQ(socketInit(), 1);
}

TEST(Names, PrivateHostsListIsAskedFirst) {
    harness::TempDir dir;
    std::string file = dir.file("hosts");
    // Blanks and tabs both separate the fields. A repeated name is dropped whatever its case, so
    // alpha keeps 10.1.2.3. Lines with a bad address or without a name add nothing.
    ASSERT_TRUE(harness::write_file(file,
                                    "10.1.2.3 alpha.corp.example\n"
                                    "10.1.2.4\tbeta.corp.example\n"
                                    "10.1.2.5 ALPHA.corp.example\n"  // already listed
                                    "not-an-address gamma.corp.example\n"
                                    "10.1.2.6\n"));
    EXPECT_EQ(LoadHostsFile(file.c_str()), 0);  // the result of closing the file
    EXPECT_EQ(FileHostNameExit("Alpha.Corp.Example"), 1);
    EXPECT_EQ(FileHostNameExit("gamma.corp.example"), 0);
    // The short form is matched as a prefix up to its dot, without regard to case, and the answer
    // has the spelling of the file.
    EXPECT_STREQ(FileShortHostNameToLongHostName("BETA."), "beta.corp.example");
    SocketAddress a;
    // The name argument may be null when the caller only wants the address.
    ASSERT_EQ(resolveHostname("alpha", nullptr, &a), 1);  // "alpha." within a listed name
    SocketAddress want = v4("10.1.2.3");
    EXPECT_EQ(AddressEqual(&a, &want), 1);
    EXPECT_STREQ(FileAddrToIPString(&want), "10.1.2.3");
    // The list also answers the reverse question, from address to name.
    EXPECT_EQ(take(getHostNameFromIP(&want)), "alpha.corp.example");
    EXPECT_EQ(take(getFullyQualifiedHostname("beta")), "beta.corp.example");
    // The list is shared by the whole process. Left in place, it would go on answering look-ups in
    // later tests.
    FileCleanHostNameList();
    EXPECT_EQ(FileHostNameExit("alpha.corp.example"), 0);
    // A missing file also gives 0, so the result does not tell whether names were loaded.
    EXPECT_EQ(LoadHostsFile(dir.file("missing").c_str()), 0);
}

TEST(Addresses, BestSourceAddressForLoopback) {
    SocketAddress a = v4("127.0.0.1");
    EXPECT_EQ(take(GetBestIP(&a)), "127.0.0.1");
    SocketAddress six = v6("::1");
    // IPv6 destinations get null here, so callers must be ready for that result.
    EXPECT_EQ(GetBestIP(&six), nullptr);
}

namespace {

// Writes a value into a sysctl file of the calling process's network namespace.
bool set_sysctl(const char *path, const char *value) {
    // Fails when the file does not exist or the caller may not write it, and the children report
    // that as "sysctl".
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    // The value has to go out in one write, and a short write counts as failure.
    bool ok = write(fd, value, strlen(value)) == (ssize_t)strlen(value);
    close(fd);
    return ok;
}

}  // namespace

TEST(Ping, ChecksumOfKnownWords) {
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; the stored checksum is its complement.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words add up to 2ddf0. Folding the carry back in gives ddf0 + 2 = ddf2, and its
    // complement is 220d.
    uint16_t sum = in_cksum(words, sizeof words);
    EXPECT_EQ(ntohs(sum), 0xffff - 0xddf2);
    // A message with its checksum stored sums to zero; an odd length pads with a zero byte.
    uint8_t msg[9] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 0xab};
    uint16_t s2 = in_cksum(msg, sizeof msg);
    // The result is already in the byte order of the message, so it is copied without a swap. The
    // ntohs above is needed only to compare it with a number.
    memcpy(msg + 2, &s2, 2);
    EXPECT_EQ(in_cksum(msg, sizeof msg), 0);
}

TEST(Ping, LoopbackAnswersAndAnUnansweredHostTimesOut) {
    struct Row {
        const char *what;
        SocketAddress addr;
    } rows[] = {{"127.0.0.1", v4("127.0.0.1")}, {"::1", v6("::1")}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        int ms = r.addr.family == AF_INET ? Ping4InMilli(&r.addr, 2000) : Ping6InMilli(&r.addr, 2000);
        // 0 is a valid answer, since loopback often replies in less than a millisecond. Only
        // negative values mean failure.
        EXPECT_GE(ms, 0);
        EXPECT_EQ(hostIsReachable(&r.addr, 2000), 1);
        // The other family's function refuses the address.
        EXPECT_EQ(r.addr.family == AF_INET ? Ping6InMilli(&r.addr, 100) : Ping4InMilli(&r.addr, 100), -1);
    }
    EXPECT_EQ(hostIsReachableByName("127.0.0.1", 2000), 1);
    // A name that does not resolve counts as not reachable.
    EXPECT_EQ(hostIsReachableByName("no-such-host.invalid", 100), 0);

    // In a network namespace of the test's own whose loopback ignores echo requests, nothing
    // answers: each call waits its time and says so.
    harness::ChildOptions opt;
    // The settings changed below belong to this namespace, so the machine's own loopback keeps
    // answering.
    opt.own_network = true;
    std::string r = harness::run_in_child(opt, [] {
        if (!set_sysctl("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1") ||
            !set_sysctl("/proc/sys/net/ipv6/icmp/echo_ignore_all", "1"))
            return std::string("sysctl");
        SocketAddress a4 = v4("127.0.0.1"), a6 = v6("::1");
        auto t0 = std::chrono::steady_clock::now();
        if (Ping4InMilli(&a4, 300) != -1) return std::string("IPv4 answered");
        // The limit is a little under the 300 ms asked for, to tolerate timer rounding while still
        // catching a call that returns at once.
        if (secondsSince(t0) < 0.25) return std::string("IPv4 gave up early");
        if (Ping6InMilli(&a6, 300) != -1) return std::string("IPv6 answered");
        if (hostIsReachable(&a4, 100) != 0 || hostIsReachableByName("::1", 100) != 0)
            return std::string("reachable");
        // The same namespace answers once echo requests are no longer ignored.
        set_sysctl("/proc/sys/net/ipv4/icmp_echo_ignore_all", "0");
        // This is the counter-check: an answer now shows that the silence before came from the
        // setting and not from a loopback that does not work.
        if (Ping4InMilli(&a4, 2000) < 0) return std::string("IPv4 unanswered after the switch");
        return std::string();
    });
    // rfind with position 0 tests for a prefix. That prefix marks a child that could not get its
    // own network namespace, so the test is skipped and not failed.
    if (r.rfind("network namespace:", 0) == 0) GTEST_SKIP() << r;
    EXPECT_EQ(r, "");
}

TEST(Ping, WithoutPrivilegeTheDatagramSocketOrNothing) {
    // As user nobody a raw socket is refused; the datagram socket works only where the
    // namespace's ping_group_range holds the user's group.
    struct Row {
        const char *range;
        bool answers;
    } rows[] = {{"65534 65534", true}, {"1 0", false}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.range);
        harness::ChildOptions opt;
        opt.own_network = true;
        std::string r = harness::run_in_child(opt, [&] {
            // The range must be written while the child still has its rights, before the user is
            // changed below.
            if (!set_sysctl("/proc/sys/net/ipv4/ping_group_range", row.range)) return std::string("sysctl");
            // The order matters: extra groups go first, then the group, then the user, because
            // after the user change the process may no longer alter its groups. Clearing the extra
            // groups also keeps one of them from falling into the range.
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                return std::string("setresuid");
            SocketAddress a4 = v4("127.0.0.1");
            int ms = Ping4InMilli(&a4, 2000);
            // Without a usable socket the result must be exactly -1, while any value from 0 up is
            // fine where an answer is expected.
            if (row.answers ? ms < 0 : ms != -1) return "ping gave " + std::to_string(ms);
            if (hostIsReachable(&a4, 2000) != (row.answers ? 1 : 0)) return std::string("reachable");
            return std::string();
        });
        if (r.rfind("network namespace:", 0) == 0) GTEST_SKIP() << r;
        EXPECT_EQ(r, "");
    }
}
