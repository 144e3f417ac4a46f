// Framing and protocol elements in both directions, and the I/O deadlines, over a plain
// loopback connection (server type 0) whose far end is a socket of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/version.h"
#include "src/lxpmxclientprotocol.h"
#include "src/protocol_elements.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/userfiles.h"

namespace {

// The loop takes unsigned char because a plain char may be signed: 0xAB would then turn negative
// and c >> 4 would index before the table. Here 0xAB gives d[10] and d[11], "ab".
std::string hex(const std::string &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Reverses hex() two digits at a time. The bound i + 1 < h.size() drops a trailing odd digit, and
// an empty text gives an empty string. Its input is the tests' own literals, since std::stoi
// throws on text that is no number.
std::string unhex(const std::string &h)
{
    std::string b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return b;
}

// The monotonic clock is used because these values are subtracted to measure waits; a change of
// the wall clock during a test would shift the result.
long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A type-0 connection to a listener of the test; peer is the accepted far end.
class Loopback : public ::testing::Test {
protected:
    // The listening socket is needed just long enough to produce one connected pair. Tests that
    // need a fresh connection per case call this by hand after TearDown().
    void SetUp() override
    {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(l, 0);
        // The zeroed address leaves sin_port at 0, so bind() lets the kernel pick a free port.
        // getsockname() below writes the chosen number back into the same struct.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(listen(l, 1), 0);
        socklen_t n = sizeof a;
        getsockname(l, (sockaddr *)&a, &n);
        int err = -1;
        // Connecting before accept() works on a single thread because the kernel completes the TCP
        // connection from the listen backlog. A server type that expected a handshake answer would
        // block here, as nobody is reading yet.
        c = LXPMConnectToHost("127.0.0.1", ntohs(a.sin_port), LXPM_NONE, 0, nullptr, &err);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(err, 0);
        peer = accept(l, nullptr, nullptr);
        close(l);
        ASSERT_GE(peer, 0);
        port = ntohs(a.sin_port);
    }
    // Resets both members after releasing them, so a second call does nothing. Tests that loop
    // over cases rely on this: they tear down themselves, and the framework then calls this once
    // more.
    void TearDown() override
    {
        if (c)
            LXPMFree(c);
        if (peer >= 0)
            close(peer);
        c = nullptr;
        peer = -1;
    }
    void send(const std::string &hexBytes)
    {
        std::string b = unhex(hexBytes);
        // The :: is required, since the fixture's own send() hides the socket call. A short write
        // fails the test, which suits the small messages sent this way; large replies go through a
        // thread with a loop instead.
        ASSERT_EQ(::send(peer, b.data(), b.size(), 0), (ssize_t)b.size());
    }
    // Everything the client sent, waiting up to 200 ms for more.
    std::string received()
    {
        std::string out;
        char buf[65536];
        pollfd p = {peer, POLLIN, 0};
        // The 200 ms start again after each chunk, so a call on an open connection takes at least
        // 200 ms. A recv() of 0 or less, meaning the client closed or failed, ends the loop early.
        while (poll(&p, 1, 200) > 0) {
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
    LXPMConnection *c = nullptr;
    int peer = -1;
    int port = 0;
};

TEST_F(Loopback, RequestFramesAndWriterGoldenBytes)
{
    VER v;
    // The update number 991 is 0x3DF, but the expected bytes end in df: the element carries just
    // the low byte of it. A reader therefore gets 0xDF back, not 991.
    VER_initVersion(&v, 13, 8, 9, 991);
    SocketAddress sa{};
    // Families 2 and 10 are the Linux values of AF_INET and AF_INET6. The IPv4 address sits in the
    // first four bytes of addr, while its expected wire form has it in the last four of sixteen,
    // after ffff.
    sa.family = 2;
    memcpy(sa.addr, "\x0a\x01\x02\x03", 4);
    SocketAddress sa6{};
    sa6.family = 10;
    sa6.addr[15] = 1;
    CfgBlock *blk = CFG_newBlock("TWEB");
    CFG_setKey(blk, "Trace", "0");
    // The order of these calls matters: Trace is set before the flags are cleared and SSLDesktop
    // after, so SSLDesktop alone counts as changed. The expected block is then the name TWEB, a
    // count of 1, and the pair SSLDesktop and "1".
    CFG_clearChangedFlag(blk);
    CFG_setKey(blk, "SSLDesktop", "1");

    const struct {
        const char *name;
        std::function<int(LXPMRequest *)> write;
        // The bytes after the request head, in hex. The head itself is added in the loop, because
        // its size depends on the payload.
        std::string payload;
    } cases[] = {
        {"no payload", [](LXPMRequest *) { return 1; }, ""},
        {"byte", [](LXPMRequest *r) { return writePEByte(r, 0xAB) && writePEChar(r, 'x'); }, "ab78"},
        {"u16 i16", [](LXPMRequest *r) { return writePEUShort(r, 0x1234) && writePEShort(r, -2); }, "1234fffe"},
        {"u32 i32", [](LXPMRequest *r) { return writePEUInt(r, 0xDEADBEEF) && writePEInt(r, -1); }, "deadbeefffffffff"},
        {"sizes", [](LXPMRequest *r) { return writePESize(r, 127) && writePESize(r, 128) && writePESize(r, 200); },
         "7f" "8000000080" "80000000c8"},
        {"strings", [](LXPMRequest *r) { return writePEString(r, "ann") && writePEString(r, nullptr) && writePEString(r, ""); },
         "03616e6e" "00" "00"},
        {"byte string", [](LXPMRequest *r) { return writePEBinaryString(r, "\0\1", 2); }, "020001"},
        {"version", [&](LXPMRequest *r) { return writePEVersion(r, &v); }, "0d0809df"},
        {"ipv4 address", [&](LXPMRequest *r) { return writePESocketAddress(r, &sa, 5500); },
         "00000000000000000000ffff0a010203157c"},
        {"ipv6 address", [&](LXPMRequest *r) { return writePESocketAddress(r, &sa6, 1); },
         "000000000000000000000000000000010001"},
        {"config block, changed keys only", [&](LXPMRequest *r) { return writePEConfigBlockChanged(r, blk); },
         "0454574542010a53534c4465736b746f700131"},
    };
    for (const auto &tc : cases) {
        // The request belongs to the connection and is reused from case to case. startNewRequest()
        // has to drop the previous payload, otherwise the second case would already carry leftover
        // bytes.
        LXPMRequest *r = LXPMGetRequest(c);
        startNewRequest(r, 0x21, 0x05);
        ASSERT_EQ(tc.write(r), 1) << tc.name;
        ASSERT_EQ(sendRequest(c), 1) << tc.name;
        std::string p = unhex(tc.payload);
        // The third byte of the head counts the head too. For the "byte" case the payload ab78 has
        // 2 bytes, so the size is 3 + 2 and the frame reads 21 05 05 ab 78.
        EXPECT_EQ(hex(received()), hex(std::string("\x21\x05", 2) + (char)(3 + p.size()) + p)) << tc.name;
    }
    CFG_freeBlock(blk);

    LXPMRequest *r = LXPMGetRequest(c);
    EXPECT_EQ(writePEVersion(r, nullptr), 0);
    // A zero-filled block was not made by CFG_newBlock(), and the writer must refuse it rather
    // than send an empty element.
    CfgBlock fake{};
    EXPECT_EQ(writePEConfigBlockChanged(r, &fake), 0);

    // The short form holds at most 124 payload bytes; 125 takes the long form.
    for (int n : {124, 125, 5000}) {
        startNewRequest(r, 7, 9);
        std::string pl(n, 'p');
        ASSERT_EQ(requestWrite(r, pl.data(), n), 1);
        ASSERT_EQ(sendRequest(c), 1);
        std::string got = received();
        // The size covers the head in both forms. With 124 bytes it is 124 + 3 = 127 = 7f, the
        // largest short value. The long head has 7 bytes (category, code, 80 and a four-byte
        // size), so 125 gives 132 = 84 and 5000 gives 5007 = 138f.
        std::string head = n == 124 ? unhex("07097f") : std::string("\x07\x09\x80", 3) + unhex(n == 125 ? "00000084" : "0000138f");
        EXPECT_EQ(hex(got.substr(0, head.size())), hex(head)) << n;
        EXPECT_EQ(got.size(), head.size() + n);
        // The request buffer grows in whole steps of 1024 bytes, also after the payload of 5000
        // bytes has forced it to grow.
        EXPECT_EQ(r->capacity % 1024, 0u);
    }
    // A null source is an error as soon as there is something to copy; with length 0 it is a valid
    // write of nothing.
    EXPECT_EQ(requestWrite(r, nullptr, 1), 0);
    EXPECT_EQ(requestWrite(r, nullptr, 0), 1);
}

TEST_F(Loopback, ReaderGoldenBytes)
{
    // The elements lie back to back in one stream, and each read begins where the one before it
    // stopped. A reader that takes one byte too many or too few therefore upsets the checks after
    // it.
    send("c8" "80000000c8" "05" "abcdef0102" "0d0809df" "00000000000000000000ffff0a010203157c"
         "20010db8000000000000000000000001" "0016" "0000" "03610062" "fffe" "ffffff9c"
         "0454574542010a53534c4465736b746f700131");
    uint32_t s1 = 0, s2 = 0;
    // Both forms of 200 are accepted: the single byte c8, and 80 followed by 000000c8. The writer
    // uses the long form from 128 on, so the reader is more lenient than the writer.
    ASSERT_TRUE(readPESize(c, &s1) && readPESize(c, &s2));
    EXPECT_EQ(s1, 200u);
    EXPECT_EQ(s2, 200u);
    char *t = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(readPEStringSized(c, &t, &len, 0));
    EXPECT_EQ(hex(std::string(t, len)), "abcdef0102");
    // Strings read from the connection are allocated for the caller, who releases them with
    // free(), empty ones included.
    free(t);
    VER v;
    ASSERT_TRUE(readPEVersion(c, &v));
    EXPECT_EQ(v.major, 13);
    EXPECT_EQ(v.minor, 8);
    EXPECT_EQ(v.beta, 9);
    EXPECT_EQ(v.update, 0xDF);
    SocketAddress a;
    // Hides the fixture's port on purpose of this check: the number wanted here is the one decoded
    // from the element, 157c = 5500.
    int port = 0;
    ASSERT_TRUE(readPESocketAddress(c, &a, &port));
    // The prefix 00000000000000000000ffff marks an IPv4 address in the sixteen-byte field. The
    // reader strips it, sets family 2 and moves the four address bytes to the front of addr.
    EXPECT_EQ(a.family, 2);
    EXPECT_EQ(hex(std::string((char *)a.addr, 4)), "0a010203");
    EXPECT_EQ(port, 5500);
    ASSERT_TRUE(readPESocketAddress(c, &a, &port));
    EXPECT_EQ(a.family, 10);
    EXPECT_EQ(a.addr[0], 0x20);
    EXPECT_EQ(port, 0x16);
    ASSERT_TRUE(readPEString(c, &t));  // "0000": an empty string, then size 0 again
    EXPECT_STREQ(t, "");
    free(t);
    ASSERT_TRUE(readPEString(c, &t));
    free(t);
    ASSERT_TRUE(readPEStringSized(c, &t, &len, 0));  // a NUL inside is kept
    EXPECT_EQ(std::string(t, len), std::string("a\0b", 3));
    free(t);
    int16_t sh;
    int32_t in;
    ASSERT_TRUE(readPEShort(c, &sh) && readPEInt(c, &in));
    // The signed readers must keep the sign of the big-endian bytes: fffe is -2, and ffffff9c is
    // -100.
    EXPECT_EQ(sh, -2);
    EXPECT_EQ(in, -100);
    CfgBlock *b = nullptr;
    ASSERT_TRUE(readPEConfigBlock(c, &b));
    EXPECT_STREQ(b->name, "TWEB");
    // The key arrived as SSLDesktop and is asked for in lower case, so the lookup ignores case.
    EXPECT_EQ(CFG_getIntKey(b, "ssldesktop", 0), 1);
    EXPECT_EQ(CFG_countChangedKeys(b), 1);  // read entries arrive flagged
    CFG_freeBlock(b);
    // Reading exactly what was sent leaves the stream in step, so the connection stays usable.
    EXPECT_FALSE(LXPMBroken(c));
}

// The byte 0x80 announces that a four-byte size follows. Other first bytes are sizes themselves,
// including those above 0x80, such as 0xC8 for 200.
TEST(SizeForms, OnlyTheLongFormByteIsNotASmallSize)
{
    const struct {
        uint8_t first;
        int small;
    } rows[] = {{0x00, 1}, {0x7F, 1}, {0x80, 0}, {0x81, 1}, {0xC8, 1}, {0xFF, 1}};
    for (const auto &r : rows)
        EXPECT_EQ(LXPMIsSmallSize(r.first), r.small) << (int)r.first;
}

TEST_F(Loopback, ReplyHeadsAndPing)
{
    LXPMSetIOTimeout(c, 300);
    int status = -1;
    EXPECT_EQ(LXPMPing(c, &status), 0);  // the deadline passes without a reply head
    EXPECT_EQ(hex(received()), "100103");
    EXPECT_TRUE(LXPMBroken(c));  // a missing reply leaves the stream out of step
}

TEST_F(Loopback, PingReplyAndMismatch)
{
    // The reply is queued before the request is made. This works without a second thread because
    // the bytes wait in the client's receive buffer until LXPMPing() has written its frame and
    // starts to read.
    send("100101");
    int status = -1;
    ASSERT_EQ(LXPMPing(c, &status), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(hex(received()), "100103");

    // Another category or code fails even with status 1, and its status is not this reply's.
    send("110201" "100101");
    status = -1;
    EXPECT_EQ(readReplyHeader(c, 0x10, 0x01, &status), 0);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(LXPMBroken(c));
    // The second head, 100101, is the right one and is still unread. The call must fail all the
    // same, because a broken connection is not read again.
    EXPECT_EQ(readReplyHeader(c, 0x10, 0x01, &status), 0);
}

// Replies that end early or announce hostile sizes: one clear failure, nothing allocated
// for the announced size, and the connection is not used again.
TEST_F(Loopback, HostileAndShortReplies)
{
    const struct {
        const char *name;
        const char *bytes;
        std::function<int(LXPMConnection *)> read;
    } cases[] = {
        {"string of 4 GiB", "80ffffffff", [](LXPMConnection *k) { char *t = nullptr; int r = readPEString(k, &t); free(t); return r; }},
        {"string over the cap", "8000100001", [](LXPMConnection *k) { char *t = nullptr; int r = readPEString(k, &t); free(t); return r; }},
        {"string cut short", "0561", [](LXPMConnection *k) { char *t = nullptr; int r = readPEString(k, &t); free(t); return r; }},
        {"long size cut", "8000", [](LXPMConnection *k) { uint32_t s; return readPESize(k, &s); }},
        {"block with a huge count", "00" "80ffffffff" "0161" "0162",
         [](LXPMConnection *k) { CfgBlock *b = nullptr; int r = readPEConfigBlock(k, &b); if (b) CFG_freeBlock(b); return r; }},
        {"block cut after its count", "00" "0401" "0161",
         [](LXPMConnection *k) { CfgBlock *b = nullptr; int r = readPEConfigBlock(k, &b); if (b) CFG_freeBlock(b); return r; }},
        {"address cut", "00000000000000000000ffff0a01", [](LXPMConnection *k) { SocketAddress a; int p; return readPESocketAddress(k, &a, &p); }},
    };
    // The framework has already run SetUp() for this test. That connection is released first,
    // since SetUp() in the loop would overwrite c and peer without closing them.
    TearDown();
    for (const auto &tc : cases) {
        SetUp();  // a fresh connection per case
        LXPMSetIOTimeout(c, 200);
        send(tc.bytes);
        long t0 = nowMs();
        EXPECT_EQ(tc.read(c), 0) << tc.name;
        // The far end stays open, so a reply cut short can end only through the 200 ms deadline.
        // The limit leaves room for a slow machine but would catch a wait without an end.
        EXPECT_LT(nowMs() - t0, 1500) << tc.name;
        EXPECT_TRUE(LXPMBroken(c)) << tc.name;
        TearDown();
    }
}

TEST_F(Loopback, Deadlines)
{
    LXPMSetIOTimeout(c, 200);
    char buf[4096];
    long t0 = nowMs();
    EXPECT_EQ(LXPMRecv(c, buf, sizeof buf), 0);  // nothing: 0, still usable
    // The lower limit is 10 ms below the deadline, which leaves room for nowMs() cutting both
    // readings to whole milliseconds.
    EXPECT_GE(nowMs() - t0, 190);
    EXPECT_LT(nowMs() - t0, 1200);
    EXPECT_FALSE(LXPMBroken(c));
    EXPECT_EQ(LXPMDataAvailable(c), 0);

    send("00112233445566778899");
    // LXPMRecv() returns what has arrived, here 10 bytes of a possible 4096. LXPMRead() below
    // wants the full count and treats less as a failure.
    EXPECT_EQ(LXPMRecv(c, buf, sizeof buf), 10);
    EXPECT_EQ(LXPMRead(c, buf, 0), 0);

    send("0102");
    t0 = nowMs();
    int n = LXPMRead(c, buf, 4);
    EXPECT_LT(n, 4);
    EXPECT_LT(nowMs() - t0, 1200);
    EXPECT_TRUE(LXPMBroken(c));  // half an element was consumed
    // A broken connection gives -1, which callers can tell apart from the 0 of a deadline that
    // merely passed with no data.
    EXPECT_EQ(LXPMRecv(c, buf, 1), -1);
}

TEST_F(Loopback, StalledReaderAndShutdown)
{
    LXPMSetIOTimeout(c, 200);
    // 64 MiB, meant to exceed what the socket buffers on both sides take in. The peer never reads,
    // so the write stalls part way and has to end at the deadline.
    std::vector<char> big(64 << 20, 'w');
    long t0 = nowMs();
    EXPECT_EQ(LXPMWrite(c, big.data(), (int)big.size()), -1);  // never a partial count
    EXPECT_LT(nowMs() - t0, 1500);
    EXPECT_TRUE(LXPMBroken(c));
    EXPECT_EQ(LXPMWrite(c, "x", 1), -1);
}

TEST_F(Loopback, AccessorsAndBadHandles)
{
    EXPECT_EQ(LXPMGetPort(c), port);
    EXPECT_GT(LXPMGetLocalPort(c), 0);
    EXPECT_STREQ(LXPMGetHostIP(c), "127.0.0.1");
    EXPECT_STREQ(LXPMGetNodeName(c), "127.0.0.1");
    EXPECT_EQ(std::string(LXPMGetPeerText(c)), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(LXPMisUsingSSL(c), 0);
    char buf[64];
    LXPMGetHostnameBuf(c, buf, 10, 1);
    // A buffer of 10 bytes is too small for the name, the colon and the port. The result is then
    // an empty string, not a shortened name that could pass for another host.
    EXPECT_STREQ(buf, "");
    LXPMGetHostnameBuf(c, buf, sizeof buf, 1);
    EXPECT_EQ(std::string(buf), std::string(LXPMGetHostname(c)) + ":" + std::to_string(port));
    LXPMGetSSLCipher(c, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    LXPMSetNodenameAndPortOfCluster(c, "pm.example", 5501);
    char *name = nullptr;
    int p = 0;
    LXPMGetNodenameAndPortOfCluster(c, &name, &p);
    EXPECT_STREQ(name, "pm.example");
    EXPECT_EQ(p, 5501);
    // The name is a copy owned by the caller.
    free(name);

    char junk[256] = {0};
    // Zeroed memory in place of a connection: the calls must recognise that it is none and return
    // their failure values. It lies on the stack, so an LXPMFree() that did not check would hand
    // free() an invalid pointer.
    LXPMConnection *bad = (LXPMConnection *)junk;
    EXPECT_EQ(LXPMGetSocket(bad), -1);
    EXPECT_EQ(LXPMRecv(bad, buf, 1), -1);
    EXPECT_EQ(LXPMWrite(nullptr, "x", 1), -1);
    EXPECT_EQ(LXPMBroken(bad), 1);
    EXPECT_EQ(LXPMDataAvailable(bad), 0);
    EXPECT_STREQ(LXPMGetHostIP(bad), "");
    EXPECT_EQ(LXPMGetRequest(bad), nullptr);
    EXPECT_EQ(sendRequest(bad), 0);
    LXPMFree(bad);  // refused, nothing freed

    int err = 0;
    EXPECT_EQ(LXPMConnectToHost("", 5500, 1, 1, nullptr, &err), nullptr);
    EXPECT_EQ(err, 1);
    // The .invalid domain is reserved and does not resolve, so this tests a failed name lookup. It
    // reports 1, the same value as an empty host name.
    EXPECT_EQ(LXPMConnectToHost("no-such-host.invalid", 5500, 1, 1, nullptr, &err), nullptr);
    EXPECT_EQ(err, 1);
}

// Elements of the peer's replies, built the way the client reads them.
std::string peSize(uint32_t n)
{
    // Sizes up to 127 take one byte. Larger ones take 80 and four bytes, highest first, so 65,536
    // becomes 80 00 01 00 00.
    if (n < 128)
        return std::string(1, (char)n);
    return std::string{(char)0x80, (char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
}

std::string peString(const std::string &s)
{
    return peSize((uint32_t)s.size()) + s;
}

// A get-sections reply holds at most 65,536 sections; one more is refused at its count.
TEST_F(Loopback, GetSectionsCountIsBounded)
{
    const struct {
        uint32_t count;
        int ok;
    } rows[] = {{65536, 1}, {65537, 0}};
    TearDown();
    for (const auto &row : rows) {
        SetUp();
        // The reply head is category 19, code 05 and status 1. The section count follows, and then
        // each section as its name and a key count of 0.
        std::string reply("\x19\x05\x01", 3);
        reply += peSize(row.count);
        for (uint32_t i = 0; i < row.count; i++)
            reply += peString("s" + std::to_string(i)) + peSize(0);
        LXPMSetIOTimeout(c, 2000);
        int fd = peer;
        // The reply is several hundred kilobytes and may not fit in the socket buffers. Sending it
        // on the test's own thread could block before the client begins to read.
        std::thread feeder([&] {
            for (size_t at = 0; at < reply.size();) {
                // With MSG_NOSIGNAL a closed connection makes send() fail; without it SIGPIPE
                // would end the whole test program.
                ssize_t n = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += (size_t)n;
            }
        });
        UserFile *uf = ufFromComponents(nullptr, 'p', "a.cfg", nullptr);
        CfgFile *f = CFG_newFile();
        int st;
        EXPECT_EQ(LXPMGetUserFileIniSections(c, uf, f, &st), row.ok) << row.count;
        EXPECT_EQ(f->count, row.ok ? (int)row.count : 0) << row.count;
        EXPECT_EQ(LXPMBroken(c), !row.ok) << row.count;
        CFG_freeFile(f);
        ufFree(uf);
        // Closing the client before join() is necessary in the refused row: the client stops
        // reading at the count, so the feeder may be blocked in send() until the connection goes
        // away.
        LXPMFree(c);  // a feeder still writing meets a closed socket
        c = nullptr;
        feeder.join();
        TearDown();
    }
}

// Replies of about 400 KB whose last element never comes: the reply is read at its pace
// (thousands of keys, sections and list elements), then the deadline ends the wait for the
// rest, and the connection is marked broken.
TEST_F(Loopback, LargeRepliesCutShortEndAtTheDeadline)
{
    const int kItems = 5504;  // whole sections of 8 keys
    // Padding brings each value to at least 65 bytes, so 5504 items pass the 400,000 bytes
    // asserted below.
    const std::string pad(64, 'v');
    std::string keys, sections, list;
    for (int i = 0; i < kItems; i++) {
        std::string n = std::to_string(i);
        keys += peString("Key" + n) + peString(pad + n);
        // A section head, its name and a count of 8 keys, is written before items 0, 8, 16 and so
        // on. That makes 5504 / 8 = 688 complete sections, with keys numbered 0 to 7 in each.
        if (i % 8 == 0)
            sections += peString("Section" + n) + peSize(8);
        sections += peString("Key" + std::to_string(i % 8)) + peString(pad + n);
        // A list element is eight bytes followed by one string of comma-separated fields. The
        // table ends this reply with eight bytes alone, so the last element lacks its string.
        list += std::string(8, '\0') + peString("x" + n + ".cfg,host,node,,5500,RS,,,," + pad + n);
    }
    const struct {
        const char *name;
        // The announced count is one higher than the number of complete items, and the last item
        // is begun but not finished. The reader therefore has to wait for bytes that never come.
        std::string reply;
        std::function<int(LXPMConnection *)> read;
    } cases[] = {
        {"config block", std::string("\x14\x02\x01", 3) + peString("TWEB") + peSize(kItems + 1) + keys + peString("Last"),
         [](LXPMConnection *k) {
             int st;
             CfgBlock *b = nullptr;
             int r = LXPMResetProxy(k, &st, &b);
             if (b)
                 CFG_freeBlock(b);
             return r;
         }},
        {"get sections", std::string("\x19\x05\x01", 3) + peSize(kItems / 8 + 1) + sections + peString("Last") + peSize(1),
         [](LXPMConnection *k) {
             UserFile *uf = ufFromComponents(nullptr, 'p', "a.cfg", nullptr);
             CfgFile *f = CFG_newFile();
             int st, r = LXPMGetUserFileIniSections(k, uf, f, &st);
             CFG_freeFile(f);
             ufFree(uf);
             return r;
         }},
        {"session list", std::string("\x14\x10\x01", 3) + peSize(kItems + 1) + list + std::string(8, '\0'),
         [](LXPMConnection *k) {
             int st;
             PLIST l = nullptr;
             int r = LXPMGetSuspendedProxyList(k, &st, &l);
             freeSuspendedProxyList(l);
             return r;
         }},
    };
    TearDown();
    for (const auto &tc : cases) {
        SetUp();
        ASSERT_GT(tc.reply.size(), 400000u) << tc.name;
        LXPMSetIOTimeout(c, 200);
        int fd = peer;
        std::thread feeder([&] {
            for (size_t at = 0; at < tc.reply.size();) {
                ssize_t n = ::send(fd, tc.reply.data() + at, tc.reply.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += (size_t)n;
            }
        });
        long t0 = nowMs();
        EXPECT_EQ(tc.read(c), 0) << tc.name;
        // Taken before join(), so the time covers the client's call alone.
        long spent = nowMs() - t0;
        feeder.join();
        // One full deadline must pass at the end, since the peer stays open. The upper limit is
        // far above 200 ms because reading the complete items takes time of its own.
        EXPECT_GE(spent, 190) << tc.name;
        EXPECT_LT(spent, 8000) << tc.name;
        EXPECT_TRUE(LXPMBroken(c)) << tc.name;
        TearDown();
    }
}

}  // namespace
